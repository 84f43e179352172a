/*
 * Builds text along two routes. Numbers pass through Printf with a format fixed by each helper,
 * while strings from elsewhere pass through Escaped, which walks them one UTF-8 sequence at a
 * time. PortableName, ValidUtf8 and TerminalSafe differ only in whether Escaped also rewrites
 * control characters and backslashes; bytes that are not valid UTF-8 are escaped for all three.
 */
#include "TextFormat.h"

#include <stdarg.h>
#include <stdio.h>

#include <cmath>
#include <vector>

namespace qvhost {

std::string Printf(const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) return std::string();
    // vsnprintf returns the full length without the final zero: 127 characters fit in text, 128
    // need the second pass.
    if (static_cast<size_t>(length) < sizeof text) return text;
    std::vector<char> longer(static_cast<size_t>(length) + 1);
    // The first pass used up the argument list, so it is started afresh.
    va_start(args, format);
    vsnprintf(longer.data(), longer.size(), format, args);
    va_end(args);
    return std::string(longer.data(), static_cast<size_t>(length));
}

std::string Fixed(double value, int decimals) {
    return Printf("%.*f", decimals, value);
}

std::string Bytes(uint64_t bytes) {
    const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // 1536 is divided once and gives "1.5 KiB". The unit bound stops at EiB, enough for the
    // largest 64-bit count, about 16 EiB.
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    return unit == 0 ? std::to_string(bytes) + " bytes" : Fixed(value, 1) + " " + units[unit];
}

std::string RateText(double rate) {
    return Printf("%.10g", rate);
}

double DecibelsValue(double linear) {
    // An amplitude of 1.0 gives 0 dB and 0.5 about -6.02. Zero has no logarithm, so it maps to
    // minus infinity.
    return linear > 0.0 ? 20.0 * std::log10(linear) : -HUGE_VAL;
}

std::string Decibels(double linear, bool plus_sign) {
    if (std::isinf(linear)) return "+inf dBFS";
    if (!(linear > 0.0)) return "-inf dBFS";
    return Printf(plus_sign ? "%+.1f dBFS" : "%.1f dBFS", DecibelsValue(linear));
}

namespace {

/// The length of the valid UTF-8 sequence at `text[i]` (1 to 4), or 0 when the byte there does
/// not start one: overlong forms, surrogates and code points above U+10FFFF are not valid.
size_t Utf8Length(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 are left out as leads because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this check also keeps the reads below
    // in bounds.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

/// A control character: C0, DEL, or C1 in its UTF-8 form (0xC2 0x80-0x9F).
bool IsControl(const std::string& text, size_t i, size_t length) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (length == 1) return lead < 0x20 || lead == 0x7F;
    return length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

void AppendByte(unsigned char c, std::string* out) {
    static const char kDigits[] = "0123456789abcdef";
    *out += "\\x";
    *out += kDigits[c >> 4];
    *out += kDigits[c & 15];
}

/// Copies `text` with the bytes described above escaped.
std::string Escaped(const std::string& text, bool controls, bool backslashes) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t length = Utf8Length(text, i);
        if (length == 0 || (controls && IsControl(text, i, length))) {
            // An invalid byte is escaped alone, so scanning resumes at the very next one: 0xC3
            // followed by "A" becomes "\xc3A". A valid two-byte control has both bytes escaped.
            const size_t bytes = length == 0 ? 1 : length;
            for (size_t k = 0; k < bytes; ++k)
                AppendByte(static_cast<unsigned char>(text[i + k]), &out);
            i += bytes;
            continue;
        }
        // Doubling keeps a name that really contains the characters "\x1b" apart from one holding
        // the byte 0x1B.
        if (backslashes && text[i] == '\\') out += '\\';
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace

std::string PortableName(const std::string& name) {
    return Escaped(name, true, true);
}

std::string ValidUtf8(const std::string& text) {
    return Escaped(text, false, false);
}

// Backslashes pass through single, so the result is for display and cannot be turned back into the
// original with certainty.
std::string TerminalSafe(const std::string& text) {
    return Escaped(text, true, false);
}

}  // namespace qvhost
