#include "RenderEngine.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "AllocWatch.h"
#include "HostBinding.h"
#include "PinRules.h"
#include "ToolError.h"

namespace qvhost {
namespace {

struct StatusEvent {
    int64_t frame = 0;
    int32_t pin = 0;
    int32_t status = PIN_STATIC;
};

// The pin statuses the host would send: every sample input at the start (the audio input
// running from the start; its end is known only when the signal ends), and an automated pin
// running from its first breakpoint to its last.
std::vector<StatusEvent> PlanEvents(const ControlPlan& plan, double rate) {
    std::vector<StatusEvent> events;
    if (plan.audio_in >= 0) events.push_back({0, plan.audio_in, PIN_RUNNING});
    for (const SampleControl& control : plan.samples) {
        if (!control.automated || control.curve.IsConstant()) {
            events.push_back({0, control.pin, PIN_STATIC});
            continue;
        }
        const std::vector<Breakpoint>& points = control.curve.Points();
        const int64_t begin = Curve::SampleAt(points.front().time, rate);
        const int64_t end = std::max(begin + 1, Curve::SampleAt(points.back().time, rate));
        if (begin > 0) events.push_back({0, control.pin, PIN_STATIC});
        events.push_back({begin, control.pin, PIN_RUNNING});
        events.push_back({end, control.pin, PIN_STATIC});
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const StatusEvent& a, const StatusEvent& b) { return a.frame < b.frame; });
    return events;
}

}  // namespace

std::unique_ptr<testhost::HostInstance> OpenInstance(const testhost::ModuleLibrary& library,
                                                     const ControlPlan& plan, double rate,
                                                     int32_t block) {
    testhost::InstanceOptions options;
    options.sample_rate = static_cast<float>(rate);
    options.buffer_frames = block;
    std::string error;
    std::unique_ptr<testhost::HostInstance> instance =
        testhost::HostInstance::Create(library, options, &error);
    if (!instance) {
        const std::string prefix = library.Path() + ": ";
        if (error.compare(0, prefix.size(), prefix) == 0) error.erase(0, prefix.size());
        throw ToolError("cannot create an instance of '" + library.Path() + "': " + error);
    }
    // Everything the module reads in its Open is in place before OP_OPEN, as in the host.
    for (const SettingControl& setting : plan.settings) {
        instance->SetSetting(setting.pin, setting.datatype, static_cast<uint32_t>(setting.value));
    }
    for (const SampleControl& control : plan.samples) {
        const float first = control.automated
                                ? qvpins::PinSampleOfFigure(control.curve.ValueAt(0.0))
                                : control.SampleValue();
        instance->FillPin(control.pin, first);
    }
    if (plan.audio_in >= 0) instance->FillPin(plan.audio_in, 0.0f);
    instance->Dispatch(OP_SET_BLOCK_SIZE, 0, block);
    instance->Open();
    return instance;
}

uint64_t EstimateRenderMemory(const testhost::ModuleLibrary& library, const ControlPlan& plan,
                              double rate, int32_t block, int channels, size_t pin_count,
                              uint64_t limit, uint64_t* per_instance) {
    // An instance is opened and run for a block while the watch counts what the module asks
    // for. So that measuring never takes more than the limit, the large requests are granted
    // one more at a time: probe k fails the k-th request of kLargeRequest bytes or more (the
    // module usually gives up asking after a failure, but the request is counted), until a
    // probe runs without an injected failure or what was asked passes the limit. Small
    // requests are never singled out, so the total granted is capped too: a request that would
    // take it past the limit fails (and is counted), however the module cuts up its memory.
    constexpr size_t kLargeRequest = 1 << 20;
    constexpr size_t kMaxProbes = 64;
    uint64_t module_bytes = 0;
    for (size_t k = 1; k <= kMaxProbes; ++k) {
        testhost::alloc::IgnoreScope host_side;
        const size_t injected_before = testhost::alloc::InjectedFailures();
        testhost::alloc::Watch watch;
        {
            testhost::alloc::FailureScope one_more(k, kLargeRequest);
            testhost::alloc::FailBeyond(limit >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(limit));
            try {
                std::unique_ptr<testhost::HostInstance> instance =
                    OpenInstance(library, plan, rate, block);
                instance->Process(0, block);
            } catch (const ToolError&) {
                // An instance that cannot be created is reported by the render itself.
            }
        }
        module_bytes = watch.Stop().bytes;
        if (testhost::alloc::InjectedFailures() == injected_before || module_bytes > limit) break;
    }
    const uint64_t frame_bytes = static_cast<uint64_t>(block) * sizeof(float);
    uint64_t automated = 0;
    for (const SampleControl& control : plan.samples) automated += control.automated ? 1 : 0;
    const uint64_t instance = module_bytes + pin_count * frame_bytes;
    const uint64_t tool = (2 * static_cast<uint64_t>(channels) + automated) * frame_bytes;
    if (per_instance != nullptr) *per_instance = instance;
    const uint64_t count = static_cast<uint64_t>(channels);
    if (instance > (UINT64_MAX - tool) / std::max<uint64_t>(count, 1)) return UINT64_MAX;
    return instance * count + tool;
}

namespace {

// Fails the module's allocations as --fail-alloc asks, for as long as it lives.
class FailurePlan {
public:
    explicit FailurePlan(size_t bytes) : active_(bytes != 0) {
        if (active_) testhost::alloc::FailAll(bytes);
    }
    ~FailurePlan() {
        if (active_) testhost::alloc::ClearFailures();
    }
    FailurePlan(const FailurePlan&) = delete;
    FailurePlan& operator=(const FailurePlan&) = delete;
    bool Active() const { return active_; }

private:
    bool active_;
};

// Noise output is judged on this many channels at most: it comes from every instance alike,
// and judging keeps a second or so of each channel.
constexpr int kJudgedChannels = 8;

// One render, in its steps: the instances opened, the blocks run, the summary made. Everything
// the block loop needs is allocated by the constructor, before the first block.
class Render {
public:
    Render(const ControlPlan& plan, SignalSource& source, SignalSink& sink,
           const RenderOptions& options);
    void OpenInstances(const testhost::ModuleLibrary& library, const FailurePlan& failures);
    void RunBlocks();
    void CloseInstances() { instances_.clear(); }
    RenderResult Summary(size_t failed_allocations) const;

private:
    int32_t NextBlock();
    void EndSignal(int64_t frame);
    void RunChannel(int c, int32_t n, size_t event_end);

    ControlPlan work_;  // the curves keep a cursor
    SignalSource& source_;
    SignalSink& sink_;
    const RenderOptions& options_;
    const int channels_;
    const int32_t block_;
    std::vector<SampleControl*> automated_;
    std::vector<std::vector<float>> curve_values_;
    std::vector<float> in_frames_;
    std::vector<float> out_frames_;
    std::vector<float> channel_in_;
    std::vector<StatusEvent> events_;
    std::vector<NoiseDetector> detectors_;
    std::vector<std::unique_ptr<testhost::HostInstance>> instances_;
    // The signal ends where the source stops delivering; until then its length is a hint.
    int64_t signal_end_ = -1;
    int64_t done_ = 0;
    size_t next_event_ = 0;
    double wall_seconds_ = 0.0;
    Levels levels_;
};

Render::Render(const ControlPlan& plan, SignalSource& source, SignalSink& sink,
               const RenderOptions& options)
    : work_(plan),
      source_(source),
      sink_(sink),
      options_(options),
      channels_(source.Channels()),
      block_(options.block) {
    for (SampleControl& control : work_.samples) {
        if (control.automated) automated_.push_back(&control);
    }
    const size_t block = static_cast<size_t>(block_);
    curve_values_.assign(automated_.size(), std::vector<float>(block));
    in_frames_.assign(block * channels_, 0.0f);
    out_frames_.assign(block * channels_, 0.0f);
    channel_in_.assign(block, 0.0f);
    events_ = PlanEvents(work_, options.rate);
    events_.reserve(events_.size() + 1);
    for (int c = 0; c < std::min(channels_, kJudgedChannels); ++c) {
        detectors_.emplace_back(options.rate);
    }
}

void Render::OpenInstances(const testhost::ModuleLibrary& library, const FailurePlan& failures) {
    for (int c = 0; c < channels_; ++c) {
        try {
            instances_.push_back(OpenInstance(library, work_, options_.rate, block_));
        } catch (const ToolError& e) {
            // Not the user's input at fault but the failures asked for: say so.
            const size_t failed = testhost::alloc::Peek().failed;
            if (!failures.Active() || failed == 0) throw;
            throw ToolError(std::string(e.what()) + " after " + std::to_string(failed) +
                                " allocation(s) failed by --fail-alloc",
                            kExitFailure);
        }
    }
}

// Reads the next block of input (zeros past the signal's end) and returns its length, 0 when
// the signal and its tail are done.
int32_t Render::NextBlock() {
    int32_t n = block_;
    int64_t got = 0;
    if (signal_end_ < 0) {
        got = source_.Read(in_frames_.data(), n);
        if (got < n) EndSignal(done_ + got);
    }
    if (signal_end_ >= 0) {
        n = static_cast<int32_t>(std::min<int64_t>(n, signal_end_ + options_.tail_frames - done_));
        if (n <= 0) return 0;
    }
    std::fill(in_frames_.begin() + got * channels_, in_frames_.begin() + n * channels_, 0.0f);
    return n;
}

void Render::EndSignal(int64_t frame) {
    signal_end_ = frame;
    // The audio input falls silent where the signal ends, if anything follows.
    if (work_.audio_in < 0 || options_.tail_frames <= 0) return;
    const StatusEvent stop = {signal_end_, work_.audio_in, PIN_STATIC};
    const auto at =
        std::lower_bound(events_.begin() + static_cast<std::ptrdiff_t>(next_event_), events_.end(),
                         stop, [](const StatusEvent& e, const StatusEvent& s) {
                             // After the input's own earlier event at that frame, if any.
                             return e.frame < s.frame || (e.frame == s.frame && e.pin == s.pin);
                         });
    events_.insert(at, stop);
}

void Render::RunBlocks() {
    const auto started = std::chrono::steady_clock::now();
    const int64_t hinted_total =
        source_.Frames() >= 0 ? source_.Frames() + options_.tail_frames : -1;
    for (;;) {
        if (options_.stop != nullptr && *options_.stop != 0) {
            throw ToolError("interrupted", kExitInterrupted);
        }
        const int32_t n = NextBlock();
        if (n == 0) break;
        for (size_t k = 0; k < automated_.size(); ++k) {
            automated_[k]->curve.Fill(done_, n, options_.rate, curve_values_[k].data());
        }
        size_t event_end = next_event_;
        while (event_end < events_.size() && events_[event_end].frame < done_ + n) ++event_end;
        for (int c = 0; c < channels_; ++c) RunChannel(c, n, event_end);
        next_event_ = event_end;

        levels_.Add(out_frames_.data(), static_cast<size_t>(n) * channels_);
        sink_.Write(out_frames_.data(), n);
        done_ += n;
        if (options_.progress) {
            options_.progress(done_,
                              signal_end_ >= 0 ? signal_end_ + options_.tail_frames : hinted_total);
        }
    }
    wall_seconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void Render::RunChannel(int c, int32_t n, size_t event_end) {
    testhost::HostInstance& instance = *instances_[c];
    const float* input = nullptr;
    if (work_.audio_in >= 0) {
        for (int32_t i = 0; i < n; ++i) {
            channel_in_[i] = in_frames_[static_cast<size_t>(i) * channels_ + c];
        }
        memcpy(instance.Buffer(work_.audio_in), channel_in_.data(),
               sizeof(float) * static_cast<size_t>(n));
        input = channel_in_.data();
    }
    for (size_t k = 0; k < automated_.size(); ++k) {
        memcpy(instance.Buffer(automated_[k]->pin), curve_values_[k].data(),
               sizeof(float) * static_cast<size_t>(n));
    }
    // The block is split where an event is due, as the host does.
    int32_t offset = 0;
    for (size_t e = next_event_; e < event_end; ++e) {
        const int32_t at = static_cast<int32_t>(events_[e].frame - done_);
        if (at > offset) {
            instance.Process(offset, at - offset);
            offset = at;
        }
        instance.SendEvent(
            qvbind::PinStatusEvent(instance.Clock(), events_[e].pin, events_[e].status));
    }
    if (offset < n) instance.Process(offset, n - offset);

    const float* out = instance.Buffer(work_.audio_out);
    if (c < static_cast<int>(detectors_.size())) detectors_[c].Feed(out, input, n, done_);
    for (int32_t i = 0; i < n; ++i) out_frames_[static_cast<size_t>(i) * channels_ + c] = out[i];
}

RenderResult Render::Summary(size_t failed_allocations) const {
    RenderResult result;
    result.channels = channels_;
    result.rate = options_.rate;
    result.frames = done_;
    result.wall_seconds = wall_seconds_;
    result.failed_allocations = failed_allocations;
    result.peak = levels_.peak;
    result.over_full_scale = levels_.over_full_scale;
    result.non_finite = levels_.non_finite;
    result.rms = levels_.Rms(static_cast<double>(done_) * channels_);

    int64_t noise_start = -1;
    for (const NoiseDetector& detector : detectors_) {
        if (detector.Detected() && (noise_start < 0 || detector.Start() < noise_start)) {
            noise_start = detector.Start();
        }
    }
    if (failed_allocations > 0) {
        result.noise = true;
        result.noise_evidence = std::to_string(failed_allocations) +
                                (failed_allocations == 1 ? " allocation" : " allocations") +
                                " failed";
    }
    if (noise_start >= 0) {
        result.noise = true;
        if (!result.noise_evidence.empty()) result.noise_evidence += ", ";
        result.noise_evidence += "its hiss is in the output";
        result.noise_start_seconds = static_cast<double>(noise_start) / options_.rate;
    }
    return result;
}

}  // namespace

void Levels::Add(const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const double v = samples[i];
        if (!std::isfinite(v)) {
            non_finite = true;
            continue;
        }
        const double magnitude = std::fabs(v);
        peak = std::max(peak, magnitude);
        if (magnitude > 1.0) ++over_full_scale;
        sum_squares += v * v;
    }
}

RenderResult RenderModule(const testhost::ModuleLibrary& library, const ControlPlan& plan,
                          SignalSource& source, SignalSink& sink, const RenderOptions& options) {
    Render render(plan, source, sink, options);
    // The tool's own allocations are never counted or failed; the test host lifts this for the
    // duration of each call into the module.
    testhost::alloc::IgnoreScope host_side;
    testhost::alloc::Watch watch;
    FailurePlan failures(options.fail_alloc_bytes);
    render.OpenInstances(library, failures);
    render.RunBlocks();
    render.CloseInstances();
    return render.Summary(watch.Stop().failed);
}

}  // namespace qvhost
