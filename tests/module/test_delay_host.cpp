// Tapweave2 end to end: the library loaded by the test host, driven through the dispatcher and
// the process entry only. The audible examples, the reference model on random signals, any block
// partition, odd pin values, the golden output bits, and what the host sees of the buffers: the
// sizes asked for during OP_OPEN, and the noise output when they cannot be had.
#include <stdint.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "AllocWatch.h"
#include "DelayExamples.h"
#include "DelayGolden.h"
#include "HostDelay.h"
#include "gtest/gtest.h"

using namespace tapweave_test;
namespace alloc = testhost::alloc;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

#if defined(TAPWEAVE_TESTS_EMULATED)
constexpr uint64_t kSeeds = 4;
#else
constexpr uint64_t kSeeds = 16;
#endif

Settings Factor(int16_t os, int16_t mode = 0) {
    Settings s;
    s.oversample = os;
    s.mode = mode;
    return s;
}

/// r x (1/32767) x 0.1 for some 15-bit r, formed as the noise output forms it.
::testing::AssertionResult IsNoiseValue(float out) {
    if (!(out >= 0.0f && out <= 0.1f)) return ::testing::AssertionFailure() << out;
    const int32_t r = static_cast<int32_t>(std::lround(static_cast<double>(out) / 0.1 * 32767));
    const float expected = static_cast<float>(
        static_cast<double>(r) * static_cast<double>(1.0f / 32767.0f) * static_cast<double>(0.1f));
    if (FloatBits(expected) != FloatBits(out)) return ::testing::AssertionFailure() << out;
    return ::testing::AssertionSuccess();
}

void ExpectAllNoise(const std::vector<float>& out) {
    ASSERT_FALSE(out.empty());
    float lo = 1.0f, hi = 0.0f;
    for (size_t n = 0; n < out.size(); ++n) {
        ASSERT_TRUE(IsNoiseValue(out[n])) << "sample " << n;
        lo = std::min(lo, out[n]);
        hi = std::max(hi, out[n]);
    }
    // Loud: it really spans the range.
    if (out.size() >= 1000) {
        EXPECT_LT(lo, 0.01f);
        EXPECT_GT(hi, 0.09f);
    }
}

/// The module's own heap calls while `body` runs. The test's and the host's work is not
/// counted (nor failed by a failure plan); the host counts its calls into the module again.
template <typename Body>
alloc::Stats ModuleHeapUse(Body body) {
    alloc::Watch watch;
    {
        alloc::IgnoreScope ignore;
        body();
    }
    return watch.Stop();
}

std::vector<PinSample> ImpulseSamples(int32_t frames, int32_t at) {
    Scenario s = SteadyScenario(frames, OneTapPins(), Settings());
    Impulse(s, at);
    return s.samples;
}

// ---- The audible examples
// ------------------------------------------------------------------------

class HostExamples : public testing::TestWithParam<Example> {};

TEST_P(HostExamples, Output) {
    const Example& e = GetParam();
    const Renderer render = [](const Scenario& s) { return HostDelay::Render(s, 128); };
    e.check(render(e.scenario), e.scenario, render);
}

INSTANTIATE_TEST_SUITE_P(Delay, HostExamples, testing::ValuesIn(DelayExamples()),
                         [](const testing::TestParamInfo<Example>& info) {
                             return info.param.name;
                         });

// ---- The reference, partitions and the golden bits
// -----------------------------------------------

class HostAgainstReference : public testing::TestWithParam<uint64_t> {};

TEST_P(HostAgainstReference, SameOutput) {
    RandomOptions options;
    options.frames = 2000;
#if defined(TAPWEAVE_TESTS_EMULATED)
    options.maxOversample = 4;
#endif
    const Scenario s = RandomScenario(1000 + GetParam(), options);
    std::vector<bool> noise;
    const std::vector<float> expected = ReferenceRender(s, &noise);
    const std::vector<float> got = HostDelay::Render(s, 100 + static_cast<int32_t>(GetParam()));
    ASSERT_EQ(got.size(), expected.size());
    for (size_t n = 0; n < got.size(); ++n) {
        if (noise[n]) {
            ASSERT_TRUE(IsNoiseValue(got[n])) << n;
        } else {
            ASSERT_TRUE(SameFloat(got[n], expected[n]))
                << "sample " << n << ": " << got[n] << " != " << expected[n];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Random, HostAgainstReference, testing::Range<uint64_t>(1, kSeeds + 1));

TEST(HostPartition, AnyBlocksAndOffsetsGiveTheSameBits) {
    RandomOptions options;
    options.frames = 2400;
    options.lowRates = false;
    options.maxOversample = 4;
    Scenario s = RandomScenario(4242, options);
    const std::vector<float> whole = HostDelay::Render(s, 4096, 0);
    struct Cut {
        int32_t block;
        int32_t offset;
    };
    const Cut cuts[] = {{1, 0}, {1, 4000}, {7, 13}, {64, 0}, {1000, 96}, {4096, 0}};
    for (const Cut& c : cuts) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << ", offset " << c.offset);
        const std::vector<float> split = HostDelay::Render(s, c.block, c.offset);
        ASSERT_EQ(split.size(), whole.size());
        for (size_t n = 0; n < whole.size(); ++n) {
            ASSERT_EQ(FloatBits(split[n]), FloatBits(whole[n])) << n;
        }
    }
    // Ragged: every call a different length at a different offset.
    HostDelay d(s.sampleRate, s.initial);
    Rng rng(5);
    std::vector<float> ragged;
    size_t change = 0;
    for (size_t n = 0; n < s.samples.size();) {
        while (change < s.changes.size() && s.changes[change].at == static_cast<int32_t>(n)) {
            d.Apply(s.changes[change++].settings);
        }
        size_t end = std::min(s.samples.size(), n + 1 + rng.Below(150));
        if (change < s.changes.size()) end = std::min(end, size_t(s.changes[change].at));
        std::vector<PinSample> part(s.samples.begin() + static_cast<long>(n),
                                    s.samples.begin() + static_cast<long>(end));
        const std::vector<float> got =
            d.Run(part, 4096, static_cast<int32_t>(rng.Below(4096 - 150)));
        ragged.insert(ragged.end(), got.begin(), got.end());
        n = end;
    }
    ASSERT_EQ(ragged.size(), whole.size());
    for (size_t n = 0; n < whole.size(); ++n) ASSERT_EQ(FloatBits(ragged[n]), FloatBits(whole[n]));
    EXPECT_TRUE(d.Host().AllGuardsIntact());
}

TEST(HostGolden, OutputBitsMatchOnEveryTarget) {
    // The same constant on the 64-bit and the 32-bit build: each target proves it renders the
    // checked-in bits. The 32-bit Windows library is built with the same arithmetic flags but
    // cannot run here.
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const Scenario& s : IdentityScenarios())
        hash = HashFloats(HostDelay::Render(s, 300), hash);
    EXPECT_EQ(hash, kGoldenOutputHash);
}

// ---- Odd pin values ----------------------------------------------------------------------------

struct OddCase {
    const char* name;
    int pin;  ///< 0 In, 1 L1, 4 Mix1, 7 Feedback, 8 Damping
    float value;
};

class HostOddValues : public testing::TestWithParam<OddCase> {};

TEST_P(HostOddValues, FollowTheReference) {
    const OddCase c = GetParam();
    for (int16_t mode = 0; mode <= 1; ++mode) {
        SCOPED_TRACE(mode);
        PinSample p = OneTapPins();
        p.mix[1] = 0.6f;
        p.mix[2] = 0.4f;
        p.feedback = 0.07f;
        p.damping = 0.2f;
        Scenario s = SteadyScenario(1200, p, Factor(2, mode));
        Rng rng(31);
        for (int32_t n = 0; n < 1200; ++n) {
            PinSample& q = s.samples[n];
            q.in = rng.Range(-1.0f, 1.0f);
            if (n >= 300 && n < 500) {
                switch (c.pin) {
                    case 0:
                        q.in = c.value;
                        break;
                    case 1:
                        q.length[0] = c.value;
                        break;
                    case 4:
                        q.mix[0] = c.value;
                        break;
                    case 7:
                        q.feedback = c.value;
                        break;
                    default:
                        q.damping = c.value;
                        break;
                }
            }
            if (n >= 700) q.length[0] = 3.0f;  // a change after the odd stretch
        }
        const std::vector<float> expected = ReferenceRender(s);
        const std::vector<float> got = HostDelay::Render(s, 128);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t n = 0; n < got.size(); ++n) {
            ASSERT_TRUE(SameFloat(got[n], expected[n]))
                << "sample " << n << ": " << got[n] << " != " << expected[n];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pins, HostOddValues,
    testing::Values(OddCase{"InNaN", 0, kNaN}, OddCase{"InInf", 0, kInf},
                    OddCase{"InMinusInf", 0, -kInf}, OddCase{"L1NaN", 1, kNaN},
                    OddCase{"L1Inf", 1, kInf}, OddCase{"L1MinusInf", 1, -kInf},
                    OddCase{"L1Huge", 1, 1e30f}, OddCase{"Mix1NaN", 4, kNaN},
                    OddCase{"Mix1Inf", 4, kInf}, OddCase{"FeedbackNaN", 7, kNaN},
                    OddCase{"FeedbackInf", 7, kInf}, OddCase{"FeedbackHuge", 7, 1e30f},
                    OddCase{"DampingNaN", 8, kNaN}, OddCase{"DampingInf", 8, kInf},
                    OddCase{"DampingMinusInf", 8, -kInf}, OddCase{"DampingAboveOne", 8, 3.0f}),
    [](const testing::TestParamInfo<OddCase>& info) { return info.param.name; });

// ---- Floating-point state ----------------------------------------------------------------------

/// The rounding mode and, on x86, the whole SSE control and status word minus its sticky
/// exception flags (which arithmetic sets by design).
struct FpState {
    int rounding;
    unsigned csr;
    bool operator==(const FpState& o) const { return rounding == o.rounding && csr == o.csr; }
};

FpState CurrentFpState() {
#if defined(__SSE__)
    return {fegetround(), _mm_getcsr() & ~0x3Fu};
#else
    return {fegetround(), 0u};
#endif
}

TEST(HostFloatingPoint, ModuleLeavesTheControlStateAlone) {
    // Under the default state and under one a host might have set, open, process and close
    // leave rounding mode and control word as they were.
    const int modes[] = {FE_TONEAREST, FE_UPWARD};
    for (int mode : modes) {
        SCOPED_TRACE(mode);
        const int saved = fegetround();
        ASSERT_EQ(fesetround(mode), 0);
        const FpState before = CurrentFpState();
        {
            RandomOptions options;
            options.frames = 500;
            options.lowRates = false;
            const Scenario s = RandomScenario(3, options);
            HostDelay d(s.sampleRate, s.initial);
            EXPECT_TRUE(CurrentFpState() == before);
            d.Continue(s, 100);
            EXPECT_TRUE(CurrentFpState() == before);
        }
        EXPECT_TRUE(CurrentFpState() == before);
        fesetround(saved);
    }
}

// ---- Buffers as the host sees them -------------------------------------------------------------

struct SizeCase {
    float rate;
    int16_t os;
};

class HostBufferSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(HostBufferSizes, AskedForDuringOpen) {
    ASSERT_TRUE(alloc::Available());
    if (!alloc::MallocObserved())
        GTEST_SKIP() << "the buffers come from calloc, which this build's sanitizer owns";
    const SizeCase c = GetParam();
    HostDelay d(c.rate, Factor(c.os), false);
    const alloc::Stats stats = ModuleHeapUse([&] { d.Open(); });
    const int64_t whole = static_cast<int64_t>(c.os) * static_cast<int64_t>(c.rate);
    const size_t line = static_cast<size_t>(whole + 1) * sizeof(float);
    const size_t history = static_cast<size_t>(whole / 441 + 1) * sizeof(float);
    ASSERT_GE(stats.recorded, 6u);
    EXPECT_EQ(stats.failed, 0u);
    // The three lines, then the three histories, before anything else.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stats.sizes[i], line) << i;
    for (int i = 3; i < 6; ++i) EXPECT_EQ(stats.sizes[i], history) << i;
    // No buffer twice.
    for (size_t i = 6; i < stats.recorded; ++i) {
        EXPECT_NE(stats.sizes[i], line);
        EXPECT_NE(stats.sizes[i], history);
    }
    // And the delay runs: the impulse comes back about 1.4 / 616 s later (spread over two
    // samples by the averager when the tap length is not a whole number of samples).
    const std::vector<float> out = d.Run(ImpulseSamples(300, 10));
    const int32_t delay = static_cast<int32_t>(c.rate * 1.4f / 616.0f);
    for (int32_t n = 0; n < 10 + delay - 1; ++n) ASSERT_EQ(out[n], 0.0f) << n;
    float peak = 0.0f;
    for (int32_t n = 10 + delay - 1; n < 10 + delay + 2; ++n) peak = std::max(peak, out[n]);
    EXPECT_GT(peak, 0.25f);
    EXPECT_LE(peak, 0.333f);
}

INSTANTIATE_TEST_SUITE_P(Table, HostBufferSizes,
                         testing::Values(SizeCase{44100.0f, 1}, SizeCase{44100.0f, 2},
                                         SizeCase{44100.0f, 4}, SizeCase{44100.0f, 8},
                                         SizeCase{44100.0f, 16}, SizeCase{48000.0f, 1},
                                         SizeCase{48000.0f, 16}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                             return std::to_string(static_cast<int>(info.param.rate)) + "Hz_x" +
                                    std::to_string(info.param.os);
                         });

TEST(HostBuffers, SampleRateAfterOpenWaitsForTheNextOpen) {
    ASSERT_TRUE(alloc::Available());
    if (!alloc::MallocObserved())
        GTEST_SKIP() << "the buffers come from calloc, which this build's sanitizer owns";
    HostDelay d(44100.0f, Factor(1));
    d.Host().Dispatch(OP_SET_SAMPLE_RATE, 0, 0, nullptr, 48000.0f);
    d.Apply(Factor(2));
    alloc::Stats stats = ModuleHeapUse([&] { d.Run(ImpulseSamples(10, 0)); });
    ASSERT_EQ(stats.recorded, 6u);
    EXPECT_EQ(stats.sizes[0], (2 * 44100 + 1) * sizeof(float));
    stats = ModuleHeapUse([&] { d.Open(); });
    ASSERT_GE(stats.recorded, 6u);
    EXPECT_EQ(stats.sizes[0], (2 * 48000 + 1) * sizeof(float));
}

TEST(HostBuffers, ProcessingNeverAllocates) {
    ASSERT_TRUE(alloc::Available());
    RandomOptions options;
    options.changeOversample = false;
    options.lowRates = false;
    Scenario s = RandomScenario(17, options);
    HostDelay d(s.sampleRate, s.initial);
    const alloc::Stats stats = ModuleHeapUse([&] { d.Continue(s, 64); });
    EXPECT_EQ(stats.allocations, 0u);
    EXPECT_EQ(stats.frees, 0u);
}

struct FailureCase {
    const char* name;
    size_t nth;  ///< which allocation of the reset fails: 1-3 lines, 4-6 histories
};

class HostAllocationFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(HostAllocationFailure, GivesNoiseUntilTheFactorChanges) {
    ASSERT_TRUE(alloc::Available());
    if (!alloc::MallocObserved())
        GTEST_SKIP() << "the buffers come from calloc, which this build's sanitizer owns";
    const FailureCase c = GetParam();
    HostDelay d(44100.0f, Factor(2), false);
    alloc::Stats stats = ModuleHeapUse([&] {
        alloc::FailureScope failure(c.nth, 0);
        d.Open();
    });
    ASSERT_EQ(stats.failed, 1u);
    ASSERT_GE(stats.recorded, c.nth);
    EXPECT_TRUE(stats.failed_at[c.nth - 1]);
    // Nothing is asked for after the failure but the pins.
    const size_t line = (2 * 44100 + 1) * sizeof(float), history = 201 * sizeof(float);
    for (size_t i = 0; i < c.nth; ++i) EXPECT_EQ(stats.sizes[i], i < 3 ? line : history) << i;
    for (size_t i = c.nth; i < stats.recorded; ++i) {
        EXPECT_NE(stats.sizes[i], line) << i;
        EXPECT_NE(stats.sizes[i], history) << i;
    }

    // Noise, whatever comes in, and no new attempt while the factor stays.
    std::vector<float> out;
    stats = ModuleHeapUse([&] { out = d.Run(ImpulseSamples(2000, 5), 100); });
    EXPECT_EQ(stats.allocations, 0u);
    ExpectAllNoise(out);

    // A smaller factor tries again and succeeds: the delay is back.
    d.Apply(Factor(1));
    stats = ModuleHeapUse([&] { out = d.Run(ImpulseSamples(300, 50), 100); });
    EXPECT_EQ(stats.allocations, 6u);
    EXPECT_EQ(stats.failed, 0u);
    ExpectSparse(out, {{150, 0.333f}});
}

INSTANTIATE_TEST_SUITE_P(Reset, HostAllocationFailure,
                         testing::Values(FailureCase{"FirstLine", 1}, FailureCase{"SecondLine", 2},
                                         FailureCase{"ThirdLine", 3},
                                         FailureCase{"FirstHistory", 4},
                                         FailureCase{"ThirdHistory", 6}),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             return info.param.name;
                         });

TEST(HostAllocationFailure, LargeFactorsFailWhereSmallOnesFit) {
    ASSERT_TRUE(alloc::Available());
    if (!alloc::MallocObserved())
        GTEST_SKIP() << "the buffers come from calloc, which this build's sanitizer owns";
    // Nothing of a megabyte or more can be had: factors 16 and 8 fail, 4 fits.
    HostDelay d(44100.0f, Factor(16), false);
    std::vector<float> out16, out8, out4;
    const alloc::Stats stats = ModuleHeapUse([&] {
        alloc::FailureScope failure(1u << 20);
        d.Open();
        out16 = d.Run(ImpulseSamples(500, 5));
        d.Apply(Factor(8));
        out8 = d.Run(ImpulseSamples(500, 5));
        d.Apply(Factor(4));
        out4 = d.Run(ImpulseSamples(500, 5));
    });
    EXPECT_EQ(stats.failed, 2u);  // one attempt per factor, the first line each time
    ExpectAllNoise(out16);
    ExpectAllNoise(out8);
    for (int32_t n = 0; n < 104; ++n) ASSERT_EQ(out4[n], 0.0f) << n;
    EXPECT_NEAR(out4[105], 0.333f, 1e-3f);
}

TEST(HostAllocationFailure, FailedResetReleasesEverythingAtClose) {
    ASSERT_TRUE(alloc::Available());
    if (!alloc::MallocObserved())
        GTEST_SKIP() << "the buffers come from calloc, which this build's sanitizer owns";
    const alloc::Stats stats = ModuleHeapUse([&] {
        HostDelay d(44100.0f, Factor(1));
        d.Run(ImpulseSamples(100, 5));
        d.Apply(Factor(4));
        {
            alloc::FailureScope failure(3, 0);  // the third line of the new factor
            d.Run(ImpulseSamples(100, 5));
        }
        d.Run(ImpulseSamples(100, 5));
    });  // OP_CLOSE at the end of the body
    // Every block the module got is released by its Close and destruction, the lines and
    // histories kept from the first factor included.
    EXPECT_EQ(stats.failed, 1u);
    EXPECT_GE(stats.allocations, 1u + 6u + 2u + 1u);  // object, buffers, new lines, pins
    EXPECT_EQ(stats.allocations - stats.failed, stats.frees);
}

struct RateCase {
    const char* name;
    float rate;
};

class HostSampleRate : public testing::TestWithParam<RateCase> {};

TEST_P(HostSampleRate, UnusableRatesGiveNoise) {
    const RateCase c = GetParam();
    HostDelay d(c.rate, Factor(1));
    ExpectAllNoise(d.Run(ImpulseSamples(1500, 5)));
    d.Apply(Factor(4));  // a new attempt, with the same rate: noise again
    ExpectAllNoise(d.Run(ImpulseSamples(1500, 5)));
    EXPECT_TRUE(d.Host().AllGuardsIntact());
}

INSTANTIATE_TEST_SUITE_P(
    Rates, HostSampleRate,
    testing::Values(RateCase{"NaN", kNaN}, RateCase{"Inf", kInf}, RateCase{"MinusInf", -kInf},
                    RateCase{"Negative", -44100.0f}, RateCase{"BeyondInt32", 3e9f}),
    [](const testing::TestParamInfo<RateCase>& info) { return info.param.name; });

}  // namespace
