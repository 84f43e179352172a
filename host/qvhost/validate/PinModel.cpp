#include "PinModel.h"

#include <algorithm>
#include <cmath>

#include "PinRules.h"

namespace qvhost::validate {

namespace {

/// A DT_FSAMPLE pin that is not DIR_OUT: its span, its normal value and whether it is the audio
/// input.
void AddSampleInput(const testhost::PinInfo& pin, PinModel* m) {
    const size_t i = static_cast<size_t>(pin.index);
    const char* default_text = pin.has_default ? pin.default_text.c_str() : nullptr;
    const char* extra_text = pin.has_extra ? pin.extra_text.c_str() : nullptr;
    m->inputs.push_back(pin.index);
    double low = 0.0, high = 0.0;
    if (!qvpins::OfferedRange(extra_text, default_text, &low, &high)) {
        // No declared range: what a host offers, mirrored below 0. A host may write any value,
        // and a level at or below 0, or audio at full scale either way, is worth probing.
        const double reach = std::max(std::fabs(low), std::fabs(high));
        low = -reach;
        high = reach;
    }
    m->lo[i] = qvpins::PinSampleOfFigure(low);
    m->hi[i] = qvpins::PinSampleOfFigure(high);
    m->normal[i] = qvpins::PinSampleOfFigure(qvpins::DefaultFigure(default_text));
    QVPinProperties description{};
    description.direction = pin.direction;
    description.datatype = pin.datatype;
    description.extra_text = extra_text;
    description.default_text = default_text;
    if (m->audio.empty() && qvpins::IsAudioInputCandidate(description)) {
        m->audio.push_back(pin.index);
    } else {
        m->controls.push_back(pin.index);
    }
}

/// A DT_CHOICE pin: its distinct values that fit an int16_t, and its default.
void AddChoice(const testhost::PinInfo& pin, PinModel* m) {
    const size_t i = static_cast<size_t>(pin.index);
    std::vector<int16_t>& values = m->choice_values[i];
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
    const int32_t rule = qvpins::ChoiceDefault(pin.has_default ? pin.default_text.c_str() : nullptr,
                                               pin.has_extra ? pin.extra_text.c_str() : nullptr);
    if (rule >= INT16_MIN && rule <= INT16_MAX) def = static_cast<int16_t>(rule);
    m->choice_default[i] = def;
    if (!values.empty()) m->choices.push_back(pin.index);
    if (pin.direction == DIR_IN && values.size() >= 2) m->stream_choices.push_back(pin.index);
}

}  // namespace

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
        if (pin.datatype == DT_FSAMPLE && pin.direction == DIR_OUT) {
            m.outputs.push_back(pin.index);
        } else if (pin.datatype == DT_FSAMPLE) {
            AddSampleInput(pin, &m);
        } else if (pin.datatype == DT_CHOICE) {
            AddChoice(pin, &m);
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
