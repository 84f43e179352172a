// Signals that end the tool: the first one asks the running command to stop (it stops at its
// next check, removes its temporary files and exits with 130); a second one removes the
// temporary files at once and ends the process.
#ifndef QV_QVHOST_STOPSIGNALS_H
#define QV_QVHOST_STOPSIGNALS_H

#include <signal.h>

#include <string>

namespace qvhost {

/// Catches SIGINT, SIGTERM and SIGHUP for as long as it lives (the previous handlers come back
/// afterwards). Nestable.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction saved_[3] = {};
};

/// The flag the handler sets; render loops poll it.
const volatile sig_atomic_t* StopFlag();

/// True once a stop signal arrived.
bool StopRequested();

/// Throws ToolError (kExitInterrupted) when a stop signal arrived.
void ThrowIfStopped();

/// Registers a temporary file that a second signal removes before the process ends; returns a
/// slot for ForgetTempFile (-1 when every slot is taken: the file is then only removed on the
/// ordinary way out).
int RememberTempFile(const std::string& path);
void ForgetTempFile(int slot);

}  // namespace qvhost

#endif  // QV_QVHOST_STOPSIGNALS_H
