#include "PinModel.h"

#include <algorithm>

namespace qvhost::validate {

PinModel PinModel::From(const std::vector<testhost::PinInfo>& pins) {
    PinModel m;
    m.pins = pins;
    const size_t n = pins.size();
    m.normal.assign(n, 0.0f);
    m.lo.assign(n, -1.0f);
    m.hi.assign(n, 1.0f);
    m.choice_values.assign(n, {});
    m.choice_default.assign(n, 0);
    for (const testhost::PinInfo& pin : pins) {
        const size_t i = static_cast<size_t>(pin.index);
        double number = 0.0;
        const bool numeric_default =
            pin.has_default && testhost::ParseNumber(pin.default_text, &number);
        if (pin.datatype == DT_FSAMPLE) {
            if (pin.direction == DIR_OUT) {
                m.outputs.push_back(pin.index);
                continue;
            }
            m.inputs.push_back(pin.index);
            const bool ranged = pin.has_extra && !pin.extra_parse_error && pin.range.size() >= 2;
            if (ranged) {
                m.lo[i] = static_cast<float>(std::min(pin.range[0], pin.range[1]) / 10.0);
                m.hi[i] = static_cast<float>(std::max(pin.range[0], pin.range[1]) / 10.0);
            }
            if (numeric_default) m.normal[i] = static_cast<float>(number / 10.0);
            m.normal[i] = std::min(std::max(m.normal[i], m.lo[i]), m.hi[i]);
            if (!ranged && m.normal[i] == 0.0f) {
                m.audio.push_back(pin.index);
            } else {
                m.controls.push_back(pin.index);
            }
        } else if (pin.datatype == DT_CHOICE) {
            std::vector<int16_t>& values = m.choice_values[i];
            if (!pin.extra_parse_error) {
                for (const testhost::Choice& c : pin.choices) {
                    if (c.value < INT16_MIN || c.value > INT16_MAX) continue;
                    const int16_t v = static_cast<int16_t>(c.value);
                    if (std::find(values.begin(), values.end(), v) == values.end()) {
                        values.push_back(v);
                    }
                }
            }
            int16_t def = values.empty() ? 0 : values.front();
            if (numeric_default && number >= INT16_MIN && number <= INT16_MAX) {
                const int16_t v = static_cast<int16_t>(number);
                if (values.empty() || std::find(values.begin(), values.end(), v) != values.end()) {
                    def = v;
                }
            }
            m.choice_default[i] = def;
            if (!values.empty()) m.choices.push_back(pin.index);
            if (pin.direction == DIR_IN && values.size() >= 2)
                m.stream_choices.push_back(pin.index);
        }
    }
    return m;
}

std::string PinModel::Name(int32_t pin) const {
    if (pin >= 0 && pin < Count() && !pins[static_cast<size_t>(pin)].name.empty()) {
        return "\"" + pins[static_cast<size_t>(pin)].name + "\"";
    }
    return "pin " + std::to_string(pin);
}

}  // namespace qvhost::validate
