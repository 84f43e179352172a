// The signals a check feeds into an instance: the value of every input pin at every sample of a
// stream, with the two generators the checks share (normal input and random automation).
#ifndef QV_VALIDATE_SIGNALS_H
#define QV_VALIDATE_SIGNALS_H

#include <stdint.h>

#include <vector>

#include "PinModel.h"
#include "Random.h"

namespace qvhost::validate {

/// The value of every input pin at every sample of a stream. A pin without samples holds its
/// constant; a pin whose samples run out holds the last one.
struct Signals {
    std::vector<std::vector<float>> samples;  ///< per pin index
    std::vector<float> constant;              ///< per pin index
    /// Every value finite and inside its pin's range: the output must then be finite.
    bool in_range = true;

    float At(int32_t pin, int64_t pos) const {
        const std::vector<float>& s = samples[static_cast<size_t>(pin)];
        if (s.empty()) return constant[static_cast<size_t>(pin)];
        return pos < static_cast<int64_t>(s.size()) ? s[static_cast<size_t>(pos)] : s.back();
    }
};

/// Controls at their normal values, audio inputs carrying noise of `amplitude`.
Signals NormalSignals(const PinModel& model, Random& rng, int64_t frames, double amplitude = 0.5);
/// Every input moving inside its range: held values, ramps and jumps; audio as noise.
Signals RandomAutomation(const PinModel& model, Random& rng, int64_t frames);

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_SIGNALS_H
