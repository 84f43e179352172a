/*
 * Builds the benchmark names, the repeatable test signals and the averager shapes that the
 * measured loops run on, with the history length read from a real module instance.
 */
#include "BenchConfig.h"

#include "DelayModule.h"
#include "DelayModuleAccess.h"

namespace tapweave_bench {

volatile float gSink;

const char* ModeName(int16_t mode) {
    return mode == 0 ? "multitap" : "independent";
}

std::string FloorKey(const Config& c) {
    // The name only tells zero damping from the rest: everything but 0 reads "/damping0.5", so two
    // configurations with different non-zero dampings would share a name.
    return std::string(ModeName(c.mode)) + "/x" + std::to_string(c.oversample) +
           (c.damping == 0.0f ? "/damping0" : "/damping0.5");
}

std::string ConfigKey(const Config& c) {
    return FloorKey(c) + (c.moving ? "/moving" : "/steady");
}

std::string SilenceName(int16_t mode, bool afterBurst) {
    return std::string("silence/") + ModeName(mode) + (afterBurst ? "/after_burst" : "/from_reset");
}

std::string QuietName(const Config& c, bool afterTail) {
    return "quiet/" + ConfigKey(c) + (afterTail ? "/after_tail" : "/from_reset");
}

std::string InstancesName(int16_t mode, int32_t count) {
    return std::string("instances/") + ModeName(mode) + "/x" + std::to_string(kInstancesFactor) +
           "/moving/" + std::to_string(count);
}

std::vector<float> Noise(int32_t frames, uint32_t seed) {
    std::vector<float> out(static_cast<size_t>(frames));
    uint32_t state = seed;
    for (float& x : out) {
        state = state * 1664525u + 1013904223u;
        // The 24 bits kept fit a float exactly, so the largest, 2^24 - 1, gives just under 0.5 and
        // is not rounded up to it.
        x = static_cast<float>(state >> 8) * 0x1p-24f - 0.5f;
    }
    return out;
}

std::vector<float> BlockLengths(bool moving) {
    std::vector<float> lengths(static_cast<size_t>(kBlock) * 3);
    for (int32_t n = 0; n < kBlock; ++n) {
        for (int k = 0; k < 3; ++k)
            lengths[static_cast<size_t>(n) * 3 + k] = LengthAt(k, n, moving);
    }
    return lengths;
}

AveragerShape ShapeOf(int16_t oversample, float damping) {
    tapweave::DelayModule module(nullptr, 0);
    tapweave::DelayModuleAccess access(module);
    access.Oversample() = oversample;
    module.SetSampleRate(kRate);
    module.Open();
    // Read while the module is open, so the loops get the history length the module itself chose
    // for this factor and rate.
    const int32_t size = access.AvgSize();
    module.Close();
    // With damping 0 the length is the factor itself: x16 gives 16, x1 gives 1.
    const float windowLength =
        static_cast<float>(static_cast<double>(size) * static_cast<double>(damping) + oversample);
    return AveragerShape{size, tapweave::WindowFromLength(windowLength, size)};
}

}  // namespace tapweave_bench
