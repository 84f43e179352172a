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
    Positions();
}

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
        write_[k] = (at_ + length_[k]) % lineSize_;
        leave_[k] = enter_[k] - window_;
        if (leave_[k] < 0) leave_[k] += size_;
    }
}

inline __attribute__((always_inline)) void Limit::MoveLengths(Locals& r, int32_t n,
                                                              const bool* changed, int32_t step) {
    for (int k = 0; k < 3; ++k) {
        if (!changed[k]) continue;
        r.length[k] = tapweave::TapLengthFromSamples(
            r.scale.SubStepSamples(r.lengths[n * 3 + k], r.prev[k], step), r.length[k], r.lineSize);
    }
}

template <int kChains, bool kMoving, Averaging kKind>
inline __attribute__((always_inline)) void Limit::SubSteps(Locals& r, int32_t n, int32_t first,
                                                           int32_t steps) {
    const float input = r.in[n];
    double tapInput[3];
    bool changed[3];
    float* read[3];
    float* cell[3];
    float* enter[3];
    const float* leave[3];
    for (int k = 0; k < 3; ++k) {
        tapInput[k] = r.mixes[k] * input;
        if (kMoving) changed[k] = r.lengths[n * 3 + k] != r.prev[k];
        read[k] = lines_[k].data() + at_;
        cell[k] = lines_[kChains == 1 ? 0 : k].data() + write_[k];
        enter[k] = histories_[k].data() + enter_[k];
        leave[k] = histories_[k].data() + leave_[k];
    }
    for (int32_t i = 0; i < steps; ++i) {
        if (kMoving) MoveLengths(r, n, changed, first + i + 1);
        float mean[3];
#pragma GCC unroll 3
        for (int k = 0; k < kChains; ++k) {
            const float delayed = tapweave::ReadAndClear(read[k], i);
            enter[k][i] = delayed;
            r.sum[k] = kKind == Averaging::kPassThrough
                           ? delayed
                           : tapweave::RunningSum(r.sum[k], delayed, leave[k][i]);
            mean[k] = MeanFloat<kKind>(r.sum[k]);
        }
        const double fbTerm = static_cast<double>(mean[0]) * r.gain;
#pragma GCC unroll 3
        for (int k = 0; k < 3; ++k) {
            const float flushed = kChains == 1
                                      ? tapweave::MultitapFlushed(tapInput[k], fbTerm)
                                      : tapweave::IndependentFlushed(mean[k], r.gain, tapInput[k]);
            if (!kMoving) {
                tapweave::AddFlushedToCell(cell[k] + i, flushed);
            } else {
                tapweave::FillInside(lines_[kChains == 1 ? 0 : k].data(), at_ + i, r.length[k],
                                     r.fill[k], tapweave::FiniteTapValue(flushed), r.lineSize);
            }
        }
    }
}

template <int kChains, bool kMoving, Averaging kKind>
inline __attribute__((always_inline)) void Limit::Output(Locals& r, int32_t n) {
    if (kMoving) {
        for (int k = 0; k < 3; ++k) r.prev[k] = r.lengths[n * 3 + k];
    }
    if (kChains == 1) {
        r.out[n] = MeanFloat<kKind>(r.sum[0]);
    } else {
        double result = Mean<kKind>(r.sum[0]);
        result = static_cast<float>(result) + Mean<kKind>(r.sum[1]);
        result = static_cast<float>(result) + Mean<kKind>(r.sum[2]);
        r.out[n] = static_cast<float>(result);
    }
}

template <int kChains, bool kMoving, Averaging kKind>
__attribute__((noinline)) void Limit::Run(const float* in, const float* lengths, float* out) {
    constexpr bool kRunning = kKind != Averaging::kPassThrough;
    Locals r;
    r.in = in;
    r.lengths = lengths;
    r.out = out;
    r.factor = c_.oversample;
    r.lineSize = lineSize_;
    r.scale = tapweave::MakeLengthScale(r.factor, kRate, false);
    r.gain = static_cast<float>(static_cast<double>(kFeedback) * tapweave::kFeedbackScale);
    for (int k = 0; k < 3; ++k) {
        r.mixes[k] = k == 2 ? kMix[k] * planted_ : kMix[k];
        r.sum[k] = sum_[k];
        r.length[k] = length_[k];
        r.fill[k] = fill_[k];
        r.prev[k] = prev_[k];
    }
    const int32_t factor = r.factor;
    const int32_t lineSize = lineSize_;
    const int32_t size = size_;
    int32_t n = 0;
    while (n < kBlock) {
        int32_t room = lineSize - at_;
        for (int k = 0; k < 3; ++k) {
            if (!kMoving) room = std::min(room, lineSize - write_[k]);
            room = std::min(room, size - enter_[k]);
            if (kRunning) room = std::min(room, size - leave_[k]);
        }
        const int32_t clear = std::min(kBlock - n, (room - 1) / factor);
        if (clear > 0) {
            // Samples whose sub-steps reach no end of a ring: one stretch each.
            for (int32_t j = 0; j < clear; ++j, ++n) {
                SubSteps<kChains, kMoving, kKind>(r, n, 0, factor);
                Output<kChains, kMoving, kKind>(r, n);
                Advance(factor, kRunning);
            }
        } else {
            for (int32_t i = 0; i < factor; ++i) {
                SubSteps<kChains, kMoving, kKind>(r, n, i, 1);
                Step(kRunning);
            }
            Output<kChains, kMoving, kKind>(r, n);
            ++n;
        }
    }
    for (int k = 0; k < 3; ++k) {
        sum_[k] = r.sum[k];
        length_[k] = r.length[k];
        fill_[k] = r.fill[k];
        prev_[k] = r.prev[k];
    }
}

template <int kChains, bool kMoving>
void Limit::Dispatch(const float* in, const float* lengths, float* out) {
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

inline void Limit::Advance(int32_t steps, bool running) {
    at_ += steps;
    for (int k = 0; k < 3; ++k) {
        if (!c_.moving) write_[k] += steps;
        enter_[k] += steps;
        if (running) leave_[k] += steps;
    }
}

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
    for (int i = 0; i < 20; ++i) limit.Block(in.data(), lengths.data(), out.data());
    for (auto _ : state) {
        limit.Block(in.data(), lengths.data(), out.data());
        Keep(out[kBlock - 1]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

}  // namespace tapweave_bench
