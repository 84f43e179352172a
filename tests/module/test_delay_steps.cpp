// The rules of the sub-step vocabulary that every path and the benchmark's least-work loop share:
// the tap length's change test, the tap's activity, the reading of a sample's signals and the
// independent-mode output sum. Each is one inline now; a slip in it would move every path at
// once, so the reference-model tests could miss it only where the model shares the slip: these
// tables hold the rules against the numbers they are defined by.
#include <stdint.h>
#include <string.h>

#include <cmath>
#include <limits>

#include "DelaySubSteps.h"
#include "gtest/gtest.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

uint64_t DoubleBits(double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

TEST(DelaySteps, LengthChangedOnlyForANumberThatMoved) {
    struct Case {
        float now, before;
        bool changed;
    };
    const Case cases[] = {
        {1.4f, 1.4f, false},  {2.2f, 1.4f, true},  {1.4f, 2.2f, true},      {kNaN, 1.4f, false},
        {1.4f, kNaN, false},  {kNaN, kNaN, false}, {0.0f, -0.0f, false},    {kInf, kInf, false},
        {kInf, 616.0f, true}, {-1.0f, 0.0f, true}, {0x1p-149f, 0.0f, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tapweave::LengthChanged(c.now, c.before), c.changed)
            << "L " << c.now << " after " << c.before;
    }
}

TEST(DelaySteps, TapActiveAboveZeroOnly) {
    struct Case {
        float mix;
        bool active;
    };
    const Case cases[] = {{1.0f, true},   {0x1p-149f, true}, {kInf, true},  {0.0f, false},
                          {-0.0f, false}, {-1.0f, false},    {kNaN, false}, {-kInf, false}};
    for (const Case& c : cases) EXPECT_EQ(tapweave::TapActive(c.mix), c.active) << c.mix;
}

TEST(DelaySteps, ReadSignalsReadsOneSampleAsTheRulesSay) {
    // Sample 1 of a two-sample block; sample 0 holds values that must not be read.
    const float in[2] = {9.0f, 0.5f};
    const float mix0[2] = {9.0f, 1.0f}, mix1[2] = {9.0f, kNaN}, mix2[2] = {9.0f, -0.25f};
    const float feedback[2] = {9.0f, 0.06f};
    tapweave::BlockPins pins{};
    pins.in = in;
    pins.mix[0] = mix0;
    pins.mix[1] = mix1;
    pins.mix[2] = mix2;
    pins.feedback = feedback;
    for (const bool invert : {false, true}) {
        SCOPED_TRACE(invert ? "inverted" : "normal");
        tapweave::SampleSignals signals;
        bool active[3] = {false, true, true};
        tapweave::ReadSignals(pins, 1, invert, signals, active);
        const double input = invert ? -0.5 : 0.5;
        EXPECT_EQ(signals.tapInput[0], 1.0 * input);
        EXPECT_TRUE(std::isnan(signals.tapInput[1]));
        EXPECT_EQ(signals.tapInput[2], -0.25 * input);
        // The gain is formed in double and stored: 0.06f x 10, not 0.6f.
        EXPECT_EQ(signals.feedbackGain, static_cast<float>(static_cast<double>(0.06f) * 10.0));
        EXPECT_TRUE(active[0]);
        EXPECT_FALSE(active[1]);
        EXPECT_FALSE(active[2]);
    }
}

TEST(DelaySteps, IndependentOutputRoundsTheSumBeforeEachFurtherLine) {
    struct Case {
        const char* what;
        int lines;
        double shares[3];
        double expected;
    };
    const double tiny = 0x1p-30;
    const Case cases[] = {
        {"one line: the share as it is", 1, {1.0 + tiny}, 1.0 + tiny},
        // 1 + 2^-30 is no float: rounded to 1 before the third share joins it.
        {"three lines", 3, {1.0, tiny, tiny}, 1.0 + tiny},
        {"a second line rounds the first share, even a zero one", 2, {1.0 + tiny, 0.0}, 1.0},
        {"no line: silence", 0, {}, 0.0},
    };
    for (const Case& c : cases) {
        tapweave::IndependentOutput output;
        for (int k = 0; k < c.lines; ++k) output.AddLine(c.shares[k]);
        EXPECT_EQ(DoubleBits(output.value), DoubleBits(c.expected)) << c.what;
    }
    // The sum starts from +0, so a single -0 share gives +0, as the rules' sum does.
    tapweave::IndependentOutput negativeZero;
    negativeZero.AddLine(-0.0);
    EXPECT_EQ(DoubleBits(negativeZero.value), DoubleBits(0.0));
}

TEST(DelaySteps, InsideLineIsOneToBelowTheLine) {
    struct Case {
        double samples;
        bool inside;
    };
    const double size = 44101.0;
    const Case cases[] = {{1.0, true},   {0.999999, false},     {44100.999, true}, {44101.0, false},
                          {-5.0, false}, {std::nan(""), false}, {INFINITY, false}};
    for (const Case& c : cases)
        EXPECT_EQ(tapweave::InsideLine(c.samples, size), c.inside) << c.samples;
}

}  // namespace
