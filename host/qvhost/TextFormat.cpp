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
    if (static_cast<size_t>(length) < sizeof text) return text;
    std::vector<char> longer(static_cast<size_t>(length) + 1);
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
    return linear > 0.0 ? 20.0 * std::log10(linear) : -HUGE_VAL;
}

std::string Decibels(double linear, bool plus_sign) {
    if (std::isinf(linear)) return "+inf dBFS";
    if (!(linear > 0.0)) return "-inf dBFS";
    return Printf(plus_sign ? "%+.1f dBFS" : "%.1f dBFS", DecibelsValue(linear));
}

}  // namespace qvhost
