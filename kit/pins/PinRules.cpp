// The shared pin rules of PinRules.h.
#include "PinRules.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <cmath>

namespace qvpins {
namespace {

// Calls `item(begin, length)` for every comma-separated item of `text` (an empty text is one
// empty item) and stops at the first it refuses. True when it took them all.
template <typename Item>
bool EachItem(const char* text, Item item) {
    // A comma always starts another item, so "1,2," has three items, the last of length 0. Lengths
    // come from the comma or, for the last item, from the terminator, and the text itself is never
    // changed.
    const char* start = text;
    for (;;) {
        const char* comma = strchr(start, ',');
        const size_t length = comma != nullptr ? static_cast<size_t>(comma - start) : strlen(start);
        if (!item(start, length)) return false;
        if (comma == nullptr) return true;
        start = comma + 1;
    }
}

// A bounded copy of an item, so that strtod and strtol stop at its end. Items longer than the
// copy are not numbers a host would read.
constexpr size_t kItemChars = 64;

bool CopyItem(const char* text, size_t length, char (&copy)[kItemChars]) {
    // The 64th character is kept for the terminator, so the longest item that fits has 63
    // characters.
    if (length >= kItemChars) return false;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return true;
}

bool ParseWholeInteger(const char* text, size_t length, int32_t* value) {
    char copy[kItemChars];
    if (length == 0 || !CopyItem(text, length, copy)) return false;
    char* end = nullptr;
    // strtol sets errno only when it fails, so an ERANGE left by an earlier call would otherwise
    // reject a good number.
    errno = 0;
    const long v = strtol(copy, &end, 10);
    if (end == copy || errno == ERANGE) return false;
    while (*end == ' ') ++end;
    // Where long has 64 bits, "2147483648" raises no ERANGE; the comparison with the 32-bit limits
    // is what refuses it.
    if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

double SampleOfFigure(double figure) {
    // Dividing by 10 is exact up to one rounding, whereas multiplying by 0.1 is not: 3 / 10 gives
    // the double nearest 0.3, but 3 * 0.1 gives 0.30000000000000004.
    return figure / 10.0;
}

float PinSampleOfFigure(double figure) {
    return static_cast<float>(SampleOfFigure(figure));
}

#if defined(__EMSCRIPTEN__)
// The browser build's C++ library has no floating-point to_chars. The shortest decimal that
// reads back as the float is found as to_chars finds it: the correctly rounded decimal of 1, 2,
// ... 9 significant digits, the first that round-trips (the closest of its length). to_chars
// then writes it in fixed notation when that is no longer than the scientific one, and fixed
// notation of a number whose digits end above the units gives the float's exact integer value.
float PinSampleOfFloatFigure(float figure) {
    if (!std::isfinite(figure)) return PinSampleOfFigure(figure);
    char text[32];
    for (int digits = 1; digits <= 9; ++digits) {
        // %e prints one digit before the point, so a precision of digits - 1 yields that many
        // significant digits. 0.3f already round-trips at one digit, as "3e-01".
        snprintf(text, sizeof text, "%.*e", digits - 1, static_cast<double>(figure));
        if (strtof(text, nullptr) != figure) continue;
        const char* e = strchr(text, 'e');
        const int exponent = e != nullptr ? atoi(e + 1) : 0;
        const int magnitude = exponent < 0 ? -exponent : exponent;
        // Length of the scientific form: the digits, a point if there is more than one, "e" with
        // its sign, and at least two exponent digits. "1.5e+10" counts 2 + 1 + 2 + 2 = 7, against
        // 11 for the fixed form. A minus sign would lengthen both forms equally and is left out.
        const int scientific = digits + (digits > 1 ? 1 : 0) + 2 + (magnitude >= 100 ? 3 : 2);
        const int fixed = exponent >= 0 ? (exponent + 1 >= digits ? exponent + 1 : digits + 1)
                                        : digits + 1 - exponent;
        // The float 123456792 round-trips as 1.2345679e+08: 8 digits, fixed length 9 against 13.
        // Its digits end above the units, so the exact value 123456792 is used and not 123456790.
        if (fixed <= scientific && exponent + 1 > digits) return PinSampleOfFigure(figure);
        return PinSampleOfFigure(strtod(text, nullptr));
    }
    return PinSampleOfFigure(figure);
}
#else
// The float goes through its shortest text and back as a double: 0.3f becomes "0.3" and then the
// double 0.3, not the widened 0.30000001192. Only then is it divided by 10 and narrowed, the same
// steps a typed figure takes.
float PinSampleOfFloatFigure(float figure) {
    if (!std::isfinite(figure)) return PinSampleOfFigure(figure);
    char text[32];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, figure);
    // Starts as the widened float, which remains the figure if either conversion fails.
    double decimal = figure;
    if (written.ec == std::errc()) std::from_chars(text, written.ptr, decimal);
    return PinSampleOfFigure(decimal);
}
#endif

double FigureOfSample(double sample) {
    return sample * 10.0;
}

bool ParseNumber(const char* text, size_t length, double* number) {
    char copy[kItemChars];
    if (text == nullptr || length == 0 || !CopyItem(text, length, copy)) return false;
    char* end = nullptr;
    errno = 0;
    const double v = strtod(copy, &end);
    // ERANGE refuses a figure too large for a double, such as "1e400".
    if (end == copy || errno == ERANGE) return false;
    while (*end == ' ') ++end;
    if (*end != '\0') return false;
    // strtod also accepts words such as "nan" and "inf", so these are refused by value; only NaN
    // differs from itself.
    if (!(v == v) || v > 1e300 || v < -1e300) return false;  // no NaN or infinity
    *number = v;
    return true;
}

bool ParseNumber(const char* text, double* number) {
    return text != nullptr && ParseNumber(text, strlen(text), number);
}

int ParseNumbers(const char* text, double* numbers, int capacity) {
    if (text == nullptr) return -1;
    int count = 0;
    const bool parsed = EachItem(text, [&](const char* item, size_t length) {
        double v = 0.0;
        if (!ParseNumber(item, length, &v)) return false;
        // Counting goes on past the capacity, so "1,2,3" with room for two stores 1 and 2 and
        // returns 3. Numbers stored before a bad item stay in the array even though the result is
        // -1.
        if (numbers != nullptr && count < capacity) numbers[count] = v;
        ++count;
        return true;
    });
    return parsed ? count : -1;
}

bool ReadRange(const char* extra_text, double* low, double* high) {
    double bounds[2] = {0.0, 0.0};
    // The whole list must parse, not just the bounds: "0,10,x" gives -1 and is no range. In this
    // case the outputs are left untouched.
    if (ParseNumbers(extra_text, bounds, 2) < 2) return false;
    *low = bounds[0] < bounds[1] ? bounds[0] : bounds[1];
    *high = bounds[0] < bounds[1] ? bounds[1] : bounds[0];
    // With equal bounds the outputs have already been written, so a caller must go by the result
    // and not by their contents.
    return *low < *high;
}

double DefaultFigure(const char* default_text) {
    double figure = 0.0;
    return ParseNumber(default_text, &figure) ? figure : 0.0;
}

bool OfferedRange(const char* extra_text, const char* default_text, double* low, double* high) {
    const bool declared = ReadRange(extra_text, low, high);
    if (!declared) {
        *low = kUnrangedLow;
        *high = kUnrangedHigh;
    }
    // A missing default counts as 0 and widens too: "1,6160" without a default is offered as 0 to
    // 6160. An undeclared range with default "12" becomes 0 to 12. The result still reports only
    // whether a range was declared.
    const double initial = DefaultFigure(default_text);
    if (initial < *low) *low = initial;
    if (initial > *high) *high = initial;
    return declared;
}

int ParseChoices(const char* extra_text, Choice* choices, int capacity) {
    if (extra_text == nullptr) return -1;
    int count = 0;
    const bool parsed = EachItem(extra_text, [&](const char* item, size_t length) {
        // The value follows the last '=', so a label may itself contain one.
        size_t equals = length;
        for (size_t i = 0; i < length; ++i) {
            if (item[i] == '=') equals = i;
        }
        // `equals` still at `length` means no '=' was found; 0 means an empty label. "A=B=2"
        // passes with label "A=B" and value 2.
        if (equals == length || equals == 0) return false;
        Choice choice;
        // The label is not terminated and points into the caller's text, which must outlive the
        // choice.
        choice.label = item;
        choice.label_length = equals;
        if (!ParseWholeInteger(item + equals + 1, length - equals - 1, &choice.value)) {
            return false;
        }
        if (choices != nullptr && count < capacity) choices[count] = choice;
        ++count;
        return true;
    });
    return parsed ? count : -1;
}

int32_t ChoiceDefault(const char* default_text, const char* extra_text) {
    double number = 0.0;
    if (ParseNumber(default_text, &number)) {
        // Limits come before the cast because converting an out-of-range double to an integer is
        // undefined. "1e20" becomes INT32_MAX and "2.7" becomes 2.
        if (number < INT32_MIN) return INT32_MIN;
        if (number > INT32_MAX) return INT32_MAX;
        return static_cast<int32_t>(number);
    }
    Choice first;
    // Room for one item is enough, yet the full list is still checked: "a=3,b" is malformed and
    // gives 0, not 3.
    if (ParseChoices(extra_text, &first, 1) > 0) return first.value;
    return 0;
}

int32_t NearestChoice(const char* extra_text, double host_value, int32_t fallback) {
    if (std::isnan(host_value)) return fallback;
    int32_t best = fallback;
    double best_distance = 0.0;
    bool found = false;
    // A null list is walked as an empty text, whose single empty item fails to parse, so it ends
    // at the fallback.
    const bool parsed = EachItem(extra_text != nullptr ? extra_text : "", [&](const char* item,
                                                                              size_t length) {
        Choice one;
        char copy[kItemChars];
        // ParseChoices reads up to the terminator, so each item is cut out first; otherwise it
        // would take in the items that follow.
        if (!CopyItem(item, length, copy)) return false;
        if (ParseChoices(copy, &one, 1) != 1) return false;
        const double distance = std::fabs(static_cast<double>(one.value) - host_value);
        // The tie rule does not depend on list order: for host value 5, both "a=0,b=10" and
        // "b=10,a=0" give 0.
        if (!found || distance < best_distance || (distance == best_distance && one.value < best)) {
            best = one.value;
            best_distance = distance;
            found = true;
        }
        return true;
    });
    if (!parsed || !found) return fallback;
    if (std::isinf(host_value)) {
        // Every distance is infinite: the end of the list on the value's side.
        int32_t end = best;
        // The tie rule has already left the lowest value in `best`, so this walk changes the
        // result only for positive infinity, where it climbs to the highest. A null list cannot
        // get here, as it failed to parse above.
        EachItem(extra_text, [&](const char* item, size_t length) {
            char copy[kItemChars];
            Choice one;
            if (CopyItem(item, length, copy) && ParseChoices(copy, &one, 1) == 1) {
                if (host_value > 0 ? one.value > end : one.value < end) end = one.value;
            }
            return true;
        });
        return end;
    }
    return best;
}

uint8_t FlagOfValue(double value, uint8_t fallback) {
    if (std::isnan(value)) return fallback;
    return value > 0.0 ? 1 : 0;
}

uint32_t Word32OfValue(double value, uint32_t fallback) {
    // NaN fails both comparisons below and would reach the cast, where its conversion is
    // undefined.
    if (std::isnan(value)) return fallback;
    if (value <= 0.0) return 0;
    if (value >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

uint8_t FlagDefault(const char* default_text) {
    double number = 0.0;
    return ParseNumber(default_text, &number) ? FlagOfValue(number, 0) : 0;
}

uint32_t Word32Default(const char* default_text) {
    double number = 0.0;
    return ParseNumber(default_text, &number) ? Word32OfValue(number, 0) : 0;
}

uint32_t SettingDefault(int32_t datatype, const char* default_text, const char* extra_text) {
    switch (datatype) {
        case DT_CHOICE:
            // A negative choice survives the unsigned trip: -1 becomes 0xFFFFFFFF, WriteSetting
            // stores the low 16 bits 0xFFFF, and an int16 variable reads -1 again.
            return static_cast<uint32_t>(ChoiceDefault(default_text, extra_text));
        case DT_FLAG:
            return FlagDefault(default_text);
        case DT_WORD32:
            return Word32Default(default_text);
        default:
            return 0;
    }
}

bool IsAudioInputCandidate(const QVPinProperties& pin) {
    double low = 0.0, high = 0.0, initial = 0.0;
    if (pin.direction != DIR_IN || pin.datatype != DT_FSAMPLE) return false;
    // Equal bounds such as "5,5" are no range, so such a pin can still be the audio input.
    if (ReadRange(pin.extra_text, &low, &high)) return false;
    // A default text that is present but not a number rules the pin out, although DefaultFigure
    // would read it as 0.
    return pin.default_text == nullptr ||
           (ParseNumber(pin.default_text, &initial) && initial == 0.0);
}

int32_t AudioInputIndex(const QVPinProperties* pins, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (IsAudioInputCandidate(pins[i])) return i;
    }
    return -1;
}

int32_t AudioOutputIndex(const QVPinProperties* pins, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        // Unlike the input search, this ignores range and default texts; direction and data type
        // decide.
        if (pins[i].direction == DIR_OUT && pins[i].datatype == DT_FSAMPLE) return i;
    }
    return -1;
}

}  // namespace qvpins
