// Tap lengths worked out from the rules, as one table for two tests: the conversion the module
// calls (test_delay_numbers.cpp) and the lengths a DelayModule reaches sample by sample and
// sub-step by sub-step (test_delay_direct.cpp), so the two cannot drift apart. 44100 Hz.
#ifndef TAPWEAVE_TESTS_DELAY_LENGTHS_H
#define TAPWEAVE_TESTS_DELAY_LENGTHS_H

#include <stdint.h>

namespace tapweave_test {

/// The tap length for L value `value` in the first sample after a reset, factor 1.
struct LengthAfterReset {
    float value;
    bool millisec;
    int32_t expected;
};

inline constexpr LengthAfterReset kLengthsAfterReset[] = {
    {1.4f, false, 100},    {2.2f, false, 157},
    {3.2f, false, 229},    {616.0f, false, 44099},  // not 44100
    {1.0f, true, 440},                              // not 441
    {100.0f, true, 44099},                          // not 44100
};

/// One sample at factor 4 whose L value goes from `from` (that of the sample before) to `to`:
/// the tap length of each sub-step.
struct FourTimesRamp {
    const char* name;
    float from;
    float to;
    bool millisec;
    int32_t lengths[4];
};

/// L from 1.0 to 2.0 inches in one sample.
inline constexpr FourTimesRamp kRampInchesOneToTwo = {
    "inches 1 to 2", 1.0f, 2.0f, false, {357, 429, 501, 572}};
/// L at 1.0 ms right after a reset: one less than s x 441 from the third sub-step on.
inline constexpr FourTimesRamp kRampMillisecAfterReset = {
    "millisec after reset", 0.0f, 1.0f, true, {440, 881, 3 * 441 - 1, 4 * 441 - 1}};

inline constexpr FourTimesRamp kFourTimesRamps[] = {kRampInchesOneToTwo, kRampMillisecAfterReset};

}  // namespace tapweave_test

#endif  // TAPWEAVE_TESTS_DELAY_LENGTHS_H
