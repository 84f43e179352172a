/*
 * Builds the list of checks and holds the steps they share. AllChecks lets each theme append its
 * entries, which the factories here make from a body and a flag for the pin model. Inside a
 * running check, MakeRig and NeedsOutput report the FAIL themselves, so a caller that gets null or
 * false returns without reporting again, while Conclude turns the collected problems into one
 * result.
 */
#include "Checks.h"

#include <stdio.h>

#include <algorithm>
#include <utility>

#include "TextFormat.h"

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
    // The qualifier is needed: a plain RateText would find this function first and call itself
    // without end.
    return qvhost::RateText(rate) + " Hz";
}

bool NeedsOutput(Context& context, const std::string& name) {
    if (!context.model.outputs.empty()) return true;
    context.Result(name, Status::kFail, "the module has no DIR_OUT DT_FSAMPLE pin");
    return false;
}

RigSetup At44100(int32_t capacity, const std::string& label) {
    RigSetup setup;
    setup.capacity = capacity;
    setup.label = label;
    return setup;
}

CheckEntry RenderingCheck(const char* name, int min_level, RenderingBody body) {
    // The lambda keeps the pointer, not a copy of the text, so `name` must outlive the entry, as a
    // string literal does.
    return {{name}, min_level, /*needs_model=*/true, [name, body](Context& context) {
                if (!NeedsOutput(context, name)) return;
                Random rng = context.Rng(name);
                body(context, name, rng);
            }};
}

CheckEntry ModelCheck(const char* name, int min_level, CheckBody body) {
    return {{name}, min_level, /*needs_model=*/true, body};
}

CheckEntry ModelFreeCheck(std::vector<std::string> names, int min_level, CheckBody body) {
    return {std::move(names), min_level, /*needs_model=*/false, body};
}

std::vector<CheckEntry> AllChecks() {
    std::vector<CheckEntry> checks;
    AddDescriptorChecks(&checks);
    AddLifecycleChecks(&checks);
    AddProcessChecks(&checks);
    AddPinsChecks(&checks);
    AddEventsChecks(&checks);
    AddOutputChecks(&checks);
    AddPerfChecks(&checks);
    return checks;
}

}  // namespace qvhost::validate
