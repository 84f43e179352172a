// Tapweave2 against matched STK peers and against the cost of its averager's running update.
//
// Module: the loaded Tapweave2 library, driven through its process entry by the test host at
// 44.1 kHz in blocks of kBlock samples: taps of 100, 157 and 229 samples ("L1".."L3" 1.4, 2.2
// and 3.2 inches), mixes 1.0, 0.8 and 0.6, loop gain 0.6. Configurations: multitap and
// independent mode, factors 1, 4 and 16, "Damping" 0 and 0.5, steady L values and L values that
// move in every sample (a triangle of 0.3 inch over a block).
//
// Peers, each what one would write with STK for the same job, running `oversample` times per
// host sample on lines `oversample` times longer:
// - multitap: one stk::TapDelay with three taps at the module's tap lengths, the mix-weighted
//   tap sum through stk::OnePole and fed back into the line;
// - independent: three stk::Delay lines, each with its own stk::OnePole and its own feedback,
//   their outputs summed.
// With moving L values a peer moves its tap lengths in every sub-step along the module's ramp
// (the same arithmetic and truncation), so both do the same job.
//
// Floor: the averager's running update alone, S = float(((S + entering) - leaving) x leak), a
// serial chain that no bit-exact sub-step can shorten, on a history of the module's length with
// the module's window. Multitap mode has one chain. Independent mode has three that do not
// depend on each other, so their latencies overlap: its floor is three chains run in one loop,
// the overlapped cost, not three times one chain. A window of 1 (factor 1, "Damping" 0) has no
// running update: its floor is the pass-through (store the value, copy it).
//
// Silence: 10 s of silence at x16 with "Damping" 0.5, once after a 0.5 s noise burst and once
// right after a reset, in both modes; only the silence is timed.
//
// Every benchmark runs ten times by default, all of them interleaved in random order, and the
// fastest run counts: the machine is shared, and other work only ever adds time. The table at
// the end goes to stdout after the console output, or to stderr with any other output format,
// so that `--benchmark_format=json > new.json` writes JSON only.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Delay.h"
#include "DelayDsp.h"
#include "DelayModule.h"
#include "DelayModuleAccess.h"
#include "DelaySubSteps.h"
#include "OnePole.h"
#include "QVHost.h"
#include "TapDelay.h"
#include "benchmark/benchmark.h"

namespace {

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

// Target limits.
constexpr double kPeerLimit = 0.6;
constexpr double kSteadyFloorLimit = 1.5;             // multitap
constexpr double kIndependentSteadyFloorLimit = 1.6;  // three lines' work over three chains
constexpr double kLimitLimit = 1.15;                  // the module against its limit loop
constexpr double kMovingFloorLimit = 2.5;
constexpr double kSilenceLimit = 1.1;

struct Config {
    int16_t mode;  ///< 0 multitap, 1 independent
    int16_t oversample;
    float damping;
    bool moving;
};

const char* ModeName(int16_t mode) {
    return mode == 0 ? "multitap" : "independent";
}

/// "multitap/x4/damping0.5", without the kind of L values: the floor's name.
std::string FloorKey(const Config& c) {
    return std::string(ModeName(c.mode)) + "/x" + std::to_string(c.oversample) +
           (c.damping == 0.0f ? "/damping0" : "/damping0.5");
}

/// "multitap/x4/damping0.5/moving": the module's and the peer's name after "module/", "peer/".
std::string ConfigKey(const Config& c) {
    return FloorKey(c) + (c.moving ? "/moving" : "/steady");
}

std::string SilenceName(int16_t mode, bool afterBurst) {
    return std::string("silence/") + ModeName(mode) + (afterBurst ? "/after_burst" : "/from_reset");
}

/// Keeps a result from being optimised away. (benchmark::DoNotOptimize on a float, with this
/// library's version and compiler, hands back a different value.)
volatile float gSink;
void Keep(float x) {
    gSink = x;
}

/// Deterministic white noise in [-0.5, 0.5).
std::vector<float> Noise(int32_t frames, uint32_t seed = 12345u) {
    std::vector<float> out(static_cast<size_t>(frames));
    uint32_t state = seed;
    for (float& x : out) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(state >> 8) * 0x1p-24f - 0.5f;
    }
    return out;
}

/// L value of tap k at sample n of a block: steady, or a triangle that changes every sample.
float LengthAt(int k, int32_t n, bool moving) {
    if (!moving) return kSteadyL[k];
    const int32_t half = kBlock / 2;
    const int32_t phase = n < half ? n : kBlock - n;
    return kSteadyL[k] + kGlideDepth * static_cast<float>(phase + k) / static_cast<float>(half);
}

/// The L values of a block, three per sample.
std::vector<float> BlockLengths(bool moving) {
    std::vector<float> lengths(static_cast<size_t>(kBlock) * 3);
    for (int32_t n = 0; n < kBlock; ++n) {
        for (int k = 0; k < 3; ++k)
            lengths[static_cast<size_t>(n) * 3 + k] = LengthAt(k, n, moving);
    }
    return lengths;
}

/// The tap length in sub-steps that the module gives an L value in inches.
unsigned long TapSubSteps(double length, int16_t oversample) {
    return static_cast<unsigned long>(tapweave::LengthInSamples(length, oversample, kRate, false));
}

/// The tap length of sub-step `subStep` (1..oversample) on the module's ramp from `from` to `to`.
unsigned long RampSubSteps(float to, float from, int32_t subStep, int16_t oversample) {
    return TapSubSteps(tapweave::InterpolatedLength(to, from, subStep, oversample), oversample);
}

/// The module's averager history length and window for a factor and "Damping" value.
struct AveragerShape {
    int32_t size;
    int32_t window;
};

AveragerShape ShapeOf(int16_t oversample, float damping) {
    tapweave::DelayModule module(nullptr, 0);
    tapweave::DelayModuleAccess access(module);
    access.Oversample() = oversample;
    module.SetSampleRate(kRate);
    module.Open();
    const int32_t size = access.AvgSize();
    module.Close();
    const float windowLength =
        static_cast<float>(static_cast<double>(size) * static_cast<double>(damping) + oversample);
    return AveragerShape{size, tapweave::WindowFromLength(windowLength, size)};
}

// ---- The module ----------------------------------------------------------------------------

const testhost::ModuleLibrary& LoadLibrary(const char* path) {
    static std::map<std::string, std::unique_ptr<testhost::ModuleLibrary>> libraries;
    auto& library = libraries[path];
    if (library == nullptr) {
        std::string error;
        library = testhost::ModuleLibrary::Load(path, &error);
        if (library == nullptr) {
            fprintf(stderr, "%s\n", error.c_str());
            exit(1);
        }
    }
    return *library;
}

const testhost::ModuleLibrary& Library() {
    return LoadLibrary(QV_MODULE_PATH);
}

/// Another build of the module to compare with in the same interleaved run: the library that
/// TAPWEAVE_BENCH_BASELINE names (for instance a copy of an earlier Tapweave2.qvp), or null.
const char* BaselinePath() {
    const char* path = getenv("TAPWEAVE_BENCH_BASELINE");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

/// An opened instance with the configuration's pins; "In" holds `in`, the L pins one block of
/// `c`'s L values. Null (with `error` set) when the host cannot create it.
std::unique_ptr<testhost::HostInstance> OpenModule(
    const Config& c, const std::vector<float>& in, std::string* error,
    const testhost::ModuleLibrary& library = Library()) {
    testhost::InstanceOptions options;
    options.buffer_frames = kBlock;
    options.sample_rate = kRate;
    auto host = testhost::HostInstance::Create(library, options, error);
    if (host == nullptr) return nullptr;
    host->SetChoice(host->PinIndex("Oversample"), c.oversample);
    host->SetChoice(host->PinIndex("Mode"), c.mode);
    host->Open();
    std::copy(in.begin(), in.end(), host->Buffer(host->PinIndex("In")));
    const char* lengthPins[3] = {"L1", "L2", "L3"};
    const char* mixPins[3] = {"Mix1", "Mix2", "Mix3"};
    for (int k = 0; k < 3; ++k) {
        float* length = host->Buffer(host->PinIndex(lengthPins[k]));
        for (int32_t n = 0; n < kBlock; ++n) length[n] = LengthAt(k, n, c.moving);
        host->FillPin(host->PinIndex(mixPins[k]), kMix[k]);
    }
    host->FillPin(host->PinIndex("Feedback"), kFeedback);
    host->FillPin(host->PinIndex("Damping"), c.damping);
    return host;
}

void BM_Module(benchmark::State& state, Config c, const char* path) {
    std::string error;
    auto host = OpenModule(c, Noise(kBlock), &error, LoadLibrary(path));
    if (host == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    // Past the first fill and the averager's first window.
    for (int i = 0; i < 20; ++i) host->Process(0, kBlock);
    for (auto _ : state) {
        host->Process(0, kBlock);
        Keep(host->Buffer(host->OutPin())[kBlock - 1]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// ---- Many instances ---------------------------------------------------------------------------
//
// A host runs many instances, one block each in turn. Each instance's lines are megabytes, but
// a block touches only the stretch between the read position and the longest tap (plus the
// averager's window in its history), and that stretch moves on by a block's sub-steps each
// time; with enough instances their stretches no longer stay in the caches between turns.

constexpr int16_t kInstancesFactor = 16;
constexpr float kInstancesDamping = 0.5f;
constexpr int32_t kInstanceCounts[] = {1, 8, 64};

std::string InstancesName(int16_t mode, int32_t count) {
    return std::string("instances/") + ModeName(mode) + "/x" + std::to_string(kInstancesFactor) +
           "/moving/" + std::to_string(count);
}

/// `count` instances at x16 with moving L values, one block each in turn; items are instance
/// samples, so the table's figure is ns per instance per sample.
void BM_Instances(benchmark::State& state, int16_t mode, int32_t count) {
    const Config c{mode, kInstancesFactor, kInstancesDamping, true};
    std::vector<std::unique_ptr<testhost::HostInstance>> hosts;
    for (int32_t i = 0; i < count; ++i) {
        std::string error;
        hosts.push_back(OpenModule(c, Noise(kBlock, 12345u + static_cast<uint32_t>(i)), &error));
        if (hosts.back() == nullptr) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    for (int i = 0; i < 20; ++i) {
        for (auto& host : hosts) host->Process(0, kBlock);
    }
    for (auto _ : state) {
        for (auto& host : hosts) {
            host->Process(0, kBlock);
            Keep(host->Buffer(host->OutPin())[kBlock - 1]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBlock * count);
}

/// 10 s of silence, after a 0.5 s noise burst or right after a reset; only the silence is timed.
void BM_Silence(benchmark::State& state, int16_t mode, bool afterBurst) {
    const Config c{mode, kSilenceFactor, kSilenceDamping, false};
    const std::vector<float> burst = Noise(kBurstFrames);
    const std::vector<float> silence(kBlock, 0.0f);
    float lastOut = 0.0f;
    for (auto _ : state) {
        state.PauseTiming();
        std::string error;
        auto host = OpenModule(c, silence, &error);
        if (host == nullptr) {
            state.SkipWithError(error.c_str());
            return;
        }
        float* in = host->Buffer(host->PinIndex("In"));
        if (afterBurst) {
            for (int32_t done = 0; done < kBurstFrames; done += kBlock) {
                const int32_t frames = std::min(kBlock, kBurstFrames - done);
                std::copy(burst.begin() + done, burst.begin() + done + frames, in);
                host->Process(0, frames);
            }
            std::fill(in, in + kBlock, 0.0f);
        }
        state.ResumeTiming();
        for (int32_t done = 0; done < kSilenceFrames; done += kBlock) {
            host->Process(0, std::min(kBlock, kSilenceFrames - done));
        }
        lastOut = host->Buffer(host->OutPin())[(kSilenceFrames - 1) % kBlock];
        state.PauseTiming();
        host.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kSilenceFrames);
    // What "Out" still carries at the end: a subnormal here is a sum that never reached zero.
    state.counters["last_out"] = std::fabs(lastOut);
}

// ---- The peers -----------------------------------------------------------------------------

/// stk::TapDelay whose taps move one at a time. setTapDelays takes its vector by value, which
/// would put an allocation into every sub-step of a moving peer; SetTap places one tap's read
/// point the way setTapDelays places each.
class MovableTapDelay : public stk::TapDelay {
public:
    MovableTapDelay(unsigned long maxDelay)
        : stk::TapDelay(std::vector<unsigned long>(3, 0), maxDelay) {}
    void SetTap(int k, unsigned long delay) {
        delays_[k] = delay;
        outPoint_[k] = inPoint_ >= delay ? inPoint_ - delay : inPoint_ + inputs_.size() - delay;
    }
};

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
                    if (lengths[k] != prev_[k]) {
                        taps_.SetTap(k, RampSubSteps(lengths[k], prev_[k], s, oversample_));
                    }
                }
            }
            taps_.tick(input + feedbackGain_ * last_, outs_);
            const stk::StkFloat sum = outs_[0] * kMix[0] + outs_[1] * kMix[1] + outs_[2] * kMix[2];
            last_ = lowpass_.tick(sum);
        }
        if (kMoving) std::copy(lengths, lengths + 3, prev_);
        return static_cast<float>(last_);
    }

private:
    int16_t oversample_;
    MovableTapDelay taps_;
    stk::StkFrames outs_;
    stk::OnePole lowpass_;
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

void BM_Peer(benchmark::State& state, Config c) {
    if (c.mode == 0) {
        c.moving ? RunPeer<MultitapPeer, true>(state, c) : RunPeer<MultitapPeer, false>(state, c);
    } else {
        c.moving ? RunPeer<IndependentPeer, true>(state, c)
                 : RunPeer<IndependentPeer, false>(state, c);
    }
}

// ---- The floor -----------------------------------------------------------------------------

/// `steps` steps of `kChains` averagers with an unchanging window, nothing else: each stores its
/// entering value and, with a window above 1, takes the running update, one serial chain per
/// averager. Returns the next ring position.
template <int kChains, bool kRunning>
int32_t FloorSteps(float* const* history, const float* const* entering, float* sums, int32_t steps,
                   int32_t size, int32_t window, int32_t q) {
    float sum[kChains];
    for (int j = 0; j < kChains; ++j) sum[j] = sums[j];
    int32_t r = q - window;
    if (r < 0) r += size;
    for (int32_t i = 0; i < steps; ++i) {
#pragma GCC unroll 3
        for (int j = 0; j < kChains; ++j) {
            const float e = entering[j][i];
            history[j][q] = e;
            if (kRunning) {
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
    const int32_t steps = kBlock * c.oversample;
    std::vector<float> histories[kChains];
    std::vector<float> inputs[kChains];
    float* history[kChains];
    const float* entering[kChains];
    for (int j = 0; j < kChains; ++j) {
        histories[j].assign(static_cast<size_t>(shape.size), 0.0f);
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
    for (int i = 0; i < 20; ++i) block();
    for (auto _ : state) {
        block();
        for (int j = 0; j < kChains; ++j) Keep(sums[j]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["window"] = shape.window;
    state.counters["history"] = shape.size;
}

void BM_Floor(benchmark::State& state, Config c) {
    c.mode == 0 ? RunFloor<1>(state, c) : RunFloor<3>(state, c);
}

// ---- The limit -----------------------------------------------------------------------------
//
// The least work that the delay's rules ask of a sub-step in each configuration, written as one
// plain loop with nothing else: per line, the read and clear of the cell at the read position,
// the averager's entering value and running update (with the settling of the sum), its mean as
// a float for the feedback, the tap value with its flush, and the tap's cell add with the rule
// for a sum that is not finite; with moving L values also each changed tap's length (the
// interpolation, the conversion and its range rule) and the fill rule's cells. Per host sample
// only the tap inputs, the feedback gain and the output (from the last sub-step's means). Ring
// ends are handled as the module's steady run does: samples whose sub-steps reach no end run
// without a wrap test. The module is correct for every input; this loop only for the
// benchmark's pins (every tap active, lengths inside the line, a fill position above 0), so it
// shows how far the module is from the least work its rules need, next to the floor (the
// averager chain alone).
//
// Its arithmetic is the module's own: the same inline steps (DelaySubSteps.h, DelayDsp.h), not
// a copy of them. That it does the module's work is checked, not assumed: `--verify_limit`
// starts it from the state of a module instance that has run the benchmark's pins, runs both on
// the same pins and compares every output sample (bench_smoke runs it, and runs it again with
// `--plant_limit_difference`, which must fail).

class Limit {
public:
    explicit Limit(const Config& c) : c_(c) {
        const AveragerShape shape = ShapeOf(c.oversample, c.damping);
        size_ = shape.size;
        window_ = shape.window;
        lineSize_ = tapweave::BufferCount(tapweave::BufferFloats(c.oversample, kRate, 1.0));
        kind_ = window_ <= 1 ? 0 : tapweave::ExactReciprocal(window_) != 0.0 ? 1 : 2;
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

    /// Takes over the delay state of `module`, which has run this configuration's pins (so its
    /// sizes and window are this loop's): lines, histories, sums and every position.
    void Seed(tapweave::DelayModuleAccess& module) {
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

    /// A difference planted into the loop's arithmetic (the third tap's input off by one part
    /// in 2^22), to show that the comparison with the module catches one.
    void Plant() { planted_ = 1.0 + 0x1p-22; }

    void Block(const float* in, const float* lengths, float* out) {
        const int chains = c_.mode == 0 ? 1 : 3;
        if (chains == 1) {
            c_.moving ? Dispatch<1, true>(in, lengths, out) : Dispatch<1, false>(in, lengths, out);
        } else {
            c_.moving ? Dispatch<3, true>(in, lengths, out) : Dispatch<3, false>(in, lengths, out);
        }
    }

private:
    /// The positions that follow from the read position, the tap lengths and avgIndex.
    void Positions() {
        for (int k = 0; k < 3; ++k) {
            write_[k] = (at_ + length_[k]) % lineSize_;
            leave_[k] = enter_[k] - window_;
            if (leave_[k] < 0) leave_[k] += size_;
        }
    }

    template <int kChains, bool kMoving>
    void Dispatch(const float* in, const float* lengths, float* out) {
        if (kind_ == 0) Run<kChains, kMoving, 0>(in, lengths, out);
        if (kind_ == 1) Run<kChains, kMoving, 1>(in, lengths, out);
        if (kind_ == 2) Run<kChains, kMoving, 2>(in, lengths, out);
    }

    template <int kKind>
    float MeanFloat(float sum) const {
        if (kKind == 0) return sum;
        if (kKind == 1) return sum * reciprocal_;
        return sum / static_cast<float>(window_);
    }
    template <int kKind>
    double Mean(float sum) const {
        if (kKind == 0) return sum;
        if (kKind == 1) return static_cast<double>(sum) * static_cast<double>(reciprocal_);
        return static_cast<double>(sum) / window_;
    }

    /// One block of kBlock host samples.
    template <int kChains, bool kMoving, int kKind>
    __attribute__((noinline)) void Run(const float* in, const float* lengths, float* out) {
        const int32_t factor = c_.oversample;
        const int32_t lineSize = lineSize_;
        const int32_t size = size_;
        const double reciprocal = tapweave::FactorReciprocal(factor);
        const double perSecond = static_cast<double>(factor) * static_cast<double>(kRate);
        const double unit = static_cast<double>(tapweave::kInchUnit);
        const float gain =
            static_cast<float>(static_cast<double>(kFeedback) * tapweave::kFeedbackScale);
        float sum[3] = {sum_[0], sum_[1], sum_[2]};
        int32_t length[3] = {length_[0], length_[1], length_[2]};
        int32_t fill[3] = {fill_[0], fill_[1], fill_[2]};
        float prev[3] = {prev_[0], prev_[1], prev_[2]};
        const double mixes[3] = {kMix[0], kMix[1], kMix[2] * planted_};
        // `steps` sub-steps of sample n from ring positions that need no wrap test on the way.
        auto subSteps = [&](int32_t n, int32_t first, int32_t steps) {
            const float input = in[n];
            double tapInput[3];
            bool changed[3];
            float* read[3];
            float* cell[3];
            float* enter[3];
            const float* leave[3];
            for (int k = 0; k < 3; ++k) {
                tapInput[k] = mixes[k] * input;
                if (kMoving) changed[k] = lengths[n * 3 + k] != prev[k];
                read[k] = lines_[k].data() + at_;
                cell[k] = lines_[kChains == 1 ? 0 : k].data() + write_[k];
                enter[k] = histories_[k].data() + enter_[k];
                leave[k] = histories_[k].data() + leave_[k];
            }
            for (int32_t i = 0; i < steps; ++i) {
                if (kMoving) {
                    for (int k = 0; k < 3; ++k) {
                        if (!changed[k]) continue;
                        const double interp = tapweave::InterpolatedLengthFast(
                            lengths[n * 3 + k], prev[k], first + i + 1, factor, reciprocal);
                        length[k] = tapweave::TapLengthFromSamples(perSecond * interp * unit,
                                                                   length[k], lineSize);
                    }
                }
                float mean[3];
#pragma GCC unroll 3
                for (int k = 0; k < kChains; ++k) {
                    const float delayed = tapweave::ReadAndClear(read[k], i);
                    enter[k][i] = delayed;
                    sum[k] =
                        kKind == 0 ? delayed : tapweave::RunningSum(sum[k], delayed, leave[k][i]);
                    mean[k] = MeanFloat<kKind>(sum[k]);
                }
                const double fbTerm = static_cast<double>(mean[0]) * gain;
#pragma GCC unroll 3
                for (int k = 0; k < 3; ++k) {
                    const float flushed =
                        kChains == 1 ? tapweave::MultitapFlushed(tapInput[k], fbTerm)
                                     : tapweave::IndependentFlushed(mean[k], gain, tapInput[k]);
                    if (!kMoving) {
                        tapweave::AddFlushedToCell(cell[k] + i, flushed);
                    } else {
                        tapweave::FillInside(lines_[kChains == 1 ? 0 : k].data(), at_ + i,
                                             length[k], fill[k], tapweave::FiniteTapValue(flushed),
                                             lineSize);
                    }
                }
            }
        };
        auto output = [&](int32_t n) {
            if (kMoving) {
                for (int k = 0; k < 3; ++k) prev[k] = lengths[n * 3 + k];
            }
            if (kChains == 1) {
                out[n] = MeanFloat<kKind>(sum[0]);
            } else {
                double result = Mean<kKind>(sum[0]);
                result = static_cast<float>(result) + Mean<kKind>(sum[1]);
                result = static_cast<float>(result) + Mean<kKind>(sum[2]);
                out[n] = static_cast<float>(result);
            }
        };
        int32_t n = 0;
        while (n < kBlock) {
            int32_t room = lineSize - at_;
            for (int k = 0; k < 3; ++k) {
                if (!kMoving) room = std::min(room, lineSize - write_[k]);
                room = std::min(room, size - enter_[k]);
                if (kKind != 0) room = std::min(room, size - leave_[k]);
            }
            const int32_t clear = std::min(kBlock - n, (room - 1) / factor);
            if (clear > 0) {
                // Samples whose sub-steps reach no end of a ring: one stretch each.
                for (int32_t j = 0; j < clear; ++j, ++n) {
                    subSteps(n, 0, factor);
                    output(n);
                    Advance(factor, kKind != 0);
                }
            } else {
                for (int32_t i = 0; i < factor; ++i) {
                    subSteps(n, i, 1);
                    Step(kKind != 0);
                }
                output(n);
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

    void Advance(int32_t steps, bool running) {
        at_ += steps;
        for (int k = 0; k < 3; ++k) {
            if (!c_.moving) write_[k] += steps;
            enter_[k] += steps;
            if (running) leave_[k] += steps;
        }
    }
    void Step(bool running) {
        auto next = [](int32_t& p, int32_t size) { p = p + 1 == size ? 0 : p + 1; };
        next(at_, lineSize_);
        for (int k = 0; k < 3; ++k) {
            if (!c_.moving) next(write_[k], lineSize_);
            next(enter_[k], size_);
            if (running) next(leave_[k], size_);
        }
    }

    Config c_;
    int32_t size_, window_, lineSize_, kind_;
    float reciprocal_;
    double planted_ = 1.0;
    std::vector<float> lines_[3], histories_[3];
    float sum_[3] = {0.0f, 0.0f, 0.0f};
    int32_t length_[3], fill_[3], write_[3], enter_[3], leave_[3];
    int32_t at_ = 0;
    float prev_[3];
};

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

// ---- The limit checked against the module ---------------------------------------------------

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
    limit.Seed(access);
    if (plant) limit.Plant();
    std::vector<float> out(kBlock);
    int32_t differ = 0;
    for (int32_t b = 0; b < kVerifyBlocks; ++b) {
        tapweave::DelayModule::ProcessBlock(&module, 0, kBlock);
        limit.Block(in.data(), lengths.data(), out.data());
        for (int32_t n = 0; n < kBlock; ++n) {
            if (memcmp(&out[n], &pins[9][n], sizeof(float)) != 0) ++differ;
        }
    }
    module.Close();
    return differ;
}

/// `--verify_limit`: every configuration of the table; one line each, status 1 on a difference.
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
                    if (differ != 0) ++failed;
                }
            }
        }
    }
    return failed == 0 ? 0 : 1;
}

// ---- The table -----------------------------------------------------------------------------

std::string Format(const char* format, double a) {
    char text[64];
    snprintf(text, sizeof text, format, a);
    return text;
}

/// Passes every run on to the display reporter that the flags chose and keeps the fastest run
/// of each benchmark for the table. The console gets one line per benchmark (the median of its
/// runs) instead of every run.
class TableReporter : public benchmark::BenchmarkReporter {
public:
    explicit TableReporter(benchmark::BenchmarkReporter* display)
        : display_(display),
          console_(dynamic_cast<benchmark::ConsoleReporter*>(display) != nullptr) {}

    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            // The console shows a median per benchmark with repetitions, a run without, and
            // every error; other formats get everything.
            if (!console_ || (aggregate && run.aggregate_name == "median") ||
                (!aggregate && (run.repetitions <= 1 || run.error_occurred))) {
                shown.push_back(run);
            }
            if (aggregate || run.error_occurred) continue;
            const auto it = run.counters.find("items_per_second");
            if (it == run.counters.end() || !(it->second.value > 0.0)) continue;
            const double ns = 1e9 / it->second.value;             // per host sample
            const std::string name = run.run_name.function_name;  // without "/iterations:1"
            auto best = fastest_.find(name);
            if (best == fastest_.end() || ns < best->second) fastest_[name] = ns;
        }
        if (!shown.empty()) display_->ReportRuns(shown);
    }

    void Finalize() override {
        display_->Finalize();
        const std::string table = Table() + Instances() + Memory();
        std::ostream& out = console_ ? std::cout : std::cerr;
        out << table << std::flush;
    }

    void AddConfig(const Config& c) { configs_.push_back(c); }

private:
    bool Value(const std::string& name, double* ns) const {
        auto best = fastest_.find(name);
        if (best == fastest_.end()) return false;
        *ns = best->second;
        return true;
    }

    /// One verdict for a target over the configurations it covers.
    struct Verdict {
        explicit Verdict(const char* target) : what(target) {}
        std::string what;
        int measured = 0;
        int missed = 0;
        double worst = 0.0;
        std::string worstName;
        void Add(bool met, double value, const std::string& name) {
            ++measured;
            if (!met) ++missed;
            if (measured == 1 || value > worst) {
                worst = value;
                worstName = name;
            }
        }
        std::string Line(const char* unit) const {
            std::string line = "  " + what + ": ";
            if (measured == 0) return line + "not measured\n";
            line += missed == 0 ? "met" : "NOT MET";
            line += " (" + std::to_string(measured - missed) + " of " + std::to_string(measured) +
                    " met; worst " + worstName + Format(" %.2f", worst) + unit + ")\n";
            return line;
        }
    };

    std::string Table() const {
        std::ostringstream out;
        out << "\nns of CPU time, fastest run of each; module through its process entry, peers "
               "from STK,\nfloor = the averager's running update alone (multitap: one chain; "
               "independent: three\nchains in one loop, latencies overlapped; window 1: "
               "pass-through, no chain)\n";
        char line[256];
        snprintf(line, sizeof line, "%-32s %8s %8s %8s %7s %8s %7s %8s %7s  %s\n", "configuration",
                 "module", "module", "peer", "module/", "floor", "module/", "limit", "module/",
                 "targets");
        out << line;
        snprintf(line, sizeof line, "%-32s %8s %8s %8s %7s %8s %7s %8s %7s\n", "", "/sample",
                 "/substep", "/sample", "peer", "/substep", "floor", "/substep", "limit");
        out << line;

        Verdict peerTarget("every configuration <= 0.6x its peer, or within its floor limit");
        Verdict limitTarget("every configuration <= 1.15x its limit loop");
        Verdict steadyTarget("x4 and x16, steady L: <= 1.5x the floor (independent 1.6x)");
        Verdict movingTarget("x4 and x16, moving L: <= 2.5x the floor");
        for (const Config& c : configs_) {
            double module = 0.0, peer = 0.0, floor = 0.0, limit = 0.0;
            const std::string key = ConfigKey(c);
            if (!Value("module/" + key, &module)) continue;
            const bool hasLimit = Value("limit/" + key, &limit);
            const bool hasPeer = Value("peer/" + key, &peer);
            const bool hasFloor = Value("floor/" + FloorKey(c), &floor);
            const double os = c.oversample;
            const double peerRatio = hasPeer ? module / peer : 0.0;
            const double floorRatio = hasFloor ? module / floor : 0.0;
            const double floorLimit = c.moving      ? kMovingFloorLimit
                                      : c.mode == 0 ? kSteadyFloorLimit
                                                    : kIndependentSteadyFloorLimit;
            const bool withinFloor = hasFloor && floorRatio <= floorLimit;
            std::string targets;
            if (hasPeer || hasFloor) {
                const bool met = (hasPeer && peerRatio <= kPeerLimit) || withinFloor;
                peerTarget.Add(met, peerRatio, key);
                targets +=
                    met ? (hasPeer && peerRatio <= kPeerLimit ? "peer: met" : "peer: met via floor")
                        : "peer: NOT MET";
            }
            if (c.oversample >= 4 && hasFloor) {
                (c.moving ? movingTarget : steadyTarget).Add(withinFloor, floorRatio, key);
                targets += withinFloor ? "; floor: met" : "; floor: NOT MET";
            }
            if (hasLimit) {
                const bool met = module / limit <= kLimitLimit;
                limitTarget.Add(met, module / limit, key);
                targets += met ? "; limit: met" : "; limit: NOT MET";
            }
            snprintf(line, sizeof line, "%-32s %8.2f %8.2f %8s %7s %8s %7s %8s %7s  %s\n",
                     key.c_str(), module, module / os, hasPeer ? Format("%.2f", peer).c_str() : "-",
                     hasPeer ? Format("%.3f", peerRatio).c_str() : "-",
                     hasFloor ? Format("%.2f", floor / os).c_str() : "-",
                     hasFloor ? Format("%.2f", floorRatio).c_str() : "-",
                     hasLimit ? Format("%.2f", limit / os).c_str() : "-",
                     hasLimit ? Format("%.2f", module / limit).c_str() : "-", targets.c_str());
            out << line;
        }

        out << "(limit = the least work the rules ask of a sub-step in that configuration, as one\n"
               " plain loop: reads, averager updates, tap values, cell adds, lengths and fills)\n";
        out << "(targets per row: peer = at most 0.6x the peer or, met via floor, within the\n"
               " floor limit of its kind, 1.5x steady (independent 1.6x) or 2.5x moving; floor =\n"
               " within that limit, at x4 and x16 only; limit = at most 1.15x the limit loop)\n";

        Verdict silenceTarget("silence after sound <= 1.1x silence from reset");
        bool silenceHeader = false;
        for (int16_t mode = 0; mode <= 1; ++mode) {
            double after = 0.0, reset = 0.0;
            if (!Value(SilenceName(mode, true), &after) ||
                !Value(SilenceName(mode, false), &reset)) {
                continue;
            }
            if (!silenceHeader) {
                snprintf(line, sizeof line,
                         "\n10 s of silence at x%d, \"Damping\" %.1f (ns per host sample)\n"
                         "%-32s %12s %12s %8s\n",
                         kSilenceFactor, kSilenceDamping, "mode", "after burst", "from reset",
                         "ratio");
                out << line;
                silenceHeader = true;
            }
            const double ratio = after / reset;
            silenceTarget.Add(ratio <= kSilenceLimit, ratio, ModeName(mode));
            snprintf(line, sizeof line, "%-32s %12.2f %12.2f %8.3f  %s\n", ModeName(mode), after,
                     reset, ratio, ratio <= kSilenceLimit ? "met" : "NOT MET");
            out << line;
        }

        bool baselineHeader = false;
        for (const Config& c : configs_) {
            double module = 0.0, baseline = 0.0;
            const std::string key = ConfigKey(c);
            if (!Value("module/" + key, &module) || !Value("baseline/" + key, &baseline)) continue;
            if (!baselineHeader) {
                snprintf(line, sizeof line,
                         "\nthis build against TAPWEAVE_BENCH_BASELINE (ns per host sample)\n"
                         "%-32s %8s %8s %8s\n",
                         "configuration", "module", "baseline", "ratio");
                out << line;
                baselineHeader = true;
            }
            snprintf(line, sizeof line, "%-32s %8.2f %8.2f %8.3f\n", key.c_str(), module, baseline,
                     module / baseline);
            out << line;
        }

        out << "\ntargets\n"
            << peerTarget.Line("x peer") << limitTarget.Line("x limit")
            << steadyTarget.Line("x floor") << movingTarget.Line("x floor")
            << silenceTarget.Line("x");
        return out.str();
    }

    std::string Instances() const {
        std::ostringstream out;
        char line[200];
        bool header = false;
        for (int16_t mode = 0; mode <= 1; ++mode) {
            double one = 0.0;
            if (!Value(InstancesName(mode, 1), &one)) continue;
            if (!header) {
                snprintf(line, sizeof line,
                         "\n%s instances at x%d, \"Damping\" %.1f, moving L, one block each in "
                         "turn\n%-32s %10s %14s %10s\n",
                         "N", kInstancesFactor, kInstancesDamping, "instances", "N",
                         "ns/inst-sample", "against 1");
                out << line;
                header = true;
            }
            for (int32_t count : kInstanceCounts) {
                double ns = 0.0;
                if (!Value(InstancesName(mode, count), &ns)) continue;
                snprintf(line, sizeof line, "%-32s %10d %14.2f %10.3f\n", ModeName(mode), count, ns,
                         ns / one);
                out << line;
            }
        }
        if (header) {
            // What a block touches in each line that the mode uses: the read position's
            // stretch of a block's sub-steps and, ahead of it, the cells up to the longest tap;
            // in each history, the block's stretch and the window behind it.
            const AveragerShape shape = ShapeOf(kInstancesFactor, kInstancesDamping);
            const double block = static_cast<double>(kBlock) * kInstancesFactor;
            const double longest =
                static_cast<double>(TapSubSteps(kSteadyL[2] + kGlideDepth, kInstancesFactor));
            const double perSet = ((longest + block) + (shape.window + block)) * sizeof(float);
            char note[400];
            snprintf(note, sizeof note,
                     "(touched per instance and block: about %.0f KB multitap, %.0f KB "
                     "independent, the longest tap and a block of sub-steps per line, the window "
                     "and a block per history; caches here: L1d %ld KB, L2 %ld KB, L3 %ld KB)\n",
                     perSet / 1024.0, 3.0 * perSet / 1024.0, sysconf(_SC_LEVEL1_DCACHE_SIZE) / 1024,
                     sysconf(_SC_LEVEL2_CACHE_SIZE) / 1024, sysconf(_SC_LEVEL3_CACHE_SIZE) / 1024);
            out << note;
        }
        return out.str();
    }

    static std::string Memory() {
        std::ostringstream out;
        out << "\nmemory held per instance (object + 3 lines + 3 averager histories)\n";
        char line[160];
        snprintf(line, sizeof line, "%-8s %14s %14s %16s %16s\n", "factor", "44.1 kHz", "48 kHz",
                 "peer 1 line 44.1k", "peer 3 lines 44.1k");
        out << line;
        const int16_t factors[] = {1, 2, 4, 8, 16};
        for (int16_t os : factors) {
            size_t bytes[2];
            const float rates[2] = {44100.0f, 48000.0f};
            for (int r = 0; r < 2; ++r) {
                tapweave::DelayModule module(nullptr, 0);
                tapweave::DelayModuleAccess access(module);
                access.Oversample() = os;
                module.SetSampleRate(rates[r]);
                module.Open();
                bytes[r] = access.HeldBytes();
                module.Close();
            }
            const size_t peerLine = (os * 44100u + 1) * sizeof(stk::StkFloat);
            snprintf(line, sizeof line, "x%-7d %11.2f MB %11.2f MB %13.2f MB %13.2f MB\n", os,
                     bytes[0] / 1048576.0, bytes[1] / 1048576.0, peerLine / 1048576.0,
                     3 * peerLine / 1048576.0);
            out << line;
        }
        out << "(sizeof(DelayModule) = " << sizeof(tapweave::DelayModule) << " bytes)\n";
        return out.str();
    }

    benchmark::BenchmarkReporter* display_;
    bool console_;
    std::vector<Config> configs_;
    std::map<std::string, double> fastest_;
};

}  // namespace

int main(int argc, char** argv) {
    // `--verify_limit [--plant_limit_difference]`: the limit loops against the module, no timing.
    bool verify = false, plant = false;
    for (int i = 1; i < argc; ++i) {
        verify |= strcmp(argv[i], "--verify_limit") == 0;
        plant |= strcmp(argv[i], "--plant_limit_difference") == 0;
    }
    if (verify) return VerifyLimits(plant);

    // The machine is shared: by default every benchmark runs ten short times, all of them
    // interleaved at random, and the fastest run counts. Flags given on the command line come
    // later and win.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=10";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.05";
    args.insert(args.begin() + 1, {repetitions, interleave, minTime});
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    TableReporter reporter(benchmark::CreateDefaultDisplayReporter());
    const int16_t factors[] = {1, 4, 16};
    const float dampings[] = {0.0f, 0.5f};
    for (bool moving : {false, true}) {
        for (int16_t os : factors) {
            for (float damping : dampings) {
                for (int16_t mode = 0; mode <= 1; ++mode) {
                    const Config c{mode, os, damping, moving};
                    const std::string key = ConfigKey(c);
                    benchmark::RegisterBenchmark(("module/" + key).c_str(), BM_Module, c,
                                                 QV_MODULE_PATH);
                    if (BaselinePath() != nullptr) {
                        benchmark::RegisterBenchmark(("baseline/" + key).c_str(), BM_Module, c,
                                                     BaselinePath());
                    }
                    benchmark::RegisterBenchmark(("peer/" + key).c_str(), BM_Peer, c);
                    benchmark::RegisterBenchmark(("limit/" + key).c_str(), BM_Limit, c);
                    if (!moving) {
                        benchmark::RegisterBenchmark(("floor/" + FloorKey(c)).c_str(), BM_Floor, c);
                    }
                    reporter.AddConfig(c);
                }
            }
        }
    }
    for (int16_t mode = 0; mode <= 1; ++mode) {
        for (int32_t count : kInstanceCounts) {
            benchmark::RegisterBenchmark(InstancesName(mode, count).c_str(), BM_Instances, mode,
                                         count);
        }
    }
    for (int16_t mode = 0; mode <= 1; ++mode) {
        for (bool afterBurst : {true, false}) {
            benchmark::RegisterBenchmark(SilenceName(mode, afterBurst).c_str(), BM_Silence, mode,
                                         afterBurst)
                ->Iterations(1);
        }
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
