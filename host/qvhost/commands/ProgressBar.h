// The progress of a long render, as a bar on standard error.
#ifndef QV_QVHOST_PROGRESSBAR_H
#define QV_QVHOST_PROGRESSBAR_H

#include <stdint.h>

#include <chrono>

namespace qvhost {

/// A bar on standard error, only when it is a terminal and the render is slow enough to need it.
class ProgressBar {
public:
    ProgressBar();
    ~ProgressBar() { Clear(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    /// `done` of `total` frames at `rate` Hz; a `total` below `done` is a stream of unknown
    /// length.
    void Update(int64_t done, int64_t total, double rate);
    /// Removes the bar, if one is shown.
    void Clear();

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_;
    Clock::time_point last_;
};

}  // namespace qvhost

#endif  // QV_QVHOST_PROGRESSBAR_H
