// Strict parsers for the values of the tool's options: each accepts exactly the numbers its
// option means and throws ToolError (kExitUsage) naming the option and what it got.
#ifndef QV_QVHOST_OPTIONS_H
#define QV_QVHOST_OPTIONS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qvhost {

/// The largest host block the tool runs (--block).
constexpr int32_t kMaxBlock = 1 << 20;

/// --bits: 16 or 24 for integer PCM, 0 for "32" (float).
int ParseBits(const std::string& text);
int32_t ParseBlockSize(const std::string& text, const std::string& option);
int32_t ParseRate(const std::string& text, const std::string& option);
double ParseSeconds(const std::string& text, const std::string& option);
/// A sample rate in Hz that may have a fraction (the host passes rates as floats).
double ParseSampleRate(const std::string& text, const std::string& option);
/// "512M", "2G", "1.5G", "1000000": bytes, with K, M, G, T as powers of 1024.
uint64_t ParseMemorySize(const std::string& text, const std::string& option);
/// The default of --max-memory: a quarter of the machine's memory, at most 1 GiB.
uint64_t DefaultMemoryLimit();
/// --max-memory as given ("" is the default).
uint64_t MemoryLimit(const std::string& text);
/// A seed: decimal digits only, up to 2^64 - 1. False for anything else ("-1", "1e23").
bool ParseSeed(const std::string& text, uint64_t* seed);
/// --fail-alloc: a positive whole number of bytes.
size_t ParseBytes(const std::string& text);
/// A count from 1 to `most` (--instances, --runs).
int32_t ParseCount(const std::string& text, const std::string& option, int32_t most);

}  // namespace qvhost

#endif  // QV_QVHOST_OPTIONS_H
