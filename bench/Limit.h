// The limit: the least work that the delay's rules ask of a sub-step in each configuration,
// written as one plain loop with nothing else: per line, the read and clear of the cell at the
// read position, the averager's entering value and running update (with the settling of the
// sum), its mean as a float for the feedback, the tap value with its flush, and the tap's cell
// add with the rule for a sum that is not finite; with moving L values also each changed tap's
// length (the interpolation, the conversion and its range rule) and the fill rule's cells. Per
// host sample only the tap inputs, the feedback gain and the output (from the last sub-step's
// means). Ring ends are handled as the module's steady run does: samples whose sub-steps reach
// no end run without a wrap test. The module is correct for every input; this loop only for the
// benchmark's pins (every tap active, lengths inside the line, a fill position above 0), so it
// shows how far the module is from the least work its rules need, next to the floor (the
// averager chain alone).
//
// Its arithmetic is the module's own: the same inline steps of the module's public sub-step
// vocabulary (DelaySubSteps.h, DelayDsp.h), not a copy of them; the module's state it starts
// from comes through the test-support library (DelayModuleAccess.h). That it does the module's work
// is checked, not assumed: `--verify_limit` starts it from the state of a module instance that has
// run the benchmark's pins, runs both on the same pins and compares every output sample
// (bench_smoke runs it, and runs it again with
// `--plant_limit_difference`, which must fail).
#ifndef TAPWEAVE_BENCH_LIMIT_H
#define TAPWEAVE_BENCH_LIMIT_H

#include <stdint.h>

#include <vector>

#include "BenchConfig.h"
#include "DelayDsp.h"
#include "DelayModuleAccess.h"
#include "DelaySubSteps.h"
#include "benchmark/benchmark.h"

namespace tapweave_bench {

class Limit {
public:
    explicit Limit(const Config& c);

    /// Takes over the delay state of `module`, which has run this configuration's pins (so its
    /// sizes and window are this loop's): lines, histories, sums and every position.
    void Seed(tapweave::DelayModuleAccess& module);

    /// A difference planted into the loop's arithmetic (the third tap's input off by one part
    /// in 2^22), to show that the comparison with the module catches one.
    void Plant() { planted_ = 1.0 + 0x1p-22; }

    void Block(const float* in, const float* lengths, float* out);

private:
    /// What the steps of a block share: the pins and what every sub-step uses as it is.
    struct Shared {
        const float* in;
        const float* lengths;
        float* out;
        int32_t factor;
        int32_t lineSize;
        tapweave::LengthScale scale;
        float gain;
        double mixes[3];
    };

    /// The positions that follow from the read position, the tap lengths and avgIndex.
    void Positions();

    template <int kChains, bool kMoving>
    void Dispatch(const float* in, const float* lengths, float* out);

    template <tapweave::Averaging kKind>
    float MeanFloat(float sum) const {
        return tapweave::WindowMeanFloat(sum, kKind, static_cast<float>(window_), reciprocal_);
    }
    template <tapweave::Averaging kKind>
    double Mean(float sum) const {
        return tapweave::KindMean<kKind>(sum, window_, reciprocal_);
    }

    /// One block of kBlock host samples.
    template <int kChains, bool kMoving, tapweave::Averaging kKind>
    void Run(const float* in, const float* lengths, float* out);
    /// `steps` sub-steps of sample n, the first of them sub-step `first` (from 0), from ring
    /// positions that need no wrap test on the way.
    /// The state that moves from sample to sample is Run's: the averagers' sums, the tap
    /// lengths and fill positions, and the L values of the sample before.
    template <int kChains, bool kMoving, tapweave::Averaging kKind>
    void SubSteps(const Shared& s, float* sum, int32_t* length, int32_t* fill, const float* prev,
                  int32_t n, int32_t first, int32_t steps);
    /// The changed taps' lengths in sub-step `step` (from 1) of sample n.
    void MoveLengths(const Shared& s, int32_t* length, const float* prev, int32_t n,
                     const bool* changed, int32_t step);
    /// "Out" for sample n from the sums its last sub-step left; the sample's L values become
    /// those of the sample before.
    template <int kChains, bool kMoving, tapweave::Averaging kKind>
    void Output(const Shared& s, const float* sum, float* prev, int32_t n);

    void Advance(int32_t steps, bool running);
    void Step(bool running);

    Config c_;
    int32_t size_, window_, lineSize_;
    tapweave::Averaging kind_;
    float reciprocal_;
    double planted_ = 1.0;
    std::vector<float> lines_[3], histories_[3];
    float sum_[3] = {0.0f, 0.0f, 0.0f};
    int32_t length_[3], fill_[3], write_[3], enter_[3], leave_[3];
    int32_t at_ = 0;
    float prev_[3];
};

/// The limit loop of configuration `c`, one block per iteration.
void BM_Limit(benchmark::State& state, Config c);

}  // namespace tapweave_bench

#endif  // TAPWEAVE_BENCH_LIMIT_H
