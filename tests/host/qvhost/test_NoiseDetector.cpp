// The tool's noise recogniser (NoiseDetector): the module's hiss without memory is recognised
// where it starts, and ordinary output, delays of white noise among them, is not.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "NoiseDetector.h"

namespace qvhost {
namespace {

// What the module puts out without memory: r x (1/32767) x 0.1 for 15-bit r, in double and
// rounded to float.
std::vector<float> ModuleNoise(size_t count) {
    std::vector<float> noise(count);
    uint32_t state = 1;
    for (float& v : noise) {
        state = state * 1103515245u + 12345u;
        const int32_t r = static_cast<int32_t>((state >> 16) & 0x7FFF);
        v = static_cast<float>(r * static_cast<double>(1.0f / 32767.0f) *
                               static_cast<double>(0.1f));
    }
    return noise;
}

TEST(QvhostNoiseDetector, RecognisesTheHissAndWhereItStarts) {
    std::vector<float> signal(2000, 0.0f);
    for (size_t n = 0; n < 700; ++n) signal[n] = 0.3f * static_cast<float>(std::sin(0.1 * n));
    const std::vector<float> noise = ModuleNoise(1300);
    std::copy(noise.begin(), noise.end(), signal.begin() + 700);
    NoiseDetector detector;
    detector.Feed(signal.data(), 500, 0);
    EXPECT_FALSE(detector.Detected());
    detector.Feed(signal.data() + 500, 1500, 500);
    EXPECT_TRUE(detector.Detected());
    EXPECT_EQ(detector.Start(), 700);
}

TEST(QvhostNoiseDetector, IgnoresOrdinaryOutput) {
    std::vector<std::vector<float>> signals;
    signals.push_back(std::vector<float>(5000, 0.0f));   // silence
    signals.push_back(std::vector<float>(5000, 0.05f));  // a constant within the noise's range
    std::vector<float> decay(5000), sine(5000), positive(5000);
    for (size_t n = 0; n < 5000; ++n) {
        decay[n] = static_cast<float>(0.1 * std::exp(-0.01 * n));        // echoes dying away
        sine[n] = static_cast<float>(0.05 + 0.05 * std::sin(0.01 * n));  // inside 0..0.1
        positive[n] = static_cast<float>((n % 100) * 1e-3);              // a ramp on a coarser grid
    }
    signals.push_back(decay);
    signals.push_back(sine);
    signals.push_back(positive);
    for (size_t i = 0; i < signals.size(); ++i) {
        NoiseDetector detector;
        detector.Feed(signals[i].data(), static_cast<int32_t>(signals[i].size()), 0);
        EXPECT_FALSE(detector.Detected()) << "signal " << i;
    }
}

// Uniform white noise in [-level, level] from its own generator.
std::vector<float> WhiteNoise(size_t count, uint32_t seed, float level) {
    std::vector<float> noise(count);
    for (float& v : noise) {
        seed = seed * 1664525u + 1013904223u;
        v = level * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return noise;
}

// Feeds output and input in uneven blocks, as a render with any block size would.
void FeedInBlocks(NoiseDetector& detector, const std::vector<float>& output,
                  const std::vector<float>* input) {
    for (size_t at = 0; at < output.size(); at += 333) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(333, output.size() - at));
        detector.Feed(output.data() + at, input != nullptr ? input->data() + at : nullptr, n,
                      static_cast<int64_t>(at));
    }
}

// What a delay makes of white noise is as white as the noise output, but it is its input
// delayed, or its own output repeated by feedback: never noise output.
TEST(QvhostNoiseDetector, IgnoresADelayOfWhiteNoise) {
    const size_t count = 60000;  // past the longest tap
    const std::vector<float> x = WhiteNoise(count, 7, 0.5f);
    std::vector<float> spoilt = x;  // a sample that is not a number, as a broken file may hold
    spoilt[5000] = std::nanf("");
    std::vector<float> burst = x;  // 3000 samples of noise, then silence
    std::fill(burst.begin() + 3000, burst.end(), 0.0f);
    const auto at = [](const std::vector<float>& v, size_t n, size_t d) {
        return n >= d ? v[n - d] : 0.0f;
    };
    struct Case {
        const char* name;
        const std::vector<float>* input;
        std::function<float(const std::vector<float>& y, size_t n)> output;
    } cases[] = {
        {"dry", &x, [&](const std::vector<float>&, size_t n) { return x[n]; }},
        {"one tap, a NaN in the input", &spoilt,
         [&](const std::vector<float>&, size_t n) { return at(x, n, 300); }},
        {"one tap", &x, [&](const std::vector<float>&, size_t n) { return at(x, n, 300); }},
        {"two taps", &x,
         [&](const std::vector<float>&, size_t n) {
             return 0.6f * at(x, n, 100) + 0.4f * at(x, n, 2500);
         }},
        {"0.9 s tap", &x,
         [&](const std::vector<float>&, size_t n) { return 0.8f * at(x, n, 43200); }},
        {"three taps and feedback", &x,
         [&](const std::vector<float>& y, size_t n) {
             return 0.333f * (at(x, n, 100) + at(x, n, 157) + at(x, n, 229)) + 0.5f * at(y, n, 229);
         }},
        {"echoes of a burst", &burst,
         [&](const std::vector<float>& y, size_t n) {
             return at(burst, n, 700) + 0.6f * at(y, n, 700);
         }},
    };
    for (const Case& c : cases) {
        std::vector<float> y(count, 0.0f);
        for (size_t n = 0; n < count; ++n) y[n] = c.output(y, n);
        NoiseDetector detector;
        FeedInBlocks(detector, y, c.input);
        EXPECT_FALSE(detector.Detected()) << c.name << " at " << detector.Start();
    }
}

// Noise output is told from the signal, whatever its level or distribution, with or without
// an input that has nothing to do with it, and also after a delay of white noise.
TEST(QvhostNoiseDetector, RecognisesNoiseOfAnyMaker) {
    const size_t count = 20000;
    const std::vector<float> x = WhiteNoise(count, 7, 0.5f);
    std::vector<float> gaussian(count);
    const std::vector<float> u1 = WhiteNoise(count, 11, 1.0f), u2 = WhiteNoise(count, 12, 1.0f);
    for (size_t n = 0; n < count; ++n) gaussian[n] = 0.2f * (u1[n] + u2[n]);
    std::vector<float> offset = WhiteNoise(count, 13, 0.05f);
    for (float& v : offset) v += 0.05f;  // 0 to 0.1, as some modules hiss
    std::vector<float> late(count);      // a delay of the input, then noise from frame 5000
    for (size_t n = 0; n < count; ++n)
        late[n] = n < 5000 ? (n >= 300 ? x[n - 300] : 0.0f) : offset[n];
    const struct {
        const char* name;
        const std::vector<float>& output;
        const std::vector<float>* input;
        int64_t start;
    } cases[] = {
        {"Gaussian, no input", gaussian, nullptr, 0},
        {"offset, no input", offset, nullptr, 0},
        {"offset, unrelated input", offset, &x, 0},
        {"Gaussian, unrelated input", gaussian, &x, 0},
        {"after a delay of the input", late, &x, 5000},
    };
    for (const auto& c : cases) {
        NoiseDetector detector;
        FeedInBlocks(detector, c.output, c.input);
        EXPECT_TRUE(detector.Detected()) << c.name;
        EXPECT_NEAR(detector.Start(), c.start, 16) << c.name;
    }
}

}  // namespace
}  // namespace qvhost
