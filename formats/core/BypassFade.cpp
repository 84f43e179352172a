// The crossfade of BypassFade.h.
#include "BypassFade.h"

#include <cmath>

namespace qvcore {

void BypassFade::Reset(double rate, bool processing) {
    // Rounding up gives a whole number of frames: at 44100 the product 220.5 becomes 221, so the
    // step is 1/221.
    step_ = static_cast<float>(1.0 / std::ceil(kSeconds * rate));
    Settle(processing);
}

float BypassFade::Next(float gain, float target) const {
    // The clamp makes the gain land on exactly 1, despite rounding in the sums; the equality tests
    // in Main and Other depend on that.
    if (target > gain) return std::fmin(gain + step_, 1.0f);
    if (target < gain) return std::fmax(gain - step_, 0.0f);
    return gain;
}

void BypassFade::Main(float* out, const float* dry, int32_t frames, bool processing) {
    const float target = processing ? 1.0f : 0.0f;
    float gain = gain_;
    for (int32_t k = 0; k < frames; ++k) {
        // The gain moves before it is used, so the first frame after a switch is already blended.
        gain = Next(gain, target);
        if (gain == 1.0f) continue;  // the module's own output, untouched
        if (gain == 0.0f) {
            out[k] = dry[k];  // the input itself, whatever the module gave
            continue;
        }
        out[k] = static_cast<float>(static_cast<double>(out[k]) * gain +
                                    static_cast<double>(dry[k]) * (1.0 - gain));
    }
    gain_ = gain;
}

void BypassFade::Other(float* out, int32_t frames, bool processing) const {
    const float target = processing ? 1.0f : 0.0f;
    float gain = gain_;
    for (int32_t k = 0; k < frames; ++k) {
        gain = Next(gain, target);
        if (gain == 1.0f) continue;
        // Multiplying by zero instead would turn an infinity into NaN and a negative sample into
        // −0.
        out[k] = gain == 0.0f ? 0.0f : static_cast<float>(static_cast<double>(out[k]) * gain);
    }
}

}  // namespace qvcore
