// The parsers of PinText.h: whole-text numbers and comma-separated lists of numbers or
// "label=value" choices.
#include "PinText.h"

#include <errno.h>
#include <stdlib.h>

namespace testhost {
namespace {

// Converts the whole text with `convert` (strtol, strtod): false when nothing was read, the
// value is out of range, or anything but spaces follows it.
template <typename T, typename Convert>
bool ParseWhole(const std::string& text, Convert convert, T* value) {
    if (text.empty()) return false;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    T v = convert(begin, &end);
    if (end == begin || errno == ERANGE) return false;
    while (*end == ' ') ++end;
    if (*end != '\0') return false;
    *value = v;
    return true;
}

bool ParseInteger(const std::string& text, long* value) {
    return ParseWhole(
        text, [](const char* begin, char** end) { return strtol(begin, end, 10); }, value);
}

// Calls `item` with every comma-separated item of `text` in order (an empty text is one empty
// item) and stops at the first that it refuses. True when it took them all.
template <typename Item>
bool EachItem(const std::string& text, Item item) {
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        if (!item(text.substr(start,
                              comma == std::string::npos ? std::string::npos : comma - start))) {
            return false;
        }
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

}  // namespace

bool ParseNumber(const std::string& text, double* number) {
    double v = 0.0;
    if (!ParseWhole(
            text, [](const char* begin, char** end) { return strtod(begin, end); }, &v)) {
        return false;
    }
    if (!(v == v) || v > 1e300 || v < -1e300) return false;  // no NaN or infinity
    *number = v;
    return true;
}

bool ParseNumbers(const std::string& text, std::vector<double>* numbers) {
    std::vector<double> result;
    const bool parsed = EachItem(text, [&result](const std::string& item) {
        double v = 0.0;
        if (!ParseNumber(item, &v)) return false;
        result.push_back(v);
        return true;
    });
    if (!parsed) return false;
    *numbers = std::move(result);
    return true;
}

bool ParseChoices(const std::string& text, std::vector<Choice>* choices) {
    std::vector<Choice> result;
    const bool parsed = EachItem(text, [&result](const std::string& item) {
        // The value follows the last '=', so a label may itself contain one.
        size_t equals = item.rfind('=');
        if (equals == std::string::npos || equals == 0) return false;
        long value = 0;
        if (!ParseInteger(item.substr(equals + 1), &value)) return false;
        if (value < INT32_MIN || value > INT32_MAX) return false;
        Choice c;
        c.label = item.substr(0, equals);
        c.value = static_cast<int32_t>(value);
        result.push_back(std::move(c));
        return true;
    });
    if (!parsed) return false;
    *choices = std::move(result);
    return true;
}

std::string TextOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : "";
}

}  // namespace testhost
