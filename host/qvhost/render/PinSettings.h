// What every pin of a module gets during a render: the values of --set and --automate, in the
// host's scale, resolved against the module's own pin descriptions, and the defaults for the
// rest.
#ifndef QV_QVHOST_PINSETTINGS_H
#define QV_QVHOST_PINSETTINGS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "Automation.h"
#include "PinRules.h"
#include "QVHost.h"

namespace qvhost {

/// A DT_FSAMPLE input pin other than the audio input: a constant or a curve.
struct SampleControl {
    int32_t pin = -1;
    std::string name;
    bool given = false;      ///< named on the command line
    bool automated = false;  ///< follows `curve`, else `host_value`
    double host_value = 0.0;
    Curve curve;

    /// The pin's sample value (host value / 10) when constant.
    float SampleValue() const { return qvpins::PinSampleOfFigure(host_value); }
};

/// A DT_CHOICE, DT_FLAG or DT_WORD32 pin: one value for the whole render.
struct SettingControl {
    int32_t pin = -1;
    std::string name;
    int32_t datatype = 0;
    bool given = false;
    int32_t value = 0;
    std::string label;  ///< the choice's label, when the value is one of the list
};

/// Every pin's role for one render.
struct ControlPlan {
    int32_t audio_in = -1;   ///< the pin rules' audio input: the signal
    int32_t audio_out = -1;  ///< first DT_FSAMPLE output: what is written to the file
    std::vector<SampleControl> samples;
    std::vector<SettingControl> settings;
    /// Remarks for the user (values outside a pin's range), one line each.
    std::vector<std::string> warnings;

    bool HasAutomation() const;
    /// The distinct breakpoint times of all curves, ascending.
    std::vector<double> BreakpointTimes() const;
    /// The plan with every curve replaced by its value at `seconds`.
    ControlPlan At(double seconds) const;
    /// "L1 14, L2 22, ..., Oversample none": every control pin's value in the host's scale,
    /// curves described by their end points.
    std::string Describe() const;
};

/// Resolves `sets` ("PIN=VALUE") and `automations` ("PIN=T:V,T:V,...") against `pins`, over
/// the values of a `preset` ("PIN=VALUE" too): a pin that `sets` or `automations` names takes
/// their value instead of the preset's. Pin names match exactly or, failing that, regardless of
/// case. Throws ToolError for an unknown pin, a malformed value, a choice that is not in the
/// list, a pin that `sets` and `automations` name twice between them, or a pin that cannot take
/// the value (an output, the audio input, a setting to automate).
ControlPlan ResolveControls(const std::vector<testhost::PinInfo>& pins,
                            const std::vector<std::string>& sets,
                            const std::vector<std::string>& automations,
                            const std::vector<std::string>& preset = {});

/// The pin named `name` (exact, else case-insensitive if unique), or throws ToolError.
const testhost::PinInfo& FindPin(const std::vector<testhost::PinInfo>& pins,
                                 const std::string& name);

/// A choice pin's value from a label (exact, else case-insensitive) or one of the list's values.
/// Throws ToolError naming the choices when `text` is neither.
int32_t ParseChoiceValue(const testhost::PinInfo& pin, const std::string& text);

/// "%g"-style text of a number, as the host's scale is shown to the user.
std::string FormatNumber(double value);

}  // namespace qvhost

#endif  // QV_QVHOST_PINSETTINGS_H
