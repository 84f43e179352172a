// What every benchmark of tapweave_bench shares: the pins the module and its peers run, the
// configurations and their names, the test signals and the module's tap lengths and averager
// shapes.
#ifndef TAPWEAVE_BENCH_BENCH_CONFIG_H
#define TAPWEAVE_BENCH_BENCH_CONFIG_H

#include <stdint.h>

#include <string>
#include <vector>

#include "DelayDsp.h"

namespace tapweave_bench {

constexpr int32_t kBlock = 512;
constexpr float kRate = 44100.0f;
constexpr float kSteadyL[3] = {1.4f, 2.2f, 3.2f};  // the pins' defaults: taps of 100, 157, 229
constexpr float kMix[3] = {1.0f, 0.8f, 0.6f};
constexpr float kFeedback = 0.06f;   // loop gain 0.6, the default
constexpr float kGlideDepth = 0.3f;  // inches of L swept up and down over one block
constexpr int16_t kSilenceFactor = 16;
constexpr float kSilenceDamping = 0.5f;
constexpr int32_t kBurstFrames = 22050;     // 0.5 s
constexpr int32_t kSilenceFrames = 441000;  // 10 s
// Silence on empty lines: the tails of the configurations whose tails end are over within 15 s
// (docs/silence.md).
constexpr int32_t kTailFrames = 882000;  // 20 s

// Many instances: x16 with moving L values, "Damping" 0.5, in these counts.
constexpr int16_t kInstancesFactor = 16;
constexpr float kInstancesDamping = 0.5f;
constexpr int32_t kInstanceCounts[] = {1, 8, 64};

struct Config {
    int16_t mode;  ///< 0 multitap, 1 independent
    int16_t oversample;
    float damping;
    bool moving;
};

const char* ModeName(int16_t mode);

/// "multitap/x4/damping0.5", without the kind of L values: the floor's name.
std::string FloorKey(const Config& c);

/// "multitap/x4/damping0.5/moving": the module's and the peer's name after "module/", "peer/".
std::string ConfigKey(const Config& c);

std::string SilenceName(int16_t mode, bool afterBurst);
/// "quiet/multitap/x4/damping0.5/steady/after_tail" or ".../from_reset".
std::string QuietName(const Config& c, bool afterTail);

std::string InstancesName(int16_t mode, int32_t count);

/// Keeps a result from being optimised away. (benchmark::DoNotOptimize on a float, with this
/// library's version and compiler, hands back a different value.)
extern volatile float gSink;
inline void Keep(float x) {
    gSink = x;
}

/// Deterministic white noise in [-0.5, 0.5).
std::vector<float> Noise(int32_t frames, uint32_t seed = 12345u);

/// L value of tap k at sample n of a block: steady, or a triangle that changes every sample.
inline float LengthAt(int k, int32_t n, bool moving) {
    if (!moving) return kSteadyL[k];
    const int32_t half = kBlock / 2;
    const int32_t phase = n < half ? n : kBlock - n;
    return kSteadyL[k] + kGlideDepth * static_cast<float>(phase + k) / static_cast<float>(half);
}

/// The L values of a block, three per sample.
std::vector<float> BlockLengths(bool moving);

/// The tap length in sub-steps that the module gives an L value in inches.
inline unsigned long TapSubSteps(double length, int16_t oversample) {
    return static_cast<unsigned long>(tapweave::LengthInSamples(length, oversample, kRate, false));
}

/// The tap length of sub-step `subStep` (1..oversample) on the module's ramp from `from` to `to`.
inline unsigned long RampSubSteps(float to, float from, int32_t subStep, int16_t oversample) {
    return TapSubSteps(tapweave::InterpolatedLength(to, from, subStep, oversample), oversample);
}

/// The module's averager history length and window for a factor and "Damping" value.
struct AveragerShape {
    int32_t size;
    int32_t window;
};

AveragerShape ShapeOf(int16_t oversample, float damping);

}  // namespace tapweave_bench

#endif  // TAPWEAVE_BENCH_BENCH_CONFIG_H
