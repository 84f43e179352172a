#include "Checks.h"

#include <stdio.h>

namespace qvhost::validate {

void Conclude(Context& context, const std::string& name, const std::vector<std::string>& problems,
              const std::string& summary) {
    if (problems.empty()) {
        context.Result(name, Status::kPass, summary);
        return;
    }
    std::string text;
    for (size_t i = 0; i < problems.size(); ++i) text += (i > 0 ? "; " : "") + problems[i];
    context.Result(name, Status::kFail, text);
}

std::unique_ptr<Rig> MakeRig(Context& context, const std::string& name, const RigSetup& setup) {
    std::string error;
    std::unique_ptr<Rig> rig = Rig::Create(context, setup, &error);
    if (!rig)
        context.Result(name, Status::kFail,
                       "cannot create an instance (" + setup.label + "): " + error);
    return rig;
}

std::string RateText(float rate) {
    char text[32];
    snprintf(text, sizeof text, "%g Hz", static_cast<double>(rate));
    return text;
}

std::vector<CheckEntry> AllChecks() {
    std::vector<CheckEntry> checks;
    AddDescriptorChecks(&checks);
    AddLifecycleChecks(&checks);
    AddProcessChecks(&checks);
    AddRobustnessChecks(&checks);
    return checks;
}

}  // namespace qvhost::validate
