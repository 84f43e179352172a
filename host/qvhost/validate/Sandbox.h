// Runs one check in a child process, so that a module that crashes or never returns costs the
// check, not the validator.
//
// The module library is loaded before the fork, so the child starts with it in place. The child
// reports through a pipe (one line per message, see ChildReport.h) and keeps two things in a page
// shared with the parent: for each thread that is inside a call into the module, which thread it
// is and when the call began; and a short text saying what it is doing. The parent watches the
// first to stop a call that hangs, and quotes the second when the child dies.
//
// A hung call is told from a slow machine by what its thread does, not by the wall clock: a call
// that has used seconds of its thread's CPU time without returning spins, and one whose thread
// has been asleep (blocked in the kernel, not waiting for a CPU) for seconds in all waits on
// something that does not come. A loaded machine stretches a call's wall-clock time, never its
// CPU time, and leaves a thread that wants to run runnable, not asleep. The wall clock is kept
// only as a distant backstop (minutes) for a call the two miss.
#ifndef QV_VALIDATE_SANDBOX_H
#define QV_VALIDATE_SANDBOX_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "ChildReport.h"

namespace qvhost::validate {

struct SharedPage;

/// The name of the check that the floating-point control words must be as they were after every
/// call into the module.
constexpr const char* kFpStateName = "call.fp-state";

/// The thread's floating-point control: the SSE control and status register (MXCSR) and the x87
/// control word. Only the control bits count; the sticky exception flags are left out.
struct FpState {
    uint32_t mxcsr = 0;
    uint16_t x87 = 0;

    static FpState Read();
    void Write() const;
    bool operator==(const FpState& other) const { return mxcsr == other.mxcsr && x87 == other.x87; }
    bool operator!=(const FpState& other) const { return !(*this == other); }
    /// What changed from `before` to this, e.g. "MXCSR 0x1f80 -> 0x9fc0 (flush-to-zero on,
    /// denormals-are-zero on)".
    std::string ChangeFrom(const FpState& before) const;
};

/// The child's side of the sandbox.
class Channel {
public:
    /// Remembers which file `fd` is, so that a module that closes it (and perhaps opens
    /// something else under its number) is noticed instead of written to.
    Channel(int fd, SharedPage* page);

    /// Sends one message of the child's report.
    void Send(const ChildMessage& message);

    /// What the child is doing now, for the report of a crash or a stall (kept short).
    void SetContext(const std::string& text);
    const std::string& Context() const { return context_; }

    /// The parent's stall watch runs from EnterModule to LeaveModule: one call into the module,
    /// on the calling thread (each thread has a slot of its own in the shared page, so calls on
    /// two threads at once are watched each on its own). LeaveModule also compares the
    /// floating-point control with what it was at EnterModule; a change is a violation of
    /// call.fp-state (the first one is sent at once), and the control is put back so that it
    /// cannot disturb what follows. Nothing here makes a system call once the thread has its
    /// slot, so that the blocking watch inside sees only the module's own.
    /// `compare_fp` false: only the stall watch (for calls made on other threads as well).
    void EnterModule(bool compare_fp = true);
    void LeaveModule();

    /// Calls into the module timed by the parent's stall watch (every EnterModule).
    uint64_t TimedCalls() const { return timed_calls_.load(); }
    /// Calls whose floating-point control was compared, and how many of them changed it.
    uint64_t FpCalls() const { return fp_calls_; }
    uint64_t FpChanges() const { return fp_changes_; }

private:
    /// True while fd_ is still the report pipe the parent reads.
    bool StillOurs() const;

    int fd_;
    SharedPage* page_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string context_;
    uint64_t id_;  ///< tells this channel from an earlier one in a thread's cached slot
    std::atomic<int> next_slot_{0};
    std::atomic<uint64_t> timed_calls_{0};
    uint64_t fp_calls_ = 0;
    uint64_t fp_changes_ = 0;
};

/// Marks one call into the module for the stall watch.
class ModuleCall {
public:
    explicit ModuleCall(Channel& channel, bool compare_fp = true) : channel_(channel) {
        channel_.EnterModule(compare_fp);
    }
    ~ModuleCall() { channel_.LeaveModule(); }
    ModuleCall(const ModuleCall&) = delete;
    ModuleCall& operator=(const ModuleCall&) = delete;

private:
    Channel& channel_;
};

struct SandboxLimits {
    /// CPU time of its thread that one call into the module may use before it counts as stalled
    /// (spinning). Tapweave2's slowest call (opening at 192 kHz with 16x oversampling) takes a
    /// few milliseconds of it, a hundred or so under an emulator.
    double call_cpu_seconds = 2.0;
    /// Time its thread may spend asleep (blocked, not waiting for a CPU) in one call before the
    /// call counts as stalled (waiting for what never comes).
    double call_asleep_seconds = 5.0;
    /// Wall-clock backstop for one call that neither of the above catches (a thread that stays
    /// runnable and never gets a CPU).
    double call_wall_seconds = 300.0;
    /// Longest run of the whole child.
    double total_seconds = 900.0;
};

struct ChildOutcome {
    enum class Kind {
        kFinished,  ///< the body returned
        kCrashed,   ///< ended by a signal
        kExited,    ///< called exit (or _exit) itself
        kNoReport,  ///< ended normally, but the report pipe had been closed under the check
        kStalled,   ///< a call into the module outlived a call limit; the child was killed
        kTimedOut,  ///< the whole child outlived total_seconds; it was killed
        kNotRun,    ///< fork or pipe failed
    };
    Kind kind = Kind::kNotRun;
    /// For everything but kFinished: what happened, e.g. "crashed with SIGSEGV".
    std::string detail;
    /// The child's last context text.
    std::string context;
    /// The child's report, without its end mark.
    std::vector<ChildMessage> messages;
    /// What the child wrote to standard error (the module's own reports), truncated.
    std::string stderr_text;
    double seconds = 0.0;

    bool Finished() const { return kind == Kind::kFinished; }
    /// detail, with " while <context>" when a context is known.
    std::string Describe() const;
};

/// Forks, runs `body` in the child, and collects its outcome.
ChildOutcome RunIsolated(const std::function<void(Channel&)>& body, const SandboxLimits& limits);

/// Runs `body` in this process, without a fork (for a debugger): a crash ends the validator and
/// no call is timed out. The outcome is kFinished with the messages sent.
ChildOutcome RunInProcess(const std::function<void(Channel&)>& body);

/// Seconds on a monotonic clock.
double NowSeconds();

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_SANDBOX_H
