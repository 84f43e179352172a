// The pin model: what the validator assumes about each pin of a module, read from its pin table
// alone (inputs, outputs, audio and control inputs, ranges, choice values).
#ifndef QV_VALIDATE_PIN_MODEL_H
#define QV_VALIDATE_PIN_MODEL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "QVHost.h"

namespace qvhost::validate {

/// What the validator assumes about each pin, from the pin table alone:
/// - a DT_FSAMPLE pin that is not DIR_OUT is an input, a DIR_OUT DT_FSAMPLE pin an output;
/// - an input's normal value is the pin rules' default figure as a sample value (figure / 10);
/// - an input's span is the range the pin rules offer (its declared range widened to hold the
///   default), as sample values; without a declared range, that offer (0 to 10 on the host's
///   scale, or up to the default) mirrored below 0, so -1..1 for a level or audio input whose
///   default is at most 10;
/// - the audio input is the pin rules' (the first DIR_IN sample pin without a range, default 0);
///   every other input is a control;
/// - a DT_CHOICE pin takes the values of its choice list and starts at the pin rules' default
///   (its numeric default text, listed or not); a DIR_IN one with two or more values
///   shapes the processing itself (like an oversampling factor), and switching it to another
///   value and back is how the validator resets an instance.
struct PinModel {
    std::vector<testhost::PinInfo> pins;
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
    std::vector<int32_t> audio;           ///< inputs that carry audio
    std::vector<int32_t> controls;        ///< the other inputs
    std::vector<int32_t> choices;         ///< DT_CHOICE pins with at least one usable value
    std::vector<int32_t> stream_choices;  ///< DIR_IN choice pins with two or more values

    // Indexed by pin index.
    std::vector<float> normal;
    std::vector<float> lo;
    std::vector<float> hi;
    std::vector<std::vector<int16_t>> choice_values;
    std::vector<int16_t> choice_default;

    static PinModel From(const std::vector<testhost::PinInfo>& pins);
    /// "\"L1\"", or "pin 3" for a pin without a name.
    std::string Name(int32_t pin) const;
    int32_t Count() const { return static_cast<int32_t>(pins.size()); }
};

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_PIN_MODEL_H
