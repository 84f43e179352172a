#include "ModuleRuns.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchConfig.h"
#include "QVHost.h"

namespace tapweave_bench {

/// Another build of the module to compare with in the same interleaved run: the library that
/// TAPWEAVE_BENCH_BASELINE names (for instance a copy of an earlier Tapweave2.qvp), or null.
const char* BaselinePath() {
    const char* path = getenv("TAPWEAVE_BENCH_BASELINE");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}

namespace {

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

/// Plays `burst` through "In" (`in`) in blocks of kBlock, the last one shorter, and leaves "In"
/// silent after it.
void PlayBurst(testhost::HostInstance& host, float* in, const std::vector<float>& burst) {
    const int32_t total = static_cast<int32_t>(burst.size());
    for (int32_t done = 0; done < total; done += kBlock) {
        const int32_t frames = std::min(kBlock, total - done);
        std::copy(burst.begin() + done, burst.begin() + done + frames, in);
        host.Process(0, frames);
    }
    std::fill(in, in + kBlock, 0.0f);
}

}  // namespace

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
        if (afterBurst) PlayBurst(*host, in, burst);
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

/// Silence in `c`: after a reset, or after a 0.5 s burst and kTailFrames of silence.
void BM_Quiet(benchmark::State& state, Config c, bool afterTail) {
    const std::vector<float> silence(kBlock, 0.0f);
    std::string error;
    auto host = OpenModule(c, silence, &error);
    if (host == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    float* in = host->Buffer(host->PinIndex("In"));
    if (afterTail) {
        PlayBurst(*host, in, Noise(kBurstFrames));
        for (int32_t done = 0; done < kTailFrames; done += kBlock) host->Process(0, kBlock);
    }
    for (auto _ : state) {
        host->Process(0, kBlock);
        Keep(host->Buffer(host->OutPin())[kBlock - 1]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

}  // namespace tapweave_bench
