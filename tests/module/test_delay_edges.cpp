// Small cases at the places where a faster path could go wrong unseen: the ends of the rings,
// a fill span of exactly the line, the single-precision flush bias and the order of the running
// update. Each renders the module in long blocks (which take the steady runs) and in 1-sample
// blocks (which take the step-by-step path) and holds both against the reference model.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <cmath>
#include <limits>
#include <vector>

#include "DelaySubSteps.h"
#include "DirectDelay.h"
#include "gtest/gtest.h"

using namespace tapweave_test;

namespace {

Settings Make(int16_t os, int16_t mode, int16_t scale = 0) {
    Settings s;
    s.oversample = os;
    s.mode = mode;
    s.scale = scale;
    return s;
}

/// Renders `s` in blocks of `block` samples and expects the reference's output and end state.
void ExpectBlocksMatchReference(const Scenario& s, int32_t block) {
    SCOPED_TRACE(testing::Message() << "blocks of " << block);
    DirectDelay d(s.sampleRate, s.initial);
    const std::vector<float> got = d.Continue(s, block);
    ReferenceDelay ref(s.sampleRate, s.initial.oversample);
    Settings settings = s.initial;
    size_t change = 0;
    for (size_t n = 0; n < s.samples.size(); ++n) {
        while (change < s.changes.size() && s.changes[change].at == static_cast<int32_t>(n)) {
            settings = s.changes[change++].settings;
        }
        const float expected = ref.Process(s.samples[n], settings);
        ASSERT_TRUE(SameFloat(got[n], expected))
            << "sample " << n << ": " << got[n] << " != " << expected;
    }
    auto& at = d.At();
    ASSERT_EQ(at.WriteIndex(), ref.WriteIndex());
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(at.FillPos(k), ref.FillPos(k)) << k;
        ASSERT_EQ(FloatBits(at.AvgSum(k)), FloatBits(ref.AvgSum(k))) << k;
        ASSERT_EQ(memcmp(ref.Line(k).data(), at.Line(k), ref.Line(k).size() * sizeof(float)), 0)
            << "line " << k;
    }
}

// ---- The ends of the rings -------------------------------------------------------------------

struct RingCase {
    int16_t mode;
    int16_t oversample;
    float damping;
};

class DelayRingEdges : public testing::TestWithParam<RingCase> {};

TEST_P(DelayRingEdges, EveryLapMatchesInShortAndLongBlocks) {
    const RingCase& c = GetParam();
    // 1000 Hz: lines of 1000 x factor + 1 cells and histories of 3 x factor, passed many times.
    PinSample pins;
    pins.length[0] = 10.0f;  // 16 sub-steps per factor
    pins.length[1] = 61.5f;
    pins.length[2] = 333.3f;
    pins.mix[0] = 1.0f;
    pins.mix[1] = 0.7f;
    pins.mix[2] = 0.9f;
    pins.feedback = 0.08f;
    pins.damping = c.damping;
    Scenario s =
        SteadyScenario(c.oversample == 1 ? 4500 : 2200, pins, Make(c.oversample, c.mode), 1000.0f);
    Rng rng(static_cast<uint64_t>(31 * c.oversample + c.mode));
    for (size_t n = 0; n < s.samples.size(); ++n) {
        s.samples[n].in = (n % 700) < 30 ? rng.Range(-1.0f, 1.0f) : 0.0f;
    }
    ExpectBlocksMatchReference(s, 1);
    ExpectBlocksMatchReference(s, 4096);
}

INSTANTIATE_TEST_SUITE_P(Settings, DelayRingEdges,
                         testing::Values(RingCase{0, 1, 0.0f}, RingCase{0, 1, 0.7f},
                                         RingCase{0, 4, 0.4f}, RingCase{1, 1, 0.0f},
                                         RingCase{1, 1, 0.7f}, RingCase{1, 4, 0.4f}));

// ---- A fill span of exactly the line ---------------------------------------------------------

TEST(DelayFillSpan, TapOfExactlyTheLineRightAfterReset) {
    // Millisec at 1000 Hz: the smallest L whose length is lineSize (1001). The first sub-step
    // fills offsets 0 to 1001, one more than the line holds: offset 0 is dropped, offset 1001
    // lands on the cell just read, and nothing goes to the output at once.
    const float rate = 1000.0f;
    const int32_t lineSize = ReferenceDelay::LineFloats(1, rate);
    float value = 100.0f;
    auto length = [&](float v) {
        return static_cast<int32_t>((static_cast<double>(rate) * v) * static_cast<double>(0.01f));
    };
    while (length(value) < lineSize) value = std::nextafter(value, 200.0f);
    ASSERT_EQ(length(value), lineSize);
    for (int16_t mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode);
        PinSample pins;
        pins.length[0] = value;
        pins.mix[1] = 0.0f;
        pins.mix[2] = 0.0f;
        pins.feedback = 0.05f;
        Scenario s = SteadyScenario(2600, pins, Make(1, mode, 1), rate);
        for (size_t n = 0; n < s.samples.size(); ++n) {
            s.samples[n].in = n % 401 == 0 ? 1.0f : 0.0f;
        }
        {
            DirectDelay d(rate, s.initial);
            const float first = d.Step(s.samples[0]);
            EXPECT_EQ(d.At().TapLength(0), lineSize);
            EXPECT_EQ(FloatBits(first), 0u);
        }
        ExpectBlocksMatchReference(s, 1);
        ExpectBlocksMatchReference(s, 4096);
    }
}

// ---- The flush bias --------------------------------------------------------------------------

/// (x + e) - e with e as the float 1e-18 (the rule) or as the double 1e-18.
float FlushWith(double x, double e) {
    return static_cast<float>((x + e) - e);
}

TEST(DelayFlushBias, IsTheSinglePrecisionValue) {
    const double x = 0x1.0000010000001p-57;
    EXPECT_EQ(FloatBits(FlushWith(x, static_cast<double>(1e-18f))), FloatBits(0x1.000002p-57f));
    ASSERT_NE(FloatBits(FlushWith(x, 1e-18)), FloatBits(0x1.000002p-57f));

    // The same through the module, in independent mode with "Damping" 0: a tap value is
    // flush(read-out x feedbackGain + mix x In). An impulse of 24929 x 2^-71 comes back after
    // 100 samples and, times the gain 673 / 1024, is 2^-57 x (1 + 2^-24), a float's halfway
    // point; In = 2^-109 at that sample makes the sum exactly the value above, which comes back
    // on "Out" 100 samples later.
    float feedback = 673.0f / 10240.0f;
    while (static_cast<float>(static_cast<double>(feedback) * 10.0) < 673.0f / 1024.0f) {
        feedback = std::nextafter(feedback, 1.0f);
    }
    while (static_cast<float>(static_cast<double>(feedback) * 10.0) > 673.0f / 1024.0f) {
        feedback = std::nextafter(feedback, 0.0f);
    }
    ASSERT_EQ(static_cast<float>(static_cast<double>(feedback) * 10.0), 673.0f / 1024.0f);
    ASSERT_EQ(static_cast<double>(24929.0f * 0x1p-71f) * (673.0 / 1024.0) + 0x1p-109, x);
    PinSample pins;
    pins.length[0] = 1.4f;  // tap length 100
    pins.mix[0] = 1.0f;
    pins.mix[1] = 0.0f;
    pins.mix[2] = 0.0f;
    pins.feedback = feedback;
    for (int16_t mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode);
        Scenario s = SteadyScenario(450, pins, Make(1, mode));
        s.samples[200].in = 24929.0f * 0x1p-71f;
        s.samples[300].in = 0x1p-109f;
        if (mode == 1) {
            DirectDelay d(44100.0f, s.initial);
            const std::vector<float> out = d.Run(s.samples, 450);
            EXPECT_EQ(FloatBits(out[300]), FloatBits(24929.0f * 0x1p-71f));
            EXPECT_EQ(FloatBits(out[400]), FloatBits(0x1.000002p-57f));
        }
        ExpectBlocksMatchReference(s, 1);
        ExpectBlocksMatchReference(s, 4096);
    }
}

// ---- The order of the running update ---------------------------------------------------------

struct OrderCase {
    int16_t mode;
    float damping;  ///< at 44100 Hz x1 (avgSize 101): 0.01 gives window 2, 0.02 window 3
    int32_t window;
};

class DelayRunningOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(DelayRunningOrder, SumPlusEnteringThenMinusLeaving) {
    // A state in which the sum equals the value about to leave and 2^-60 enters: in the rule's
    // order (S + entering) - leaving the tiny value is lost against S and the sum becomes 0; in
    // the order (S - leaving) + entering it would survive. One long block (a steady run from
    // its second sample) against 1-sample blocks (the step-by-step path); both must put out 0.
    const OrderCase& c = GetParam();
    PinSample pins;
    pins.length[0] = 1.4f;  // tap length 100
    pins.mix[1] = 0.0f;
    pins.mix[2] = 0.0f;
    pins.feedback = 0.0f;
    pins.damping = c.damping;
    pins.in = 0.0f;
    const std::vector<PinSample> silence(40, pins);

    std::vector<float> outs[2];
    for (int32_t way = 0; way < 2; ++way) {
        DirectDelay d(44100.0f, Make(1, c.mode));
        auto& at = d.At();
        d.Run(silence, 1);  // taps and window settle
        ASSERT_EQ(at.AvgWindow(0), c.window);
        // The next block's first sample (step-by-step in both ways) enters 0, leaves 0 and
        // leaves the sum at 1 x leak; the second enters 2^-60 and leaves exactly that sum.
        const int32_t q = at.AvgIndex(0);
        const int32_t size = at.AvgSize();
        float* history = at.AvgHistory(0);
        history[(q - c.window + size) % size] = 0.0f;
        history[(q + 1 - c.window + size) % size] =
            static_cast<float>(1.0 * static_cast<double>(0.9999f));
        at.AvgSum(0) = 1.0f;
        float* line = at.Line(0);
        line[at.WriteIndex()] = 0.0f;
        line[(at.WriteIndex() + 1) % at.LineSize()] = 0x1p-60f;
        at.LinesQuiet() = false;  // the buffers no longer hold only zeros
        outs[way] = d.Run(silence, way == 0 ? 1 : 4096);
        // The tiny value is in the history, though, and leaves the window later.
        EXPECT_EQ(FloatBits(outs[way][1]), 0u) << "way " << way;
    }
    for (size_t n = 0; n < silence.size(); ++n) {
        ASSERT_EQ(FloatBits(outs[0][n]), FloatBits(outs[1][n])) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, DelayRunningOrder,
                         testing::Values(OrderCase{0, 0.01f, 2}, OrderCase{0, 0.02f, 3},
                                         OrderCase{1, 0.01f, 2}, OrderCase{1, 0.02f, 3}));

}  // namespace

namespace {

// ---- Silence after sound ---------------------------------------------------------------------

class DelaySilenceAfterSound : public testing::TestWithParam<int16_t> {};

TEST_P(DelaySilenceAfterSound, SumsReachZeroAndOutGoesQuiet) {
    // A burst of noise, then silence, at x16 with "Damping" 0.5: the feedback tail is flushed
    // to zeros, and the leak takes what the sums kept of rounding down to 2^-113, where they
    // become +0 instead of staying on a subnormal value for good (some 38000 samples here).
    // From then on "Out" is exactly 0.
    PinSample pins;
    pins.feedback = 0.02f;
    pins.damping = 0.5f;
    const int32_t burst = 1500;
    const int32_t silence = 48000;
    Scenario s = SteadyScenario(burst + silence, pins, Make(16, GetParam()));
    Rng rng(5);
    for (int32_t n = 0; n < burst; ++n) {
        s.samples[static_cast<size_t>(n)].in = rng.Range(-0.5f, 0.5f);
    }
    DirectDelay d(s.sampleRate, s.initial);
    const std::vector<float> out = d.Continue(s, 512);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(FloatBits(d.At().AvgSum(k)), 0u) << k;
    for (size_t n = out.size() - 4000; n < out.size(); ++n) ASSERT_EQ(FloatBits(out[n]), 0u) << n;
    ExpectBlocksMatchReference(s, 512);
}

INSTANTIATE_TEST_SUITE_P(Modes, DelaySilenceAfterSound, testing::Values(0, 1));

}  // namespace

namespace {

// ---- Bad samples do not poison the delay -----------------------------------------------------

const float kBadInputs[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};

struct RecoveryCase {
    int16_t mode;
    int16_t oversample;
    float damping;
};

class DelayRecovers : public testing::TestWithParam<RecoveryCase> {};

TEST_P(DelayRecovers, BadInputWithoutFeedbackIsSilence) {
    // With "Feedback" 0 a tap value that is not a number or infinite is written as +0, which
    // is exactly what an input of 0 writes: the output is that of silence at those samples.
    const RecoveryCase& c = GetParam();
    PinSample pins;
    pins.feedback = 0.0f;
    pins.damping = c.damping;
    Scenario s = SteadyScenario(1500, pins, Make(c.oversample, c.mode));
    Rng rng(11);
    for (auto& p : s.samples) p.in = rng.Range(-0.3f, 0.3f);
    Scenario quiet = s;
    for (size_t i = 0; i < 3; ++i) {
        s.samples[300 + 250 * i].in = kBadInputs[i];
        quiet.samples[300 + 250 * i].in = 0.0f;
    }
    const std::vector<float> got = DirectDelay::Render(s, 512);
    const std::vector<float> expected = DirectDelay::Render(quiet, 512);
    for (size_t n = 0; n < got.size(); ++n)
        ASSERT_EQ(FloatBits(got[n]), FloatBits(expected[n])) << n;
    ExpectBlocksMatchReference(s, 1);
    ExpectBlocksMatchReference(s, 4096);
}

TEST_P(DelayRecovers, LoopDrivenPastUnityComesBackWhenTurnedDown) {
    // "Feedback" at 10 on the host's scale (loop gain 10) on a tap of 14 samples runs the line
    // up to the largest floats within some hundred samples; cells and sums that would become
    // infinite are stored as +0, so everything stays finite. Turned down to 0.05:
    // - without averaging (window 1) the echoes die away within a few hundred samples;
    // - a running sum over a window keeps a trace of the largest values it has seen (their
    //   rounding residue, or an infinity it had to drop) until the leak takes it, some 10^6
    //   sub-steps, or until the window changes and the history is summed afresh. With the
    //   feedback off for a moment, so that the line empties, a small move of "Damping" gives
    //   exact silence at once.
    const RecoveryCase& c = GetParam();
    PinSample pins;
    pins.length[0] = 0.2f;
    pins.mix[1] = 0.0f;
    pins.mix[2] = 0.0f;
    pins.damping = c.damping;
    pins.feedback = 1.0f;
    Scenario s = SteadyScenario(4000, pins, Make(c.oversample, c.mode));
    Rng rng(12);
    for (size_t n = 0; n < 1500; ++n) s.samples[n].in = rng.Range(-0.3f, 0.3f);
    for (size_t n = 1500; n < s.samples.size(); ++n) s.samples[n].feedback = 0.005f;
    for (size_t n = 3000; n < 3200; ++n) s.samples[n].feedback = 0.0f;
    for (size_t n = 3200; n < s.samples.size(); ++n) s.samples[n].damping = c.damping + 0.01f;
    const std::vector<float> out = DirectDelay::Render(s, 512);
    bool reachedLimit = false;
    for (size_t n = 0; n < 1500; ++n) reachedLimit |= !(std::fabs(out[n]) < 1e30f);
    EXPECT_TRUE(reachedLimit);
    for (size_t n = 1500; n < out.size(); ++n) ASSERT_TRUE(std::isfinite(out[n])) << n;
    const bool windowOfOne = c.damping == 0.0f && c.oversample == 1;
    if (windowOfOne) {
        for (size_t n = 2500; n < 3000; ++n) ASSERT_LT(std::fabs(out[n]), 1e-3f) << n;
    }
    for (size_t n = 3200; n < out.size(); ++n) ASSERT_EQ(FloatBits(out[n]), 0u) << n;
    ExpectBlocksMatchReference(s, 1);
    ExpectBlocksMatchReference(s, 4096);
}

INSTANTIATE_TEST_SUITE_P(Settings, DelayRecovers,
                         testing::Values(RecoveryCase{0, 1, 0.0f}, RecoveryCase{1, 1, 0.0f},
                                         RecoveryCase{0, 4, 0.05f}, RecoveryCase{1, 1, 0.3f},
                                         RecoveryCase{1, 4, 0.0f}));

TEST(DelayRecovers, CellThatWouldOverflowIsStoredAsZero) {
    // Three multitap taps of the same length, each writing 0.333 x 1.5 x 3.4e38 (finite): the
    // third addition overflows, so the cell holds +0 when it is read 100 samples later.
    PinSample pins;
    pins.length[1] = pins.length[0] = pins.length[2] = 1.4f;
    pins.mix[0] = pins.mix[1] = pins.mix[2] = 1.5f;
    pins.feedback = 0.0f;
    Scenario s = SteadyScenario(400, pins, Make(1, 0));
    s.samples[200].in = 3.4e38f;
    const std::vector<float> out = DirectDelay::Render(s, 512);
    EXPECT_EQ(FloatBits(out[300]), 0u);
    ExpectBlocksMatchReference(s, 1);
    ExpectBlocksMatchReference(s, 4096);
}

}  // namespace

namespace {

// The fill rule on the longest lines a native host can ask for (more than 2^30 cells, at rates
// up to 2^31 Hz): the write position plus the fill position passes 2^31 and must still land
// inside the line. The line is address space reserved without memory; only the cells written
// are touched.
TEST(DelayLongLines, FillPastTwoToThe31LandsInsideTheLine) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "a line of 2^30 cells needs a 64-bit address space";
    // Just below the sum that overflows, the first size where it does, and the largest line.
    const int32_t sizes[] = {(1 << 30) + 1, (1 << 30) + 2, INT32_MAX};
    for (int32_t size : sizes) {
        SCOPED_TRACE(testing::Message() << "line of " << size << " cells");
        const size_t bytes = sizeof(float) * static_cast<size_t>(size);
        void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapping == MAP_FAILED) GTEST_SKIP() << "cannot reserve " << bytes << " bytes";
        float* line = static_cast<float*>(mapping);
        // Written at the last cell, filling from size - 3 up to size - 2: the cells are
        // (size - 1 + size - 3) mod size = size - 4 and the one after it.
        const int32_t at = size - 1;
        int32_t fill = size - 3;
        tapweave::FillInside(line, at, size - 2, fill, 0.5f, size);
        EXPECT_EQ(fill, size - 2);
        EXPECT_EQ(line[size - 4], 0.5f);
        EXPECT_EQ(line[size - 3], 0.5f);
        EXPECT_EQ(line[size - 5], 0.0f);
        EXPECT_EQ(line[size - 2], 0.0f);
        munmap(mapping, bytes);
    }
}

}  // namespace
