// The audible behaviour of the delay as a table of worked examples: a scenario and what "Out"
// must show for it. The same table runs against the module class directly and against the
// loaded library through the test host, so the two paths cannot drift apart.
//
// Unless an example says otherwise: 44100 Hz, factor 1, "Damping" 0 (the averager passes values
// through), "L1" 1.4 inches (tap length 100), "Mix1" 1.0, the other mixes 0, "Feedback" 0.
#ifndef TAPWEAVE_TESTS_DELAY_EXAMPLES_H
#define TAPWEAVE_TESTS_DELAY_EXAMPLES_H

#include <stdint.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "DelaySignals.h"
#include "gtest/gtest.h"

namespace tapweave_test {

/// Renders a scenario from a fresh instance and returns "Out".
using Renderer = std::function<std::vector<float>(const Scenario&)>;

struct Example {
    std::string name;
    Scenario scenario;
    /// Checks the rendered output; `render` is there for examples that compare two renders.
    std::function<void(const std::vector<float>& out, const Scenario& s, const Renderer& render)>
        check;
};

inline PinSample OneTapPins() {
    PinSample p;
    p.length[0] = 1.4f;
    p.mix[0] = 1.0f;
    p.mix[1] = 0.0f;
    p.mix[2] = 0.0f;
    p.feedback = 0.0f;
    p.damping = 0.0f;
    return p;
}

inline Settings Mode(int16_t mode) {
    Settings s;
    s.mode = mode;
    return s;
}

/// 0.333 x x as the taps form it: in double, then stored.
inline float Third(double x) {
    return static_cast<float>(x * static_cast<double>(0.333f));
}

/// Expects `out` to be exactly `expected` at the listed samples and exactly 0 elsewhere.
inline void ExpectSparse(const std::vector<float>& out,
                         const std::vector<std::pair<int32_t, float>>& expected) {
    size_t next = 0;
    for (int32_t n = 0; n < static_cast<int32_t>(out.size()); ++n) {
        if (next < expected.size() && expected[next].first == n) {
            EXPECT_EQ(FloatBits(out[n]), FloatBits(expected[next].second))
                << "sample " << n << ": " << out[n] << " != " << expected[next].second;
            ++next;
        } else {
            ASSERT_EQ(FloatBits(out[n]), 0u) << "sample " << n << " should be 0, is " << out[n];
        }
    }
}

inline std::vector<Example> DelayExamples() {
    std::vector<Example> list;
    const float nan = std::numeric_limits<float>::quiet_NaN();

    {
        Scenario s = SteadyScenario(500, OneTapPins(), Mode(0));
        Impulse(s, 200);
        list.push_back({"MultitapImpulse", s,
                        [](const std::vector<float>& out, const Scenario&, const Renderer&) {
                            ExpectSparse(out, {{300, 0.333f}});
                        }});
    }
    {
        PinSample p = OneTapPins();
        p.feedback = 0.05f;  // loop gain 0.5
        Scenario s = SteadyScenario(1200, p, Mode(0));
        Impulse(s, 200);
        list.push_back({"MultitapEchoes", s,
                        [](const std::vector<float>& out, const Scenario&, const Renderer&) {
                            // Each round trip: stored, times 0.5 in double, times 0.333, stored.
                            std::vector<std::pair<int32_t, float>> echoes;
                            float echo = 0.333f;
                            for (int32_t n = 300; n < 1200; n += 100) {
                                echoes.push_back({n, echo});
                                echo = Third(static_cast<double>(echo) * 0.5);
                            }
                            ExpectSparse(out, echoes);
                            EXPECT_NEAR(out[400], 0.0554, 1e-4);
                        }});
    }
    {
        PinSample p = OneTapPins();
        p.feedback = 0.05f;
        Scenario s = SteadyScenario(700, p, Mode(1));
        Impulse(s, 200);
        list.push_back(
            {"IndependentEchoes", s,
             [](const std::vector<float>& out, const Scenario&, const Renderer&) {
                 ExpectSparse(out, {{300, 1.0f}, {400, 0.5f}, {500, 0.25f}, {600, 0.125f}});
             }});
    }
    {
        // The first sample after a reset fills the whole span of the tap.
        Scenario s = SteadyScenario(400, OneTapPins(), Mode(0));
        Rng rng(11);
        for (auto& p : s.samples) p.in = rng.Range(-1.0f, 1.0f);
        list.push_back({"ResetFillsTheSpan", s,
                        [](const std::vector<float>& out, const Scenario& sc, const Renderer&) {
                            for (int32_t n = 0; n < 400; ++n) {
                                const float in = sc.samples[n <= 100 ? 0 : n - 100].in;
                                ASSERT_EQ(FloatBits(out[n]), FloatBits(Third(in))) << n;
                            }
                        }});
    }
    {
        PinSample p = OneTapPins();
        p.length[0] = 0.0f;
        Scenario s = SteadyScenario(300, p, Mode(0));
        Rng rng(12);
        for (auto& q : s.samples) q.in = rng.Range(-1.0f, 1.0f);
        list.push_back({"ZeroLengthTapHasNoDelay", s,
                        [](const std::vector<float>& out, const Scenario& sc, const Renderer&) {
                            for (int32_t n = 0; n < 300; ++n) {
                                ASSERT_EQ(FloatBits(out[n]), FloatBits(Third(sc.samples[n].in)))
                                    << n;
                            }
                        }});
    }
    // All taps off, after the lines were filled: independent mode is silent at once, multitap
    // plays what its line holds once, without feedback.
    for (int16_t mode = 0; mode <= 1; ++mode) {
        PinSample p = OneTapPins();
        p.mix[1] = 0.8f;
        p.length[1] = 0.5f;
        p.feedback = 0.1f;  // loop gain 1: nothing would die away on its own
        Scenario s = SteadyScenario(600, p, Mode(mode));
        Rng rng(13);
        for (int32_t n = 0; n < 300; ++n) s.samples[n].in = rng.Range(-1.0f, 1.0f);
        const float offs[] = {0.0f, -1.0f, nan};
        for (int32_t n = 300; n < 600; ++n) {
            for (int k = 0; k < 3; ++k) s.samples[n].mix[k] = offs[(n + k) % 3];
        }
        list.push_back({mode == 0 ? "MultitapAllOffPlaysOutOnce" : "IndependentAllOffIsSilent", s,
                        [mode](const std::vector<float>& out, const Scenario&, const Renderer&) {
                            bool heard = false;
                            for (int32_t n = 300; n < 600; ++n) {
                                // The line held at most 100 samples ahead.
                                if (mode == 1 || n >= 400) {
                                    ASSERT_EQ(FloatBits(out[n]), 0u) << n;
                                }
                                heard = heard || out[n] != 0.0f;
                            }
                            EXPECT_EQ(heard, mode == 0);
                        }});
    }
    // Polarity negates the output of silent lines, in both modes, with feedback and damping.
    for (int16_t mode = 0; mode <= 1; ++mode) {
        RandomOptions options;
        options.frames = 1500;
        options.oddValues = false;
        options.changeOversample = false;
        options.maxOversample = 4;
        options.lowRates = false;
        Scenario s = RandomScenario(100u + static_cast<uint64_t>(mode), options);
        s.initial.mode = mode;
        s.initial.polarity = 0;
        for (auto& c : s.changes) {
            c.settings.mode = mode;
            c.settings.polarity = 0;
        }
        list.push_back(
            {mode == 0 ? "MultitapPolarityNegates" : "IndependentPolarityNegates", s,
             [](const std::vector<float>& out, const Scenario& sc, const Renderer& render) {
                 Scenario inverted = sc;
                 inverted.initial.polarity = 1;
                 for (auto& c : inverted.changes) c.settings.polarity = 1;
                 const std::vector<float> neg = render(inverted);
                 ASSERT_EQ(neg.size(), out.size());
                 bool heard = false;
                 for (size_t n = 0; n < out.size(); ++n) {
                     // The flush rounds x + e and -x + e apart only for values
                     // near 1e-34; everything audible is negated exactly.
                     if (std::fabs(out[n]) >= 1e-20f) {
                         ASSERT_EQ(neg[n], -out[n]) << n;
                     } else {
                         ASSERT_NEAR(neg[n], -out[n], 1e-25f) << n;
                     }
                     heard = heard || out[n] != 0.0f;
                 }
                 EXPECT_TRUE(heard);
             }});
    }
    {
        // A NaN mix switches its tap off exactly as a mix of 0 does.
        PinSample p = OneTapPins();
        p.mix[1] = 1.0f;
        p.feedback = 0.08f;
        Scenario s = SteadyScenario(800, p, Mode(0));
        Rng rng(14);
        for (auto& q : s.samples) q.in = rng.Range(-1.0f, 1.0f);
        for (int32_t n = 200; n < 500; ++n) s.samples[n].mix[0] = nan;
        list.push_back(
            {"NaNMixDisablesItsTap", s,
             [](const std::vector<float>& out, const Scenario& sc, const Renderer& render) {
                 Scenario zero = sc;
                 for (int32_t n = 200; n < 500; ++n) zero.samples[n].mix[0] = 0.0f;
                 const std::vector<float> expected = render(zero);
                 for (size_t n = 0; n < out.size(); ++n) {
                     ASSERT_EQ(FloatBits(out[n]), FloatBits(expected[n])) << n;
                 }
             }});
    }
    // A decaying feedback tail ends in exact zeros, in every cell, never in subnormals.
    for (int16_t mode = 0; mode <= 1; ++mode) {
        PinSample p = OneTapPins();
        p.length[0] = 0.14f;  // tap length 10
        p.feedback = 0.1f;    // loop gain 1: 0.333 per round trip in multitap, 1 independent
        if (mode == 1) p.feedback = 0.03f;
        Scenario s = SteadyScenario(2000, p, Mode(mode));
        Impulse(s, 5);
        list.push_back({mode == 0 ? "MultitapTailFlushesToZero" : "IndependentTailFlushesToZero", s,
                        [](const std::vector<float>& out, const Scenario&, const Renderer&) {
                            int32_t last = -1;
                            for (int32_t n = 0; n < static_cast<int32_t>(out.size()); ++n) {
                                ASSERT_TRUE(out[n] == 0.0f || std::fpclassify(out[n]) == FP_NORMAL)
                                    << n << ": " << out[n];
                                if (out[n] != 0.0f) last = n;
                            }
                            ASSERT_GT(last, 100);
                            ASSERT_LT(last, 1900);  // the rest is exact silence
                            EXPECT_GT(std::fabs(out[last]), 1e-35f);
                            EXPECT_LT(std::fabs(out[last]), 1e-32f);
                        }});
    }
    {
        // The running sum leaks by 0.9999 per step under a constant input; a change of the
        // window restores the exact sum.
        PinSample p = OneTapPins();
        p.length[0] = 0.14f;
        p.in = 1.0f;
        p.damping = 0.5f;  // window 52
        Scenario s = SteadyScenario(3000, p, Mode(0));
        for (int32_t n = 2000; n < 3000; ++n) s.samples[n].damping = 0.3f;  // window 31
        list.push_back({"AveragerLeakAndRecomputation", s,
                        [](const std::vector<float>& out, const Scenario&, const Renderer&) {
                            const double level = 0.333f;
                            const double r = 0.9999f;
                            // Past the first window the sum only leaks.
                            for (int32_t n = 60; n < 1999; ++n) {
                                ASSERT_NEAR(out[n + 1] / out[n], r, 2e-6) << n;
                            }
                            // Samples 1 to 52 fill the window (each step leaking), then the sum
                            // decays by r per sample.
                            const double filled = r * (1.0 - std::pow(r, 52)) / (1.0 - r) / 52;
                            EXPECT_NEAR(out[1999] / level, filled * std::pow(r, 1999 - 52), 1e-4);
                            EXPECT_LT(out[1999], 0.85 * level);
                            // The new window sums afresh: the full level again, then leaking.
                            EXPECT_NEAR(out[2000], level, 1e-6);
                            EXPECT_NEAR(out[2001], level * 0.9999, 1e-6);
                        }});
    }
    return list;
}

}  // namespace tapweave_test

#endif  // TAPWEAVE_TESTS_DELAY_EXAMPLES_H
