// A guard against a module that ends the host's process with exit(): at load (its start-up
// code) or in any call. qvhost never calls exit() itself, so an exit() that happens while the
// guard is armed came from somewhere else; the guard turns it into a failure with one line on
// standard error, instead of a silent exit status 0 with no output. (_exit and a raw exit_group
// leave no trace in the process; only a separate process, as the validator's checks use, can see
// those.)
#ifndef QV_HOST_EXITGUARD_H
#define QV_HOST_EXITGUARD_H

namespace testhost {

/// From now on an exit() ends the process with exit status `status` and the line
/// "<tool>: the process was ended by exit(N) from the module, before the command finished".
void ArmExitGuard(const char* tool, int status);
/// The program is ending on its own terms (or a child process takes over its own judgement).
void DisarmExitGuard();

}  // namespace testhost

#endif  // QV_HOST_EXITGUARD_H
