// The output every target must reproduce for IdentityScenarios(): the FNV-1a hash of the "Out"
// bits of all scenarios in order. Taken from the reference model; the module matches it on the
// 64-bit and the 32-bit build, and the win32 library is built with the same arithmetic flags.
#ifndef TAPWEAVE_TESTS_DELAY_GOLDEN_H
#define TAPWEAVE_TESTS_DELAY_GOLDEN_H

#include <stdint.h>

namespace tapweave_test {

constexpr uint64_t kGoldenOutputHash = 0x1292DA44274FB682ull;

}  // namespace tapweave_test

#endif  // TAPWEAVE_TESTS_DELAY_GOLDEN_H
