/*
 * Turns option text into checked numbers for the subcommands. Most parsers read a double first,
 * then test its range and, where needed, that it is whole, and convert to an integer only
 * afterwards, because converting an out-of-range double is undefined. Seeds are read digit by
 * digit instead, since a double cannot hold every 64-bit integer.
 */
#include "Options.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Automation.h"
#include "ToolError.h"

namespace qvhost {

int ParseBits(const std::string& text) {
    if (text == "16") return 16;
    if (text == "24") return 24;
    // Float output is marked by 0, so code that needs the sample width has to map 0 back to 32.
    if (text == "32") return 0;
    throw ToolError("--bits must be 16, 24 or 32 (float), got '" + text + "'");
}

int32_t ParseBlockSize(const std::string& text, const std::string& option) {
    double value = 0.0;
    if (!ParseFiniteNumber(text, &value) || value < 1.0 || value != std::floor(value)) {
        throw ToolError(option + " must be a positive whole number of samples, got '" + text + "'");
    }
    // Tested apart from the format so that the message can name the limit: 1048576 passes, 1048577
    // does not.
    if (value > kMaxBlock) {
        throw ToolError(option + " " + text + " is too large (at most " +
                        std::to_string(kMaxBlock) + ")");
    }
    return static_cast<int32_t>(value);
}

int32_t ParseRate(const std::string& text, const std::string& option) {
    double value = 0.0;
    if (!ParseFiniteNumber(text, &value) || value < 1.0 || value != std::floor(value) ||
        value > 2147483647.0) {
        throw ToolError(option + " must be a positive whole number of Hz, got '" + text + "'");
    }
    return static_cast<int32_t>(value);
}

double ParseSampleRate(const std::string& text, const std::string& option) {
    double value = 0.0;
    if (!ParseFiniteNumber(text, &value) || value < 1.0 || value > 2147483647.0) {
        throw ToolError(
            option + " must be a sample rate from 1 to 2147483647 Hz (fractions allowed), got '" +
            text + "'");
    }
    return value;
}

double ParseSeconds(const std::string& text, const std::string& option) {
    double value = 0.0;
    // Zero is accepted here; a command that needs a positive duration has to refuse it itself.
    if (!ParseFiniteNumber(text, &value) || value < 0.0 || value > 86400.0) {
        throw ToolError(option + " must be a number of seconds from 0 to 86400, got '" + text +
                        "'");
    }
    return value;
}

uint64_t ParseMemorySize(const std::string& text, const std::string& option) {
    const std::string message = option + " must be a size in bytes with an optional K, M, G or T " +
                                "(powers of 1024), got '" + text + "'";
    std::string number = text;
    double scale = 1.0;
    if (!number.empty()) {
        const char unit =
            static_cast<char>(std::toupper(static_cast<unsigned char>(number.back())));
        const char* const units = "KMGT";
        for (int k = 0; units[k] != '\0'; ++k) {
            if (unit == units[k]) {
                // For "1.5G", k is 2 and the scale 2^30; the text left is "1.5", giving 1610612736
                // bytes.
                scale = std::ldexp(1.0, 10 * (k + 1));
                number.pop_back();
            }
        }
    }
    double value = 0.0;
    if (!ParseFiniteNumber(number, &value) || value < 0.0) throw ToolError(message);
    // Fractions of a byte are dropped before the range test, so "0.0001K" (0.1024 bytes) becomes 0
    // and is refused.
    const double bytes = std::floor(value * scale);
    // As a double this bound rounds up to 2^64, the first value that does not fit, hence >= rather
    // than >.
    if (bytes < 1.0 || bytes >= 18446744073709551615.0) throw ToolError(message);
    return static_cast<uint64_t>(bytes);
}

uint64_t DefaultMemoryLimit() {
    constexpr uint64_t kCeiling = uint64_t{1} << 30;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 for a value it cannot determine; the ceiling is then the limit.
    if (pages <= 0 || page_size <= 0) return uint64_t{1} << 30;
    // Dividing first keeps the product small. With 4096-byte pages, 2 GiB is 524288 pages and
    // gives 512 MiB; 8 GiB would give 2 GiB and is capped at 1 GiB.
    const uint64_t quarter = static_cast<uint64_t>(pages) / 4 * static_cast<uint64_t>(page_size);
    return std::min(kCeiling, quarter);
}

uint64_t MemoryLimit(const std::string& text) {
    return text.empty() ? DefaultMemoryLimit() : ParseMemorySize(text, "--max-memory");
}

bool ParseSeed(const std::string& text, uint64_t* seed) {
    // The largest 64-bit value has 20 digits; longer text is refused even if it only has leading
    // zeros.
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before it can happen: after 1844674407370955161, a final 5 is
        // accepted and a 6 refused. The caller's seed is written only on success.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *seed = value;
    return true;
}

size_t ParseBytes(const std::string& text) {
    double value = 0.0;
    // The upper bound keeps the conversion within a 64-bit size_t.
    if (!ParseFiniteNumber(text, &value) || value < 1.0 || value != std::floor(value) ||
        value > 1e18) {
        throw ToolError("--fail-alloc must be a positive whole number of bytes, got '" + text +
                        "'");
    }
    return static_cast<size_t>(value);
}

int32_t ParseCount(const std::string& text, const std::string& option, int32_t most) {
    double value = 0.0;
    if (!ParseFiniteNumber(text, &value) || value < 1.0 || value != std::floor(value) ||
        value > most) {
        throw ToolError(option + " must be a whole number from 1 to " + std::to_string(most) +
                        ", got '" + text + "'");
    }
    return static_cast<int32_t>(value);
}

}  // namespace qvhost
