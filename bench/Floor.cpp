/*
 * Times the averager's update chain by itself. BM_Floor picks one or three chains from the mode,
 * RunFloor sets up the noise inputs and zeroed histories, and FloorSteps runs one block of
 * sub-steps. The ring position and the sums carry over from block to block, so each block
 * continues the chain where the last one stopped.
 */
#include "Floor.h"

#include <vector>

#include "BenchConfig.h"
#include "DelayDsp.h"

namespace tapweave_bench {

namespace {

/// `steps` steps of `kChains` averagers with an unchanging window, nothing else: each stores its
/// entering value and, with a window above 1, takes the running update, one serial chain per
/// averager. Returns the next ring position.
template <int kChains, bool kRunning>
int32_t FloorSteps(float* const* history, const float* const* entering, float* sums, int32_t steps,
                   int32_t size, int32_t window, int32_t q) {
    // Local sums spare a load and store through the pointer on each step; they are written back
    // after the loop.
    float sum[kChains];
    for (int j = 0; j < kChains; ++j) sum[j] = sums[j];
    // One correction is enough while the window is no longer than the ring: size 10, window 4 and
    // q 1 give -3, then 7.
    int32_t r = q - window;
    if (r < 0) r += size;
    for (int32_t i = 0; i < steps; ++i) {
#pragma GCC unroll 3
        for (int j = 0; j < kChains; ++j) {
            const float e = entering[j][i];
            history[j][q] = e;
            if (kRunning) {
                // The whole expression is worked out in double and rounded to float once. Each
                // step needs the rounded sum of the step before, which is what makes the chain
                // serial.
                sum[j] = static_cast<float>(((static_cast<double>(sum[j]) + e) - history[j][r]) *
                                            static_cast<double>(tapweave::kAverageLeak));
            } else {
                sum[j] = e;
            }
        }
        if (++q == size) q = 0;
        if (++r == size) r = 0;
    }
    for (int j = 0; j < kChains; ++j) sums[j] = sum[j];
    return q;
}

template <int kChains>
void RunFloor(benchmark::State& state, const Config& c) {
    const AveragerShape shape = ShapeOf(c.oversample, c.damping);
    // One entering value per sub-step: x16 makes 512 * 16 = 8192 for a block.
    const int32_t steps = kBlock * c.oversample;
    std::vector<float> histories[kChains];
    std::vector<float> inputs[kChains];
    float* history[kChains];
    const float* entering[kChains];
    for (int j = 0; j < kChains; ++j) {
        histories[j].assign(static_cast<size_t>(shape.size), 0.0f);
        // A different seed per chain gives the chains different inputs.
        inputs[j] = Noise(steps, 12345u + static_cast<uint32_t>(j));
        history[j] = histories[j].data();
        entering[j] = inputs[j].data();
    }
    float sums[kChains] = {};
    int32_t q = 0;
    const bool running = shape.window > 1;
    auto block = [&] {
        q = running ? FloorSteps<kChains, true>(history, entering, sums, steps, shape.size,
                                                shape.window, q)
                    : FloorSteps<kChains, false>(history, entering, sums, steps, shape.size,
                                                 shape.window, q);
    };
    // Untimed blocks first, so that timing does not start on zeroed histories and sums.
    for (int i = 0; i < 20; ++i) block();
    for (auto _ : state) {
        block();
        for (int j = 0; j < kChains; ++j) Keep(sums[j]);
    }
    // Items are host samples, not sub-steps, so rates compare across factors.
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["window"] = shape.window;
    state.counters["history"] = shape.size;
}

}  // namespace

void BM_Floor(benchmark::State& state, Config c) {
    c.mode == 0 ? RunFloor<1>(state, c) : RunFloor<3>(state, c);
}

}  // namespace tapweave_bench
