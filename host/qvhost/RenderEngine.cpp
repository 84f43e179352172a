#include "RenderEngine.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "AllocWatch.h"
#include "ToolError.h"

namespace qvhost {
namespace {

// The lattice of the module's noise output: integers times the single-precision 1/32767 and 0.1.
constexpr double kNoiseStep = static_cast<double>(0x1.0002p-15f) * static_cast<double>(0.1f);
// Float rounding moves a value of the lattice by up to 0.002 steps near the top of the range.
constexpr double kNoiseTolerance = 0.01;
constexpr int32_t kNoiseRun = 256;
constexpr int32_t kNoiseVariety = 128;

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

void NoiseDetector::Feed(const float* samples, int32_t count, int64_t first_frame) {
    for (int32_t n = 0; n < count; ++n) {
        const float v = samples[n];
        // r = 0 gives an exact zero; a decaying tail of tiny values is not on the lattice.
        bool on_lattice = v == 0.0f;
        if (v > 0.0f && v <= 0.1f) {
            const double q = static_cast<double>(v) / kNoiseStep;
            const double r = std::nearbyint(q);
            on_lattice = r >= 1.0 && r <= 32767.0 && std::fabs(q - r) < kNoiseTolerance;
        }
        if (!on_lattice) {
            run_ = 0;
            continue;
        }
        if (run_ == 0) {
            run_start_ = first_frame + n;
            changes_ = 0;
            nonzero_ = 0;
        } else if (v != last_) {
            ++changes_;
        }
        last_ = v;
        if (v != 0.0f) ++nonzero_;
        if (run_ < kNoiseRun) ++run_;
        if (!detected_ && run_ >= kNoiseRun && changes_ >= kNoiseVariety &&
            nonzero_ >= kNoiseVariety) {
            detected_ = true;
            start_ = run_start_;
        }
    }
}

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
        switch (setting.datatype) {
            case DT_CHOICE:
                instance->SetChoice(setting.pin, static_cast<int16_t>(setting.value));
                break;
            case DT_FLAG:
                instance->SetFlag(setting.pin, static_cast<uint8_t>(setting.value));
                break;
            default:
                instance->SetWord32(setting.pin, static_cast<uint32_t>(setting.value));
                break;
        }
    }
    for (const SampleControl& control : plan.samples) {
        const float first = control.automated
                                ? static_cast<float>(control.curve.ValueAt(0.0) / 10.0)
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
    // probe runs without an injected failure or what was asked passes the limit.
    constexpr size_t kLargeRequest = 1 << 20;
    constexpr size_t kMaxProbes = 64;
    uint64_t module_bytes = 0;
    for (size_t k = 1; k <= kMaxProbes; ++k) {
        testhost::alloc::IgnoreScope host_side;
        const size_t injected_before = testhost::alloc::InjectedFailures();
        testhost::alloc::Watch watch;
        {
            testhost::alloc::FailureScope one_more(k, kLargeRequest);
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

RenderResult RenderModule(const testhost::ModuleLibrary& library, const ControlPlan& plan,
                          SignalSource& source, SignalSink& sink, const RenderOptions& options) {
    const int channels = source.Channels();
    const int32_t block = options.block;
    // The signal ends where the source stops delivering; until then its length is a hint.
    int64_t signal_end = -1;
    const int64_t hinted_total = source.Frames() >= 0 ? source.Frames() + options.tail_frames : -1;

    RenderResult result;
    result.channels = channels;
    result.rate = options.rate;

    // Everything the loop needs is allocated here, before the first block.
    ControlPlan work = plan;  // the curves keep a cursor
    std::vector<SampleControl*> automated;
    for (SampleControl& control : work.samples) {
        if (control.automated) automated.push_back(&control);
    }
    std::vector<std::vector<float>> curve_values(automated.size(),
                                                 std::vector<float>(static_cast<size_t>(block)));
    std::vector<float> in_frames(static_cast<size_t>(block) * channels, 0.0f);
    std::vector<float> out_frames(static_cast<size_t>(block) * channels, 0.0f);
    std::vector<StatusEvent> events = PlanEvents(work, options.rate);
    events.reserve(events.size() + 1);
    std::vector<NoiseDetector> detectors(static_cast<size_t>(channels));
    std::vector<std::unique_ptr<testhost::HostInstance>> instances;

    // The tool's own allocations are never counted or failed; the test host lifts this for the
    // duration of each call into the module.
    testhost::alloc::IgnoreScope host_side;
    testhost::alloc::Watch watch;
    struct FailurePlan {
        explicit FailurePlan(size_t bytes) : active(bytes != 0) {
            if (active) testhost::alloc::FailAll(bytes);
        }
        ~FailurePlan() {
            if (active) testhost::alloc::ClearFailures();
        }
        bool active;
    } failure_plan(options.fail_alloc_bytes);

    for (int c = 0; c < channels; ++c) {
        try {
            instances.push_back(OpenInstance(library, work, options.rate, block));
        } catch (const ToolError& e) {
            // Not the user's input at fault but the failures asked for: say so.
            const size_t failed = testhost::alloc::Peek().failed;
            if (!failure_plan.active || failed == 0) throw;
            throw ToolError(std::string(e.what()) + " after " + std::to_string(failed) +
                                " allocation(s) failed by --fail-alloc",
                            kExitFailure);
        }
    }

    const auto started = std::chrono::steady_clock::now();
    double sum_squares = 0.0;
    float peak = 0.0f;
    size_t next_event = 0;
    int64_t done = 0;
    for (;;) {
        if (options.stop != nullptr && *options.stop != 0) {
            throw ToolError("interrupted", kExitInterrupted);
        }
        int32_t n = block;
        int64_t got = 0;
        if (signal_end < 0) {
            got = source.Read(in_frames.data(), n);
            if (got < n) {
                signal_end = done + got;
                // The audio input falls silent where the signal ends, if anything follows.
                if (work.audio_in >= 0 && options.tail_frames > 0) {
                    const StatusEvent stop = {signal_end, work.audio_in, PIN_STATIC};
                    const auto at = std::lower_bound(
                        events.begin() + static_cast<std::ptrdiff_t>(next_event), events.end(),
                        stop, [](const StatusEvent& e, const StatusEvent& s) {
                            // After the input's own earlier event at that frame, if any.
                            return e.frame < s.frame || (e.frame == s.frame && e.pin == s.pin);
                        });
                    events.insert(at, stop);
                }
            }
        }
        if (signal_end >= 0) {
            n = static_cast<int32_t>(std::min<int64_t>(n, signal_end + options.tail_frames - done));
            if (n <= 0) break;
        }
        std::fill(in_frames.begin() + got * channels, in_frames.begin() + n * channels, 0.0f);
        for (size_t k = 0; k < automated.size(); ++k) {
            automated[k]->curve.Fill(done, n, options.rate, curve_values[k].data());
        }

        size_t event_end = next_event;
        while (event_end < events.size() && events[event_end].frame < done + n) ++event_end;

        for (int c = 0; c < channels; ++c) {
            testhost::HostInstance& instance = *instances[c];
            if (work.audio_in >= 0) {
                float* in = instance.Buffer(work.audio_in);
                for (int32_t i = 0; i < n; ++i)
                    in[i] = in_frames[static_cast<size_t>(i) * channels + c];
            }
            for (size_t k = 0; k < automated.size(); ++k) {
                memcpy(instance.Buffer(automated[k]->pin), curve_values[k].data(),
                       sizeof(float) * static_cast<size_t>(n));
            }
            // The block is split where an event is due, as the host does.
            int32_t offset = 0;
            for (size_t e = next_event; e < event_end; ++e) {
                const int32_t at = static_cast<int32_t>(events[e].frame - done);
                if (at > offset) {
                    instance.Process(offset, at - offset);
                    offset = at;
                }
                QVEvent event;
                memset(&event, 0, sizeof event);
                event.time_stamp = instance.Clock();
                event.type = EVT_PIN_STATUS;
                event.value1 = events[e].status;
                event.pointer = events[e].pin;
                instance.SendEvent(event);
            }
            if (offset < n) instance.Process(offset, n - offset);

            const float* out = instance.Buffer(work.audio_out);
            detectors[c].Feed(out, n, done);
            for (int32_t i = 0; i < n; ++i) {
                out_frames[static_cast<size_t>(i) * channels + c] = out[i];
            }
        }
        next_event = event_end;

        const size_t samples = static_cast<size_t>(n) * channels;
        for (size_t i = 0; i < samples; ++i) {
            const float v = out_frames[i];
            if (!std::isfinite(v)) {
                result.non_finite = true;
                continue;
            }
            const float magnitude = std::fabs(v);
            if (magnitude > peak) peak = magnitude;
            if (magnitude > 1.0f) ++result.over_full_scale;
            sum_squares += static_cast<double>(v) * v;
        }
        sink.Write(out_frames.data(), n);
        done += n;
        if (options.progress) {
            options.progress(done,
                             signal_end >= 0 ? signal_end + options.tail_frames : hinted_total);
        }
    }
    const int64_t total = done;
    result.frames = total;
    result.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    instances.clear();
    result.failed_allocations = watch.Stop().failed;
    result.peak = peak;
    const double count = static_cast<double>(total) * channels;
    result.rms = count > 0.0 ? std::sqrt(sum_squares / count) : 0.0;

    int64_t noise_start = -1;
    for (const NoiseDetector& detector : detectors) {
        if (detector.Detected() && (noise_start < 0 || detector.Start() < noise_start)) {
            noise_start = detector.Start();
        }
    }
    if (result.failed_allocations > 0) {
        result.noise = true;
        result.noise_evidence = std::to_string(result.failed_allocations) +
                                (result.failed_allocations == 1 ? " allocation" : " allocations") +
                                " failed";
    }
    if (noise_start >= 0) {
        result.noise = true;
        if (!result.noise_evidence.empty()) result.noise_evidence += ", ";
        result.noise_evidence += "its hiss is in the output";
        result.noise_start_seconds = static_cast<double>(noise_start) / options.rate;
    }
    return result;
}

}  // namespace qvhost
