#include "QVCheck.h"

#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qv {

void ReportFailedCheck(const char* condition, const char* source, int line) {
    // Formatted into a local buffer and written with one call, so that a report is one line
    // even when several threads report at once, and nothing is allocated.
    char text[512];
    int n = snprintf(text, sizeof text, "%s(%d): check failed: %s\n", source, line, condition);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
#ifdef _WIN32
    OutputDebugStringA(text);
    fwrite(text, 1, length, stderr);
    fflush(stderr);
#else
    ssize_t written = write(STDERR_FILENO, text, length);
    (void)written;
#endif
}

}  // namespace qv
