/*
 * Puts 24 configurations through a bit-exact comparison: fixed and moving lengths, three
 * oversampling factors, two dampings, two modes. VerifyLimits walks the combinations, prints a
 * line for each and turns the number of failures into an exit status. For each one, VerifyLimit
 * binds a module to local pin buffers, warms it up, seeds a Limit from it and steps both block by
 * block.
 */
#include "VerifyLimit.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "BenchConfig.h"
#include "DelayModule.h"
#include "DelayModuleAccess.h"
#include "Limit.h"

namespace tapweave_bench {

namespace {

constexpr int32_t kVerifyWarmBlocks = 20;  // as many as the benchmarks run before timing
constexpr int32_t kVerifyBlocks = 8;

/// Runs configuration `c` on a module instance (the module's sources, linked in) and on a Limit
/// started from that instance's state after the warm-up blocks, and compares every output
/// sample of the next kVerifyBlocks blocks bit for bit. Returns the samples that differ.
int32_t VerifyLimit(const Config& c, bool plant) {
    const std::vector<float> in = Noise(kBlock);
    const std::vector<float> lengths = BlockLengths(c.moving);
    tapweave::DelayModule module(nullptr, 0);
    tapweave::DelayModuleAccess access(module);
    // Index 0 is the input, 1 to 3 the lengths, 4 to 6 the mixes, 7 feedback, 8 damping, 9 the
    // output.
    std::vector<float> pins[10];
    for (auto& pin : pins) pin.assign(kBlock, 0.0f);
    pins[0] = in;
    for (int k = 0; k < 3; ++k) {
        for (int32_t n = 0; n < kBlock; ++n) pins[1 + k][n] = LengthAt(k, n, c.moving);
        std::fill(pins[4 + k].begin(), pins[4 + k].end(), kMix[k]);
        access.LengthBuf(k) = pins[1 + k].data();
        access.MixBuf(k) = pins[4 + k].data();
    }
    std::fill(pins[7].begin(), pins[7].end(), kFeedback);
    std::fill(pins[8].begin(), pins[8].end(), c.damping);
    access.InBuf() = pins[0].data();
    access.FeedbackBuf() = pins[7].data();
    access.DampingBuf() = pins[8].data();
    access.OutBuf() = pins[9].data();
    access.Oversample() = c.oversample;
    access.Mode() = c.mode;
    module.SetSampleRate(kRate);
    module.Open();
    for (int32_t b = 0; b < kVerifyWarmBlocks; ++b)
        tapweave::DelayModule::ProcessBlock(&module, 0, kBlock);

    Limit limit(c);
    // Seeding belongs between the last warm-up block and the first compared one: a block run on
    // the module alone after it would put the two out of step.
    limit.Seed(access);
    if (plant) limit.Plant();
    std::vector<float> out(kBlock);
    int32_t differ = 0;
    for (int32_t b = 0; b < kVerifyBlocks; ++b) {
        tapweave::DelayModule::ProcessBlock(&module, 0, kBlock);
        // The same input block repeats each time. The module's lengths come from LengthAt and the
        // limit's from BlockLengths, so those two must agree.
        limit.Block(in.data(), lengths.data(), out.data());
        for (int32_t n = 0; n < kBlock; ++n) {
            // Comparing bytes makes 0.0 and -0.0 differ, which == would let pass.
            if (memcmp(&out[n], &pins[9][n], sizeof(float)) != 0) ++differ;
        }
    }
    module.Close();
    return differ;
}

}  // namespace

int VerifyLimits(bool plant) {
    int failed = 0;
    for (bool moving : {false, true}) {
        for (int16_t os : {1, 4, 16}) {
            for (float damping : {0.0f, 0.5f}) {
                for (int16_t mode = 0; mode <= 1; ++mode) {
                    const Config c{mode, os, damping, moving};
                    const int32_t differ = VerifyLimit(c, plant);
                    printf("limit/%s: %s (%d of %d samples differ)\n", ConfigKey(c).c_str(),
                           differ == 0 ? "same as the module" : "DIFFERS", differ,
                           kVerifyBlocks * kBlock);
                    // Counts configurations, not samples.
                    if (differ != 0) ++failed;
                }
            }
        }
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace tapweave_bench
