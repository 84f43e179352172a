// StderrCapture: what is written to standard error (file descriptor 2) while it runs, for the
// reports of failed checks.
#ifndef QV_HOST_STDERRCAPTURE_H
#define QV_HOST_STDERRCAPTURE_H

#include <string>

namespace testhost {

/// Captures what is written to standard error (file descriptor 2) between construction and
/// Text(), for failed-check reports. The capture goes to an unlinked temporary file, so a
/// large report can never block the writer. Not nestable; file descriptor 2 is process-wide,
/// so what other threads write meanwhile is captured too.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    /// Stops capturing (once) and returns everything captured.
    std::string Text();

private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
    std::string text_;
    bool done_ = false;
};

}  // namespace testhost

#endif  // QV_HOST_STDERRCAPTURE_H
