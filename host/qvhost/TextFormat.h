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

/// A file name as JSON and XML outputs give it, valid UTF-8 whatever bytes the name holds, and
/// recoverable: each byte that is a control character (0x00-0x1F, 0x7F, and the UTF-8 forms of
/// U+0080-U+009F) or not part of valid UTF-8 becomes the four characters `\xHH` (two lower-case
/// hexadecimal digits), and each backslash becomes two. Every other character is unchanged.
/// To recover the bytes, read `\\` as one backslash and `\xHH` as the byte HH.
std::string PortableName(const std::string& name);

/// Free text (a message, a module's own text) made valid UTF-8: each byte that is not part of
/// valid UTF-8 becomes `\xHH`; everything else is unchanged.
std::string ValidUtf8(const std::string& text);

/// Text safe to echo on a terminal: control characters (as for PortableName) and bytes that are
/// not valid UTF-8 become `\xHH`, so that no escape sequence in a file name reaches the
/// terminal; backslashes are left alone.
std::string TerminalSafe(const std::string& text);

}  // namespace qvhost

#endif  // QV_QVHOST_TEXTFORMAT_H
