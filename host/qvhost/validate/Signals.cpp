/*
 * Builds the sample streams fed to an instance: noise on the audio pins alone, or random movement
 * on every input. Both generators start from the model's normal values and draw from the caller's
 * generator pin by pin, so changing the order or number of draws changes the values that follow.
 */
#include "Signals.h"

#include <math.h>

#include <algorithm>

namespace qvhost::validate {

namespace {

// Leaves every pin without samples, so Signals::At returns its normal value until a caller fills
// that pin's vector.
Signals EmptySignals(const PinModel& model) {
    Signals s;
    s.samples.assign(model.pins.size(), {});
    s.constant = model.normal;
    return s;
}

std::vector<float> Noise(Random& rng, int64_t frames, double amplitude) {
    std::vector<float> v(static_cast<size_t>(frames));
    for (float& x : v) x = static_cast<float>(rng.Uniform(-amplitude, amplitude));
    return v;
}

}  // namespace

Signals NormalSignals(const PinModel& model, Random& rng, int64_t frames, double amplitude) {
    Signals s = EmptySignals(model);
    for (int32_t pin : model.audio)
        s.samples[static_cast<size_t>(pin)] = Noise(rng, frames, amplitude);
    return s;
}

Signals RandomAutomation(const PinModel& model, Random& rng, int64_t frames) {
    Signals s = EmptySignals(model);
    for (int32_t pin : model.inputs) {
        const size_t i = static_cast<size_t>(pin);
        std::vector<float>& v = s.samples[i];
        v.resize(static_cast<size_t>(frames));
        const double lo = model.lo[i];
        const double hi = model.hi[i];
        const bool audio =
            std::find(model.audio.begin(), model.audio.end(), pin) != model.audio.end();
        double value = model.normal[i];
        int64_t pos = 0;
        while (pos < frames) {
            // At least one sample, so the loop advances, and cut at the stream's end: a draw of
            // 1500 with 300 frames left gives 300.
            const int64_t length = std::min<int64_t>(frames - pos, rng.Int(1, 2000));
            if (audio) {
                // The larger bound sets the amplitude limit, so a lopsided range needs the clamp
                // below: with -0.5 to 1, a draw of -0.8 becomes -0.5.
                const double amplitude = rng.Uniform(0.0, std::max(std::fabs(lo), std::fabs(hi)));
                for (int64_t k = 0; k < length; ++k) {
                    v[static_cast<size_t>(pos + k)] = static_cast<float>(
                        std::min(hi, std::max(lo, rng.Uniform(-amplitude, amplitude))));
                }
            } else {
                const double target = rng.Uniform(lo, hi);
                const int kind = static_cast<int>(rng.Int(0, 2));  // hold, ramp, jump
                for (int64_t k = 0; k < length; ++k) {
                    double x = value;
                    // Using k + 1 lands the last sample on the target: 0 to 1 over four samples
                    // gives 0.25, 0.5, 0.75, 1.
                    if (kind == 1)
                        x = value + (target - value) * static_cast<double>(k + 1) / length;
                    if (kind == 2) x = target;
                    v[static_cast<size_t>(pos + k)] =
                        static_cast<float>(std::min(hi, std::max(lo, x)));
                }
                // Ramps and jumps end on the target, so the next segment continues from there; a
                // hold discards its target.
                if (kind != 0) value = target;
            }
            pos += length;
        }
    }
    return s;
}

}  // namespace qvhost::validate
