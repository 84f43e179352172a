// StderrCapture (StderrCapture.h): file descriptor 2 redirected into an unlinked temporary file
// and read back when the capture ends.
#include "StderrCapture.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace testhost {

StderrCapture::StderrCapture() {
    // Text still buffered from before the capture goes to the original destination.
    fflush(stderr);
#ifdef _WIN32
    char name[L_tmpnam];
    if (tmpnam(name) == nullptr) return;
    file_fd_ = _open(name, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY, 0600);
    if (file_fd_ < 0) return;
    saved_fd_ = _dup(2);
    if (saved_fd_ < 0 || _dup2(file_fd_, 2) != 0) {
        if (saved_fd_ >= 0) _close(saved_fd_);
        _close(file_fd_);
        saved_fd_ = file_fd_ = -1;
    }
#else
    const char* dir = getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qvhost-stderr-XXXXXX";
    // mkstemp writes the final name into its argument, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    file_fd_ = mkstemp(name.data());
    if (file_fd_ < 0) return;
    unlink(name.data());  // gone once closed, whatever happens to the test
    saved_fd_ = dup(2);
    if (saved_fd_ < 0 || dup2(file_fd_, 2) < 0) {
        if (saved_fd_ >= 0) close(saved_fd_);
        close(file_fd_);
        // A negative saved_fd_ tells Text() that nothing was redirected, and it then returns an
        // empty string.
        saved_fd_ = file_fd_ = -1;
    }
#endif
}

StderrCapture::~StderrCapture() {
    // Restores descriptor 2 if Text() was never called; otherwise done_ makes this a no-op.
    Text();
}

std::string StderrCapture::Text() {
    if (done_) return text_;
    done_ = true;
    // Must come before descriptor 2 is restored, or buffered text would miss the file.
    fflush(stderr);
    if (saved_fd_ < 0) return text_;
#ifdef _WIN32
    _dup2(saved_fd_, 2);
    _close(saved_fd_);
    _lseek(file_fd_, 0, SEEK_SET);
    char chunk[4096];
    int n;
    while ((n = _read(file_fd_, chunk, sizeof chunk)) > 0) text_.append(chunk, n);
    _close(file_fd_);
#else
    dup2(saved_fd_, 2);
    close(saved_fd_);
    // Duplicated descriptors share one file offset, which the captured writes left at their end,
    // so reading has to start with a rewind.
    lseek(file_fd_, 0, SEEK_SET);
    char chunk[4096];
    for (;;) {
        ssize_t n = read(file_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both stop here, keeping what was read so far.
        if (n <= 0) break;
        text_.append(chunk, static_cast<size_t>(n));
    }
    close(file_fd_);
#endif
    saved_fd_ = file_fd_ = -1;
    return text_;
}

}  // namespace testhost
