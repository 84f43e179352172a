/*
 * Turns an exit() made while the guard is armed into a fixed failure status, through an on_exit
 * handler that reads the last armed tool name and status.
 */
#include "ExitGuard.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace testhost {

namespace {

std::atomic<bool> g_armed{false};
// Only the pointer is kept, so the caller's string must outlive the armed period.
const char* g_tool = "";
int g_status = 1;

void OnExit(int exit_status, void*) {
    if (!g_armed.load()) return;
    char line[256];
    const int n = snprintf(line, sizeof line,
                           "%s: the process was ended by exit(%d) from the module, before the "
                           "command finished\n",
                           g_tool, exit_status);
    if (n > 0) {
        const ssize_t written = write(STDERR_FILENO, line, strnlen(line, sizeof line));
        (void)written;
    }
    // Nothing else runs: no buffered output half written, no more of the module's code.
    _exit(g_status);
}

}  // namespace

void ArmExitGuard(const char* tool, int status) {
    // The static initialiser registers the handler once, however often the guard is armed.
    static const bool registered = on_exit(&OnExit, nullptr) == 0;
    (void)registered;
    g_tool = tool;
    g_status = status;
    g_armed.store(true);
}

void DisarmExitGuard() {
    g_armed.store(false);
}

}  // namespace testhost
