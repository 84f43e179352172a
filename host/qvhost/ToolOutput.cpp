/*
 * Swaps descriptor 1 for a scratch file and routes the tool's own writes through a duplicate of
 * the original descriptor. Three process-wide variables hold the state, without a lock:
 * SeparateModuleOutput sets the two descriptors together, and ToolStdout opens its FILE on first
 * use. The C++ stream has no buffer of its own and passes everything to that FILE, so one flush
 * covers both.
 */
#include "ToolOutput.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <streambuf>
#include <vector>

#include "ScratchFile.h"

namespace qvhost {
namespace {

int g_tool_fd = STDOUT_FILENO;
// Negative until the swap has succeeded, which is how a second call knows there is nothing left to
// do.
int g_caught_fd = -1;
FILE* g_tool_file = nullptr;

// A stream buffer over ToolStdout(), so that C++ and stdio output keep their order.
class ToolStdoutBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        return fputc(c, ToolStdout()) == EOF ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return static_cast<std::streamsize>(fwrite(s, 1, static_cast<size_t>(n), ToolStdout()));
    }
    int sync() override { return fflush(ToolStdout()) == 0 ? 0 : -1; }
};

}  // namespace

bool SeparateModuleOutput() {
    if (g_caught_fd >= 0) return true;
    // With descriptor 1 closed there is no standard output to protect (and the scratch file
    // must not become it).
    if (fcntl(STDOUT_FILENO, F_GETFD) < 0) return false;
    const int caught = AnonymousFile();
    if (caught < 0) return false;
    // Text still buffered in stdout belongs to the real output; flushed after dup2 it would land
    // in the scratch file.
    fflush(stdout);
    // Asking for 3 or higher keeps the copy off descriptors 0 to 2 even when one of them is
    // closed.
    const int tool = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (tool < 0 || dup2(caught, STDOUT_FILENO) < 0) {
        if (tool >= 0) close(tool);
        close(caught);
        return false;
    }
    g_tool_fd = tool;
    g_caught_fd = caught;
    return true;
}

std::string CaughtModuleOutput(size_t limit, size_t* size) {
    *size = 0;
    if (g_caught_fd < 0) return std::string();
    fflush(stdout);
    struct stat st;
    if (fstat(g_caught_fd, &st) != 0 || st.st_size <= 0) return std::string();
    *size = static_cast<size_t>(st.st_size);
    std::string text(std::min(limit, *size), '\0');
    // pread leaves the file offset, which descriptor 1 shares, where it is, so later output still
    // goes after the earlier text.
    const ssize_t got = pread(g_caught_fd, &text[0], text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

int ToolStdoutFd() {
    return g_tool_fd;
}

FILE* ToolStdout() {
    if (g_tool_fd == STDOUT_FILENO) return stdout;
    if (g_tool_file == nullptr) {
        const int fd = fcntl(g_tool_fd, F_DUPFD_CLOEXEC, 3);
        g_tool_file = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (g_tool_file == nullptr) return stdout;
    }
    return g_tool_file;
}

std::ostream& ToolStdoutStream() {
    static ToolStdoutBuffer buffer;
    static std::ostream stream(&buffer);
    return stream;
}

bool FlushToolStdout() {
    FILE* out = ToolStdout();
    return fflush(out) == 0 && ferror(out) == 0;
}

void Note(const std::string& text) {
    fprintf(stderr, "qvhost: note: %s\n", text.c_str());
}

}  // namespace qvhost
