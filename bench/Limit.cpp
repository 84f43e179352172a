/*
 * Runs the delay's sub-steps block by block in a loop specialised on the number of chains, moving
 * lengths and the kind of averaging. Block and Dispatch turn the configuration into template
 * arguments, and Run takes each sample through SubSteps and Output. Advance moves the ring
 * positions over a stretch without a wrap, while Step wraps them one sub-step at a time near a
 * ring end. The state stays in the members between blocks; it starts empty from the constructor or
 * is copied from a module by Seed.
 */
#include "Limit.h"

#include <algorithm>
#include <vector>

namespace tapweave_bench {

using tapweave::Averaging;

Limit::Limit(const Config& c) : c_(c) {
    const AveragerShape shape = ShapeOf(c.oversample, c.damping);
    size_ = shape.size;
    window_ = shape.window;
    lineSize_ = tapweave::BufferCount(tapweave::BufferFloats(c.oversample, kRate, 1.0));
    // Chosen once from the window; Dispatch later turns it into a template argument, so the inner
    // loop has no test for it.
    kind_ = tapweave::AveragingOf(window_, tapweave::ExactReciprocal(window_));
    reciprocal_ = static_cast<float>(tapweave::ExactReciprocal(window_));
    for (int k = 0; k < 3; ++k) {
        lines_[k].assign(static_cast<size_t>(lineSize_), 0.0f);
        histories_[k].assign(static_cast<size_t>(size_), 0.0f);
        length_[k] = static_cast<int32_t>(TapSubSteps(kSteadyL[k], c.oversample));
        fill_[k] = length_[k];
        prev_[k] = kSteadyL[k];
        enter_[k] = 0;
    }
    // Comes last because write_ and leave_ are derived from the lengths and averager positions set
    // above.
    Positions();
}

// The copies take lineSize_ and size_ floats from each of the module's rings, so its rings must be
// at least that long. The write and leaving positions are not copied but worked out again at the
// end.
void Limit::Seed(tapweave::DelayModuleAccess& module) {
    at_ = module.WriteIndex();
    for (int k = 0; k < 3; ++k) {
        std::copy(module.Line(k), module.Line(k) + lineSize_, lines_[k].begin());
        std::copy(module.AvgHistory(k), module.AvgHistory(k) + size_, histories_[k].begin());
        sum_[k] = module.AvgSum(k);
        length_[k] = module.TapLength(k);
        fill_[k] = module.FillPos(k);
        prev_[k] = module.PrevLengthIn(k);
        enter_[k] = module.AvgIndex(k);
    }
    Positions();
}

void Limit::Positions() {
    for (int k = 0; k < 3; ++k) {
        // The tap's cell lies its length ahead of the read position: in a line of 1000, reading at
        // 950 with a length of 100 writes at 50.
        write_[k] = (at_ + length_[k]) % lineSize_;
        leave_[k] = enter_[k] - window_;
        if (leave_[k] < 0) leave_[k] += size_;
    }
}

inline __attribute__((always_inline)) void Limit::MoveLengths(const Shared& s, int32_t* length,
                                                              const float* prev, int32_t n,
                                                              const bool* changed, int32_t step) {
    for (int k = 0; k < 3; ++k) {
        // An unchanged tap keeps its length, so it skips the interpolation and the conversion.
        if (!changed[k]) continue;
        length[k] = tapweave::TapLengthFromSamples(
            s.scale.SubStepSamples(s.lengths[n * 3 + k], prev[k], step), length[k], s.lineSize);
    }
}

template <int kChains, bool kMoving, Averaging kKind>
inline void Limit::SubSteps(const Shared& s, float* sum, int32_t* length, int32_t* fill,
                            const float* prev, int32_t n, int32_t first, int32_t steps) {
    const float input = s.in[n];
    double tapInput[3];
    bool changed[3];
    float* read[3];
    float* cell[3];
    float* enter[3];
    const float* leave[3];
    // Everything that holds for the whole stretch is set up here, and the loop below only adds i
    // to these pointers. That is why no ring in use may end inside the stretch.
    for (int k = 0; k < 3; ++k) {
        tapInput[k] = s.mixes[k] * input;
        if (kMoving) changed[k] = tapweave::LengthChanged(s.lengths[n * 3 + k], prev[k]);
        read[k] = lines_[k].data() + at_;
        cell[k] = lines_[kChains == 1 ? 0 : k].data() + write_[k];
        enter[k] = histories_[k].data() + enter_[k];
        leave[k] = histories_[k].data() + leave_[k];
    }
    for (int32_t i = 0; i < steps; ++i) {
        // Steps count from 1, so the last sub-step of a sample has step number equal to the
        // factor, both in one long call and in single-step calls.
        if (kMoving) MoveLengths(s, length, prev, n, changed, first + i + 1);
        float mean[3];
#pragma GCC unroll 3
        // All means are ready before a tap is written, because in multitap mode the one mean feeds
        // all three taps.
        for (int k = 0; k < kChains; ++k) {
            const float delayed = tapweave::ReadAndClear(read[k], i);
            enter[k][i] = delayed;
            sum[k] = kKind == Averaging::kPassThrough
                         ? delayed
                         : tapweave::RunningSum(sum[k], delayed, leave[k][i]);
            mean[k] = MeanFloat<kKind>(sum[k]);
        }
        const double fbTerm = static_cast<double>(mean[0]) * s.gain;
#pragma GCC unroll 3
        for (int k = 0; k < 3; ++k) {
            // Multitap taps share the feedback of the single averager; independent taps each take
            // the mean of their own line.
            const float flushed = kChains == 1
                                      ? tapweave::MultitapFlushed(tapInput[k], fbTerm)
                                      : tapweave::IndependentFlushed(mean[k], s.gain, tapInput[k]);
            if (!kMoving) {
                tapweave::AddFlushedToCell(cell[k] + i, flushed);
            } else {
                // The target is given as the read position plus the current length, not as a
                // stored write position, since the length can change on each sub-step.
                tapweave::FillInside(lines_[kChains == 1 ? 0 : k].data(), at_ + i, length[k],
                                     fill[k], tapweave::FiniteTapValue(flushed), s.lineSize);
            }
        }
    }
}

template <int kChains, bool kMoving, Averaging kKind>
inline __attribute__((always_inline)) void Limit::Output(const Shared& s, const float* sum,
                                                         float* prev, int32_t n) {
    if (kMoving) {
        // Done only after the sample's last sub-step: all its sub-steps ramp from the old value,
        // and an earlier update would make the tap look unchanged.
        for (int k = 0; k < 3; ++k) prev[k] = s.lengths[n * 3 + k];
    }
    if (kChains == 1) {
        s.out[n] = MeanFloat<kKind>(sum[0]);
    } else {
        tapweave::IndependentOutput output;
        // The means are summed as doubles and rounded to float only once, below.
        for (int k = 0; k < 3; ++k) output.AddLine(Mean<kKind>(sum[k]));
        s.out[n] = static_cast<float>(output.value);
    }
}

template <int kChains, bool kMoving, Averaging kKind>
__attribute__((noinline)) void Limit::Run(const float* in, const float* lengths, float* out) {
    constexpr bool kRunning = kKind != Averaging::kPassThrough;
    const int32_t factor = c_.oversample;
    // planted_ is 1.0 unless Plant was called, which leaves the third mix as it is.
    const Shared s{in,
                   lengths,
                   out,
                   factor,
                   lineSize_,
                   tapweave::MakeLengthScale(factor, kRate, false),
                   tapweave::FeedbackGain(kFeedback),
                   {kMix[0], kMix[1], kMix[2] * planted_}};
    // Sums, lengths, fill positions and previous L values live in locals during the block and are
    // stored back at its end. The ring positions stay in members, where Advance and Step move
    // them.
    float sum[3] = {sum_[0], sum_[1], sum_[2]};
    int32_t length[3] = {length_[0], length_[1], length_[2]};
    int32_t fill[3] = {fill_[0], fill_[1], fill_[2]};
    float prev[3] = {prev_[0], prev_[1], prev_[2]};
    const int32_t lineSize = lineSize_;
    const int32_t size = size_;
    int32_t n = 0;
    while (n < kBlock) {
        // The distance from the nearest position in use to the end of its ring. Moving lengths
        // leave out write_ and pass-through leaves out leave_, as neither is used there.
        int32_t beforeWrap = lineSize - at_;
        for (int k = 0; k < 3; ++k) {
            if (!kMoving) beforeWrap = std::min(beforeWrap, lineSize - write_[k]);
            beforeWrap = std::min(beforeWrap, size - enter_[k]);
            if (kRunning) beforeWrap = std::min(beforeWrap, size - leave_[k]);
        }
        // The minus 1 keeps each position below its ring size after Advance, which does not wrap.
        // With factor 16 and 33 cells left, (33 - 1) / 16 = 2 samples end on the last cell; with
        // 32 left only one sample goes, as two would land on the size itself.
        const int32_t withoutWrap = std::min(kBlock - n, (beforeWrap - 1) / factor);
        if (withoutWrap > 0) {
            // Samples whose sub-steps reach no end of a ring: one stretch each.
            for (int32_t j = 0; j < withoutWrap; ++j, ++n) {
                SubSteps<kChains, kMoving, kKind>(s, sum, length, fill, prev, n, 0, factor);
                Output<kChains, kMoving, kKind>(s, sum, prev, n);
                Advance(factor, kRunning);
            }
        } else {
            // Near a ring end one sample goes sub-step by sub-step, wrapping after each; then the
            // loop measures the distance again.
            for (int32_t i = 0; i < factor; ++i) {
                SubSteps<kChains, kMoving, kKind>(s, sum, length, fill, prev, n, i, 1);
                Step(kRunning);
            }
            Output<kChains, kMoving, kKind>(s, sum, prev, n);
            ++n;
        }
    }
    for (int k = 0; k < 3; ++k) {
        sum_[k] = sum[k];
        length_[k] = length[k];
        fill_[k] = fill[k];
        prev_[k] = prev[k];
    }
}

template <int kChains, bool kMoving>
void Limit::Dispatch(const float* in, const float* lengths, float* out) {
    // kind_ matches at most one of these tests, so a block is run once.
    if (kind_ == Averaging::kPassThrough)
        Run<kChains, kMoving, Averaging::kPassThrough>(in, lengths, out);
    if (kind_ == Averaging::kRunningExact)
        Run<kChains, kMoving, Averaging::kRunningExact>(in, lengths, out);
    if (kind_ == Averaging::kRunningDivide)
        Run<kChains, kMoving, Averaging::kRunningDivide>(in, lengths, out);
}

void Limit::Block(const float* in, const float* lengths, float* out) {
    const int chains = c_.mode == 0 ? 1 : 3;
    if (chains == 1) {
        c_.moving ? Dispatch<1, true>(in, lengths, out) : Dispatch<1, false>(in, lengths, out);
    } else {
        c_.moving ? Dispatch<3, true>(in, lengths, out) : Dispatch<3, false>(in, lengths, out);
    }
}

// Has no wrap test: Run calls it only for as many samples as keep each moved position inside its
// ring.
inline void Limit::Advance(int32_t steps, bool running) {
    at_ += steps;
    for (int k = 0; k < 3; ++k) {
        if (!c_.moving) write_[k] += steps;
        enter_[k] += steps;
        if (running) leave_[k] += steps;
    }
}

// Moves the same positions as Advance by one, turning a position that reaches its ring's size into
// 0.
inline void Limit::Step(bool running) {
    auto next = [](int32_t& p, int32_t size) { p = p + 1 == size ? 0 : p + 1; };
    next(at_, lineSize_);
    for (int k = 0; k < 3; ++k) {
        if (!c_.moving) next(write_[k], lineSize_);
        next(enter_[k], size_);
        if (running) next(leave_[k], size_);
    }
}

void BM_Limit(benchmark::State& state, Config c) {
    Limit limit(c);
    const std::vector<float> in = Noise(kBlock);
    const std::vector<float> lengths = BlockLengths(c.moving);
    std::vector<float> out(kBlock);
    // Untimed blocks first, so that timing does not start on the empty lines the constructor
    // leaves.
    for (int i = 0; i < 20; ++i) limit.Block(in.data(), lengths.data(), out.data());
    for (auto _ : state) {
        limit.Block(in.data(), lengths.data(), out.data());
        Keep(out[kBlock - 1]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

}  // namespace tapweave_bench
