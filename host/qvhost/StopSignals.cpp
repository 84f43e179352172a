/*
 * Turns stop signals into a flag for running code to poll, and keeps a fixed table of paths for
 * the handler to unlink. The handler can interrupt code anywhere, so it uses only the flag, static
 * arrays, atomics and plain system calls. The flag is not cleared again, even after the handlers
 * are restored.
 */
#include "StopSignals.h"

#include <string.h>
#include <unistd.h>

#include <atomic>

#include "ToolError.h"

namespace qvhost {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSlots = 16;
constexpr size_t kPathBytes = 4096;

volatile sig_atomic_t g_stop = 0;
int g_depth = 0;

// Paths of the temporary files, written before a slot is marked used, so that the handler
// reads only whole paths.
char g_paths[kSlots][kPathBytes];
std::atomic<bool> g_used[kSlots];

void OnStopSignal(int) {
    if (g_stop == 0) {
        g_stop = 1;
        return;
    }
    // A second signal: nobody waits for the polite way out any more.
    for (int k = 0; k < kSlots; ++k) {
        if (g_used[k].load()) unlink(g_paths[k]);
    }
    static const char kText[] = "qvhost: interrupted; nothing was written\n";
    const ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    // _exit skips destructors and exit handlers, which must not run inside a signal handler.
    _exit(kExitInterrupted);
}

}  // namespace

StopSignals::StopSignals() {
    // Only the outermost object installs handlers and later restores them; a nested one leaves its
    // saved_ unused.
    if (g_depth++ > 0) return;
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Blocks all three during the handler, so a different one cannot interrupt it.
    for (int s : kSignals) sigaddset(&action.sa_mask, s);
    for (size_t k = 0; k < sizeof kSignals / sizeof kSignals[0]; ++k) {
        sigaction(kSignals[k], &action, &saved_[k]);
    }
}

StopSignals::~StopSignals() {
    if (--g_depth > 0) return;
    for (size_t k = 0; k < sizeof kSignals / sizeof kSignals[0]; ++k) {
        sigaction(kSignals[k], &saved_[k], nullptr);
    }
}

const volatile sig_atomic_t* StopFlag() {
    return &g_stop;
}

bool StopRequested() {
    return g_stop != 0;
}

void ThrowIfStopped() {
    if (g_stop != 0) throw ToolError("interrupted", kExitInterrupted);
}

int RememberTempFile(const std::string& path) {
    // 4095 bytes plus the final zero just fit; a shortened path could name another file.
    if (path.size() >= kPathBytes) return -1;
    for (int k = 0; k < kSlots; ++k) {
        if (g_used[k].load()) continue;
        memcpy(g_paths[k], path.c_str(), path.size() + 1);
        g_used[k].store(true);
        return k;
    }
    return -1;
}

void ForgetTempFile(int slot) {
    if (slot >= 0 && slot < kSlots) g_used[slot].store(false);
}

}  // namespace qvhost
