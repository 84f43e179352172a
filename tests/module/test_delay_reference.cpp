// The module against the plain reference model, bit for bit: random signals with random pin and
// setting changes, cut into random blocks at random buffer offsets. Besides "Out", the state
// after every block must agree: tap lengths, fill positions, write index, averagers, lines.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "DelayDsp.h"
#include "DelayGolden.h"
#include "DirectDelay.h"
#include "ReferenceState.h"
#include "gtest/gtest.h"

using namespace tapweave_test;

namespace {

#if defined(TAPWEAVE_TESTS_EMULATED)
constexpr uint64_t kSeeds = 12;  // the emulator is some ten times slower
#else
constexpr uint64_t kSeeds = 40;
#endif

void ExpectNoiseValue(float out) {
    ASSERT_GE(out, 0.0f);
    ASSERT_LE(out, 0.1f);
    const int32_t r = static_cast<int32_t>(std::lround(static_cast<double>(out) / 0.1 * 32767));
    ASSERT_EQ(FloatBits(tapweave::NoiseSample(r)), FloatBits(out));
}

/// Runs `s` through the module in random blocks at random buffer offsets (drawn from
/// `cutSeed`) and through the reference model sample by sample; output and state must agree
/// bit for bit after every block, and the lines at the end.
void ExpectSameAsReference(const Scenario& s, uint64_t cutSeed) {
    DirectDelay d(s.sampleRate, s.initial);
    ReferenceDelay ref(s.sampleRate, s.initial.oversample);
    ASSERT_TRUE(SameState(d.At(), ref));

    Rng cut(cutSeed);
    Settings settings = s.initial;
    size_t change = 0;
    size_t n = 0;
    while (n < s.samples.size()) {
        while (change < s.changes.size() && s.changes[change].at == static_cast<int32_t>(n)) {
            settings = s.changes[change++].settings;
            d.Apply(settings);
        }
        // Random block lengths (1 to 300) and offsets into the pin buffers.
        size_t end = std::min(s.samples.size(), n + 1 + cut.Below(300));
        if (change < s.changes.size()) {
            end = std::min(end, static_cast<size_t>(s.changes[change].at));
        }
        const int32_t offset = static_cast<int32_t>(cut.Below(DirectDelay::kCapacity - 300));
        std::vector<PinSample> block(s.samples.begin() + static_cast<long>(n),
                                     s.samples.begin() + static_cast<long>(end));
        const std::vector<float> got = d.Block(block, offset);
        for (size_t i = 0; i < block.size(); ++i) {
            const float expected = ref.Process(block[i], settings);
            if (ref.LastWasNoise()) {
                ExpectNoiseValue(got[i]);
            } else {
                ASSERT_TRUE(SameFloat(got[i], expected))
                    << "sample " << n + i << ": " << got[i] << " != " << expected;
            }
        }
        ASSERT_TRUE(SameState(d.At(), ref)) << "after sample " << end - 1;
        n = end;
    }
    if (!ref.Noise()) {
        for (int k = 0; k < 3; ++k) {
            const std::vector<float>& line = ref.Line(k);
            ASSERT_EQ(memcmp(line.data(), d.At().Line(k), line.size() * sizeof(float)), 0)
                << "line " << k;
        }
    }
}

class DelayAgainstReference : public testing::TestWithParam<uint64_t> {};

TEST_P(DelayAgainstReference, SameOutputAndState) {
    const uint64_t seed = GetParam();
    RandomOptions options;
    options.frames = 2500;
#if defined(TAPWEAVE_TESTS_EMULATED)
    options.maxOversample = 4;
#endif
    const Scenario s = RandomScenario(seed, options);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << s.sampleRate << " Hz, x"
                                    << s.initial.oversample << ", mode " << s.initial.mode);
    ExpectSameAsReference(s, seed ^ 0xABCDEFu);
}

/// Long stretches in which only "In" moves: the state a block leaves must carry on exactly,
/// across many passes of the read point around short lines and histories.
struct SteadyCase {
    int16_t mode;
    int16_t oversample;
    int16_t polarity;
    float damping;  ///< 0: the window is the factor; 0.3: a window that is no power of two
    float mix[3];   ///< 0 switches a tap off
};

class DelaySteadyAgainstReference : public testing::TestWithParam<SteadyCase> {};

TEST_P(DelaySteadyAgainstReference, LongRunsStayExact) {
    const SteadyCase& c = GetParam();
    PinSample pins;
    pins.length[0] = 100.0f;  // 162 sub-steps per factor at 1000 Hz
    pins.length[1] = 300.0f;
    pins.length[2] = 0.05f;  // shorter than a sub-step: written at offset 0
    for (int k = 0; k < 3; ++k) pins.mix[k] = c.mix[k];
    pins.feedback = 0.09f;
    pins.damping = c.damping;
    Settings settings;
    settings.oversample = c.oversample;
    settings.mode = c.mode;
    settings.polarity = c.polarity;
    settings.scale = 0;
    // 1000 Hz: lines of 1000 x factor + 1 cells, so the render wraps them several times.
    Scenario s = SteadyScenario(6000, pins, settings, 1000.0f);
    Rng rng(static_cast<uint64_t>(c.mode * 100 + c.oversample));
    for (size_t n = 0; n < s.samples.size(); ++n) {
        s.samples[n].in = (n % 1500) < 40 ? rng.Range(-1.0f, 1.0f) : 0.0f;
    }
    ExpectSameAsReference(s, 77u);
}

INSTANTIATE_TEST_SUITE_P(Settings, DelaySteadyAgainstReference,
                         testing::Values(SteadyCase{0, 1, 0, 0.0f, {1.0f, 0.6f, 0.8f}},
                                         SteadyCase{0, 1, 1, 0.3f, {1.0f, 0.0f, 0.8f}},
                                         SteadyCase{0, 4, 0, 0.0f, {1.0f, 0.6f, 0.8f}},
                                         SteadyCase{0, 4, 0, 0.3f, {0.0f, 0.6f, 0.8f}},
                                         SteadyCase{0, 16, 1, 0.0f, {1.0f, 0.6f, 0.0f}},
                                         SteadyCase{0, 16, 0, 0.3f, {1.0f, 0.6f, 0.8f}},
                                         SteadyCase{1, 1, 0, 0.0f, {1.0f, 0.6f, 0.8f}},
                                         SteadyCase{1, 1, 0, 0.3f, {1.0f, 0.0f, 0.8f}},
                                         SteadyCase{1, 4, 1, 0.0f, {0.0f, 0.6f, 0.8f}},
                                         SteadyCase{1, 4, 0, 0.3f, {1.0f, 0.6f, 0.8f}},
                                         SteadyCase{1, 16, 0, 0.0f, {1.0f, 0.6f, 0.8f}},
                                         SteadyCase{1, 16, 1, 0.3f, {1.0f, 0.6f, 0.0f}}));

/// L values that change in every sample, in each mode and at each factor: a fast glide over
/// most of a short line (fills of many cells, long shrinks, the ring's end), a slow one, and one
/// that leaves the line below a sub-step and comes back while its tap switches off and on.
/// With a loop gain far above 1 the glides run the loop into overflow: cells and averager sums
/// that would become infinite, which must be stored as +0 as everywhere else.
struct MovingCase {
    int16_t mode;
    int16_t oversample;
    float damping;           ///< 0: the window is the factor; 0.3: a window that is no power of two
    float feedback = 0.09f;  ///< 5: a loop gain of 50, which overflows within the run
};

/// A loop gain at which the glides' loop must reach the end of the float range.
constexpr float kOverflowFeedback = 5.0f;

class DelayMovingAgainstReference : public testing::TestWithParam<MovingCase> {};

TEST_P(DelayMovingAgainstReference, GlidesStayExact) {
    const MovingCase& c = GetParam();
    PinSample pins;
    pins.feedback = c.feedback;
    pins.damping = c.damping;
    Settings settings;
    settings.oversample = c.oversample;
    settings.mode = c.mode;
    settings.scale = 0;
    // 1000 Hz: lines of 1000 x factor + 1 cells; 616 inches is the whole line.
    Scenario s = SteadyScenario(3000, pins, settings, 1000.0f);
    Rng rng(static_cast<uint64_t>(c.mode * 100 + c.oversample));
    auto triangle = [](size_t n, size_t period, float low, float high) {
        const float phase = static_cast<float>(n % period) / static_cast<float>(period);
        return low + (high - low) * (phase < 0.5f ? 2.0f * phase : 2.0f - 2.0f * phase);
    };
    for (size_t n = 0; n < s.samples.size(); ++n) {
        PinSample& p = s.samples[n];
        p.in = (n % 700) < 60 ? rng.Range(-1.0f, 1.0f) : 0.0f;
        p.length[0] = triangle(n, 400, 20.0f, 600.0f);
        p.length[1] = 50.0f + 10.0f * std::sin(static_cast<float>(n) * 0.01f);
        p.length[2] = triangle(n, 300, -5.0f, 30.0f);
        p.mix[0] = 1.0f;
        p.mix[1] = 0.7f;
        p.mix[2] = (n / 500) % 2 == 0 ? 0.8f : 0.0f;
    }
    if (c.feedback >= kOverflowFeedback) {
        // The case is only worth its name if the loop gets to the end of the float range.
        ReferenceDelay ref(s.sampleRate, settings.oversample);
        float loudest = 0.0f;
        for (const PinSample& p : s.samples)
            loudest = std::max(loudest, std::fabs(ref.Process(p, settings)));
        ASSERT_GT(loudest, 1e36f) << "the loop never came near overflow";
    }
    ExpectSameAsReference(s, 91u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, DelayMovingAgainstReference,
    testing::Values(
        MovingCase{0, 1, 0.0f}, MovingCase{0, 2, 0.3f}, MovingCase{0, 4, 0.0f},
        MovingCase{0, 8, 0.3f}, MovingCase{0, 16, 0.0f}, MovingCase{0, 16, 0.3f},
        MovingCase{1, 1, 0.3f}, MovingCase{1, 2, 0.0f}, MovingCase{1, 4, 0.3f},
        MovingCase{1, 4, 0.0f}, MovingCase{1, 8, 0.0f}, MovingCase{1, 8, 0.3f},
        MovingCase{1, 16, 0.0f}, MovingCase{1, 16, 0.3f},
        // Overflow in the moving lengths' own sub-steps
        // (moving runs at every factor; the per-sample
        // moving path from x8 in multitap, x4 independent).
        MovingCase{0, 1, 0.3f, kOverflowFeedback}, MovingCase{0, 4, 0.0f, kOverflowFeedback},
        MovingCase{0, 8, 0.0f, kOverflowFeedback}, MovingCase{0, 16, 0.3f, kOverflowFeedback},
        MovingCase{1, 1, 0.0f, kOverflowFeedback}, MovingCase{1, 4, 0.3f, kOverflowFeedback},
        MovingCase{1, 8, 0.0f, kOverflowFeedback}, MovingCase{1, 16, 0.3f, kOverflowFeedback}));

INSTANTIATE_TEST_SUITE_P(Random, DelayAgainstReference, testing::Range<uint64_t>(1, kSeeds + 1));

// A few scenarios with the long factors, steady and modulated, kept short.
TEST(DelayAgainstReferenceLong, SixteenTimesOversampling) {
    for (uint64_t seed = 500; seed < 503; ++seed) {
        RandomOptions options;
        options.frames = 700;
        options.maxOversample = 16;
        options.changeOversample = false;
        Scenario s = RandomScenario(seed, options);
        s.initial.oversample = 16;
        for (auto& c : s.changes) c.settings.oversample = 16;
        SCOPED_TRACE(seed);
        const std::vector<float> expected = ReferenceRender(s);
        const std::vector<float> got = DirectDelay::Render(s, 160);
        for (size_t n = 0; n < got.size(); ++n) {
            ASSERT_TRUE(SameFloat(got[n], expected[n])) << n;
        }
    }
}

// ---- Block partition
// -----------------------------------------------------------------------------

TEST(DelayPartition, AnySplitGivesTheSameBits) {
    RandomOptions options;
    options.frames = 3000;
    options.lowRates = false;
    const Scenario s = RandomScenario(77, options);
    const std::vector<float> whole = DirectDelay::Render(s, 4096);
    const int32_t blocks[] = {1, 3, 64, 1000};
    for (int32_t block : blocks) {
        SCOPED_TRACE(block);
        const std::vector<float> split = DirectDelay::Render(s, block);
        ASSERT_EQ(split.size(), whole.size());
        for (size_t n = 0; n < whole.size(); ++n) {
            ASSERT_EQ(FloatBits(split[n]), FloatBits(whole[n])) << n;
        }
    }
}

// ---- The golden output
// ---------------------------------------------------------------------------

TEST(DelayGolden, ReferenceAndModuleMatchTheCheckedInBits) {
    uint64_t ref = 0xCBF29CE484222325ull, module = ref;
    for (const Scenario& s : IdentityScenarios()) {
        ref = HashFloats(ReferenceRender(s), ref);
        module = HashFloats(DirectDelay::Render(s, 200), module);
    }
    EXPECT_EQ(ref, kGoldenOutputHash);
    EXPECT_EQ(module, kGoldenOutputHash);
}

}  // namespace
