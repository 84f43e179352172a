// Hostile pin values: far outside any range and beyond numbers, and the very ends of each range.
#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "Checks.h"
#include "Partition.h"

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
            const BlockCall call = RandomBlock(rng_, frames - pos, {1, 256, 512});
            rig->Block(bad, pos, call.frames, call.offset, nullptr);
            pos += call.frames;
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

/// One setting of pins.range-ends: some inputs held at one value each.
struct HeldValue {
    std::string text;
    std::vector<std::pair<int32_t, float>> pins;
    bool in_range;
};

/// Each input at both ends of its range and one step past each, then every input at once at
/// the bottom and at the top.
std::vector<HeldValue> RangeEndValues(const PinModel& model) {
    std::vector<HeldValue> values;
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
    return values;
}

/// Renders a while with `held`'s inputs at their values; false, with a FAIL, when an output
/// sample is not finite.
bool HoldsFinite(Context& context, const char* name, Rig& rig, const Signals& normal,
                 const HeldValue& v, Random& rng, int64_t* pos) {
    const PinModel& model = context.model;
    const int64_t hold = 4096;
    Signals held = normal;
    for (const auto& p : v.pins) {
        held.samples[static_cast<size_t>(p.first)].clear();
        held.constant[static_cast<size_t>(p.first)] = p.second;
    }
    held.in_range = v.in_range;
    rig.SetPhase(v.text);
    Output out;
    rig.RenderRandom(held, *pos, hold, 512, rng, &out);
    *pos += hold;
    size_t s = 0;
    const int64_t bad = FirstNonFinite(out, &s);
    if (bad < 0) return true;
    context.Result(name, Status::kFail,
                   "sample " + std::to_string(bad) + " of " + model.Name(model.outputs[s]) +
                       " is " + FloatText(out.streams[s][static_cast<size_t>(bad)]) + " with " +
                       v.text + "; " + rig.Label());
    return false;
}

/// Every input held at each end of its range, and a hair past each end: the ends are values a
/// host sends whenever a control is turned all the way, and a value one step past them comes from
/// any rounding on the way. The output must be finite for all of them.
void RangeEnds(Context& context, const char* name, Random& rng) {
    const PinModel& model = context.model;
    RigSetup setup = At44100(512);
    const int64_t stream = 1 << 16;
    Signals normal = NormalSignals(model, rng, stream);
    const std::vector<HeldValue> values = RangeEndValues(model);

    std::unique_ptr<Rig> rig = MakeRig(context, name, setup);
    if (!rig) return;
    int64_t pos = 0;
    rig->Render(normal, pos, 256, 64, 0, nullptr);
    pos += 256;
    for (const HeldValue& v : values) {
        if (!HoldsFinite(context, name, *rig, normal, v, rng, &pos)) return;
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

}  // namespace

void AddPinsChecks(std::vector<CheckEntry>* checks) {
    checks->push_back(RenderingCheck("pins.fuzz", 1, Fuzz));
    checks->push_back(RenderingCheck("pins.range-ends", 1, RangeEnds));
}

}  // namespace qvhost::validate
