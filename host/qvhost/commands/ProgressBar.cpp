/*
 * Draws render progress over a single terminal line, and stays silent when standard error is not a
 * terminal.
 */
#include "ProgressBar.h"

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace qvhost {

ProgressBar::ProgressBar() : enabled_(isatty(STDERR_FILENO) != 0), start_(Clock::now()) {}

void ProgressBar::Update(int64_t done, int64_t total, double rate) {
    if (!enabled_) return;
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Nothing appears in the first second, then redraws are at least 100 ms apart; shown_ keeps
    // last_ from being used before it is set.
    if (elapsed < 1.0 || (shown_ && now - last_ < std::chrono::milliseconds(100))) return;
    last_ = now;
    shown_ = true;
    if (total < done) {  // a stream: its length is known only at its end
        fprintf(stderr, "\rrendering %.1f s ", done / rate);
        fflush(stderr);
        return;
    }
    const double fraction = total > 0 ? static_cast<double>(done) / total : 1.0;
    const int width = 30;
    const int filled = static_cast<int>(fraction * width);
    // Assumes constant speed: 3 s spent at 25% projects 12 s in all, so 9 s left.
    const double left = fraction > 0.0 ? elapsed / fraction - elapsed : 0.0;
    fprintf(stderr, "\rrendering [%s%s] %3d%%  %.1f of %.1f s, %.0f s left ",
            std::string(filled, '#').c_str(), std::string(width - filled, '-').c_str(),
            static_cast<int>(fraction * 100.0), done / rate, total / rate, left);
    fflush(stderr);
}

void ProgressBar::Clear() {
    // Makes repeated calls harmless, including the destructor's after an explicit Clear.
    if (!shown_) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    shown_ = false;
}

}  // namespace qvhost
