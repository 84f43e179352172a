// Errors the tool reports to its user, with the exit status that goes with them.
#ifndef QV_QVHOST_TOOLERROR_H
#define QV_QVHOST_TOOLERROR_H

#include <stdexcept>
#include <string>

namespace qvhost {

/// Exit statuses of the qvhost command.
enum ExitStatus {
    kExitOk = 0,
    /// Something went wrong while working on valid input (a plotter that failed, a full disk).
    kExitFailure = 1,
    /// The command line or its input is at fault: bad option, unknown pin, unreadable file.
    kExitUsage = 2,
    /// Stopped by SIGINT or SIGTERM; nothing was written.
    kExitInterrupted = 130,
};

/// A failure the user can act on. `what()` is one line without the program name.
class ToolError : public std::runtime_error {
public:
    explicit ToolError(const std::string& message, int status = kExitUsage)
        : std::runtime_error(message), status_(status) {}
    int Status() const { return status_; }

private:
    int status_;
};

}  // namespace qvhost

#endif  // QV_QVHOST_TOOLERROR_H
