// The validator's checks. Each entry runs in its own child process (see Sandbox.h) and reports
// one or more named results; the per-call checks of Rig.h are reported once, over all entries.
#ifndef QV_VALIDATE_CHECKS_H
#define QV_VALIDATE_CHECKS_H

#include <functional>
#include <string>
#include <vector>

#include "Rig.h"
#include "Stats.h"

namespace qvhost::validate {

struct CheckEntry {
    /// The results the entry reports, in order. A name it does not report (because the child
    /// died first) becomes a FAIL with the child's fate as the reason.
    std::vector<std::string> names;
    /// The lowest level at which the entry runs.
    int min_level = 1;
    /// Whether the body needs Context::model (read from a fresh instance first).
    bool needs_model = true;
    std::function<void(Context&)> body;
};

// Every entry is made by one of the three factories below, which say what the body needs.

/// The body of a check that renders, given its name and its own random generator.
using RenderingBody = void (*)(Context& context, const char* name, Random& rng);
/// An entry for a check that renders: it fails at once when the module has no output to judge
/// (see NeedsOutput), else runs `body` with the generator of its name.
CheckEntry RenderingCheck(const char* name, int min_level, RenderingBody body);

/// The body of any other check: it names its results itself.
using CheckBody = void (*)(Context& context);
/// An entry for one check that needs the pin model (read from a fresh instance first; when it
/// cannot be, the check fails without running `body`).
CheckEntry ModelCheck(const char* name, int min_level, CheckBody body);
/// An entry whose body does without the pin model: checks of what the model is read from, or
/// of calls a module must survive before any pin is read. It reports `names`, in this order.
CheckEntry ModelFreeCheck(std::vector<std::string> names, int min_level, CheckBody body);

// One theme (check-name prefix) per file, added in this order; the descriptor file's pin table
// entry also reports record.fields, read from the same unopened instance.
void AddDescriptorChecks(std::vector<CheckEntry>* checks);
void AddLifecycleChecks(std::vector<CheckEntry>* checks);
void AddProcessChecks(std::vector<CheckEntry>* checks);
void AddPinsChecks(std::vector<CheckEntry>* checks);
void AddEventsChecks(std::vector<CheckEntry>* checks);
void AddOutputChecks(std::vector<CheckEntry>* checks);
void AddPerfChecks(std::vector<CheckEntry>* checks);

/// Every check in run order.
std::vector<CheckEntry> AllChecks();

// Helpers shared by the check files.

/// "FAIL" the check when `problems` is non-empty (joined by "; "), else PASS with `summary`.
void Conclude(Context& context, const std::string& name, const std::vector<std::string>& problems,
              const std::string& summary);
/// A rig, or a FAIL of check `name` (and null) when the instance cannot be made.
std::unique_ptr<Rig> MakeRig(Context& context, const std::string& name, const RigSetup& setup);
/// Human-readable sample rate: "44100 Hz".
std::string RateText(float rate);
/// The start of every check that renders: false, with a FAIL of check `name`, when the module
/// has no output to judge.
bool NeedsOutput(Context& context, const std::string& name);
/// A rig at 44100 Hz with buffers of `capacity` samples.
RigSetup At44100(int32_t capacity, const std::string& label = "44100 Hz");

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_CHECKS_H
