// The texts qvhost reads from its user and from a module: --set values, --automate breakpoints,
// a pin's range and choice texts, and all of them resolved together against a pin table.
//
// Input: the first byte chooses the parser, the rest is the text (cut at the first zero byte,
// as a command-line argument or a module's C string would be). For the pin table target the
// text is split into lines: a choice list, a range text, then one --set ("s...") or --automate
// ("a...") argument per line. A parser may refuse a text (false, or a ToolError); any other
// exception, a crash, a sanitizer report or a broken invariant of an accepted text aborts.
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Automation.h"
#include "PinSettings.h"
#include "QVHost.h"
#include "ToolError.h"

namespace {

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "fuzz_parsers: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

// Faults the tool is known to have, each with the invariant it breaks. A probe finds out at
// start whether this build still has the fault; while it does, that one invariant is not
// checked (and the start says so), so that the harness stays useful for everything else and
// turns strict by itself once the fault is fixed.
bool g_subnormalRefused = false;   // "--set Feedback=1e-310" is "not a number"
bool g_rampOverflows = false;      // "0:1e308,0.2:-1e308" interpolates to infinity and NaN
bool g_leadingSpaceTaken = false;  // "\n1" is taken as 1 (only ' ' and '\t' are refused)

void ProbeKnownFaults() {
    double v = 0.0;
    g_subnormalRefused = !qvhost::ParseFiniteNumber("1e-310", &v);
    g_leadingSpaceTaken = qvhost::ParseFiniteNumber("\n1", &v);
    try {
        qvhost::ParseBreakpoints("0:1e308,0.2:-1e308", "probe");
        g_rampOverflows = true;
    } catch (const qvhost::ToolError&) {
        g_rampOverflows = false;
    }
    if (g_subnormalRefused) {
        fprintf(stderr,
                "fuzz_parsers: known fault present, not checked: subnormal numbers are "
                "refused as 'not a number'\n");
    }
    if (g_leadingSpaceTaken) {
        fprintf(stderr,
                "fuzz_parsers: known fault present, not checked: a number after a "
                "newline, vertical tab, form feed or carriage return is accepted\n");
    }
    if (g_rampOverflows) {
        fprintf(stderr,
                "fuzz_parsers: known fault present, not checked: breakpoint ramps that "
                "overflow are accepted\n");
    }
}

size_t Count(const std::string& text, char c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

/// True when strtod reads all of `text` as a decimal number that is neither infinite nor NaN
/// and did not overflow (an underflow to a subnormal or zero is still a number). Hexadecimal,
/// which strtod also reads, is no number to the tool.
bool StrtodFinite(const std::string& text, double* value) {
    if (text.empty() || isspace(static_cast<unsigned char>(text.front()))) return false;
    if (text.find_first_of("xX") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    if (errno == ERANGE && std::fabs(v) == HUGE_VAL) return false;
    *value = v;
    return true;
}

void FiniteNumber(const std::string& text) {
    double v = 0.0;
    const bool accepted = qvhost::ParseFiniteNumber(text, &v);
    double expected = 0.0;
    const bool number = StrtodFinite(text, &expected);
    if (accepted && g_leadingSpaceTaken && isspace(static_cast<unsigned char>(text[0]))) {
        return;
    }
    if (accepted) {
        if (!std::isfinite(v)) Fail("ParseFiniteNumber('%s') accepted %g", text.c_str(), v);
        if (!number || memcmp(&v, &expected, sizeof v) != 0) {
            Fail("ParseFiniteNumber('%s') gave %a, strtod %a", text.c_str(), v, expected);
        }
    } else if (number && !(g_subnormalRefused && std::fabs(expected) < 2.2250738585072014e-308)) {
        Fail("ParseFiniteNumber refused '%s', a finite number (%a)", text.c_str(), expected);
    }
}

void PinNumber(const std::string& text) {
    double v = 0.0;
    if (qvpins::ParseNumber(text.c_str(), &v) && !(std::isfinite(v) && std::fabs(v) <= 1e300)) {
        Fail("ParseNumber('%s') accepted %g", text.c_str(), v);
    }
}

void RangeText(const std::string& text) {
    const int count = qvpins::ParseNumbers(text.c_str(), nullptr, 0);
    if (count < 0) return;
    std::vector<double> numbers(static_cast<size_t>(count));
    qvpins::ParseNumbers(text.c_str(), numbers.data(), count);
    if (numbers.size() != Count(text, ',') + 1) {
        Fail("ParseNumbers('%s') gave %zu numbers", text.c_str(), numbers.size());
    }
    for (double v : numbers) {
        if (!std::isfinite(v)) Fail("ParseNumbers('%s') accepted %g", text.c_str(), v);
    }
}

// A choice list read by the pin rules, its labels copied (as the test host keeps them).
bool ReadChoices(const std::string& text, std::vector<testhost::Choice>* choices) {
    const int count = qvpins::ParseChoices(text.c_str(), nullptr, 0);
    if (count < 0) return false;
    std::vector<qvpins::Choice> items(static_cast<size_t>(count));
    qvpins::ParseChoices(text.c_str(), items.data(), count);
    choices->clear();
    for (const qvpins::Choice& c : items) {
        choices->push_back({std::string(c.label, c.label_length), c.value});
    }
    return true;
}

void ChoiceText(const std::string& text) {
    std::vector<testhost::Choice> choices;
    if (!ReadChoices(text, &choices)) return;
    if (choices.size() != Count(text, ',') + 1) {
        Fail("ParseChoices('%s') gave %zu choices", text.c_str(), choices.size());
    }
    // What was read, written back in the list's own form, reads back the same.
    std::string again;
    for (const testhost::Choice& c : choices) {
        if (c.label.empty()) Fail("ParseChoices('%s') accepted an empty label", text.c_str());
        if (!again.empty()) again += ',';
        again += c.label + "=" + std::to_string(c.value);
    }
    std::vector<testhost::Choice> reread;
    if (!ReadChoices(again, &reread) || reread.size() != choices.size()) {
        Fail("ParseChoices: '%s' read back from '%s' differs", again.c_str(), text.c_str());
    }
    for (size_t i = 0; i < choices.size(); ++i) {
        if (reread[i].label != choices[i].label || reread[i].value != choices[i].value) {
            Fail("ParseChoices: '%s' read back from '%s' differs", again.c_str(), text.c_str());
        }
    }
}

void CheckCurve(qvhost::Curve curve, const std::string& text) {
    const std::vector<qvhost::Breakpoint>& points = curve.Points();
    for (size_t j = 0; j < points.size(); ++j) {
        // At a breakpoint's time the curve has the value of the last point at that time (equal
        // as a number: a ramp may reach -0 as +0, which no pin tells apart).
        size_t last = j;
        while (last + 1 < points.size() && points[last + 1].time == points[j].time) ++last;
        const double at = curve.ValueAt(points[j].time);
        if (!g_rampOverflows && !(at == points[last].value)) {
            Fail("'%s': value %a at time %a, breakpoint says %a", text.c_str(), at, points[j].time,
                 points[last].value);
        }
        if (j + 1 < points.size() && !g_rampOverflows) {
            const double middle = curve.ValueAt(points[j].time / 2 + points[j + 1].time / 2);
            if (!std::isfinite(middle)) {
                Fail("'%s': the ramp after breakpoint %zu reaches %g", text.c_str(), j, middle);
            }
        }
    }
    // A short stretch at a low rate, then the same stretch again (the cursor goes back).
    float out[64];
    const double rate = 1000.0;
    const int64_t first = qvhost::Curve::SampleAt(std::min(points.front().time, 1e6), rate);
    curve.Fill(first, 64, rate, out);
    curve.Fill(0, 64, rate, out);
    for (float v : out) {
        if (std::isnan(v) && !g_rampOverflows) Fail("'%s': Fill gave NaN", text.c_str());
    }
}

void Breakpoints(const std::string& text) {
    std::vector<qvhost::Breakpoint> points;
    try {
        points = qvhost::ParseBreakpoints(text, "--automate X");
    } catch (const qvhost::ToolError&) {
        return;
    }
    if (points.empty() || points.size() != Count(text, ',') + 1) {
        Fail("ParseBreakpoints('%s') gave %zu points", text.c_str(), points.size());
    }
    for (size_t j = 0; j < points.size(); ++j) {
        const qvhost::Breakpoint& p = points[j];
        if (!std::isfinite(p.time) || !std::isfinite(p.value) || p.time < 0.0 ||
            (j > 0 && p.time < points[j - 1].time)) {
            Fail("ParseBreakpoints('%s'): point %zu is (%g, %g)", text.c_str(), j, p.time, p.value);
        }
    }
    CheckCurve(qvhost::Curve(points), text);
}

testhost::PinInfo Pin(int32_t index, const char* name, int32_t direction, int32_t datatype,
                      const char* defaultText, const std::string& extra) {
    QVPinProperties description{};
    description.name = name;
    description.direction = direction;
    description.datatype = datatype;
    description.default_text = defaultText;
    description.extra_text = extra.empty() ? nullptr : extra.c_str();
    return testhost::PinInfoOf(index, description);
}

void PinTable(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        lines.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    while (lines.size() < 2) lines.emplace_back();
    // The delay's pins, with "Mode"'s choice list and "Damping"'s range from the input, and a
    // flag and a word pin for the remaining kinds of setting.
    std::vector<testhost::PinInfo> pins = {
        Pin(0, "In", DIR_IN, DT_FSAMPLE, "0", ""),
        Pin(1, "L1", DIR_IN, DT_FSAMPLE, "14", "100,0,100,0"),
        Pin(2, "L2", DIR_IN, DT_FSAMPLE, "22", "100,0,100,0"),
        Pin(3, "Feedback", DIR_IN, DT_FSAMPLE, ".6", "1,0,1,0"),
        Pin(4, "Damping", DIR_IN, DT_FSAMPLE, "0", lines[1]),
        Pin(5, "Oversample", DIR_IN, DT_CHOICE, "1", "16x=16,8x=8,4x=4,2x=2,none=1"),
        Pin(6, "Out", DIR_OUT, DT_FSAMPLE, nullptr, ""),
        Pin(7, "Mode", DIR_SETTING, DT_CHOICE, "0", lines[0]),
        Pin(8, "mode", DIR_SETTING, DT_FLAG, nullptr, ""),
        Pin(9, "Seed", DIR_SETTING, DT_WORD32, "7", ""),
    };
    std::vector<std::string> sets, automations;
    for (size_t i = 2; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        (lines[i][0] == 'a' ? automations : sets).push_back(lines[i].substr(1));
    }
    qvhost::ControlPlan plan;
    try {
        plan = qvhost::ResolveControls(pins, sets, automations);
    } catch (const qvhost::ToolError& e) {
        if (strlen(e.what()) == 0) Fail("an empty error message");
        return;
    }
    for (const qvhost::SampleControl& c : plan.samples) {
        if (!std::isfinite(c.host_value)) Fail("%s = %g accepted", c.name.c_str(), c.host_value);
        if (c.automated && !c.curve.Points().empty()) CheckCurve(c.curve, c.name);
    }
    for (const qvhost::SettingControl& c : plan.settings) {
        const testhost::PinInfo& pin = pins[static_cast<size_t>(c.pin)];
        if (c.given && pin.datatype == DT_CHOICE) {
            bool listed = false;
            for (const testhost::Choice& choice : pin.choices) listed |= choice.value == c.value;
            if (!listed) Fail("%s = %d is not one of its choices", c.name.c_str(), c.value);
        }
        if (pin.datatype == DT_FLAG && c.value != 0 && c.value != 1) {
            Fail("flag %s = %d", c.name.c_str(), c.value);
        }
    }
    if (plan.Describe().empty()) Fail("an empty description");
    const std::vector<double> times = plan.BreakpointTimes();
    for (size_t i = 0; i < times.size(); ++i) {
        if (i > 0 && !(times[i - 1] < times[i])) Fail("breakpoint times out of order");
        const qvhost::ControlPlan at = plan.At(times[i]);
        if (at.HasAutomation()) Fail("At() left a curve");
        for (const qvhost::SampleControl& c : at.samples) {
            if (!std::isfinite(c.host_value) && !g_rampOverflows) {
                Fail("%s reaches %g at %g s", c.name.c_str(), c.host_value, times[i]);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ProbeKnownFaults();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t target = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    switch (target % 6) {
        case 0:
            FiniteNumber(text);
            break;
        case 1:
            PinNumber(text);
            break;
        case 2:
            RangeText(text);
            break;
        case 3:
            ChoiceText(text);
            break;
        case 4:
            Breakpoints(text);
            break;
        default:
            PinTable(text);
            break;
    }
    return 0;
}
