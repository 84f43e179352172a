// The numbers of the delay: single-precision constants, the integer conversions and their
// bounds, the flush and the noise scaling. Expected values are worked out here from the rules,
// with float literals, never with the module's own constants.
#include <stdint.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "DelayDsp.h"
#include "DelayLengths.h"
#include "DelaySignals.h"
#include "gtest/gtest.h"

using namespace tapweave;
using tapweave_test::FloatBits;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct ConstantCase {
    const char* name;
    float constant;
    float singleValue;  ///< the decimal constant as a float literal
    uint32_t bits;
};

// Declared as floats: a constant declared as a double would pass the table below, which stores
// it in a float first, and still change every product it enters.
static_assert(std::is_same_v<decltype(kInchUnit), const float>);
static_assert(std::is_same_v<decltype(kMillisecUnit), const float>);
static_assert(std::is_same_v<decltype(kHistoryPerSample), const float>);
static_assert(std::is_same_v<decltype(kTapShare), const float>);
static_assert(std::is_same_v<decltype(kAverageLeak), const float>);
static_assert(std::is_same_v<decltype(kFlushOffset), const float>);
static_assert(std::is_same_v<decltype(kNoiseScale), const float>);
static_assert(std::is_same_v<decltype(kNoiseLevel), const float>);

TEST(DelayNumbers, ConstantsAreTheSinglePrecisionValues) {
    const ConstantCase cases[] = {
        {"1/616", kInchUnit, 1.0f / 616.0f, 0x3AD4C77Bu},
        {"0.01", kMillisecUnit, 0.01f, 0x3C23D70Au},
        {"1/441", kHistoryPerSample, 1.0f / 441.0f, 0x3B149B93u},
        {"0.333", kTapShare, 0.333f, 0x3EAA7EFAu},
        {"0.9999", kAverageLeak, 0.9999f, 0x3F7FF972u},
        {"1e-18", kFlushOffset, 1e-18f, 0x219392EFu},
        {"1/32767", kNoiseScale, 1.0f / 32767.0f, 0x38000100u},
        {"0.1", kNoiseLevel, 0.1f, 0x3DCCCCCDu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FloatBits(c.constant), FloatBits(c.singleValue));
        EXPECT_EQ(FloatBits(c.constant), c.bits);
    }
    // The odd results of the tables come from these lying just below 1/616 and 0.01 and just
    // above 1/441.
    EXPECT_LT(static_cast<double>(kInchUnit), 1.0 / 616.0);
    EXPECT_LT(static_cast<double>(kMillisecUnit), 0.01);
    EXPECT_GT(static_cast<double>(kHistoryPerSample), 1.0 / 441.0);
}

// ---- Tap lengths -----------------------------------------------------------------------------

/// The tap length of sub-step `subStep` of `os` through the conversion the module's paths call.
int32_t LengthFor(float from, float to, int32_t subStep, int32_t os, bool millisec,
                  float rate = 44100.0f, int32_t current = -7, int32_t lineSize = 44101) {
    return TapLengthFromSamples(
        MakeLengthScale(os, rate, millisec).SubStepSamples(to, from, subStep), current, lineSize);
}

TEST(DelayNumbers, TapLengthsAfterReset) {
    for (const auto& c : tapweave_test::kLengthsAfterReset) {
        SCOPED_TRACE(testing::Message() << c.value << (c.millisec ? " ms" : " in"));
        EXPECT_EQ(LengthFor(0.0f, c.value, 1, 1, c.millisec), c.expected);
    }
}

TEST(DelayNumbers, FourTimesRampsAcrossSubSteps) {
    for (const auto& ramp : tapweave_test::kFourTimesRamps) {
        SCOPED_TRACE(ramp.name);
        for (int32_t s = 1; s <= 4; ++s) {
            SCOPED_TRACE(s);
            EXPECT_EQ(LengthFor(ramp.from, ramp.to, s, 4, ramp.millisec), ramp.lengths[s - 1]);
        }
    }
}

TEST(DelayNumbers, InterpolationKeepsItsOrderOfOperations) {
    // ((L - prev) x s) / os + prev: for 0.1 -> 0.7 in the third of eight sub-steps the order
    // decides the last bit.
    const double expected = ((static_cast<double>(0.7f) - static_cast<double>(0.1f)) * 3.0) / 8.0 +
                            static_cast<double>(0.1f);
    EXPECT_EQ(InterpolatedLength(0.7f, 0.1f, 3, 8), expected);
    // ((os x rate) x L) x unit.
    const double samples =
        ((8.0 * static_cast<double>(48000.0f)) * 2.345) * static_cast<double>(1.0f / 616.0f);
    EXPECT_EQ(LengthInSamples(2.345, 8, 48000.0f, false), samples);
    // The module's conversion of a sub-step: the interpolation, then the same product.
    const double interpolated = MakeLengthScale(8, 48000.0f, false).SubStepSamples(0.7f, 0.1f, 3);
    EXPECT_EQ(interpolated, ((8.0 * static_cast<double>(48000.0f)) * expected) *
                                static_cast<double>(1.0f / 616.0f));
}

struct ConversionCase {
    const char* name;
    double samples;
    int32_t expected;  ///< -7 means: the current length stays
};

TEST(DelayNumbers, InterpolationByReciprocalIsTheQuotient) {
    // The sub-steps multiply by 1 / factor for the power-of-two factors; the quotient is what
    // the rule asks for, and the two must never differ.
    tapweave_test::Rng rng(3);
    const int32_t factors[] = {1, 2, 4, 8, 16, 3, 0};
    for (int32_t os : factors) {
        const double reciprocal = FactorReciprocal(os);
        EXPECT_EQ(reciprocal != 0.0, os == 1 || os == 2 || os == 4 || os == 8 || os == 16) << os;
        for (int i = 0; i < 20000; ++i) {
            const float from = rng.Range(-700.0f, 700.0f);
            const float to = i % 7 == 0 ? std::nextafter(from, 1e9f) : rng.Range(-700.0f, 700.0f);
            const int32_t subStep = 1 + static_cast<int32_t>(rng.Below(os > 0 ? os : 1));
            const double fast = InterpolatedLengthFast(to, from, subStep, os, reciprocal);
            const double rule = InterpolatedLength(to, from, subStep, os);
            ASSERT_TRUE(fast == rule || (fast != fast && rule != rule)) << os << " " << i;
        }
    }
    EXPECT_EQ(InterpolatedLengthFast(kInf, 1.0f, 1, 4, 0.25), kInf);
    EXPECT_TRUE(std::isnan(InterpolatedLengthFast(kNaN, 1.0f, 1, 4, 0.25)));
}

TEST(DelayNumbers, TapLengthConversionBounds) {
    const int32_t lineSize = 44101;
    const ConversionCase cases[] = {
        {"zero", 0.0, 0},
        {"fraction truncates", 99.999, 99},
        {"negative", -0.5, 0},
        {"very negative", -1e12, 0},
        {"minus infinity", -HUGE_VAL, 0},
        {"NaN keeps the length", std::nan(""), -7},
        {"beyond the line wraps", 100000.7, 100000},
        {"largest int32", 2147483647.9, 2147483647},
        {"2^31", 2147483648.0, lineSize - 1},
        {"far beyond", 1e300, lineSize - 1},
        {"infinity", HUGE_VAL, lineSize - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TapLengthFromSamples(c.samples, -7, lineSize), c.expected);
    }
}

// ---- Averager window -------------------------------------------------------------------------

struct WindowCase {
    float damping;
    int32_t expected;
};

TEST(DelayNumbers, WindowFromDampingIsRoundedAndBounded) {
    // 44100 Hz, factor 1: avgSize 101, so the window runs from 0 to 100.
    const int32_t avgSize = 101;
    const WindowCase cases[] = {
        {0.0f, 1},    {0.5f, 52},  // 50.5 + 1 + 0.5 rounds half up
        {0.97f, 99},  {0.98f, 100}, {0.985f, 100}, {1.0f, 100},  {7.0f, 100}, {kInf, 100},
        {1e30f, 100}, {kNaN, 0},    {-kInf, 0},    {-0.005f, 0}, {-1.0f, 0},  {-1e30f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damping);
        const float windowLength =
            static_cast<float>(static_cast<double>(avgSize) * static_cast<double>(c.damping) + 1);
        EXPECT_EQ(WindowFromLength(windowLength, avgSize), c.expected);
    }
    // The float windowLength is rounded before the + 0.5: 2.4999999 stored as a float is 2.5.
    EXPECT_EQ(WindowFromLength(static_cast<float>(2.49999999), 101), 3);
    // Without a history (noise output) nothing can be averaged.
    EXPECT_EQ(WindowFromLength(50.0f, 0), 0);
}

// ---- Buffer sizes ----------------------------------------------------------------------------

struct SizeCase {
    const char* name;
    int16_t oversample;
    float rate;
    int32_t line;     ///< expected count, 0 for a failure
    int32_t history;  ///< expected count, 0 for a failure
};

TEST(DelayNumbers, BufferCountsAndTheirGuard) {
    const bool narrow = sizeof(size_t) == 4;
    const SizeCase cases[] = {
        {"factor 1", 1, 44100.0f, 44101, 101},
        {"factor 16", 16, 44100.0f, 16 * 44100 + 1, 1601},
        {"48 kHz", 1, 48000.0f, 48001, 109},
        {"factor 0 is one float", 0, 44100.0f, 1, 1},
        {"negative factor", -1, 44100.0f, 0, 0},
        {"NaN rate", 1, kNaN, 0, 0},
        {"infinite rate", 1, kInf, 0, 0},
        {"negative rate", 1, -44100.0f, 0, 0},
        {"zero rate", 4, 0.0f, 1, 1},
        {"beyond int32", 1, 3e9f, 0, 6802722},
        {"beyond int32 x16", 16, 2e8f, 0, 7256236},
        // 1.5e9 floats: an int32 count, but 6 GB, which a 32-bit platform cannot address.
        {"beyond the address space", 1, 1.5e9f, narrow ? 0 : 1500000001, 3401361},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BufferCount(BufferFloats(c.oversample, c.rate, 1.0)), c.line);
        EXPECT_EQ(BufferCount(BufferFloats(c.oversample, c.rate, kHistoryPerSample)), c.history);
    }
}

TEST(DelayNumbers, HistoryCountIsOneMoreThanWholeMultiplesOf441) {
    const float rates[] = {8000.0f, 22050.0f, 44100.0f, 48000.0f, 88200.0f, 96000.0f, 192000.0f};
    for (float rate : rates) {
        for (int16_t os = 1; os <= 16; os = static_cast<int16_t>(os * 2)) {
            SCOPED_TRACE(testing::Message() << rate << " Hz x" << os);
            const int64_t whole = static_cast<int64_t>(os) * static_cast<int64_t>(rate);
            EXPECT_EQ(BufferCount(BufferFloats(os, rate, kHistoryPerSample)), whole / 441 + 1);
            EXPECT_EQ(BufferCount(BufferFloats(os, rate, 1.0)), whole + 1);
        }
    }
}

// ---- Flush and noise -------------------------------------------------------------------------

TEST(DelayNumbers, FlushZeroesOnlyTinyValues) {
    const double tiny = std::ldexp(1.0, -114);
    EXPECT_EQ(FloatBits(FlushTiny(tiny)), 0u);
    EXPECT_EQ(FloatBits(FlushTiny(-tiny)), FloatBits(0.0f));
    EXPECT_EQ(FlushTiny(1e-36), 0.0f);
    // The bias is the float 1e-18: with the double 1e-18 this value rounds the other way.
    EXPECT_EQ(FloatBits(FlushTiny(0x1.0000010000001p-57)), FloatBits(0x1.000002p-57f));
    // Near 2^-113 values become multiples of 2^-112.
    for (double x = std::ldexp(1.0, -113); x < std::ldexp(1.0, -100); x *= 1.37) {
        const double steps = static_cast<double>(FlushTiny(x)) / std::ldexp(1.0, -112);
        EXPECT_EQ(steps, std::floor(steps)) << x;
        EXPECT_NEAR(static_cast<double>(FlushTiny(x)), x, std::ldexp(1.0, -113)) << x;
    }
    // Anything audible passes unchanged, also values that need double precision to round.
    const float plain[] = {1.0f, -0.333f, 1e-10f, 0.0554f, -3.5e-20f};
    for (float x : plain) EXPECT_EQ(FlushTiny(x), x) << x;
    EXPECT_EQ(FlushTiny(0.1), 0.1f);
    // No float below the smallest normal survives.
    for (double x = 1e-30; x > 1e-45; x /= 3.0) {
        const float f = FlushTiny(x);
        EXPECT_TRUE(f == 0.0f || std::fpclassify(f) == FP_NORMAL) << x;
    }
}

TEST(DelayNumbers, NoiseSpansZeroToATenth) {
    EXPECT_EQ(NoiseSample(0), 0.0f);
    EXPECT_EQ(FloatBits(NoiseSample(32767)), FloatBits(0.1f));
    const int32_t rs[] = {1, 2, 100, 16384, 32766};
    for (int32_t r : rs) {
        const float expected =
            static_cast<float>(static_cast<double>(r) * static_cast<double>(1.0f / 32767.0f) *
                               static_cast<double>(0.1f));
        EXPECT_EQ(FloatBits(NoiseSample(r)), FloatBits(expected)) << r;
        EXPECT_GT(NoiseSample(r), NoiseSample(r - 1));
    }
}

}  // namespace
