// Runs one check in a child process, so that a module that crashes or never returns costs the
// check, not the validator.
//
// The module library is loaded before the fork, so the child starts with it in place. The child
// reports through a pipe (one text line per message) and keeps two things in a page shared with
// the parent: the time at which its current call into the module began, and a short text saying
// what it is doing. The parent watches the first to stop a call that does not return in time,
// and quotes the second when the child dies.
#ifndef QV_VALIDATE_SANDBOX_H
#define QV_VALIDATE_SANDBOX_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace qvvalidate {

struct SharedPage;

/// The child's side of the sandbox.
class Channel {
public:
    Channel(int fd, SharedPage* page) : fd_(fd), page_(page) {}

    /// Sends one message: its fields, separated by tabs. Tabs and line ends inside a field
    /// become blanks.
    void Send(const std::vector<std::string>& fields);

    /// What the child is doing now, for the report of a crash or a stall (kept short).
    void SetContext(const std::string& text);
    const std::string& Context() const { return context_; }

    /// The parent's time bound runs from EnterModule to LeaveModule: one call into the module.
    void EnterModule();
    void LeaveModule();

private:
    int fd_;
    SharedPage* page_;
    std::string context_;
};

/// Marks one call into the module for the stall watch.
class ModuleCall {
public:
    explicit ModuleCall(Channel& channel) : channel_(channel) { channel_.EnterModule(); }
    ~ModuleCall() { channel_.LeaveModule(); }
    ModuleCall(const ModuleCall&) = delete;
    ModuleCall& operator=(const ModuleCall&) = delete;

private:
    Channel& channel_;
};

struct SandboxLimits {
    /// Longest single call into the module before it counts as stalled.
    double call_seconds = 2.0;
    /// Longest run of the whole child.
    double total_seconds = 900.0;
};

struct ChildOutcome {
    enum class Kind {
        kFinished,  ///< the body returned
        kCrashed,   ///< ended by a signal
        kExited,    ///< called exit (or _exit) itself
        kStalled,   ///< a call into the module outlived call_seconds; the child was killed
        kTimedOut,  ///< the whole child outlived total_seconds; it was killed
        kNotRun,    ///< fork or pipe failed
    };
    Kind kind = Kind::kNotRun;
    /// For everything but kFinished: what happened, e.g. "crashed with SIGSEGV".
    std::string detail;
    /// The child's last context text.
    std::string context;
    /// The messages, each split into its fields.
    std::vector<std::vector<std::string>> messages;
    /// What the child wrote to standard error (the module's own reports), truncated.
    std::string stderr_text;
    double seconds = 0.0;

    bool Finished() const { return kind == Kind::kFinished; }
    /// detail, with " while <context>" when a context is known.
    std::string Describe() const;
};

/// Forks, runs `body` in the child, and collects its outcome.
ChildOutcome RunIsolated(const std::function<void(Channel&)>& body, const SandboxLimits& limits);

/// Seconds on a monotonic clock.
double NowSeconds();

}  // namespace qvvalidate

#endif  // QV_VALIDATE_SANDBOX_H
