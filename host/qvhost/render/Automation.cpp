/*
 * Parses breakpoint text into time and value points and evaluates the linear ramps between them,
 * either at one time or for a block of samples. ParseBreakpoints checks order and size, and Curve
 * relies on that order without checking it again. ValueAt searches from the first point on each
 * call, while Fill keeps its place in cursor_ between blocks, so one Curve cannot be filled by two
 * threads at once.
 */
#include "Automation.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <utility>

#include "PinRules.h"
#include "TextFormat.h"
#include "ToolError.h"

namespace qvhost {

Curve::Curve(std::vector<Breakpoint> points) : points_(std::move(points)) {}

// An empty curve counts as constant: the loop does not run, so front() is never reached.
bool Curve::IsConstant() const {
    for (const Breakpoint& p : points_) {
        if (p.value != points_.front().value) return false;
    }
    return true;
}

double Curve::ValueAt(double seconds) const {
    if (points_.empty()) return 0.0;
    if (seconds < points_.front().time) return points_.front().value;
    // The last point at or before `seconds`; the next one, if any, lies strictly after it.
    size_t j = 0;
    while (j + 1 < points_.size() && points_[j + 1].time <= seconds) ++j;
    // Past the last point there is no segment to interpolate, so its value holds.
    if (j + 1 == points_.size()) return points_[j].value;
    const Breakpoint& a = points_[j];
    const Breakpoint& b = points_[j + 1];
    // The divisor is above zero because b lies after `seconds` and a does not, even where points
    // share a time. With 0:0,2:10 at 0.5 s this gives 0 + 10 * 0.25 = 2.5.
    return a.value + (b.value - a.value) * ((seconds - a.time) / (b.time - a.time));
}

void Curve::Fill(int64_t first, int32_t count, double rate, float* out) {
    if (points_.empty()) {
        for (int32_t n = 0; n < count; ++n) out[n] = 0.0f;
        return;
    }
    // The empty curve has returned by now; otherwise size() - 1 would wrap round.
    const size_t last = points_.size() - 1;
    // A jump backwards in time (a second pass over the same curve) restarts the search.
    if (cursor_ > 0 && static_cast<double>(first) / rate < points_[cursor_].time) cursor_ = 0;
    for (int32_t n = 0; n < count; ++n) {
        // Time comes from the absolute sample index, not from a running sum, so no rounding error
        // builds up and the output does not depend on how the render is cut into blocks.
        const double t = static_cast<double>(first + n) / rate;
        while (cursor_ < last && points_[cursor_ + 1].time <= t) ++cursor_;
        double value;
        // Before the first point cursor_ is already 0, so without the first test the ramp would be
        // extended backwards instead of holding the first value.
        if (t < points_.front().time || cursor_ == last) {
            value = t < points_.front().time ? points_.front().value : points_[last].value;
        } else {
            const Breakpoint& a = points_[cursor_];
            const Breakpoint& b = points_[cursor_ + 1];
            value = a.value + (b.value - a.value) * ((t - a.time) / (b.time - a.time));
        }
        out[n] = qvpins::PinSampleOfFigure(value);
    }
}

// Rounds up, so an event never lands before its time: 0.25 s at 44100 Hz is sample 11025, and a
// time that falls at 0.48 of a sample gives sample 1.
int64_t Curve::SampleAt(double seconds, double rate) {
    // Far enough for any render, and never past what an int64_t holds.
    const double sample = std::ceil(seconds * rate);
    // Converting a double beyond the range of int64_t is undefined, so the comparison comes before
    // the cast; infinity and NaN fail it and take the cap.
    return sample < 4.0e18 ? static_cast<int64_t>(sample) : INT64_C(4000000000000000000);
}

// The limit applies after the division by 10, so host values up to about 3.4e39 fit. NaN compares
// false and does not fit.
bool FitsSample(double host_value) {
    return std::fabs(qvpins::SampleOfFigure(host_value)) <= static_cast<double>(FLT_MAX);
}

// Writes `number` only on success, so on false the caller's value stays as it was.
bool ParseFiniteNumber(const std::string& text, double* number) {
    // strtod would skip any leading white space (newlines too); a value is the number alone.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
    // Numbers are decimal: strtod would also take hexadecimal ("0x10", "0x1p4").
    if (text.find_first_of("xX") != std::string::npos) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old ERANGE would otherwise
    // be taken for this number's.
    errno = 0;
    const double v = strtod(begin, &end);
    // ERANGE also reports an underflow: a subnormal (or zero) result is still the number.
    if (end == begin || *end != '\0' || !std::isfinite(v)) return false;
    // "1e-310" may set ERANGE but lies below DBL_MIN, so it is kept; "1e999" became infinity and
    // failed the check above.
    if (errno == ERANGE && std::fabs(v) >= DBL_MIN) return false;
    *number = v;
    return true;
}

std::vector<Breakpoint> ParseBreakpoints(const std::string& text, const std::string& what) {
    std::vector<Breakpoint> points;
    if (text.empty()) throw ToolError(what + ": no breakpoints (expected T:V,T:V,...)");
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t colon = item.find(':');
        // A trailing or doubled comma leaves an empty item, which has no colon and is refused
        // here.
        if (colon == std::string::npos) {
            throw ToolError(what + ": breakpoint '" + item + "' is not TIME:VALUE");
        }
        Breakpoint p;
        const std::string time = item.substr(0, colon);
        // The split is at the first colon, so "0:1:2" leaves "1:2" as the value, which fails to
        // parse.
        const std::string value = item.substr(colon + 1);
        if (!ParseFiniteNumber(time, &p.time)) {
            throw ToolError(what + ": time '" + time + "' is not a number");
        }
        if (!ParseFiniteNumber(value, &p.value)) {
            throw ToolError(what + ": value '" + value + "' is not a number");
        }
        if (p.time < 0.0) throw ToolError(what + ": time " + time + " is negative");
        // Equal times pass because they make a jump; only a step backwards is refused.
        if (!points.empty() && p.time < points.back().time) {
            throw ToolError(what + ": time " + time + " comes before the previous breakpoint");
        }
        if (!points.empty() && !std::isfinite(p.value - points.back().value)) {
            throw ToolError(what + ": the ramp from " + Printf("%.6g", points.back().value) +
                            " to " + value + " overflows (the values are too far apart)");
        }
        if (!FitsSample(p.value)) {
            throw ToolError(what + ": value " + value + " is too large for a sample pin");
        }
        points.push_back(p);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return points;
}

}  // namespace qvhost
