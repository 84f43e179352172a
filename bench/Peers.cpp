/*
 * Times two STK delay networks on the same kind of noise, lengths and damping as a module
 * configuration. BM_Peer picks the network by mode and turns the run-time `moving` flag into a
 * template argument; RunPeer builds the network, runs some blocks untimed and then times one block
 * per iteration. Each Tick holds one host sample through `oversample` sub-steps and returns the
 * last sub-step's output. Filter state and previous lengths carry over between Ticks, so samples
 * have to be run in order.
 */
#include "Peers.h"

#include <algorithm>
#include <vector>

#include "BenchConfig.h"
#include "Delay.h"
#include "OnePole.h"
#include "TapDelay.h"

namespace tapweave_bench {

namespace {

/// stk::TapDelay whose taps move one at a time. setTapDelays takes its vector by value, which
/// would put an allocation into every sub-step of a moving peer; SetTap places one tap's read
/// point the way setTapDelays places each.
class MovableTapDelay : public stk::TapDelay {
public:
    // The three zeros only fix the number of taps; the owner places them with SetTap before the
    // first tick.
    MovableTapDelay(unsigned long maxDelay)
        : stk::TapDelay(std::vector<unsigned long>(3, 0), maxDelay) {}
    void SetTap(int k, unsigned long delay) {
        // The read point lies `delay` cells behind the write point, wrapped into the ring: in a
        // ring of 101 cells, write point 10 and delay 30 give 10 + 101 - 30 = 81. `delay` must not
        // exceed the line's maximum.
        delays_[k] = delay;
        outPoint_[k] = inPoint_ >= delay ? inPoint_ - delay : inPoint_ + inputs_.size() - delay;
    }
};

// A pole of 0 makes the one-pole pass its input through, so undamped configurations still pay for
// the filter's tick. Any other damping gets one fixed pole, as the tick's arithmetic is the same
// for each value.
stk::StkFloat PeerPole(float damping) {
    return damping == 0.0f ? 0.0 : 0.98;
}

/// Multitap: one line, three taps, one low-pass, the filtered tap sum fed back into the line.
class MultitapPeer {
public:
    MultitapPeer(int16_t oversample, float damping)
        : oversample_(oversample),
          taps_(static_cast<unsigned long>(oversample) * static_cast<unsigned long>(kRate)),
          outs_(1, 4),  // 3 taps plus the channel that TapDelay::tick(input, frames) reads past
          lowpass_(PeerPole(damping)) {
        for (int k = 0; k < 3; ++k) {
            prev_[k] = kSteadyL[k];
            taps_.SetTap(k, TapSubSteps(kSteadyL[k], oversample));
        }
    }
    template <bool kMoving>
    float Tick(float input, const float* lengths) {
        for (int32_t s = 1; s <= oversample_; ++s) {
            if (kMoving) {
                for (int k = 0; k < 3; ++k) {
                    // A tap whose length stays the same needs no call: TapDelay advances its read
                    // points with each tick, which keeps their distance from the write point.
                    if (lengths[k] != prev_[k]) {
                        taps_.SetTap(k, RampSubSteps(lengths[k], prev_[k], s, oversample_));
                    }
                }
            }
            taps_.tick(input + feedbackGain_ * last_, outs_);
            const stk::StkFloat sum = outs_[0] * kMix[0] + outs_[1] * kMix[1] + outs_[2] * kMix[2];
            last_ = lowpass_.tick(sum);
        }
        // Stored only after the last sub-step, because each step of the ramp is computed from the
        // same starting length.
        if (kMoving) std::copy(lengths, lengths + 3, prev_);
        return static_cast<float>(last_);
    }

private:
    int16_t oversample_;
    MovableTapDelay taps_;
    stk::StkFrames outs_;
    stk::OnePole lowpass_;
    // A third of IndependentPeer's gain: here the sum of three taps is fed back, there each line
    // gets only its own output.
    stk::StkFloat feedbackGain_ = 10.0 * kFeedback / 3.0;
    stk::StkFloat last_ = 0.0;
    float prev_[3];
};

/// Independent: three lines, each with its own low-pass and feedback; the outputs summed.
class IndependentPeer {
public:
    IndependentPeer(int16_t oversample, float damping) : oversample_(oversample) {
        for (int k = 0; k < 3; ++k) {
            prev_[k] = kSteadyL[k];
            // The maximum comes first, since setDelay refuses a length beyond the line's current
            // capacity. One second of sub-steps is reserved.
            lines_[k].setMaximumDelay(static_cast<unsigned long>(oversample) *
                                      static_cast<unsigned long>(kRate));
            lines_[k].setDelay(TapSubSteps(kSteadyL[k], oversample));
            lowpass_[k].setPole(PeerPole(damping));
        }
    }
    template <bool kMoving>
    float Tick(float input, const float* lengths) {
        stk::StkFloat out = 0.0;
        for (int32_t s = 1; s <= oversample_; ++s) {
            // Cleared in each sub-step, so the sum returned is the last sub-step's and not a total
            // over all of them.
            out = 0.0;
            for (int k = 0; k < 3; ++k) {
                if (kMoving && lengths[k] != prev_[k]) {
                    lines_[k].setDelay(RampSubSteps(lengths[k], prev_[k], s, oversample_));
                }
                last_[k] = lowpass_[k].tick(lines_[k].tick(kMix[k] * input + gain_ * last_[k]));
                out += last_[k];
            }
        }
        if (kMoving) std::copy(lengths, lengths + 3, prev_);
        return static_cast<float>(out);
    }

private:
    int16_t oversample_;
    stk::Delay lines_[3];
    stk::OnePole lowpass_[3];
    stk::StkFloat gain_ = 10.0 * kFeedback;
    stk::StkFloat last_[3] = {0.0, 0.0, 0.0};
    float prev_[3];
};

template <class Peer, bool kMoving>
void RunPeer(benchmark::State& state, const Config& c) {
    Peer peer(c.oversample, c.damping);
    const std::vector<float> in = Noise(kBlock);
    const std::vector<float> lengths = BlockLengths(c.moving);
    std::vector<float> out(kBlock);
    auto block = [&] {
        for (int32_t n = 0; n < kBlock; ++n) {
            // Lengths are interleaved, three per sample: sample 2 reads entries 6 to 8.
            out[n] = peer.template Tick<kMoving>(in[n], &lengths[static_cast<size_t>(n) * 3]);
        }
    };
    for (int i = 0; i < 20; ++i) block();
    for (auto _ : state) {
        block();
        Keep(out[kBlock - 1]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

}  // namespace

void BM_Peer(benchmark::State& state, Config c) {
    if (c.mode == 0) {
        c.moving ? RunPeer<MultitapPeer, true>(state, c) : RunPeer<MultitapPeer, false>(state, c);
    } else {
        c.moving ? RunPeer<IndependentPeer, true>(state, c)
                 : RunPeer<IndependentPeer, false>(state, c);
    }
}

}  // namespace tapweave_bench
