// Tapweave2 through the test host, driven by fuzzer input and checked against the reference
// model bit for bit.
//
// The input bytes choose, for one or two instances at once: the sample rate and the settings at
// OP_OPEN; then a list of steps: renders (pin signals with NaN, infinities, huge, negative and
// subnormal values, glides and spikes; block sizes and buffer offsets; events queued inside the
// block), "Oversample", "Mode", "Polarity" and "Scale" changes between blocks, dispatcher
// requests (a new sample rate, a second OP_OPEN, the requests that must change nothing), and
// process calls of zero or negative length. Every sample of "Out" must equal the reference's
// (NaN against NaN), or, where the reference has no buffers, be noise output; the pin buffers'
// guard zones must stay intact. A mismatch aborts with the sample, its bits and the state.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DelaySignals.h"
#include "QVHost.h"

namespace {

using tapweave_test::FloatBits;
using tapweave_test::PinSample;
using tapweave_test::ReferenceDelay;
using tapweave_test::SameFloat;
using tapweave_test::Settings;

const testhost::ModuleLibrary* g_library = nullptr;
bool g_verbose = false;  // QV_FUZZ_VERBOSE: one line per step, to read what an input does

[[noreturn]] __attribute__((format(printf, 1, 2))) void Fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fprintf(stderr, "fuzz_module: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    abort();
}

float FromBits(uint32_t bits) {
    float x;
    memcpy(&x, &bits, sizeof x);
    return x;
}

constexpr int32_t kBufferFrames = 512;
constexpr int32_t kMaxFramesPerInput = 3000;
constexpr int kMaxSteps = 64;
constexpr int32_t kMaxLineFloats = 400000;

// The sample input pins, in the order of PinSample's fields.
constexpr int kInputs = 9;
const char* const kInputNames[kInputs] = {"In",   "L1",   "L2",       "L3",     "Mix1",
                                          "Mix2", "Mix3", "Feedback", "Damping"};
enum Kind { kAudio, kLength, kMix, kFeedback, kDamping };
const Kind kInputKinds[kInputs] = {kAudio, kLength, kLength,   kLength, kMix,
                                   kMix,   kMix,    kFeedback, kDamping};

// Values that sit on an edge somewhere: not a number, infinite, huge, subnormal, signed zero,
// integer limits, unity feedback, one line length.
const uint32_t kOddBits[] = {
    0x7FC00000u,  // quiet NaN
    0xFFC00000u,  // negative quiet NaN
    0x7F800001u,  // signalling NaN
    0x7FC0DEADu,  // the host's guard pattern
    0x7F800000u,  // +inf
    0xFF800000u,  // -inf
    0x7F7FFFFFu,  // largest float
    0xFF7FFFFFu,  // most negative float
    0x00000001u,  // smallest subnormal
    0x80000001u,  // its negative
    0x007FFFFFu,  // largest subnormal
    0x00800000u,  // smallest normal
    0x80800000u,  // its negative
    0x00000000u,  // +0
    0x80000000u,  // -0
    0x4F000000u,  // 2^31
    0xCF000000u,  // -2^31
    0x4F800000u,  // 2^32
    0x7149F2CAu,  // 1e30
    0xF149F2CAu,  // -1e30
    0x3DCCCCCDu,  // 0.1 (unity feedback)
    0x3DCCCCCEu,  // just above it
    0x3F800000u,  // 1
    0xBF800000u,  // -1
    0x441A0000u,  // 616 (one second of inches)
    0x42C80000u,  // 100 (one second of milliseconds)
    0x2206C2E3u,  // about 1.8e-18, near the flush bias
    0x0C000000u,  // 2^-103, below the flush threshold after scaling
};

// The range in which a kind's ordinary values fall (sample values, the host's scale / 10).
void OrdinaryRange(Kind kind, float* low, float* span) {
    switch (kind) {
        case kAudio:
            *low = -2.0f, *span = 4.0f;
            return;
        case kLength:
            *low = -5.0f, *span = 700.0f;
            return;
        case kMix:
            *low = -0.5f, *span = 2.0f;
            return;
        case kFeedback:
            *low = -0.15f, *span = 0.3f;
            return;
        case kDamping:
            *low = -0.2f, *span = 1.4f;
            return;
    }
}

float PickValue(FuzzedDataProvider& in, Kind kind) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            return FromBits(in.PickValueInArray(kOddBits));
        case 1:
            return FromBits(in.ConsumeIntegral<uint32_t>());
        case 2:  // short taps that come back within the run
            if (kind == kLength)
                return static_cast<float>(in.ConsumeIntegralInRange<int>(0, 80)) * 0.125f;
            [[fallthrough]];
        default: {
            float low, span;
            OrdinaryRange(kind, &low, &span);
            const double unit = in.ConsumeIntegral<uint16_t>() / 65535.0;
            return static_cast<float>(low + span * unit);
        }
    }
}

/// One pin's signal over a render: a constant, a glide, a spike, fresh values every sample, or
/// the pin's last value carried on.
void MakeSignal(FuzzedDataProvider& in, Kind kind, int32_t frames, float* last,
                std::vector<float>* signal) {
    signal->resize(static_cast<size_t>(frames));
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            *last = PickValue(in, kind);
            [[fallthrough]];
        case 1:  // carried on
            std::fill(signal->begin(), signal->end(), *last);
            break;
        case 2: {  // a glide, as automation would make
            const float start = PickValue(in, kind);
            const double step =
                in.ConsumeIntegral<int16_t>() / (kind == kLength ? 2048.0 : 65536.0);
            for (int32_t n = 0; n < frames; ++n) {
                (*signal)[static_cast<size_t>(n)] = static_cast<float>(start + step * n);
            }
            break;
        }
        case 3: {  // one sample out of line
            std::fill(signal->begin(), signal->end(), *last);
            const int32_t at = in.ConsumeIntegralInRange<int32_t>(0, frames - 1);
            (*signal)[static_cast<size_t>(at)] = PickValue(in, kind);
            break;
        }
        default: {  // fresh every sample, for as long as the input lasts
            for (int32_t n = 0; n < frames; ++n) {
                (*signal)[static_cast<size_t>(n)] =
                    in.remaining_bytes() > 0 ? PickValue(in, kind) : *last;
            }
            break;
        }
    }
    *last = signal->back();
}

float PickRate(FuzzedDataProvider& in) {
    // Mostly short lines (1000 Hz wraps within a render) that keep the runs quick; the
    // non-positive, non-finite and enormous rates make buffer sizes that cannot be had.
    const float rates[] = {1000.0f,
                           1000.0f,
                           1000.0f,
                           2205.0f,
                           2205.0f,
                           8000.0f,
                           8000.0f,
                           44100.0f,
                           48000.0f,
                           96000.0f,
                           1.0f,
                           1.5f,
                           7.0f,
                           0.0f,
                           -44100.0f,
                           3e9f,
                           441.0f,
                           440.9f,
                           std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
    return in.PickValueInArray(rates);
}

int16_t PickFactor(FuzzedDataProvider& in) {
    const int16_t factors[] = {1, 1, 1, 2, 2, 4, 4, 8, 16, 0, 3, 5, 12, -1, -32768};
    return in.PickValueInArray(factors);
}

int16_t PickChoice(FuzzedDataProvider& in) {
    const int16_t values[] = {0, 1, 0, 1, 2, -1, 32767, -32768};
    return in.PickValueInArray(values);
}

/// One instance with its reference and what the host has told it.
struct Subject {
    std::unique_ptr<testhost::HostInstance> host;
    std::unique_ptr<ReferenceDelay> reference;
    int32_t inputPin[kInputs] = {};
    int32_t outPin = -1;
    int32_t oversamplePin = -1, polarityPin = -1, modePin = -1, scalePin = -1;
    Settings settings;
    float rate = 44100.0f;      ///< the last OP_SET_SAMPLE_RATE
    float openRate = 44100.0f;  ///< the rate at the last OP_OPEN, which the module works at
    float last[kInputs] = {};
    int64_t rendered = 0;

    void Apply() {
        host->SetChoice(oversamplePin, settings.oversample);
        host->SetChoice(polarityPin, settings.polarity);
        host->SetChoice(modePin, settings.mode);
        host->SetChoice(scalePin, settings.scale);
    }
    /// A factor whose lines would be too long for a fuzzing run is taken as 1. Lines of any
    /// size are the module's business (a negative factor at a negative rate asks for 5.8 GB
    /// per line), but here they would only measure the allocator, and long averager windows
    /// that are summed anew in every sub-step make a run take seconds.
    void SetFactor(int16_t factor, float atRate) {
        if (ReferenceDelay::LineFloats(factor, atRate) > kMaxLineFloats) factor = 1;
        settings.oversample = factor;
    }
    /// OP_OPEN: the module reads the rate and the factor now; the reference starts anew.
    void Open() {
        SetFactor(settings.oversample, rate);
        Apply();
        host->Dispatch(OP_OPEN);
        openRate = rate;
        reference.reset(new ReferenceDelay(rate, settings.oversample));
    }
};

bool Setup(FuzzedDataProvider& in, Subject* s) {
    testhost::InstanceOptions options;
    options.buffer_frames = kBufferFrames;
    std::string error;
    s->host = testhost::HostInstance::Create(*g_library, options, &error);
    if (s->host == nullptr) Fail("cannot create an instance: %s", error.c_str());
    for (int i = 0; i < kInputs; ++i) {
        s->inputPin[i] = s->host->PinIndex(kInputNames[i]);
        if (s->inputPin[i] < 0) Fail("no pin %s", kInputNames[i]);
    }
    s->outPin = s->host->PinIndex("Out");
    s->oversamplePin = s->host->PinIndex("Oversample");
    s->polarityPin = s->host->PinIndex("Polarity");
    s->modePin = s->host->PinIndex("Mode");
    s->scalePin = s->host->PinIndex("Scale");
    if (s->outPin < 0 || s->oversamplePin < 0 || s->polarityPin < 0 || s->modePin < 0 ||
        s->scalePin < 0) {
        Fail("a pin is missing");
    }
    PinSample defaults;
    const float start[kInputs] = {defaults.in,        defaults.length[0], defaults.length[1],
                                  defaults.length[2], defaults.mix[0],    defaults.mix[1],
                                  defaults.mix[2],    defaults.feedback,  defaults.damping};
    for (int i = 0; i < kInputs; ++i) s->last[i] = start[i];

    s->rate = PickRate(in);
    s->host->Dispatch(OP_SET_SAMPLE_RATE, in.ConsumeIntegral<int32_t>(), 0, nullptr, s->rate);
    s->settings.oversample = PickFactor(in);
    s->settings.polarity = PickChoice(in);
    s->settings.mode = PickChoice(in);
    s->settings.scale = PickChoice(in);
    s->Apply();
    s->Open();
    return true;
}

void QueueEvents(FuzzedDataProvider& in, Subject& s, int32_t frames) {
    const int count = in.ConsumeIntegralInRange<int>(0, 3);
    for (int e = 0; e < count; ++e) {
        QVEvent event;
        memset(&event, 0, sizeof event);
        event.time_stamp = s.host->Clock() +
                           static_cast<uint32_t>(in.ConsumeIntegralInRange<int32_t>(0, frames - 1));
        // Every type but EVT_RUN_METHOD, whose pointer the module would call.
        const int32_t types[] = {EVT_PIN_STATUS, EVT_PIN_STATUS, EVT_DATA, 1, 3, 99, -5};
        event.type = in.PickValueInArray(types);
        event.value1 = in.ConsumeIntegral<int32_t>();
        event.value2 = in.ConsumeIntegral<int32_t>();
        if (event.type == EVT_PIN_STATUS) {
            // Mostly the 14 pins, now and then one the host does not have.
            const int32_t pin = in.ConsumeIntegralInRange<int32_t>(0, 15);
            event.pointer = pin == 14 ? -1 : pin;
        } else {
            event.pointer = in.ConsumeIntegral<int32_t>();
        }
        s.host->QueueEvent(event);
    }
}

void Render(FuzzedDataProvider& in, Subject& s, int which, int32_t* budget) {
    const int32_t frames = in.ConsumeIntegralInRange<int32_t>(1, std::min(*budget, 700));
    *budget -= frames;
    const int32_t blocks[] = {1, 2, 3, 7, 16, 64, 100, 256, kBufferFrames};
    const int32_t block = in.ConsumeBool() ? in.PickValueInArray(blocks)
                                           : in.ConsumeIntegralInRange<int32_t>(1, kBufferFrames);
    const int32_t offset =
        in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int32_t>(0, kBufferFrames - 1);
    QueueEvents(in, s, frames);

    std::vector<std::vector<float>> inputs(s.host->Pins().size());
    for (int i = 0; i < kInputs; ++i) {
        MakeSignal(in, kInputKinds[i], frames, &s.last[i],
                   &inputs[static_cast<size_t>(s.inputPin[i])]);
    }
    if (g_verbose) {
        fprintf(stderr,
                "[%d] render %d samples, block %d, offset %d; rate %g, oversample %d, "
                "mode %d, polarity %d, scale %d\n",
                which, frames, block, offset, s.openRate, s.settings.oversample, s.settings.mode,
                s.settings.polarity, s.settings.scale);
    }
    const std::vector<float> got = s.host->Render(inputs, frames, block, offset);
    if (static_cast<int32_t>(got.size()) != frames) {
        Fail("instance %d: %zu samples out of a render of %d", which, got.size(), frames);
    }
    for (int32_t n = 0; n < frames; ++n) {
        PinSample p;
        const size_t at = static_cast<size_t>(n);
        p.in = inputs[static_cast<size_t>(s.inputPin[0])][at];
        for (int k = 0; k < 3; ++k) {
            p.length[k] = inputs[static_cast<size_t>(s.inputPin[1 + k])][at];
            p.mix[k] = inputs[static_cast<size_t>(s.inputPin[4 + k])][at];
        }
        p.feedback = inputs[static_cast<size_t>(s.inputPin[7])][at];
        p.damping = inputs[static_cast<size_t>(s.inputPin[8])][at];
#if defined(QV_FUZZ_PLANTED_FAULT)
        // The deliberately broken build: the reference hears "In" one float step louder, which
        // the comparison must notice as soon as an echo of it comes back.
        if (p.in != 0.0f) p.in = std::nextafter(p.in, std::numeric_limits<float>::infinity());
#endif
        const float expected = s.reference->Process(p, s.settings);
        const float out = got[at];
        if (s.reference->LastWasNoise()) {
            // The generator is the module's own: whatever it draws, a hiss stays within the
            // noise level.
            if (!(std::fabs(out) <= 0.1f)) {
                Fail("instance %d, sample %lld: %a (0x%08x) is not noise output", which,
                     static_cast<long long>(s.rendered + n), out, FloatBits(out));
            }
        } else if (!SameFloat(out, expected)) {
            Fail(
                "instance %d, sample %lld of the run (%d of this render, block %d, offset %d): "
                "Out %a (0x%08x), reference %a (0x%08x); rate %a, oversample %d, polarity %d, "
                "mode %d, scale %d; pins In %a L %a %a %a Mix %a %a %a Feedback %a Damping %a",
                which, static_cast<long long>(s.rendered + n), n, block, offset, out,
                FloatBits(out), expected, FloatBits(expected), s.rate, s.settings.oversample,
                s.settings.polarity, s.settings.mode, s.settings.scale, p.in, p.length[0],
                p.length[1], p.length[2], p.mix[0], p.mix[1], p.mix[2], p.feedback, p.damping);
        }
    }
    s.rendered += frames;
    if (!s.host->AllGuardsIntact())
        Fail("instance %d: a pin buffer's guard zone was written", which);
}

/// Requests that must answer as the dispatcher's table says and leave the delay as it was.
void Request(FuzzedDataProvider& in, Subject& s, int which) {
    int32_t opcode = 0, index = 0, value = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: {
            QVPinProperties record;
            memset(&record, 0xA5, sizeof record);
            index = in.ConsumeIntegralInRange<int32_t>(-2, 16);
            const int32_t answer = s.host->Dispatch(OP_GET_PIN_PROPERTIES, index, 0, &record, 0.0f);
            if (answer != (index >= 0 && index < 14 ? 1 : 0)) {
                Fail("instance %d: OP_GET_PIN_PROPERTIES %d answered %d", which, index, answer);
            }
            return;
        }
        case 1:
            opcode = OP_SET_BLOCK_SIZE;
            break;
        case 2:
            opcode = OP_COMMAND_8;
            break;
        case 3:
            opcode = OP_COMMAND_12;
            break;
        case 4: {
            // Requests without a meaning (and, rarely, the two that are reported as a failed
            // check).
            const int32_t others[] = {
                4, 5, 9, 11, 13, 1000, -1, INT32_MIN, 4, 5, 9, OP_REJECTED_7, OP_REJECTED_10};
            opcode = in.PickValueInArray(others);
            break;
        }
        default: {
            opcode = in.ConsumeIntegral<int32_t>();
            // Leave out the requests with an effect (taken elsewhere) or that want a record.
            if (opcode == OP_OPEN || opcode == OP_CLOSE || opcode == OP_SET_SAMPLE_RATE ||
                opcode == OP_GET_PIN_PROPERTIES || opcode == OP_REJECTED_7 ||
                opcode == OP_REJECTED_10) {
                opcode = 13;
            }
            break;
        }
    }
    index = in.ConsumeIntegral<int32_t>();
    value = in.ConsumeIntegral<int32_t>();
    const float opt = FromBits(in.ConsumeIntegral<uint32_t>());
    const int32_t answer = s.host->Dispatch(opcode, index, value, nullptr, opt);
    if (answer != 0) Fail("instance %d: opcode %d answered %d", which, opcode, answer);
}

/// Process calls without samples change nothing, "Out" included.
void EmptyProcess(FuzzedDataProvider& in, Subject& s, int which) {
    const float* out = s.host->Buffer(s.outPin);
    const std::vector<float> before(out, out + kBufferFrames);
    const int32_t frames = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int32_t>(INT32_MIN, -1);
    const int32_t offset = in.ConsumeIntegralInRange<int32_t>(0, kBufferFrames - 1);
    s.host->Process(offset, frames);
    if (memcmp(before.data(), out, sizeof(float) * kBufferFrames) != 0) {
        Fail("instance %d: a process call of %d samples wrote Out", which, frames);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* path = getenv("QV_FUZZ_MODULE");
    std::string error;
    static std::unique_ptr<testhost::ModuleLibrary> library = testhost::ModuleLibrary::Load(
        path != nullptr && *path != '\0' ? path : QV_MODULE_PATH, &error);
    if (library == nullptr) Fail("%s", error.c_str());
    g_library = library.get();
    g_verbose = getenv("QV_FUZZ_VERBOSE") != nullptr;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int count = in.ConsumeIntegralInRange<int>(1, 2);
    Subject subjects[2];
    for (int i = 0; i < count; ++i) Setup(in, &subjects[i]);

    int32_t budget = kMaxFramesPerInput;
    for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0 && budget > 0; ++step) {
        const int which = count == 2 ? in.ConsumeIntegralInRange<int>(0, 1) : 0;
        Subject& s = subjects[which];
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
            case 0:
                s.SetFactor(PickFactor(in), s.openRate);
                s.Apply();
                break;
            case 1:
                s.settings.mode = PickChoice(in);
                s.Apply();
                break;
            case 2:
                s.settings.polarity = PickChoice(in);
                s.Apply();
                break;
            case 3:
                s.settings.scale = PickChoice(in);
                s.Apply();
                break;
            case 4:
                Request(in, s, which);
                break;
            case 5:  // a new rate takes effect at the next OP_OPEN
                s.rate = PickRate(in);
                s.host->Dispatch(OP_SET_SAMPLE_RATE, in.ConsumeIntegral<int32_t>(), 0, nullptr,
                                 s.rate);
                break;
            case 6:
                s.Open();
                break;
            case 7:
                EmptyProcess(in, s, which);
                break;
            default:
                Render(in, s, which, &budget);
                break;
        }
    }
    for (int i = 0; i < count; ++i) {
        const int32_t answer = subjects[i].host->Close();
        if (answer != 1) Fail("instance %d: OP_CLOSE answered %d", i, answer);
    }
    return 0;
}
