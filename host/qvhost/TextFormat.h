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

}  // namespace qvhost

#endif  // QV_QVHOST_TEXTFORMAT_H
