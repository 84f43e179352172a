// The traces input leaves in the output: subnormal numbers in a decaying tail.
#include <math.h>
#include <stdio.h>

#include "Checks.h"
#include "PinRules.h"

namespace qvhost::validate {

namespace {

// Renders a burst of input and then silence on a fresh instance for each setting, and counts the
// subnormal samples every output stream holds after the burst. A single one is enough for a
// warning; finding them is never reported as a failure.
void SubnormalTail(Context& context, const char* name, Random& rng) {
    const PinModel& model = context.model;
    const float rate = 44100.0f;
    // 44100 / 4 gives 11025 driven frames, so the tail begins at index 11025.
    const int64_t burst = static_cast<int64_t>(rate / 4);
    const int64_t tail = static_cast<int64_t>(rate * context.plan.tail_seconds);
    // The defaults, then each control at the middle of its range: a decaying tail exists only
    // under some settings (feedback, damping), and which ones is the module's business.
    struct Setting {
        std::string text;
        int32_t pin;
        float value;
    };
    // Pin -1 marks the run that overrides no control.
    std::vector<Setting> settings = {{"the defaults", -1, 0.0f}};
    for (int32_t pin : model.controls) {
        const float mid =
            0.5f * (model.lo[static_cast<size_t>(pin)] + model.hi[static_cast<size_t>(pin)]);
        // A middle equal to the normal value would only repeat the defaults run: a range of 0 to 1
        // with normal 0.5 adds no setting.
        if (mid != model.normal[static_cast<size_t>(pin)]) {
            // Named on the host's scale (10 x the sample value), as every other command does.
            const float figure = static_cast<float>(qvpins::FigureOfSample(mid));
            // The figure is only for the report; the pin is driven with mid itself.
            settings.push_back({model.Name(pin) + " = " + FloatText(figure), pin, mid});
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
        // Each audio signal ends in a zero, so that what follows the burst is the module's own
        // decay and not more input.
        for (int32_t pin : model.audio) signals.samples[static_cast<size_t>(pin)].push_back(0.0f);
        if (setting.pin >= 0) signals.constant[static_cast<size_t>(setting.pin)] = setting.value;
        Output out;
        rig->Render(signals, 0, burst + tail, 4096, 0, &out);
        rig->Close();
        for (const std::vector<float>& s : out.streams) {
            // Starting at burst keeps the driven part out of both counts.
            for (size_t i = static_cast<size_t>(burst); i < s.size(); ++i) {
                ++examined;
                if (fpclassify(s[i]) != FP_SUBNORMAL) continue;
                // Keeps the first hit in loop order, by setting, then stream, then sample, so a
                // later stream may hold one earlier in time. With i = 22050 the text reads 0.250
                // s.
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

}  // namespace

void AddOutputChecks(std::vector<CheckEntry>* checks) {
    checks->push_back(RenderingCheck("output.subnormal-tail", 1, SubnormalTail));
}

}  // namespace qvhost::validate
