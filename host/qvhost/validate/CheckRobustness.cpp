// Hostile and unusual input: pin values far outside any range, events (also badly timed ones),
// and the cost and traces of subnormal numbers.
#include <float.h>
#include <math.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "Checks.h"

namespace qvhost::validate {

namespace {

struct Extreme {
    const char* text;
    float value;
    bool random = false;  ///< a new random value in every sample instead of `value`
};

/// Any float at all: half of them raw bit patterns (NaN payloads, infinities, subnormals
/// included), half of them of random sign and decimal magnitude from 1e-45 to 1e38.
float AnyFloat(Random& rng) {
    if (rng.Chance(0.5)) {
        const uint32_t bits = static_cast<uint32_t>(rng.Next());
        float value;
        memcpy(&value, &bits, sizeof value);
        return value;
    }
    const float magnitude = static_cast<float>(pow(10.0, rng.Uniform(-45.0, 38.5)));
    return rng.Chance(0.5) ? magnitude : -magnitude;
}

/// The values every input pin is driven with, beyond its range and beyond numbers.
std::vector<Extreme> Extremes(const PinModel& model, int32_t pin) {
    const float lo = model.lo[static_cast<size_t>(pin)];
    const float hi = model.hi[static_cast<size_t>(pin)];
    return {
        {"nan", NAN},
        {"inf", INFINITY},
        {"-inf", -INFINITY},
        {"3.40282347e+38", FLT_MAX},
        {"-3.40282347e+38", -FLT_MAX},
        {"1e+30", 1e30f},
        {"-1e+30", -1e30f},
        {"1000 x the top of its range", hi * 1000.0f},
        {"far below its range", lo - (hi - lo) * 100.0f - 1.0f},
        {"1e-40 (subnormal)", 1e-40f},
        {"-0", -0.0f},
        {"0", 0.0f},
        {"random values of any size, sign and bit pattern", 0.0f, true},
    };
}

/// Resets an instance the way a host can: a stream choice pin to another value for one sample
/// and back; without such a pin, a fresh instance. Returns the rig to carry on with.
std::unique_ptr<Rig> Reset(Context& context, const std::string& name, std::unique_ptr<Rig> rig,
                           const RigSetup& setup, const Signals& normal, int64_t* pos) {
    const PinModel& model = context.model;
    if (model.stream_choices.empty()) {
        rig->Close();
        return MakeRig(context, name, setup);
    }
    const int32_t pin = model.stream_choices.front();
    const int16_t current = rig->Choice(pin);
    if (rig->SeenChoice(pin) != current) {
        // The module has not seen the current value yet: that change is the reset.
        rig->Block(normal, *pos, 1, 0, nullptr);
        ++*pos;
        return rig;
    }
    // The nearest other value keeps the detour cheap (an oversampling factor of 2, not 16).
    int16_t other = current;
    int best = INT32_MAX;
    for (int16_t v : model.choice_values[static_cast<size_t>(pin)]) {
        const int distance = std::abs(static_cast<int>(v) - current);
        if (v != current && distance < best) {
            best = distance;
            other = v;
        }
    }
    rig->SetChoice(pin, other);
    rig->Block(normal, *pos, 1, 0, nullptr);
    ++*pos;
    rig->SetChoice(pin, current);
    return rig;
}

/// The first non-finite sample of `out`, or -1.
int64_t FirstNonFinite(const Output& out, size_t* stream) {
    for (size_t s = 0; s < out.streams.size(); ++s) {
        for (size_t i = 0; i < out.streams[s].size(); ++i) {
            if (!isfinite(out.streams[s][i]) && !IsUnwritten(out.streams[s][i])) {
                *stream = s;
                return static_cast<int64_t>(i);
            }
        }
    }
    return -1;
}

/// pins.fuzz: each input in turn driven with every extreme value, then every pin at once, each
/// excursion followed by a return to normal and a reset after which the output must be clean.
class FuzzRun {
public:
    FuzzRun(Context& context, const char* name, Random& rng)
        : context_(context),
          name_(name),
          model_(context.model),
          rng_(rng),
          setup_(At44100(512)),
          normal_(NormalSignals(model_, rng_, kStream)) {}

    void Run() {
        for (int32_t pin : model_.inputs) {
            if (!EachExtreme(pin)) return;
        }
        for (int round = 0; round < context_.plan.fuzz_mixed_rounds; ++round) {
            if (!MixedRound(round)) return;
        }
        Conclude(context_, name_, {},
                 std::to_string(values_tried_) + " extreme values on " +
                     std::to_string(model_.inputs.size()) + " inputs and " +
                     std::to_string(context_.plan.fuzz_mixed_rounds) +
                     " mixed rounds; clean output after each reset");
    }

private:
    static constexpr int64_t kStream = 1 << 16;

    /// `pin` held at each extreme value for a few blocks, recovering after each.
    bool EachExtreme(int32_t pin) {
        const int32_t sizes[] = {64, 1, 200, 17, 512};
        std::unique_ptr<Rig> rig = MakeRig(context_, name_, setup_);
        if (!rig) return false;
        int64_t pos = 0;
        rig->Render(normal_, pos, 256, 64, 0, nullptr);
        pos += 256;
        for (const Extreme& e : Extremes(model_, pin)) {
            Signals bad = normal_;
            std::vector<float>& samples = bad.samples[static_cast<size_t>(pin)];
            samples.clear();
            if (e.random) {
                samples.resize(static_cast<size_t>(kStream));
                for (float& x : samples) x = AnyFloat(rng_);
            }
            bad.constant[static_cast<size_t>(pin)] = e.value;
            bad.in_range = false;
            const std::string what = "pin " + model_.Name(pin) + " = " + e.text;
            rig->SetPhase(what);
            for (int b = 0; b < context_.plan.fuzz_blocks; ++b) {
                const int32_t n = sizes[b % 5];
                rig->Block(bad, pos, n, static_cast<int32_t>(rng_.Int(0, 512 - n)), nullptr);
                pos += n;
            }
            ++values_tried_;
            if (!Recover(rig, &pos, what)) return false;
        }
        rig->Close();
        return true;
    }

    /// Every pin at once, every sample a different value, choices switching between calls.
    bool MixedRound(int round) {
        std::unique_ptr<Rig> rig = MakeRig(context_, name_, setup_);
        if (!rig) return false;
        const int64_t frames = 2048;
        const Signals bad = MixedSignals(frames);
        const std::string what =
            "every pin fuzzed at once (round " + std::to_string(round + 1) + ")";
        rig->SetPhase(what);
        int64_t pos = 0;
        while (pos < frames) {
            for (int32_t pin : model_.choices) {
                if (!rng_.Chance(0.1)) continue;
                const auto& values = model_.choice_values[static_cast<size_t>(pin)];
                rig->SetChoice(pin, values[static_cast<size_t>(
                                        rng_.Int(0, static_cast<int64_t>(values.size()) - 1))]);
            }
            const int32_t n =
                static_cast<int32_t>(std::min<int64_t>(rng_.Int(1, 256), frames - pos));
            rig->Block(bad, pos, n, static_cast<int32_t>(rng_.Int(0, 512 - n)), nullptr);
            pos += n;
        }
        // Choices back to their defaults first: recovery is judged in the normal configuration.
        for (int32_t pin : model_.choices)
            rig->SetChoice(pin, model_.choice_default[static_cast<size_t>(pin)]);
        if (!Recover(rig, &pos, what)) return false;
        rig->Close();
        return true;
    }

    /// Every input mostly holding one value for a while, as a host's control would, the value
    /// an extreme, any float or one in range.
    Signals MixedSignals(int64_t frames) {
        Signals bad = normal_;
        bad.in_range = false;
        for (int32_t pin : model_.inputs) {
            const std::vector<Extreme> pool = Extremes(model_, pin);
            std::vector<float>& v = bad.samples[static_cast<size_t>(pin)];
            v.resize(static_cast<size_t>(frames));
            const float lo = model_.lo[static_cast<size_t>(pin)];
            const float hi = model_.hi[static_cast<size_t>(pin)];
            float value = model_.normal[static_cast<size_t>(pin)];
            for (float& x : v) {
                if (rng_.Chance(0.02)) {
                    const double kind = rng_.Unit();
                    const int64_t fixed = static_cast<int64_t>(pool.size()) - 2;  // not "random"
                    if (kind < 0.4) {
                        value = pool[static_cast<size_t>(rng_.Int(0, fixed))].value;
                    } else if (kind < 0.6) {
                        value = AnyFloat(rng_);
                    } else {
                        value = static_cast<float>(rng_.Uniform(lo, hi));
                    }
                }
                x = value;
            }
        }
        return bad;
    }

    /// After an excursion: back to normal, a reset, then the output must be clean.
    bool Recover(std::unique_ptr<Rig>& rig, int64_t* pos, const std::string& what) {
        rig->SetPhase(what + " and back to normal with a reset");
        rig = Reset(context_, name_, std::move(rig), setup_, normal_, pos);
        if (!rig) return false;
        Output out;
        rig->Render(normal_, *pos, 512, 128, 0, &out);
        *pos += 512;
        size_t s = 0;
        const int64_t bad = FirstNonFinite(out, &s);
        if (bad >= 0) {
            context_.Result(name_, Status::kFail,
                            "no clean output after " + what +
                                " returned to normal and a reset: sample " + std::to_string(bad) +
                                " of " + model_.Name(model_.outputs[s]) + " is " +
                                FloatText(out.streams[s][static_cast<size_t>(bad)]));
            return false;
        }
        rig->SetPhase("");
        return true;
    }

    Context& context_;
    const char* name_;
    const PinModel& model_;
    Random& rng_;
    const RigSetup setup_;
    const Signals normal_;
    int values_tried_ = 0;
};

void Fuzz(Context& context, const char* name, Random& rng) {
    FuzzRun(context, name, rng).Run();
}

/// Every input held at each end of its range, and a hair past each end: the ends are values a
/// host sends whenever a control is turned all the way, and a value one step past them comes from
/// any rounding on the way. The output must be finite for all of them.
void RangeEnds(Context& context, const char* name, Random& rng) {
    const PinModel& model = context.model;
    RigSetup setup = At44100(512);
    const int64_t stream = 1 << 16;
    const int64_t hold = 4096;
    Signals normal = NormalSignals(model, rng, stream);
    struct Value {
        std::string text;
        std::vector<std::pair<int32_t, float>> pins;
        bool in_range;
    };
    std::vector<Value> values;
    std::vector<std::pair<int32_t, float>> all_lo, all_hi;
    for (int32_t pin : model.inputs) {
        const float lo = model.lo[static_cast<size_t>(pin)];
        const float hi = model.hi[static_cast<size_t>(pin)];
        const std::string pin_name = "pin " + model.Name(pin);
        values.push_back(
            {pin_name + " = " + FloatText(lo) + " (the bottom of its range)", {{pin, lo}}, true});
        values.push_back(
            {pin_name + " = " + FloatText(hi) + " (the top of its range)", {{pin, hi}}, true});
        values.push_back(
            {pin_name + " = " + FloatText(nextafterf(lo, -INFINITY)) + " (just below its range)",
             {{pin, nextafterf(lo, -INFINITY)}},
             false});
        values.push_back(
            {pin_name + " = " + FloatText(nextafterf(hi, INFINITY)) + " (just above its range)",
             {{pin, nextafterf(hi, INFINITY)}},
             false});
        all_lo.push_back({pin, lo});
        all_hi.push_back({pin, hi});
    }
    values.push_back({"every input at the bottom of its range", all_lo, true});
    values.push_back({"every input at the top of its range", all_hi, true});

    std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
    if (!rig) return;
    int64_t pos = 0;
    rig->Render(normal, pos, 256, 64, 0, nullptr);
    pos += 256;
    for (const Value& v : values) {
        Signals held = normal;
        for (const auto& p : v.pins) {
            held.samples[static_cast<size_t>(p.first)].clear();
            held.constant[static_cast<size_t>(p.first)] = p.second;
        }
        held.in_range = v.in_range;
        rig->SetPhase(v.text);
        Output out;
        rig->RenderRandom(held, pos, hold, 512, rng, &out);
        pos += hold;
        size_t s = 0;
        const int64_t bad = FirstNonFinite(out, &s);
        if (bad >= 0) {
            context.Result(name, Status::kFail,
                           "sample " + std::to_string(bad) + " of " + model.Name(model.outputs[s]) +
                               " is " + FloatText(out.streams[s][static_cast<size_t>(bad)]) +
                               " with " + v.text + "; " + setup.label);
            return;
        }
        // Back to normal from a fresh start, so that one value's trace cannot hide in the next.
        rig->SetPhase(v.text + " and back to normal with a reset");
        rig = Reset(context, name, std::move(rig), setup, normal, &pos);
        if (!rig) return;
    }
    rig->Close();
    Conclude(context, name, {},
             std::to_string(values.size()) +
                 " settings: each input at both ends of its range "
                 "and one step past them, then all at once; output finite for all");
}

/// What this child has written to standard error so far (the sandbox sends it to a file).
std::string StderrSoFar() {
    fflush(stderr);
    struct stat st;
    if (fstat(2, &st) != 0 || !S_ISREG(st.st_mode)) return "";
    std::string text(static_cast<size_t>(std::min<off_t>(st.st_size, 1 << 20)), '\0');
    const ssize_t n = pread(2, &text[0], text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

void Events(Context& context, const char* name, Random& rng, bool wrong_time) {
    const PinModel& model = context.model;
    RigSetup setup = At44100(512);
    std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
    if (!rig) return;
    const int64_t frames = context.plan.event_frames;
    Signals signals = NormalSignals(model, rng, frames);
    const size_t stderr_before = Lines(StderrSoFar());
    const int32_t pins = model.Count();
    int delivered = 0;

    auto stamp = [&]() -> uint32_t {
        const uint32_t clock = rig->Instance().Clock();
        if (!wrong_time) return clock;
        switch (rng.Int(0, 5)) {
            case 0:
                return clock + 1;
            case 1:
                return clock - 1;
            case 2:
                return clock + 100000;
            case 3:
                return clock == 0 ? 1u : 0u;
            case 4:
                return 0xFFFFFFFFu;
            default:
                return clock - 4096;
        }
    };
    auto send = [&](int32_t type, int32_t value1, int32_t value2, intptr_t pointer) {
        QVEvent e{};
        e.time_stamp = stamp();
        e.type = type;
        e.value1 = value1;
        e.value2 = value2;
        e.pointer = pointer;
        rig->Event(e);
        ++delivered;
    };

    // Every pin through every status once, then events at random between calls. Run-method
    // events are never sent: their pointer is a code address only the module itself knows.
    for (int32_t pin = 0; pin < pins; ++pin) {
        for (int32_t status : {PIN_STATIC, PIN_ONE_SHOT, PIN_RUNNING})
            send(EVT_PIN_STATUS, status, 0, pin);
    }
    const int32_t unknown_types[] = {1, 3, 4, 20, 22, 99, -1};
    for (int64_t pos = 0; pos < frames;) {
        const int64_t count = rng.Int(0, 3);
        for (int64_t k = 0; k < count; ++k) {
            switch (rng.Int(0, 2)) {
                case 0:
                    send(EVT_PIN_STATUS, static_cast<int32_t>(rng.Int(0, 2)), 0,
                         rng.Int(0, pins - 1));
                    break;
                case 1:
                    send(EVT_DATA, static_cast<int32_t>(rng.Next()),
                         static_cast<int32_t>(rng.Next()),
                         static_cast<intptr_t>(rng.Int(0, pins - 1)));
                    break;
                default:
                    send(unknown_types[rng.Int(0, 6)], static_cast<int32_t>(rng.Next()),
                         static_cast<int32_t>(rng.Next()), 0);
                    break;
            }
        }
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(rng.Int(1, 512), frames - pos));
        rig->Block(signals, pos, n, static_cast<int32_t>(rng.Int(0, 512 - n)), nullptr);
        pos += n;
    }
    rig->Close();
    std::string summary = std::to_string(delivered) + " events";
    if (wrong_time) {
        const size_t reports = Lines(StderrSoFar()) - stderr_before;
        summary += " with wrong time stamps; the module wrote " + std::to_string(reports) +
                   " line" + (reports == 1 ? "" : "s") + " to standard error";
    } else {
        summary += " on time: pin statuses, data and unknown types";
    }
    Conclude(context, name, {}, summary);
}

void EventsOnTime(Context& context, const char* name, Random& rng) {
    Events(context, name, rng, false);
}
void EventsWrongTime(Context& context, const char* name, Random& rng) {
    Events(context, name, rng, true);
}

void SubnormalTail(Context& context, const char* name, Random& rng) {
    const PinModel& model = context.model;
    const float rate = 44100.0f;
    const int64_t burst = static_cast<int64_t>(rate / 4);
    const int64_t tail = static_cast<int64_t>(rate * context.plan.tail_seconds);
    // The defaults, then each control at the middle of its range: a decaying tail exists only
    // under some settings (feedback, damping), and which ones is the module's business.
    struct Setting {
        std::string text;
        int32_t pin;
        float value;
    };
    std::vector<Setting> settings = {{"the defaults", -1, 0.0f}};
    for (int32_t pin : model.controls) {
        const float mid =
            0.5f * (model.lo[static_cast<size_t>(pin)] + model.hi[static_cast<size_t>(pin)]);
        if (mid != model.normal[static_cast<size_t>(pin)]) {
            // Named on the host's scale (10 x the sample value), as every other command does.
            settings.push_back({model.Name(pin) + " = " + FloatText(mid * 10.0f), pin, mid});
        }
    }
    uint64_t subnormal = 0;
    uint64_t examined = 0;
    std::string first;
    for (const Setting& setting : settings) {
        RigSetup setup;
        setup.capacity = 4096;
        setup.label = "44100 Hz, " + setting.text + ", decaying tail";
        std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
        if (!rig) return;
        Signals signals = NormalSignals(model, rng, burst);
        for (int32_t pin : model.audio) signals.samples[static_cast<size_t>(pin)].push_back(0.0f);
        if (setting.pin >= 0) signals.constant[static_cast<size_t>(setting.pin)] = setting.value;
        Output out;
        rig->Render(signals, 0, burst + tail, 4096, 0, &out);
        rig->Close();
        for (const std::vector<float>& s : out.streams) {
            for (size_t i = static_cast<size_t>(burst); i < s.size(); ++i) {
                ++examined;
                if (fpclassify(s[i]) != FP_SUBNORMAL) continue;
                if (subnormal++ == 0) {
                    char when[32];
                    snprintf(when, sizeof when, "%.3f", static_cast<double>(i - burst) / rate);
                    first = std::string(when) + " s into the tail with " + setting.text;
                }
            }
        }
    }
    const std::string span = std::to_string(settings.size()) + " settings x " +
                             FloatText(static_cast<float>(context.plan.tail_seconds)) + " s";
    if (subnormal > 0) {
        context.Result(name, Status::kWarn,
                       std::to_string(subnormal) + " of " + std::to_string(examined) +
                           " tail samples are subnormal (" + span + "), the first " + first);
    } else {
        context.Result(name, Status::kPass, "no subnormal output in " + span + " of decaying tail");
    }
}

void SubnormalInput(Context& context) {
    const char* name = "perf.subnormal-input";
    Random rng = context.Rng(name);
    const PinModel& model = context.model;
    if (model.audio.empty() || model.outputs.empty()) {
        context.Result(name, Status::kPass, "no audio input to drive");
        return;
    }
    const int32_t block = 1024;
    const int pairs = context.plan.perf_pairs;
    const int64_t frames = static_cast<int64_t>(pairs + 4) * block;
    Signals normal = NormalSignals(model, rng, frames);
    Signals tiny = NormalSignals(model, rng, frames);
    for (int32_t pin : model.audio) {
        for (float& x : tiny.samples[static_cast<size_t>(pin)]) {
            const float magnitude = static_cast<float>(rng.Uniform(1e-41, 1e-38));
            x = rng.Chance(0.5) ? magnitude : -magnitude;
        }
    }
    RigSetup setup = At44100(block, "44100 Hz, normal input");
    std::unique_ptr<Rig> a = MakeRig(context, name, setup);
    setup.label = "44100 Hz, subnormal input";
    std::unique_ptr<Rig> b = MakeRig(context, name, setup);
    if (!a || !b) return;
    std::vector<double> ta, tb;
    for (int i = 0; i < pairs + 4; ++i) {
        const int64_t pos = static_cast<int64_t>(i) * block;
        a->Block(normal, pos, block, 0, nullptr);
        b->Block(tiny, pos, block, 0, nullptr);
        if (i < 4) continue;  // warm-up
        ta.push_back(a->LastCallSeconds());
        tb.push_back(b->LastCallSeconds());
    }
    a->Close();
    b->Close();
    const double base = std::max(UpperMedian(ta), 1e-9);
    const double ratio = UpperMedian(tb) / base;
    char text[160];
    snprintf(text, sizeof text,
             "subnormal-range input takes %.2fx the time of normal input (median of %d blocks "
             "of %d: %.1f us vs %.1f us)",
             ratio, pairs, block, UpperMedian(tb) * 1e6, base * 1e6);
    context.Result(name, ratio > 2.0 ? Status::kWarn : Status::kPass,
                   std::string(text) + (ratio > 2.0 ? ", above 2x" : ""));
}

}  // namespace

void AddRobustnessChecks(std::vector<CheckEntry>* checks) {
    checks->push_back(RenderingCheck("pins.fuzz", 1, Fuzz));
    checks->push_back(RenderingCheck("pins.range-ends", 1, RangeEnds));
    checks->push_back(RenderingCheck("events.delivery", 1, EventsOnTime));
    checks->push_back(RenderingCheck("events.timestamps", 1, EventsWrongTime));
    checks->push_back(RenderingCheck("output.subnormal-tail", 1, SubnormalTail));
    checks->push_back({{"perf.subnormal-input"}, 1, true, SubnormalInput});
}

}  // namespace qvhost::validate
