// DelayModule driven directly: buffers and sizes, the reset, the sub-step tap lengths, the
// averager, the fill rule and the bounds the module sets where values run out of range.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "AllocWatch.h"
#include "DelayDsp.h"
#include "DelayExamples.h"
#include "DelayLengths.h"
#include "DirectDelay.h"
#include "gtest/gtest.h"

using namespace tapweave_test;
namespace alloc = testhost::alloc;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

Settings Factor(int16_t os, int16_t mode = 0, int16_t scale = 0) {
    Settings s;
    s.oversample = os;
    s.mode = mode;
    s.scale = scale;
    return s;
}

bool AllZero(const float* buffer, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        if (FloatBits(buffer[i]) != 0u) return false;
    }
    return true;
}

/// The tap length for L value `value` reached from `from` in sub-step `s` of `os`.
int32_t ExpectedLength(float value, int16_t os, float rate, bool millisec, float from = 0.0f,
                       int32_t s = -1) {
    if (s < 0) s = os;
    const double interp = ((static_cast<double>(value) - from) * s) / os + from;
    const double unit = millisec ? static_cast<double>(0.01f) : static_cast<double>(1.0f / 616.0f);
    return static_cast<int32_t>(((static_cast<double>(os) * rate) * interp) * unit);
}

/// A run of equal, non-zero cells.
struct CellRun {
    float value;
    int32_t first;
    int32_t last;
};

std::vector<CellRun> Runs(const float* line, int32_t from, int32_t to) {
    std::vector<CellRun> runs;
    for (int32_t i = from; i < to; ++i) {
        if (line[i] == 0.0f) continue;
        if (!runs.empty() && runs.back().last == i - 1 && runs.back().value == line[i]) {
            runs.back().last = i;
        } else {
            runs.push_back({line[i], i, i});
        }
    }
    return runs;
}

// ---- Buffers ---------------------------------------------------------------------------------

struct SizeCase {
    float rate;
    int16_t os;
};

class DelaySizes : public testing::TestWithParam<SizeCase> {};

TEST_P(DelaySizes, OpenSizesAndClearsEveryBuffer) {
    const SizeCase c = GetParam();
    DirectDelay d(c.rate, Factor(c.os));
    auto& at = d.At();
    const int64_t whole = static_cast<int64_t>(c.os) * static_cast<int64_t>(c.rate);
    EXPECT_EQ(at.LineSize(), whole + 1);
    EXPECT_EQ(at.AvgSize(), whole / 441 + 1);  // at 44100 Hz: 100 x factor + 1
    EXPECT_FALSE(at.NoiseMode());
    EXPECT_EQ(at.ActiveOversample(), c.os);
    EXPECT_EQ(at.SampleRate(), c.rate);
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(at.Line(k), nullptr);
        ASSERT_NE(at.AvgHistory(k), nullptr);
        EXPECT_TRUE(AllZero(at.Line(k), at.LineSize()));
        EXPECT_TRUE(AllZero(at.AvgHistory(k), at.AvgSize()));
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, DelaySizes,
                         testing::Values(SizeCase{44100.0f, 1}, SizeCase{44100.0f, 2},
                                         SizeCase{44100.0f, 4}, SizeCase{44100.0f, 8},
                                         SizeCase{44100.0f, 16}, SizeCase{48000.0f, 1},
                                         SizeCase{48000.0f, 16}, SizeCase{22050.0f, 2},
                                         SizeCase{96000.0f, 4}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                             return std::to_string(static_cast<int>(info.param.rate)) + "Hz_x" +
                                    std::to_string(info.param.os);
                         });

TEST(DelayReset, ClearsEveryPositionSumAndCell) {
    DirectDelay d(8000.0f, Factor(2, 1));
    RandomOptions options;
    options.changeOversample = false;
    Scenario s = RandomScenario(5, options);
    d.Continue(s);
    auto& at = d.At();
    at.ResetDelay();
    EXPECT_EQ(at.WriteIndex(), 0);
    EXPECT_FALSE(at.NoiseMode());
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(at.TapLength(k), 0);
        EXPECT_EQ(at.FillPos(k), 0);
        EXPECT_EQ(FloatBits(at.PrevLengthIn(k)), 0u);
        EXPECT_EQ(FloatBits(at.AvgSum(k)), 0u);
        EXPECT_EQ(at.AvgIndex(k), 0);
        EXPECT_EQ(at.AvgWindow(k), 0);
        EXPECT_TRUE(AllZero(at.Line(k), at.LineSize()));
        EXPECT_TRUE(AllZero(at.AvgHistory(k), at.AvgSize()));
    }
}

TEST(DelayReset, SampleRateSetAfterOpenChangesNothing) {
    DirectDelay d(44100.0f, Factor(1));
    d.Module().SetSampleRate(96000.0f);
    d.At().Oversample() = 2;
    d.Step(OneTapPins());
    EXPECT_EQ(d.At().SampleRate(), 44100.0f);
    EXPECT_EQ(d.At().LineSize(), 2 * 44100 + 1);
}

TEST(DelayReset, OversampleChangeRestartsFromEmptyLines) {
    // Before sample 700 the factor goes from 1 to 2: from there on the output is that of a
    // fresh instance opened with factor 2 and fed the same samples.
    RandomOptions options;
    options.changeOversample = false;
    options.lowRates = false;
    options.oddValues = false;
    Scenario s = RandomScenario(21, options);
    s.changes.clear();
    s.initial.oversample = 1;
    DirectDelay a(s.sampleRate, s.initial);
    std::vector<PinSample> head(s.samples.begin(), s.samples.begin() + 700);
    std::vector<PinSample> tail(s.samples.begin() + 700, s.samples.end());
    a.Run(head, 333);
    Settings fresh = s.initial;
    fresh.oversample = 2;
    a.Apply(fresh);
    DirectDelay b(s.sampleRate, fresh);
    const std::vector<float> got = a.Run(tail, 97);
    const std::vector<float> expected = b.Run(tail, 1000);
    EXPECT_EQ(a.At().LineSize(), static_cast<int32_t>(2 * s.sampleRate) + 1);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t n = 0; n < got.size(); ++n) ASSERT_TRUE(SameFloat(got[n], expected[n])) << n;
}

// ---- Tap lengths -----------------------------------------------------------------------------

TEST(DelayTapLength, TableAfterReset) {
    for (const auto& c : kLengthsAfterReset) {
        const int16_t scale = c.millisec ? 1 : 0;
        SCOPED_TRACE(testing::Message() << c.value << " scale " << scale);
        DirectDelay d(44100.0f, Factor(1, 0, scale));
        PinSample p = OneTapPins();
        for (int k = 0; k < 3; ++k) p.length[k] = c.value;
        d.Step(p);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(d.At().TapLength(k), c.expected);
    }
}

/// Runs one sample with factor 4 from a prepared state and reads the tap length of every
/// sub-step from the line: with feedback, each sub-step writes a value of its own, and sub-step
/// s (write index s - 1) ends its fill at offset tapLength.
std::vector<int32_t> SubStepLengths(DirectDelay& d, const PinSample& pins) {
    auto& at = d.At();
    float* line = at.Line(0);
    const float prefill[4] = {1.0f, 2.0f, 4.0f, 8.0f};
    for (int i = 0; i < 4; ++i) line[at.WriteIndex() + i] = prefill[i];
    at.LinesQuiet() = false;  // the line no longer holds only zeros
    const int32_t start = at.WriteIndex();
    d.Step(pins);
    std::vector<int32_t> lengths;
    for (const CellRun& run : Runs(line, start + 4, at.LineSize())) {
        lengths.push_back(run.last - start - static_cast<int32_t>(lengths.size()));
    }
    return lengths;
}

TEST(DelayTapLength, FourTimesRampInchesFromOneToTwo) {
    DirectDelay d(44100.0f, Factor(4));
    auto& at = d.At();
    // L1 has been 1.0 for a while: tap 1 is steady at its length.
    const FourTimesRamp& ramp = kRampInchesOneToTwo;
    const int32_t steady = ExpectedLength(ramp.from, 4, 44100.0f, false);
    at.PrevLengthIn(0) = ramp.from;
    at.TapLength(0) = steady;
    at.FillPos(0) = steady;
    PinSample p = OneTapPins();
    p.length[0] = ramp.to;
    p.length[1] = p.length[2] = 0.0f;
    p.feedback = 0.05f;
    const std::vector<int32_t> expected(ramp.lengths, ramp.lengths + 4);
    EXPECT_EQ(SubStepLengths(d, p), expected);
    EXPECT_EQ(at.TapLength(0), ramp.lengths[3]);
    EXPECT_EQ(at.FillPos(0), ramp.lengths[3]);
    EXPECT_EQ(at.WriteIndex(), 4);
}

TEST(DelayTapLength, FourTimesRampMillisecAfterReset) {
    const FourTimesRamp& ramp = kRampMillisecAfterReset;
    DirectDelay d(44100.0f, Factor(4, 0, 1));
    ASSERT_EQ(FloatBits(d.At().PrevLengthIn(0)), FloatBits(ramp.from));  // what a reset leaves
    PinSample p = OneTapPins();
    p.length[0] = ramp.to;
    p.length[1] = p.length[2] = 0.0f;
    p.feedback = 0.05f;
    const std::vector<int32_t> expected(ramp.lengths, ramp.lengths + 4);
    EXPECT_EQ(SubStepLengths(d, p), expected);
}

TEST(DelayTapLength, ConstantLIsNeverConvertedAgain) {
    DirectDelay d(44100.0f, Factor(1));
    PinSample p = OneTapPins();
    d.Step(p);
    ASSERT_EQ(d.At().TapLength(0), 100);
    d.At().Scale() = 1;  // millisec, but L1 stays 1.4
    for (int i = 0; i < 3; ++i) d.Step(p);
    EXPECT_EQ(d.At().TapLength(0), 100);
    p.length[0] = 1.5f;
    d.Step(p);
    EXPECT_EQ(d.At().TapLength(0), ExpectedLength(1.5f, 1, 44100.0f, true));
}

struct LengthSequenceCase {
    const char* name;
    std::vector<float> values;
    std::vector<int32_t> lengths;
};

TEST(DelayTapLength, NaNAndOutOfRangeValues) {
    const int32_t longest = 44100;  // lineSize - 1
    const LengthSequenceCase cases[] = {
        // The NaN is stored, so the change after it counts as none either.
        {"NaN", {1.4f, kNaN, 2.2f, 2.2f, 3.2f}, {100, 100, 100, 100, 229}},
        // From an infinite value the interpolation is NaN: the length stays until L changes
        // again.
        {"negative", {1.4f, -1.0f, -kInf, 1.4f, 2.2f}, {100, 0, 0, 0, 157}},
        {"infinite", {1.4f, kInf, 1.4f, 2.2f}, {100, longest, longest, 157}},
        {"beyond int32", {1.4f, 3e9f, 1e30f}, {100, longest, longest}},
        // (3e9 - 1e30) + 1e30 is 0 in double: the order of operations is part of the result.
        {"back from far beyond", {1.4f, 1e30f, 3e9f}, {100, longest, 0}},
        // Longer than the line but within int32: kept, it wraps around the line.
        {"beyond the line",
         {1.4f, 1000.0f, 29000.0f},
         {100, ExpectedLength(1000.0f, 1, 44100.0f, false),
          ExpectedLength(29000.0f, 1, 44100.0f, false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DirectDelay d(44100.0f, Factor(1));
        PinSample p = OneTapPins();
        for (size_t i = 0; i < c.values.size(); ++i) {
            p.length[0] = c.values[i];
            d.Step(p);
            EXPECT_EQ(d.At().TapLength(0), c.lengths[i]) << "sample " << i;
            EXPECT_EQ(FloatBits(d.At().PrevLengthIn(0)), FloatBits(c.values[i]));
        }
    }
}

TEST(DelayTapLength, LongestLengthsWrapWithoutOverflow) {
    // Lengths just below 2^31 sub-steps, read from every write position: positions must be
    // formed without 32-bit overflow (the sanitizer build traps it) and land where the
    // reference puts them.
    Scenario s;
    s.sampleRate = 1000.0f;
    s.initial = Factor(1, 0, 1);
    PinSample p = OneTapPins();
    p.mix[1] = 1.0f;
    p.feedback = 0.07f;
    const float lengths[] = {2.147e8f, 2.1474835e8f, 1.7e8f};
    Rng rng(3);
    for (int32_t n = 0; n < 2500; ++n) {
        p.in = rng.Chance(2) ? rng.Range(-1.0f, 1.0f) : 0.0f;
        p.length[0] = lengths[(n / 700) % 3];
        p.length[1] = lengths[(n / 900 + 1) % 3];
        s.samples.push_back(p);
    }
    const std::vector<float> expected = ReferenceRender(s);
    DirectDelay d(s.sampleRate, s.initial);
    const std::vector<float> got = d.Continue(s, 500);
    EXPECT_GT(d.At().TapLength(0), 2146000000);
    for (size_t n = 0; n < got.size(); ++n) ASSERT_TRUE(SameFloat(got[n], expected[n])) << n;
}

TEST(DelayTapLength, WrappedLengthIsHeardModuloTheLine) {
    // 1000 Hz: lineSize 1001. A length of 1499 is heard 498 samples later; a whole multiple of
    // the line is heard after a full lineSize.
    const float values[] = {150.0f, 200.21f};
    for (float value : values) {
        const int32_t K = ExpectedLength(value, 1, 1000.0f, true);
        const int32_t delay = K % 1001 == 0 ? 1001 : K % 1001;
        SCOPED_TRACE(testing::Message() << "length " << K << ", heard after " << delay);
        PinSample p = OneTapPins();
        p.length[0] = value;
        Scenario s = SteadyScenario(3000, p, Factor(1, 0, 1), 1000.0f);
        Impulse(s, 1500);
        std::vector<float> out = DirectDelay::Render(s);
        ExpectSparse(out, {{1500 + delay, 0.333f}});
    }
}

// ---- The fill rule ---------------------------------------------------------------------------

TEST(DelayFill, GrowingTapRepeatsItsValue) {
    DirectDelay d(44100.0f, Factor(1));
    auto& at = d.At();
    PinSample p = OneTapPins();
    for (int i = 0; i < 10; ++i) d.Step(p);
    ASSERT_EQ(at.TapLength(0), 100);
    p.length[0] = 1.4456f;  // 103
    p.in = 1.0f;
    const int32_t wi = at.WriteIndex();
    d.Step(p);
    ASSERT_EQ(at.TapLength(0), 103);
    const std::vector<CellRun> runs = Runs(at.Line(0), 0, at.LineSize());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].value, 0.333f);
    EXPECT_EQ(runs[0].first, wi + 100);
    EXPECT_EQ(runs[0].last, wi + 103);
    EXPECT_EQ(at.FillPos(0), 103);
}

TEST(DelayFill, ShrinkingTapWaitsForTheReadPoint) {
    DirectDelay d(44100.0f, Factor(1));
    auto& at = d.At();
    PinSample p = OneTapPins();
    for (int i = 0; i < 10; ++i) d.Step(p);
    p.length[0] = 1.362f;  // 97
    p.in = 1.0f;
    const int32_t fills[] = {99, 98, 97, 97};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const int32_t wi = at.WriteIndex();
        d.Step(p);
        ASSERT_EQ(at.TapLength(0), 97);
        EXPECT_EQ(at.FillPos(0), fills[i]);
        const std::vector<CellRun> runs = Runs(at.Line(0), 0, at.LineSize());
        if (i < 3) {
            EXPECT_TRUE(runs.empty());
        } else {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].first, wi + 97);
            EXPECT_EQ(runs[0].last, wi + 97);
        }
    }
}

TEST(DelayFill, SpanLongerThanTheLineWritesEachCellOnce) {
    // 1000 Hz: lineSize 1001; right after the reset a tap of 2499 would sweep 2500 offsets.
    for (int16_t mode = 0; mode <= 1; ++mode) {
        SCOPED_TRACE(mode);
        DirectDelay d(1000.0f, Factor(1, mode, 1));
        PinSample p = OneTapPins();
        p.length[0] = 250.0f;
        p.in = 1.0f;
        const float out = d.Step(p);
        auto& at = d.At();
        const int32_t K = ExpectedLength(250.0f, 1, 1000.0f, true);
        ASSERT_GT(K - 0 + 1, at.LineSize());
        EXPECT_EQ(at.TapLength(0), K);
        EXPECT_EQ(at.FillPos(0), K);
        // Offset 0 lies outside the kept span, so nothing reached the output...
        EXPECT_EQ(FloatBits(out), 0u);
        // ...and every cell, the one just read included, holds the value exactly once.
        const float value = mode == 0 ? 0.333f : 1.0f;
        float* line = at.Line(0);
        for (int32_t i = 0; i < at.LineSize(); ++i) ASSERT_EQ(line[i], value) << i;
    }
}

TEST(DelayFill, ModeSwitchLeavesTheOtherLinesAlone) {
    DirectDelay d(2205.0f, Factor(2, 1));
    auto& at = d.At();
    RandomOptions options;
    options.changeOversample = false;
    options.oddValues = false;
    options.frames = 600;
    Scenario s = RandomScenario(8, options);
    s.changes.clear();
    for (auto& p : s.samples) {
        for (int k = 0; k < 3; ++k) p.mix[k] = 1.0f;
    }
    d.Continue(s);
    std::vector<float> lines[2], histories[2];
    float sums[2];
    int32_t indexes[2];
    for (int k = 1; k < 3; ++k) {
        lines[k - 1].assign(at.Line(k), at.Line(k) + at.LineSize());
        histories[k - 1].assign(at.AvgHistory(k), at.AvgHistory(k) + at.AvgSize());
        sums[k - 1] = at.AvgSum(k);
        indexes[k - 1] = at.AvgIndex(k);
    }
    at.Mode() = 0;
    d.Continue(s);
    for (int k = 1; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(memcmp(lines[k - 1].data(), at.Line(k), lines[k - 1].size() * 4), 0);
        EXPECT_EQ(memcmp(histories[k - 1].data(), at.AvgHistory(k), histories[k - 1].size() * 4),
                  0);
        EXPECT_EQ(FloatBits(at.AvgSum(k)), FloatBits(sums[k - 1]));
        EXPECT_EQ(at.AvgIndex(k), indexes[k - 1]);
    }
}

TEST(DelayFill, IndependentLineWithMixOffStandsStill) {
    DirectDelay d(2205.0f, Factor(1, 1));
    auto& at = d.At();
    PinSample p = OneTapPins();
    p.mix[1] = 1.0f;
    p.feedback = 0.09f;
    Rng rng(4);
    for (int i = 0; i < 300; ++i) {
        p.in = rng.Range(-1.0f, 1.0f);
        d.Step(p);
    }
    const std::vector<float> before(at.Line(1), at.Line(1) + at.LineSize());
    const int32_t fill = at.FillPos(1), index = at.AvgIndex(1);
    p.mix[1] = -0.2f;
    for (int i = 0; i < 300; ++i) {
        p.in = rng.Range(-1.0f, 1.0f);
        d.Step(p);
    }
    EXPECT_EQ(memcmp(before.data(), at.Line(1), before.size() * 4), 0);
    EXPECT_EQ(at.FillPos(1), fill);
    EXPECT_EQ(at.AvgIndex(1), index);
}

// ---- The averager ----------------------------------------------------------------------------

class DelayAverager : public testing::Test {
protected:
    DelayAverager() : d_(44100.0f, Factor(1)), at_(d_.At()) {}
    double Step(float delayed, int32_t window) { return at_.AverageStep(delayed, window, 0); }
    DirectDelay d_;
    tapweave::DelayModuleAccess& at_;
};

TEST_F(DelayAverager, WindowOfOneOrLessPassesThrough) {
    const int32_t windows[] = {1, 0, -3};
    const float values[] = {0.25f, -1e-30f, 123.456f, kInf, 1e-38f};
    for (int32_t w : windows) {
        for (float v : values) {
            EXPECT_EQ(FloatBits(static_cast<float>(Step(v, w))), FloatBits(v)) << w;
            EXPECT_EQ(Step(v, w), static_cast<double>(v));
            EXPECT_EQ(at_.AvgSum(0), v);
        }
    }
}

TEST_F(DelayAverager, FirstStepAfterResetCountsSilence) {
    EXPECT_EQ(Step(0.7f, 4), static_cast<double>(0.7f) / 4);
    EXPECT_EQ(at_.AvgSum(0), 0.7f);
    EXPECT_EQ(at_.AvgWindow(0), 4);
    EXPECT_EQ(at_.AvgIndex(0), 1);
}

TEST_F(DelayAverager, RunningSumLeaksAndRecomputationRestoresIt) {
    const float u = 0.25f;
    for (int i = 0; i < 150; ++i) Step(u, 1);  // the history takes values also at window 1
    EXPECT_EQ(Step(u, 4), u);                  // a new window: summed afresh, no leak
    float sum = 4 * u;
    const double leak = static_cast<double>(0.9999f);
    for (int m = 0; m < 2000; ++m) {
        // The value leaving the window equals the one entering: only the leak remains.
        sum = static_cast<float>(static_cast<double>(sum) * leak);
        ASSERT_EQ(Step(u, 4), static_cast<double>(sum) / 4) << m;
    }
    EXPECT_NEAR(static_cast<double>(sum) / 4, u * std::pow(static_cast<double>(0.9999f), 2000),
                1e-5);
    // Another window sums afresh.
    EXPECT_EQ(Step(u, 5), u);
}

TEST_F(DelayAverager, AlternatingWindowNeverLeaks) {
    for (int i = 0; i < 150; ++i) Step(0.5f, 1);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(Step(0.5f, 3 + i % 2), 0.5) << i;
}

TEST_F(DelayAverager, RecomputationSumsNewestFirstInFloat) {
    const float older[] = {1e8f, 1.0f, -1e8f, 3.0f, 0.1f, 2.0f};
    for (float v : older) Step(v, 1);
    // A new window of 7: 5 + 2 + 0.1 + 3 + (-1e8) + 1 + 1e8, each partial sum stored. Summed
    // oldest first the large values would cancel differently.
    const float newestFirst[] = {5.0f, 2.0f, 0.1f, 3.0f, -1e8f, 1.0f, 1e8f};
    float sum = 0.0f;
    for (float v : newestFirst) sum = static_cast<float>(static_cast<double>(sum) + v);
    EXPECT_EQ(Step(5.0f, 7), static_cast<double>(sum) / 7);
    EXPECT_EQ(FloatBits(at_.AvgSum(0)), FloatBits(sum));
    EXPECT_EQ(sum, 8.0f);
}

TEST_F(DelayAverager, ResultIsTheQuotientInDouble) {
    // The sum divided by the window, as a double quotient: multiplying by 1/window would give
    // another double for about a third of all sums when the window is not a power of two.
    Rng rng(10);
    const int32_t windows[] = {2, 3, 4, 5, 7, 16, 52, 100};
    for (int32_t w : windows) {
        for (int i = 0; i < 300; ++i) {
            const double got = Step(rng.Range(-1.0f, 1.0f), w);
            ASSERT_EQ(got, static_cast<double>(at_.AvgSum(0)) / w) << "window " << w;
        }
    }
}

TEST_F(DelayAverager, RunningUpdateReachesBackAcrossTheRing) {
    // avgSize 101 with the longest window, 100: the value leaving is read across the wrap.
    Rng rng(9);
    std::vector<float> seen;
    for (int i = 0; i < 250; ++i) {
        const float v = rng.Range(-1.0f, 1.0f);
        seen.push_back(v);
        Step(v, 100);
    }
    // Recompute from scratch what the sum must be by replaying the rule.
    float sum = 0.0f;
    for (size_t i = 0; i < seen.size(); ++i) {
        const double entering = seen[i];
        const double leaving = i >= 100 ? seen[i - 100] : 0.0;
        if (i == 0) {
            sum = seen[0];
        } else {
            sum = static_cast<float>(((static_cast<double>(sum) + entering) - leaving) *
                                     static_cast<double>(0.9999f));
        }
    }
    EXPECT_EQ(FloatBits(at_.AvgSum(0)), FloatBits(sum));
    EXPECT_EQ(at_.AvgIndex(0), 250 % 101);
}

TEST_F(DelayAverager, RunningSumBelowTheFloorBecomesPositiveZero) {
    // Silence in the history, window 4 from the start: each step only leaks the sum. A sum
    // whose leaked value rounds to just below 2^-113 becomes +0, of either sign; one that
    // rounds to 2^-113 or more stays.
    const double leak = static_cast<double>(0.9999f);
    auto leaked = [&](float sum) { return static_cast<float>(static_cast<double>(sum) * leak); };
    const float floor = std::ldexp(1.0f, -113);
    float lowest = static_cast<float>(static_cast<double>(floor) / leak);
    while (leaked(lowest) < floor) lowest = std::nextafter(lowest, 1.0f);
    while (leaked(std::nextafter(lowest, 0.0f)) >= floor) lowest = std::nextafter(lowest, 0.0f);
    const float justBelow = std::nextafter(lowest, 0.0f);
    ASSERT_LT(leaked(justBelow), floor);
    ASSERT_GT(leaked(justBelow), 0.0f);
    struct Case {
        float sum;
        bool kept;
    };
    const Case cases[] = {
        {lowest, true},
        {-lowest, true},
        {justBelow, false},
        {-justBelow, false},
        {1e-30f, true},
        {std::ldexp(1.0f, -140), false},  // a subnormal
        {-std::ldexp(1.0f, -149), false},
    };
    for (int i = 0; i < 10; ++i) Step(0.0f, 4);
    for (const Case& c : cases) {
        at_.AvgSum(0) = c.sum;
        const double mean = Step(0.0f, 4);
        EXPECT_EQ(FloatBits(at_.AvgSum(0)), c.kept ? FloatBits(leaked(c.sum)) : 0u) << c.sum;
        EXPECT_EQ(mean, static_cast<double>(at_.AvgSum(0)) / 4) << c.sum;
    }
    // A negative zero stays: -0 entering, +0 leaving.
    at_.AvgSum(0) = -0.0f;
    Step(-0.0f, 4);
    EXPECT_EQ(FloatBits(at_.AvgSum(0)), 0x80000000u);
    // The recomputation and the window of one are left alone.
    Step(-1e-40f, 1);
    EXPECT_EQ(FloatBits(at_.AvgSum(0)), FloatBits(-1e-40f));
    Step(3e-40f, 2);
    EXPECT_EQ(FloatBits(at_.AvgSum(0)),
              FloatBits(static_cast<float>(static_cast<double>(3e-40f) + -1e-40f)));
    EXPECT_NE(at_.AvgSum(0), 0.0f);
}

struct WindowCase {
    int16_t os;
    float damping;
    int32_t window;
};

TEST(DelayWindow, DampingGivesABoundedWindow) {
    // avgSize 101 at factor 1, 401 at factor 4.
    const WindowCase cases[] = {
        {1, 0.0f, 1},    {1, 0.5f, 52},  {1, 0.985f, 100}, {1, 1.0f, 100}, {1, kInf, 100},
        {1, 40.0f, 100}, {1, kNaN, 0},   {1, -kInf, 0},    {1, -2.0f, 0},  {4, 0.0f, 4},
        {4, 0.5f, 205},  {4, 1.0f, 400}, {4, kNaN, 0},
    };
    for (int16_t mode = 0; mode <= 1; ++mode) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "mode " << mode << " x" << c.os << " damping " << c.damping);
            DirectDelay d(44100.0f, Factor(c.os, mode));
            PinSample p = OneTapPins();
            p.mix[1] = p.mix[2] = 1.0f;
            p.damping = c.damping;
            p.in = 0.5f;
            const float out = d.Step(p);
            EXPECT_FALSE(std::isnan(out));
            for (int k = 0; k < (mode == 0 ? 1 : 3); ++k) EXPECT_EQ(d.At().AvgWindow(k), c.window);
            d.Step(p);  // the running update with the same window
        }
    }
}

TEST(DelayWindow, WindowLengthIsStoredBeforeRounding) {
    // A Damping value for which avgSize x Damping + 1 lies a hair below x.5 in double, but is
    // x.5 once stored as a float: the stored value rounds up.
    const int32_t avgSize = 101;
    float damping = static_cast<float>(1.5 / avgSize) - 1e-7f;
    for (int i = 0; i < 100000; ++i) {
        const double exact = static_cast<double>(avgSize) * damping + 1;
        const float stored = static_cast<float>(exact);
        if (exact < stored && stored - std::floor(stored) == 0.5f) break;
        damping = std::nextafter(damping, 1.0f);
    }
    const double exact = static_cast<double>(avgSize) * damping + 1;
    ASSERT_EQ(static_cast<float>(exact) - std::floor(static_cast<float>(exact)), 0.5f);
    ASSERT_LT(exact, static_cast<float>(exact));
    DirectDelay d(44100.0f, Factor(1));
    PinSample p = OneTapPins();
    p.damping = damping;
    d.Step(p);
    EXPECT_EQ(d.At().AvgWindow(0), static_cast<int32_t>(std::ceil(exact)));
}

// ---- Factors below 1 and sizes that cannot be had --------------------------------------------

TEST(DelayBounds, FactorZeroRunsNoSubStep) {
    DirectDelay d(44100.0f, Factor(1));
    auto& at = d.At();
    PinSample p = OneTapPins();
    p.in = 1.0f;
    d.Step(p);
    at.Oversample() = 0;
    for (int i = 0; i < 5; ++i) {
        p.length[0] = 1.0f + static_cast<float>(i);
        EXPECT_EQ(FloatBits(d.Step(p)), 0u);
        EXPECT_EQ(at.PrevLengthIn(0), p.length[0]);
    }
    EXPECT_FALSE(at.NoiseMode());
    EXPECT_EQ(at.ActiveOversample(), 0);
    EXPECT_EQ(at.LineSize(), 1);
    EXPECT_EQ(at.AvgSize(), 1);
    EXPECT_EQ(at.WriteIndex(), 0);
    EXPECT_EQ(at.TapLength(0), 0);
    // Back to factor 1: a fresh start.
    at.Oversample() = 1;
    p.length[0] = 1.4f;
    EXPECT_EQ(d.Step(p), 0.333f);
    EXPECT_EQ(at.TapLength(0), 100);
}

/// Every value is r x (1/32767) x 0.1 for a 15-bit r.
void ExpectNoise(float out) {
    ASSERT_GE(out, 0.0f);
    ASSERT_LE(out, 0.1f);
    const int32_t r = static_cast<int32_t>(std::lround(static_cast<double>(out) / 0.1 * 32767));
    ASSERT_EQ(FloatBits(tapweave::NoiseSample(r)), FloatBits(out)) << out;
}

TEST(DelayNoise, EachInstanceHasItsOwnGeneratorAndAllocatesNothing) {
    // Two instances without buffers (a rate that cannot be sized), processed in turn: each
    // draws from its own generator, so the two sequences differ and neither disturbs the other.
    DirectDelay a(kNaN, Factor(1));
    DirectDelay b(kNaN, Factor(1));
    ASSERT_TRUE(a.At().NoiseMode());
    ASSERT_TRUE(b.At().NoiseMode());
    EXPECT_NE(a.At().NoiseState(), b.At().NoiseState());
    const uint32_t seedA = a.At().NoiseState();
    constexpr int32_t kFrames = 2048;
    std::vector<float> outA, outB;
    for (int32_t block = 0; block < 8; ++block) {
        a.Process(0, kFrames);
        for (int32_t n = 0; n < kFrames; ++n) outA.push_back(a.Out(n));
        b.Process(0, kFrames);
        for (int32_t n = 0; n < kFrames; ++n) outB.push_back(b.Out(n));
    }
    size_t same = 0;
    double sum = 0.0;
    float lowest = 1.0f, highest = 0.0f;
    for (size_t n = 0; n < outA.size(); ++n) {
        ExpectNoise(outA[n]);
        ExpectNoise(outB[n]);
        same += outA[n] == outB[n];
        sum += outA[n];
        lowest = std::min(lowest, outA[n]);
        highest = std::max(highest, outA[n]);
    }
    EXPECT_LT(same, outA.size() / 100);
    // Uniform over 0 to 0.1: the mean near 0.05, the ends reached.
    EXPECT_NEAR(sum / static_cast<double>(outA.size()), 0.05, 0.002);
    EXPECT_LT(lowest, 0.0005f);
    EXPECT_GT(highest, 0.0995f);

    // Replaying the same instance from its seed gives its sequence again, on any thread, and
    // a thread's first noise allocates nothing.
    a.At().NoiseState() = seedA;
    alloc::Stats stats;
    std::thread worker([&] {
        alloc::StartWatch();
        a.Process(0, kFrames);
        stats = alloc::StopWatch();
    });
    worker.join();
    EXPECT_EQ(stats.allocations, 0u);
    for (int32_t n = 0; n < kFrames; ++n) {
        ASSERT_EQ(FloatBits(a.Out(n)), FloatBits(outA[static_cast<size_t>(n)])) << n;
    }
}

struct NoiseCase {
    const char* name;
    float rate;
    int16_t os;
    bool noise;
};

TEST(DelayBounds, SizesThatCannotBeHadGiveNoise) {
    const bool narrow = sizeof(size_t) == 4;
    const NoiseCase cases[] = {
        {"NaN rate", kNaN, 1, true},
        {"infinite rate", kInf, 1, true},
        {"minus infinite rate", -kInf, 4, true},
        {"negative rate", -44100.0f, 1, true},
        {"negative factor", 44100.0f, -2, true},
        {"above int32 floats", 3e9f, 1, true},
        {"above int32 floats at x16", 2e8f, 16, true},
        {"zero rate is a one-float line", 0.0f, 4, false},
        // 6 GB: only a 64-bit platform could try; there the test skips the case.
        {"beyond the address space", 1.5e9f, 1, narrow},
    };
    for (const auto& c : cases) {
        if (!c.noise && c.rate > 1e9f) continue;
        SCOPED_TRACE(c.name);
        DirectDelay d(c.rate, Factor(c.os));
        auto& at = d.At();
        EXPECT_EQ(at.NoiseMode(), c.noise);
        PinSample p = OneTapPins();
        p.length[0] = 2.0f;
        for (int i = 0; i < 50; ++i) {
            p.in = static_cast<float>(i % 3);
            const float out = d.Step(p);
            if (c.noise) {
                ExpectNoise(out);
            } else {
                EXPECT_FALSE(std::isnan(out));
            }
        }
        if (c.noise) {
            EXPECT_EQ(at.LineSize() == 0 || at.AvgSize() == 0, true);
            EXPECT_EQ(at.WriteIndex(), 0);
            EXPECT_EQ(at.TapLength(0), 0);
            EXPECT_EQ(at.PrevLengthIn(0), 0.0f);  // noise samples do not count
        } else {
            EXPECT_EQ(at.LineSize(), 1);
        }
    }
}

TEST(DelayBounds, EmptyBlocksTouchNothing) {
    DirectDelay d(44100.0f, Factor(1));
    auto& at = d.At();
    d.Step(OneTapPins());
    const int32_t wi = at.WriteIndex();
    float* saved[10] = {at.InBuf(),      at.LengthBuf(0), at.LengthBuf(1), at.LengthBuf(2),
                        at.MixBuf(0),    at.MixBuf(1),    at.MixBuf(2),    at.FeedbackBuf(),
                        at.DampingBuf(), at.OutBuf()};
    // Nothing may even be addressed.
    at.InBuf() = at.FeedbackBuf() = at.DampingBuf() = at.OutBuf() = nullptr;
    for (int k = 0; k < 3; ++k) at.LengthBuf(k) = at.MixBuf(k) = nullptr;
    at.Oversample() = 4;
    tapweave::DelayModule::ProcessBlock(&d.Module(), 100, 0);
    tapweave::DelayModule::ProcessBlock(&d.Module(), 100, -5);
    tapweave::DelayModule::ProcessBlock(&d.Module(), 0, INT32_MIN);
    EXPECT_EQ(at.WriteIndex(), wi);
    EXPECT_EQ(at.ActiveOversample(), 1);
    at.InBuf() = saved[0];
    for (int k = 0; k < 3; ++k) {
        at.LengthBuf(k) = saved[1 + k];
        at.MixBuf(k) = saved[4 + k];
    }
    at.FeedbackBuf() = saved[7];
    at.DampingBuf() = saved[8];
    at.OutBuf() = saved[9];
}

// ---- Allocation failures ---------------------------------------------------------------------

/// Runs one sample (the pins already in the buffers) under a watch, with the `nth` allocation
/// failing when `nth` is not 0. Nothing on the test's side allocates in between.
alloc::Stats ProcessWatched(DirectDelay& d, size_t nth = 0, int32_t frames = 1) {
    alloc::Watch watch;
    if (nth != 0) alloc::FailNth(nth, 0);
    d.Process(0, frames);
    alloc::ClearFailures();
    return watch.Stop();
}

TEST(DelayAllocation, SecondLineFailsAndTheRestStays) {
    ASSERT_TRUE(alloc::Available());
    if (!alloc::MallocObserved())
        GTEST_SKIP() << "the buffers come from calloc, which this build's sanitizer owns";
    DirectDelay d(44100.0f, Factor(1));
    auto& at = d.At();
    float* const oldLine2 = at.Line(2);
    float* const oldHistory[3] = {at.AvgHistory(0), at.AvgHistory(1), at.AvgHistory(2)};
    oldLine2[5] = 7.0f;  // kept as it is: the failed reset never reaches it
    oldHistory[0][3] = 9.0f;
    PinSample p = OneTapPins();
    p.in = 1.0f;
    d.Put(0, p);
    at.Oversample() = 2;
    alloc::Stats stats = ProcessWatched(d, 2);
    EXPECT_EQ(stats.allocations, 2u);
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_EQ(stats.frees, 2u);  // each slot's old line goes before its new one is asked for
    EXPECT_TRUE(at.NoiseMode());
    EXPECT_EQ(at.LineSize(), 0);
    EXPECT_EQ(at.AvgSize(), 0);
    EXPECT_EQ(at.ActiveOversample(), 2);
    ASSERT_NE(at.Line(0), nullptr);
    EXPECT_TRUE(AllZero(at.Line(0), 2 * 44100 + 1));
    EXPECT_EQ(at.Line(1), nullptr);
    EXPECT_EQ(at.Line(2), oldLine2);
    EXPECT_EQ(oldLine2[5], 7.0f);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(at.AvgHistory(k), oldHistory[k]);
    EXPECT_EQ(oldHistory[0][3], 9.0f);
    const float out = d.Out(0);
    EXPECT_TRUE(out >= 0.0f && out <= 0.1f) << out;

    // The same factor: no new attempt, and the delay stands still.
    for (int i = 0; i < 100; ++i) d.Put(i, p);
    stats = ProcessWatched(d, 0, 100);
    EXPECT_EQ(stats.allocations, 0u);
    EXPECT_EQ(at.WriteIndex(), 0);
    EXPECT_EQ(at.TapLength(0), 0);

    // A smaller factor: a full new attempt that succeeds; the kept buffers are released now.
    at.Oversample() = 1;
    stats = ProcessWatched(d);
    EXPECT_EQ(stats.allocations, 6u);
    EXPECT_EQ(stats.failed, 0u);
    EXPECT_EQ(stats.frees, 5u);  // line 1 was null
    EXPECT_FALSE(at.NoiseMode());
    EXPECT_EQ(at.LineSize(), 44101);
    EXPECT_EQ(at.AvgSize(), 101);
    EXPECT_EQ(d.Out(0), 0.333f);
}

TEST(DelayAllocation, ThirdHistoryFails) {
    ASSERT_TRUE(alloc::Available());
    if (!alloc::MallocObserved())
        GTEST_SKIP() << "the buffers come from calloc, which this build's sanitizer owns";
    DirectDelay d(44100.0f, Factor(1));
    auto& at = d.At();
    d.Put(0, OneTapPins());
    at.Oversample() = 2;
    const alloc::Stats stats = ProcessWatched(d, 6);
    EXPECT_EQ(stats.allocations, 6u);
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_TRUE(at.NoiseMode());
    EXPECT_EQ(at.LineSize(), 2 * 44100 + 1);
    EXPECT_EQ(at.AvgSize(), 0);
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(at.Line(k), nullptr);
        EXPECT_TRUE(AllZero(at.Line(k), at.LineSize()));
    }
    EXPECT_NE(at.AvgHistory(0), nullptr);
    EXPECT_NE(at.AvgHistory(1), nullptr);
    EXPECT_EQ(at.AvgHistory(2), nullptr);
    // Close releases what there is.
    alloc::Watch watch;
    d.Module().Close();
    EXPECT_EQ(watch.Stop().frees, 5u);
}

TEST(DelayAllocation, GuardedSizesAreNeverAskedFor) {
    ASSERT_TRUE(alloc::Available());
    if (!alloc::MallocObserved())
        GTEST_SKIP() << "the buffers come from calloc, which this build's sanitizer owns";
    const float rates[] = {kNaN, kInf, -44100.0f, 3e9f, sizeof(size_t) == 4 ? 1.5e9f : kNaN};
    for (float rate : rates) {
        SCOPED_TRACE(rate);
        DirectDelay d(rate, Factor(1), false);
        alloc::Stats stats;
        {
            alloc::Watch watch;
            d.Module().Open();
            stats = watch.Stop();
        }
        EXPECT_TRUE(d.At().NoiseMode());
        EXPECT_EQ(stats.failed, 0u);
        for (size_t i = 0; i < stats.recorded; ++i) EXPECT_LT(stats.sizes[i], 1024u) << i;
    }
    // Factor 0 sizes every buffer to one float, and that is no failure.
    DirectDelay d(44100.0f, Factor(0), false);
    alloc::Watch watch;
    d.Module().Open();
    const alloc::Stats stats = watch.Stop();
    ASSERT_GE(stats.recorded, 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(stats.sizes[i], sizeof(float));
    EXPECT_FALSE(d.At().NoiseMode());
}

// ---- The audible examples ----------------------------------------------------------------------

class DirectExamples : public testing::TestWithParam<Example> {};

TEST_P(DirectExamples, Output) {
    const Example& e = GetParam();
    const Renderer render = [](const Scenario& s) { return DirectDelay::Render(s, 128); };
    e.check(render(e.scenario), e.scenario, render);
}

INSTANTIATE_TEST_SUITE_P(Delay, DirectExamples, testing::ValuesIn(DelayExamples()),
                         [](const testing::TestParamInfo<Example>& info) {
                             return info.param.name;
                         });

}  // namespace
