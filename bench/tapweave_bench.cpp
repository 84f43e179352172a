// Tapweave2 against a plain STK build of the same idea, in ns per host sample.
//
// Module: the loaded Tapweave2 library, driven through its process entry by the test host, in
// blocks of kBlock samples. Configurations: multitap and independent mode, oversampling 1, 4 and
// 16, "Damping" 0 and 0.5, steady L values and L values that change in every sample.
//
// Peer: stk::TapDelay with three taps at the module's tap lengths (in sub-steps), the weighted
// tap sum through stk::OnePole and fed back into the line, ticked `oversample` times per host
// sample on a line `oversample` times longer. With changing L values it takes the new lengths
// once per host sample through setTapDelays.
//
// After the runs a table gives module / peer per configuration and the memory one instance of
// each holds per factor. The steady configurations aim at a ratio of at most 0.75.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DelayModule.h"
#include "DelayModuleAccess.h"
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

struct Config {
    int16_t mode;  ///< 0 multitap, 1 independent; the peer has one structure for both
    int16_t oversample;
    float damping;
    bool modulated;
};

std::string ConfigName(const Config& c, bool peer) {
    std::string name = peer ? "peer" : (c.mode == 0 ? "multitap" : "independent");
    name += "/x" + std::to_string(c.oversample);
    name += c.damping == 0.0f ? "/damping0" : "/damping0.5";
    name += c.modulated ? "/modulated" : "/steady";
    return name;
}

/// Deterministic white noise in [-0.5, 0.5).
std::vector<float> Noise(int32_t frames) {
    std::vector<float> out(static_cast<size_t>(frames));
    uint32_t state = 12345u;
    for (float& x : out) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(state >> 8) * 0x1p-24f - 0.5f;
    }
    return out;
}

/// L value of tap k at sample n of a block: steady, or a triangle that changes every sample
/// and closes at the block boundary.
float LengthAt(int k, int32_t n, bool modulated) {
    if (!modulated) return kSteadyL[k];
    const int32_t half = kBlock / 2;
    const int32_t phase = n < half ? n : kBlock - n;
    return kSteadyL[k] + kGlideDepth * static_cast<float>(phase + k) / static_cast<float>(half);
}

/// The tap length in sub-steps that the module computes for an L value in inches.
unsigned long TapSubSteps(float length, int16_t oversample) {
    return static_cast<unsigned long>((static_cast<double>(oversample) * kRate) * length *
                                      static_cast<double>(1.0f / 616.0f));
}

const qvhost::ModuleLibrary& Library() {
    static std::unique_ptr<qvhost::ModuleLibrary> library = [] {
        std::string error;
        auto loaded = qvhost::ModuleLibrary::Load(QV_MODULE_PATH, &error);
        if (loaded == nullptr) {
            fprintf(stderr, "%s\n", error.c_str());
            exit(1);
        }
        return loaded;
    }();
    return *library;
}

void BM_Module(benchmark::State& state, Config c) {
    qvhost::InstanceOptions options;
    options.buffer_frames = kBlock;
    options.sample_rate = kRate;
    std::string error;
    auto host = qvhost::HostInstance::Create(Library(), options, &error);
    if (host == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    host->SetChoice(host->PinIndex("Oversample"), c.oversample);
    host->SetChoice(host->PinIndex("Mode"), c.mode);
    host->Open();
    const std::vector<float> in = Noise(kBlock);
    std::copy(in.begin(), in.end(), host->Buffer(host->PinIndex("In")));
    const char* lengthPins[3] = {"L1", "L2", "L3"};
    const char* mixPins[3] = {"Mix1", "Mix2", "Mix3"};
    for (int k = 0; k < 3; ++k) {
        float* length = host->Buffer(host->PinIndex(lengthPins[k]));
        for (int32_t n = 0; n < kBlock; ++n) length[n] = LengthAt(k, n, c.modulated);
        host->FillPin(host->PinIndex(mixPins[k]), kMix[k]);
    }
    host->FillPin(host->PinIndex("Feedback"), kFeedback);
    host->FillPin(host->PinIndex("Damping"), c.damping);
    // Past the first fill and the averager's first window.
    for (int i = 0; i < 20; ++i) host->Process(0, kBlock);

    for (auto _ : state) {
        host->Process(0, kBlock);
        benchmark::DoNotOptimize(host->Buffer(host->OutPin())[kBlock - 1]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

/// The peer: what one would write with STK for the same job.
class PeerDelay {
public:
    PeerDelay(int16_t oversample, float damping)
        : oversample_(oversample),
          taps_(std::vector<unsigned long>(3, 0),
                static_cast<unsigned long>(oversample * static_cast<unsigned long>(kRate))),
          outs_(1, 4),  // 3 taps plus the channel that TapDelay::tick(input, frames) reads past
          lowpass_(damping == 0.0f ? 0.0 : 0.98) {
        SetLengths(kSteadyL);
    }
    void SetLengths(const float* lengths) {
        std::vector<unsigned long> delays(3);
        for (int k = 0; k < 3; ++k) delays[k] = TapSubSteps(lengths[k], oversample_);
        taps_.setTapDelays(delays);
    }
    float Tick(float input) {
        for (int s = 0; s < oversample_; ++s) {
            taps_.tick(input + feedbackGain_ * last_, outs_);
            const stk::StkFloat sum = outs_[0] * kMix[0] + outs_[1] * kMix[1] + outs_[2] * kMix[2];
            last_ = lowpass_.tick(sum);
        }
        return static_cast<float>(last_);
    }
    size_t HeldBytes() const {
        return sizeof(*this) + (static_cast<size_t>(oversample_) * static_cast<size_t>(kRate) + 1) *
                                   sizeof(stk::StkFloat);
    }

private:
    int16_t oversample_;
    stk::TapDelay taps_;
    stk::StkFrames outs_;
    stk::OnePole lowpass_;
    stk::StkFloat feedbackGain_ = 10.0 * kFeedback / 3.0;
    stk::StkFloat last_ = 0.0;
};

void BM_Peer(benchmark::State& state, Config c) {
    PeerDelay peer(c.oversample, c.damping);
    const std::vector<float> in = Noise(kBlock);
    std::vector<float> lengths(static_cast<size_t>(kBlock) * 3);
    for (int32_t n = 0; n < kBlock; ++n) {
        for (int k = 0; k < 3; ++k) lengths[n * 3 + k] = LengthAt(k, n, c.modulated);
    }
    std::vector<float> out(kBlock);
    auto block = [&] {
        for (int32_t n = 0; n < kBlock; ++n) {
            if (c.modulated) peer.SetLengths(&lengths[n * 3]);
            out[n] = peer.Tick(in[n]);
        }
    };
    for (int i = 0; i < 20; ++i) block();
    for (auto _ : state) {
        block();
        benchmark::DoNotOptimize(out[kBlock - 1]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

/// The console output, plus a summary of module / peer per configuration at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // Host samples per second of CPU time.
            const auto it = run.counters.find("items_per_second");
            if (it == run.counters.end() || !(it->second.value > 0.0)) continue;
            const double ns = 1e9 / it->second.value;
            // With repetitions, the fastest run stands for the configuration: the machine is
            // shared, and other work only ever adds time.
            if (run.run_type == Run::RT_Aggregate) continue;
            const std::string name = run.run_name.str();
            auto best = fastest_.find(name);
            if (best == fastest_.end() || ns < best->second) fastest_[name] = ns;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        auto value = [&](const std::string& name, double* ns) {
            auto best = fastest_.find(name);
            if (best == fastest_.end()) return false;
            *ns = best->second;
            return true;
        };
        printf("\nns of CPU time per host sample, module (through the process entry) / STK peer\n");
        printf("%-38s %10s %10s %8s %10s\n", "configuration", "module", "peer", "ratio",
               "ns/substep");
        bool anySteady = false, allMet = true;
        double worst = 0.0;
        for (const std::string& config : order_) {
            double module = 0.0, peer = 0.0;
            if (!value("module/" + config, &module) || !value("peer/" + PeerKey(config), &peer)) {
                continue;
            }
            const double ratio = module / peer;
            const bool steady = config.find("/steady") != std::string::npos;
            const int os = std::stoi(config.substr(config.find("/x") + 2));
            printf("%-38s %10.2f %10.2f %8.3f %10.2f%s\n", config.c_str(), module, peer, ratio,
                   module / os, steady ? (ratio <= 0.75 ? "  meets 0.75" : "  MISSES 0.75") : "");
            if (steady) {
                anySteady = true;
                allMet = allMet && ratio <= 0.75;
                worst = std::max(worst, ratio);
            }
        }
        if (anySteady) {
            printf("steady configurations: worst ratio %.3f, target 0.75: %s\n", worst,
                   allMet ? "met" : "missed");
        }
        PrintMemory();
    }

    /// Configurations in printing order, as "mode/xN/dampingD/kind".
    void Add(const std::string& config) { order_.push_back(config); }

private:
    /// The peer has no mode: "multitap/x4/damping0/steady" -> "x4/damping0/steady".
    static std::string PeerKey(const std::string& config) {
        return config.substr(config.find('/') + 1);
    }

    static void PrintMemory() {
        printf("\nmemory held per instance (object + 3 lines + 3 averager histories)\n");
        printf("%-8s %14s %14s %14s %14s\n", "factor", "44.1 kHz", "48 kHz", "peer 44.1k",
               "peer 48k");
        const int16_t factors[] = {1, 2, 4, 8, 16};
        for (int16_t os : factors) {
            size_t bytes[2];
            const float rates[2] = {44100.0f, 48000.0f};
            for (int r = 0; r < 2; ++r) {
                DelayModule module(nullptr, 0);
                tapweave::DelayModuleAccess access(module);
                access.Oversample() = os;
                module.SetSampleRate(rates[r]);
                module.Open();
                bytes[r] = access.HeldBytes();
                module.Close();
            }
            const size_t peer441 = (os * 44100u + 1) * sizeof(stk::StkFloat);
            const size_t peer48 = (os * 48000u + 1) * sizeof(stk::StkFloat);
            printf("x%-7d %11.2f MB %11.2f MB %11.2f MB %11.2f MB\n", os, bytes[0] / 1048576.0,
                   bytes[1] / 1048576.0, peer441 / 1048576.0, peer48 / 1048576.0);
        }
        printf("(sizeof(DelayModule) = %zu bytes)\n", sizeof(DelayModule));
    }

    std::vector<std::string> order_;
    std::map<std::string, double> fastest_;
};

}  // namespace

int main(int argc, char** argv) {
    // The machine is shared: by default every configuration runs ten short times, module and
    // peer interleaved at random, and the fastest run counts. Flags given on the command line
    // come later and win.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=10";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.05";
    args.insert(args.begin() + 1, {repetitions, interleave, minTime});
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    const int16_t factors[] = {1, 4, 16};
    const float dampings[] = {0.0f, 0.5f};
    for (bool modulated : {false, true}) {
        for (int16_t os : factors) {
            for (float damping : dampings) {
                Config peer{0, os, damping, modulated};
                benchmark::RegisterBenchmark(ConfigName(peer, true).c_str(), BM_Peer, peer);
                for (int16_t mode = 0; mode <= 1; ++mode) {
                    Config c{mode, os, damping, modulated};
                    const std::string name = ConfigName(c, false);
                    benchmark::RegisterBenchmark(("module/" + name).c_str(), BM_Module, c);
                    reporter.Add(name);
                }
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
