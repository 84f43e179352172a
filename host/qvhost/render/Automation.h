// Breakpoint curves for --automate: linear ramps between (time, value) points, evaluated once
// per sample so that a control pin moves at audio rate.
#ifndef QV_QVHOST_AUTOMATION_H
#define QV_QVHOST_AUTOMATION_H

#include <stdint.h>

#include <string>
#include <vector>

namespace qvhost {

/// One point of a curve: a value on the host's scale at a time in seconds.
struct Breakpoint {
    double time = 0.0;
    double value = 0.0;
};

/// A piecewise-linear curve. Before the first point it holds the first value, after the last
/// point the last value. Two points at the same time make a jump: from that time on the later
/// point's value holds.
class Curve {
public:
    Curve() = default;
    /// `points` must be non-empty with non-decreasing times (ParseBreakpoints guarantees it).
    explicit Curve(std::vector<Breakpoint> points);

    /// The value on the host's scale at `seconds`.
    double ValueAt(double seconds) const;

    /// Writes the pin's sample values (host value / 10) for samples `first` to
    /// `first` + `count` - 1 at `rate` into `out`. Sample n is at time n / rate. Consecutive
    /// calls that move forward cost O(count) in total; nothing is allocated.
    void Fill(int64_t first, int32_t count, double rate, float* out);

    const std::vector<Breakpoint>& Points() const { return points_; }
    /// True when every point has the same value.
    bool IsConstant() const;
    /// First sample at or after `seconds` at `rate`.
    static int64_t SampleAt(double seconds, double rate);

private:
    std::vector<Breakpoint> points_;
    size_t cursor_ = 0;  ///< last point known to lie at or before the previous Fill's end
};

/// Parses "T:V,T:V,..." (seconds and host-scale values). Throws ToolError with a message that
/// names `what` (the option and pin) when the text is not such a list, a time is negative, the
/// times go backwards, a value does not fit a sample pin or the ramp between two neighbours
/// overflows.
std::vector<Breakpoint> ParseBreakpoints(const std::string& text, const std::string& what);

/// A whole text as a finite decimal number ("14", ".6", "-3e2", "1e-310"); no blanks, no
/// trailing characters, no hexadecimal, nothing that overflows a double.
bool ParseFiniteNumber(const std::string& text, double* number);

/// Whether a value on the host's scale, divided by 10, fits the float a sample pin carries.
bool FitsSample(double host_value);

}  // namespace qvhost

#endif  // QV_QVHOST_AUTOMATION_H
