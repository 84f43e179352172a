// tapweave_tails: how long the lines of Tapweave2 hold anything after the input stops.
//
// For each mode, factor (1, 4, 16), "Damping" (0, 0.5) and loop gain (0.3, 0.6, 0.95), with the
// benchmarks' taps (100, 157 and 229 samples) and mixes: 0.5 s of the benchmarks' noise, then
// silence in blocks of kBlock samples for up to kLimitSeconds. After each block whose averager
// sums are all zero, the three lines are read for a nonzero cell (no sum can stay nonzero for
// long once the lines are empty: the window runs out of nonzero values). Printed per row: the
// time from the end of the burst to the end of the first block after which every cell of the
// lines is zero, and to the end of the first block that the quiescent path ran; or, where the
// lines still hold values at the limit, how many cells do and the largest magnitude among them.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "BenchConfig.h"
#include "DelayModule.h"
#include "DelayModuleAccess.h"

namespace tapweave_bench {
namespace {

constexpr double kLimitSeconds = 120.0;

/// The module with its pins bound to buffers of one block, the benchmarks' settings.
struct TailRig {
    tapweave::DelayModule module{nullptr, 0};
    tapweave::DelayModuleAccess at{module};
    std::vector<std::vector<float>> buffers{10, std::vector<float>(kBlock, 0.0f)};

    TailRig(int16_t mode, int16_t oversample, float damping, float feedback) {
        at.InBuf() = buffers[0].data();
        for (int k = 0; k < 3; ++k) {
            at.LengthBuf(k) = buffers[1 + k].data();
            at.MixBuf(k) = buffers[4 + k].data();
            std::fill(buffers[1 + k].begin(), buffers[1 + k].end(), kSteadyL[k]);
            std::fill(buffers[4 + k].begin(), buffers[4 + k].end(), kMix[k]);
        }
        at.FeedbackBuf() = buffers[7].data();
        at.DampingBuf() = buffers[8].data();
        at.OutBuf() = buffers[9].data();
        std::fill(buffers[7].begin(), buffers[7].end(), feedback);
        std::fill(buffers[8].begin(), buffers[8].end(), damping);
        at.Mode() = mode;
        at.Oversample() = oversample;
        module.SetSampleRate(kRate);
        module.Open();
    }
    ~TailRig() { module.Close(); }

    void Block() { tapweave::DelayModule::ProcessBlock(&module, 0, kBlock); }

    bool SumsZero() { return at.AvgSum(0) == 0.0f && at.AvgSum(1) == 0.0f && at.AvgSum(2) == 0.0f; }
    /// Nonzero cells of the lines, and the largest magnitude among them.
    int64_t NonZeroCells(float* largest) {
        int64_t count = 0;
        *largest = 0.0f;
        for (int k = 0; k < 3; ++k) {
            const float* line = at.Line(k);
            for (int32_t i = 0; i < at.LineSize(); ++i) {
                if (line[i] != 0.0f) ++count;
                *largest = std::max(*largest, std::fabs(line[i]));
            }
        }
        return count;
    }
    bool LinesEmpty() {
        for (int k = 0; k < 3; ++k) {
            const float* line = at.Line(k);
            for (int32_t i = 0; i < at.LineSize(); ++i) {
                if (line[i] != 0.0f) return false;
            }
        }
        return true;
    }
};

void Row(int16_t mode, int16_t oversample, float damping, float feedback) {
    TailRig rig(mode, oversample, damping, feedback);
    const std::vector<float> burst = Noise(kBurstFrames);
    for (size_t n = 0; n + kBlock <= burst.size(); n += kBlock) {
        std::copy(burst.begin() + static_cast<long>(n),
                  burst.begin() + static_cast<long>(n) + kBlock, rig.buffers[0].begin());
        rig.Block();
    }
    std::fill(rig.buffers[0].begin(), rig.buffers[0].end(), 0.0f);
    const int64_t limit = static_cast<int64_t>(kLimitSeconds * kRate) / kBlock;
    double empty = -1.0, quiet = -1.0;
    for (int64_t b = 1; b <= limit && (empty < 0.0 || quiet < 0.0); ++b) {
        rig.Block();
        const double seconds = static_cast<double>(b * kBlock) / kRate;
        if (empty < 0.0 && rig.SumsZero() && rig.LinesEmpty()) empty = seconds;
        if (quiet < 0.0 && rig.at.LinesQuiet()) quiet = seconds;
    }
    printf("| %s | %d | %.1f | %.2f | ", ModeName(mode), oversample, static_cast<double>(damping),
           static_cast<double>(feedback) * 10.0);
    if (empty >= 0.0) {
        printf("%.2f s | %.2f s |\n", empty, quiet);
    } else {
        float largest = 0.0f;
        const int64_t cells = rig.NonZeroCells(&largest);
        printf("never: %lld cells nonzero after %.0f s, largest %a | - |\n",
               static_cast<long long>(cells), kLimitSeconds, static_cast<double>(largest));
    }
    fflush(stdout);
}

}  // namespace
}  // namespace tapweave_bench

int main() {
    using namespace tapweave_bench;
    printf("| mode | factor | Damping | loop gain | lines empty after | quiescent path from |\n");
    printf("|---|---:|---:|---:|---|---|\n");
    for (int16_t mode = 0; mode <= 1; ++mode) {
        for (int16_t os : {1, 4, 16}) {
            for (float damping : {0.0f, 0.5f}) {
                for (float feedback : {0.03f, 0.06f, 0.095f}) Row(mode, os, damping, feedback);
            }
        }
    }
    return 0;
}
