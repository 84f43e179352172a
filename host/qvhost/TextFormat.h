// Numbers put into the tool's text: printf formats into a string, for the reports and
// summaries of every subcommand.
#ifndef QV_QVHOST_TEXTFORMAT_H
#define QV_QVHOST_TEXTFORMAT_H

#include <stdint.h>

#include <string>

namespace qvhost {

/// snprintf into a string (of any length).
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// `value` with `decimals` digits after the point ("%.*f").
std::string Fixed(double value, int decimals);

/// Byte counts for people: "1.5 GiB", "512.0 MiB", "100 bytes".
std::string Bytes(uint64_t bytes);

/// A sample rate with every digit it was given, without a unit ("44123.45", "48000").
std::string RateText(double rate);

/// 20 log10 `linear`: minus infinity for 0 or less, plus infinity for infinity.
double DecibelsValue(double linear);

/// A level in dB full scale with one decimal: "-6.0 dBFS", "-inf dBFS" for 0 or less,
/// "+inf dBFS" for infinity. `plus_sign` writes "+" before a positive level ("+3.5 dBFS").
std::string Decibels(double linear, bool plus_sign = false);

}  // namespace qvhost

#endif  // QV_QVHOST_TEXTFORMAT_H
