/*
 * Turns texts of the form PIN=VALUE and PIN=T:V,... into a ControlPlan that holds a value, a curve
 * or a setting for the input pins the host can drive. ResolveControls runs the steps in a fixed
 * order: find the audio pins, fill in defaults, apply the preset, then --set, then --automate, and
 * finally add notes about ranges. A ControlIndex shared by these steps maps a pin's index to its
 * place in the plan and remembers which pins were named. Bad input ends in a ToolError, while a
 * doubtful value only adds a warning. The ControlPlan methods then read the finished plan.
 */
#include "PinSettings.h"

#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include "PinRules.h"
#include "TextFormat.h"
#include "ToolError.h"

namespace qvhost {
namespace {

// The casts to unsigned char matter: std::tolower is undefined for negative values other than EOF,
// which a plain char above 127 can be.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string PinNames(const std::vector<testhost::PinInfo>& pins) {
    std::string names;
    for (const testhost::PinInfo& pin : pins) {
        if (!names.empty()) names += ", ";
        names += pin.name;
    }
    return names;
}

std::string ChoiceList(const testhost::PinInfo& pin) {
    std::string list;
    for (const testhost::Choice& choice : pin.choices) {
        if (!list.empty()) list += ", ";
        list += choice.label + "=" + std::to_string(choice.value);
    }
    return list;
}

// The first choice with this value wins. An empty result means that no label exists, and the
// messages and Describe then print the number instead.
std::string LabelOf(const testhost::PinInfo& pin, int32_t value) {
    for (const testhost::Choice& choice : pin.choices) {
        if (choice.value == value) return choice.label;
    }
    return std::string();
}

// Accepts the signed and the unsigned 32-bit range together, so a 32-bit word may be written
// either way. A double holds each integer in that span exactly, so nothing is rounded. On failure
// *value is left untouched.
bool ParseInteger(const std::string& text, int64_t* value) {
    double number = 0.0;
    if (!ParseFiniteNumber(text, &number) || number != std::floor(number)) return false;
    if (number < -2147483648.0 || number > 4294967295.0) return false;
    *value = static_cast<int64_t>(number);
    return true;
}

// The range a DT_FSAMPLE pin declares, by the pin rules.
bool RangeOf(const testhost::PinInfo& pin, double* low, double* high) {
    return pin.datatype == DT_FSAMPLE && pin.has_extra &&
           qvpins::ReadRange(pin.extra_text.c_str(), low, high);
}

// Null tells the pin rules that the pin has no such text, which differs from an empty one. The
// pointer borrows the pin's own string, so it must not outlive the pin.
const char* DefaultTextOf(const testhost::PinInfo& pin) {
    return pin.has_default ? pin.default_text.c_str() : nullptr;
}

const char* ExtraTextOf(const testhost::PinInfo& pin) {
    return pin.has_extra ? pin.extra_text.c_str() : nullptr;
}

// The value a setting pin starts with, by the pin rules, as SettingControl holds it.
int32_t SettingDefaultOf(const testhost::PinInfo& pin) {
    return static_cast<int32_t>(
        qvpins::SettingDefault(pin.datatype, DefaultTextOf(pin), ExtraTextOf(pin)));
}

// Only warns; the value itself is kept as given. Both ends of the range count as inside, and a pin
// with no readable range is passed over silently.
void CheckRange(const testhost::PinInfo& pin, double value, std::vector<std::string>* warnings) {
    double low = 0.0, high = 0.0;
    if (!RangeOf(pin, &low, &high) || (value >= low && value <= high)) return;
    const std::string warning =
        pin.name + " = " + FormatNumber(value) + " lies outside its declared range " +
        FormatNumber(low) + " to " + FormatNumber(high) +
        "; what happens past it is the module's matter (a delay length past the span of its "
        "line wraps around)";
    // A curve can visit the same outlying value at several breakpoints, and a repeated warning
    // would add nothing. The comparison is on the finished text, so values that agree to six
    // digits also merge.
    if (std::find(warnings->begin(), warnings->end(), warning) == warnings->end()) {
        warnings->push_back(warning);
    }
}

// A pin description declares one range, whatever the settings. When a setting pin is away from
// its default (a unit switch, say) the declared range may not be the one that applies, so a given
// value inside it is no promise: say so once, naming the setting and the pins concerned.
void NoteRangesUnderSettings(const std::vector<testhost::PinInfo>& pins, ControlPlan& plan) {
    // Controls refer to a pin by its index field, which need not be its position in the vector,
    // hence the map.
    std::map<int32_t, const testhost::PinInfo*> by_index;
    for (const testhost::PinInfo& pin : pins) by_index[pin.index] = &pin;
    std::string changed;
    for (const SettingControl& setting : plan.settings) {
        const testhost::PinInfo& pin = *by_index.at(setting.pin);
        // Giving a setting its own default value changes nothing, so it does not count. Choice,
        // flag or word pins whose direction is not DIR_SETTING have a control in plan.settings
        // too, but are skipped here.
        if (pin.direction != DIR_SETTING || !setting.given ||
            SettingDefaultOf(pin) == setting.value) {
            continue;
        }
        changed += (changed.empty() ? "" : ", ") + setting.name + "=" +
                   (setting.label.empty() ? std::to_string(setting.value) : setting.label);
    }
    if (changed.empty()) return;
    std::string ranged;
    for (const SampleControl& control : plan.samples) {
        double low = 0.0, high = 0.0;
        // Ranges matter only for pins that were given a value, by a preset or by an option. If
        // none of those declares a range, no note is made.
        if (!control.given || !RangeOf(*by_index.at(control.pin), &low, &high)) {
            continue;
        }
        ranged += (ranged.empty() ? "" : ", ") + control.name + " " + FormatNumber(low) + " to " +
                  FormatNumber(high);
    }
    if (ranged.empty()) return;
    plan.warnings.push_back("the declared ranges (" + ranged +
                            ") are one range for every setting; with " + changed +
                            " the span may differ (the about text in 'qvhost info' may give it "
                            "per setting), and a delay length past the span of its line wraps "
                            "around");
}

// Splits "PIN=VALUE" at the first '='.
void SplitAssignment(const std::string& text, const std::string& option, std::string* name,
                     std::string* value) {
    // Only the first '=' splits, so the value may contain more of them. An empty name is refused
    // here, but an empty value passes and is left to whoever parses it.
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        throw ToolError(option + " '" + text +
                        "': expected PIN=" + (option == "--automate" ? "T:V,T:V,..." : "VALUE"));
    }
    *name = text.substr(0, equals);
    *value = text.substr(equals + 1);
}

// Runs `work`; a ToolError from it gets `where` in front unless it names it already.
template <typename Work>
auto InContext(const std::string& where, Work work) -> decltype(work()) {
    // The decltype(work()) return type keeps a reference a reference, so a pin found through this
    // wrapper is the caller's own element and not a copy.
    try {
        return work();
    } catch (const ToolError& e) {
        const std::string message = e.what();
        // Some errors, such as those ParseSettingValue raises itself, already begin with `where`,
        // while those of ParseChoiceValue do not. The test keeps the prefix from appearing twice,
        // and the new error below keeps the old one's status.
        if (message.compare(0, where.size(), where) == 0) throw;
        throw ToolError(where + ": " + message, e.Status());
    }
}

int32_t ParseSettingValue(const testhost::PinInfo& pin, const std::string& text,
                          const std::string& where) {
    switch (pin.datatype) {
        case DT_CHOICE:
            // Errors from here carry no option name; ApplySet adds it through InContext.
            return ParseChoiceValue(pin, text);
        case DT_FLAG: {
            static const char* const kOn[] = {"on", "true", "yes", "1"};
            static const char* const kOff[] = {"off", "false", "no", "0"};
            for (const char* word : kOn) {
                if (SameIgnoringCase(text, word)) return 1;
            }
            for (const char* word : kOff) {
                if (SameIgnoringCase(text, word)) return 0;
            }
            throw ToolError(where + ": '" + text + "' is not on or off");
        }
        default: {
            int64_t value = 0;
            if (!ParseInteger(text, &value)) {
                throw ToolError(where + ": '" + text + "' is not a whole number");
            }
            // Going through uint32_t keeps the bit pattern: 4294967295 and -1 both end up as -1.
            return static_cast<int32_t>(static_cast<uint32_t>(value));
        }
    }
}

}  // namespace

std::string FormatNumber(double value) {
    // Six significant digits without trailing zeros: 0.50 gives "0.5" and 1234567 gives
    // "1.23457e+06".
    return Printf("%.6g", value);
}

const testhost::PinInfo& FindPin(const std::vector<testhost::PinInfo>& pins,
                                 const std::string& name) {
    // An exact match is tried over all pins first, so pins whose names differ only in case can
    // still be told apart by exact spelling. The result refers into `pins`, which must outlive it.
    for (const testhost::PinInfo& pin : pins) {
        if (pin.name == name) return pin;
    }
    const testhost::PinInfo* found = nullptr;
    for (const testhost::PinInfo& pin : pins) {
        // The loop goes on after a match, because a second one makes the name ambiguous and must
        // be reported rather than settled by pin order.
        if (!SameIgnoringCase(pin.name, name)) continue;
        if (found != nullptr) {
            throw ToolError("pin name '" + name + "' is ambiguous (pins: " + PinNames(pins) + ")");
        }
        found = &pin;
    }
    if (found == nullptr) {
        throw ToolError("unknown pin '" + name + "' (pins: " + PinNames(pins) + ")");
    }
    return *found;
}

int32_t ParseChoiceValue(const testhost::PinInfo& pin, const std::string& text) {
    // Labels go before numbers. With choices "1"=0 and "2"=1, the text "1" selects value 0, not
    // value 1.
    for (const testhost::Choice& choice : pin.choices) {
        if (choice.label == text) return choice.value;
    }
    for (const testhost::Choice& choice : pin.choices) {
        if (SameIgnoringCase(choice.label, text)) return choice.value;
    }
    int64_t number = 0;
    if (ParseInteger(text, &number)) {
        // A number is accepted only if some choice has it as its value, so the result is one the
        // pin declares.
        for (const testhost::Choice& choice : pin.choices) {
            if (choice.value == number) return choice.value;
        }
    }
    throw ToolError("'" + text + "' is not a choice of " + pin.name + " (" + ChoiceList(pin) + ")");
}

namespace {

// Where each pin's control is in the plan, and which option has named each pin so far.
struct ControlIndex {
    // Positions in plan.samples and plan.settings rather than pointers, since those vectors
    // reallocate while AddDefaults fills them.
    std::map<int32_t, size_t> sample_of, setting_of;
    std::map<int32_t, std::string> named;  // pin -> the option that named it

    void Claim(const testhost::PinInfo& pin, const std::string& option) {
        // The key is the pin's index, so "Mix" and "mix" count as the same pin. Preset values are
        // claimed as "--set" because they pass through ApplySet as well.
        auto previous = named.find(pin.index);
        if (previous != named.end()) {
            throw ToolError("pin '" + pin.name + "' is given twice (" + previous->second + " and " +
                            option + ")");
        }
        named[pin.index] = option;
    }
};

// The first fitting pin of each kind wins, and a negative index means none found yet. A module
// without an audio input is accepted, one without a sample output is not. This must run before
// AddDefaults, which leaves the audio input out.
void FindAudioPins(const std::vector<testhost::PinInfo>& pins, ControlPlan& plan) {
    for (const testhost::PinInfo& pin : pins) {
        if (pin.datatype != DT_FSAMPLE) continue;
        QVPinProperties description{};
        // The pin rules take the module's own description struct, so one is rebuilt here. The
        // braces zero the fields that are not set below.
        description.direction = pin.direction;
        description.datatype = pin.datatype;
        description.extra_text = ExtraTextOf(pin);
        description.default_text = DefaultTextOf(pin);
        if (plan.audio_in < 0 && qvpins::IsAudioInputCandidate(description)) {
            plan.audio_in = pin.index;
        }
        if (pin.direction == DIR_OUT && plan.audio_out < 0) plan.audio_out = pin.index;
    }
    if (plan.audio_out < 0) throw ToolError("the module has no sample output pin");
}

// A control for every input pin but the audio input, at the pin's default text on the host's
// scale, as the host would set it.
void AddDefaults(const std::vector<testhost::PinInfo>& pins, ControlPlan& plan,
                 ControlIndex& index) {
    for (const testhost::PinInfo& pin : pins) {
        if (pin.datatype == DT_FSAMPLE) {
            // The audio input gets no control, since its samples come from the signal and not from
            // a fixed value.
            if (pin.direction != DIR_IN || pin.index == plan.audio_in) continue;
            SampleControl control;
            control.pin = pin.index;
            control.name = pin.name;
            control.host_value = qvpins::DefaultFigure(DefaultTextOf(pin));
            // The size before push_back is the position the new control is about to take.
            index.sample_of[pin.index] = plan.samples.size();
            plan.samples.push_back(control);
        } else if (pin.datatype == DT_CHOICE || pin.datatype == DT_FLAG ||
                   pin.datatype == DT_WORD32) {
            // Sample pins need DIR_IN, but here anything except an output qualifies, so settings
            // and inputs of these types both get a control. Pins of other types get none, which
            // ApplySet reports.
            if (pin.direction == DIR_OUT) continue;
            SettingControl control;
            control.pin = pin.index;
            control.name = pin.name;
            control.datatype = pin.datatype;
            control.value = SettingDefaultOf(pin);
            control.label = LabelOf(pin, control.value);
            index.setting_of[pin.index] = plan.settings.size();
            plan.settings.push_back(control);
        }
    }
}

// Output pins and the audio input cannot be set or automated.
void RefuseFixedPin(const ControlPlan& plan, const testhost::PinInfo& pin,
                    const std::string& where) {
    // Has to run before any lookup in ControlIndex: these pins have no entry there, and at() would
    // throw std::out_of_range instead of a ToolError that names the pin.
    if (pin.direction == DIR_OUT) {
        throw ToolError(where + ": '" + pin.name + "' is an output pin");
    }
    if (pin.index == plan.audio_in) {
        throw ToolError(where + ": '" + pin.name +
                        "' carries the audio input (give a file with -i)");
    }
}

// --set PIN=VALUE.
void ApplySet(const std::vector<testhost::PinInfo>& pins, const std::string& text,
              ControlPlan& plan, ControlIndex& index) {
    std::string name, value;
    SplitAssignment(text, "--set", &name, &value);
    const std::string where = "--set " + text;
    const testhost::PinInfo& pin =
        InContext(where, [&]() -> const testhost::PinInfo& { return FindPin(pins, name); });
    RefuseFixedPin(plan, pin, where);
    index.Claim(pin, "--set");
    if (pin.datatype == DT_FSAMPLE) {
        SampleControl& control = plan.samples[index.sample_of.at(pin.index)];
        if (!ParseFiniteNumber(value, &control.host_value)) {
            throw ToolError(where + ": '" + value + "' is not a number");
        }
        // A number can be finite as a double and still be too large for a sample.
        if (!FitsSample(control.host_value)) {
            throw ToolError(where + ": '" + value + "' is too large for a sample pin");
        }
        control.given = true;
        CheckRange(pin, control.host_value, &plan.warnings);
    } else if (index.setting_of.count(pin.index) != 0) {
        SettingControl& control = plan.settings[index.setting_of.at(pin.index)];
        control.value = InContext(where, [&] { return ParseSettingValue(pin, value, where); });
        // The label must follow the value, or Describe would go on showing the default's label.
        control.label = LabelOf(pin, control.value);
        control.given = true;
    } else {
        throw ToolError(where + ": pin '" + pin.name + "' has a type qvhost cannot set");
    }
}

// --automate PIN=T:V,T:V,...
void ApplyAutomation(const std::vector<testhost::PinInfo>& pins, const std::string& text,
                     ControlPlan& plan, ControlIndex& index) {
    std::string name, value;
    SplitAssignment(text, "--automate", &name, &value);
    // Until the pin is found, errors quote the name as typed; after that they use the pin's own
    // spelling.
    const testhost::PinInfo& pin = InContext(
        "--automate " + name, [&]() -> const testhost::PinInfo& { return FindPin(pins, name); });
    const std::string where = "--automate " + pin.name;
    RefuseFixedPin(plan, pin, where);
    if (pin.datatype != DT_FSAMPLE) {
        throw ToolError(where + ": '" + pin.name + "' is a setting, not a sample pin; use --set");
    }
    index.Claim(pin, "--automate");
    SampleControl& control = plan.samples[index.sample_of.at(pin.index)];
    std::vector<Breakpoint> points = ParseBreakpoints(value, where);
    for (const Breakpoint& p : points) CheckRange(pin, p.value, &plan.warnings);
    // The control's plain value becomes that of the first breakpoint, replacing the default. It
    // has to be read before the points are moved into the curve, and front() needs at least one
    // point.
    control.host_value = points.front().value;
    control.curve = Curve(std::move(points));
    control.automated = true;
    control.given = true;
}

// The pin a "PIN=..." text names, or null when it names none (the option that carries the text
// reports that in its turn).
const testhost::PinInfo* NamedPin(const std::vector<testhost::PinInfo>& pins,
                                  const std::string& text) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return nullptr;
    try {
        return &FindPin(pins, text.substr(0, equals));
    } catch (const ToolError&) {
        return nullptr;
    }
}

// A preset's values, except for the pins that --set or --automate give: the user's own value
// wins over the preset's, so those are left out rather than reported as named twice.
std::vector<std::string> PresetValuesNotOverridden(const std::vector<testhost::PinInfo>& pins,
                                                   const std::vector<std::string>& preset,
                                                   const std::vector<std::string>& sets,
                                                   const std::vector<std::string>& automations) {
    // Pins are compared by index, so the spelling may differ: with "Mix=40" in the preset and
    // "--set mix=70", the preset's text is dropped and 70 applies.
    std::set<int32_t> overridden;
    for (const std::vector<std::string>* texts : {&sets, &automations}) {
        for (const std::string& text : *texts) {
            if (const testhost::PinInfo* pin = NamedPin(pins, text)) overridden.insert(pin->index);
        }
    }
    std::vector<std::string> kept;
    for (const std::string& text : preset) {
        const testhost::PinInfo* pin = NamedPin(pins, text);
        // A text that names no pin is kept on purpose, so that ApplySet raises the error for it.
        if (pin == nullptr || overridden.count(pin->index) == 0) kept.push_back(text);
    }
    return kept;
}

}  // namespace

ControlPlan ResolveControls(const std::vector<testhost::PinInfo>& pins,
                            const std::vector<std::string>& sets,
                            const std::vector<std::string>& automations,
                            const std::vector<std::string>& preset) {
    ControlPlan plan;
    FindAudioPins(pins, plan);
    ControlIndex index;
    AddDefaults(pins, plan, index);
    // Preset texts take the same path as --set, with the same checks, so a preset that names one
    // pin twice is refused too.
    for (const std::string& text : PresetValuesNotOverridden(pins, preset, sets, automations)) {
        ApplySet(pins, text, plan, index);
    }
    for (const std::string& text : sets) ApplySet(pins, text, plan, index);
    for (const std::string& text : automations) ApplyAutomation(pins, text, plan, index);
    // Comes last because it reads the final values and the given flags of all controls.
    NoteRangesUnderSettings(pins, plan);
    return plan;
}

bool ControlPlan::HasAutomation() const {
    for (const SampleControl& control : samples) {
        if (control.automated) return true;
    }
    return false;
}

std::vector<double> ControlPlan::BreakpointTimes() const {
    std::vector<double> times;
    for (const SampleControl& control : samples) {
        if (!control.automated) continue;
        for (const Breakpoint& p : control.curve.Points()) times.push_back(p.time);
    }
    // std::unique drops only neighbouring equals, so the sort must come first. Curves with points
    // at 0, 2 and at 0, 1.5, 2 give 0, 1.5, 2.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
}

ControlPlan ControlPlan::At(double seconds) const {
    // Works on a copy, so this plan keeps its curves. In the result each automated control is
    // frozen at its value for that time and no longer counts as automated, so HasAutomation() is
    // false there.
    ControlPlan plan = *this;
    for (SampleControl& control : plan.samples) {
        if (!control.automated) continue;
        control.host_value = control.curve.ValueAt(seconds);
        control.automated = false;
        control.curve = Curve();
    }
    return plan;
}

std::string ControlPlan::Describe() const {
    std::string text;
    auto add = [&text](const std::string& item) {
        if (!text.empty()) text += ", ";
        text += item;
    };
    for (const SampleControl& control : samples) {
        if (!control.automated) {
            add(control.name + " " + FormatNumber(control.host_value));
            continue;
        }
        // An automated control is shown by the lowest and highest of its breakpoints, not by its
        // first and last: values 20, 80, 50 read "20 to 80 (automated)".
        double low = control.curve.Points().front().value, high = low;
        for (const Breakpoint& p : control.curve.Points()) {
            low = std::min(low, p.value);
            high = std::max(high, p.value);
        }
        add(control.name + " " + FormatNumber(low) + " to " + FormatNumber(high) + " (automated)");
    }
    for (const SettingControl& control : settings) {
        add(control.name + " " +
            (control.label.empty() ? std::to_string(control.value) : control.label));
    }
    return text;
}

}  // namespace qvhost
