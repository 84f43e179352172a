// Everything one check needs inside its child process: the channel to the parent, the tally,
// the module library, the plan, the pin model and the run's random generators.
#ifndef QV_VALIDATE_CONTEXT_H
#define QV_VALIDATE_CONTEXT_H

#include <stdint.h>

#include <memory>
#include <string>

#include "Invariants.h"
#include "PinModel.h"
#include "Plan.h"
#include "QVHost.h"
#include "Random.h"
#include "Report.h"
#include "Sandbox.h"

namespace qvhost::validate {

/// Everything one check needs inside its child.
class Context {
public:
    Context(Channel& channel, const testhost::ModuleLibrary& library, const Plan& plan,
            uint64_t seed);
    ~Context();

    /// Reads the pin table from a fresh instance (kept open so that a module that cannot be
    /// closed unopened does not stop every check). False with a reason when it cannot.
    bool LoadModel(std::string* error);

    /// Sends the result of check `name`.
    void Result(const std::string& name, Status status, const std::string& message);
    /// A generator for one named part of the run.
    Random Rng(const std::string& part) const { return Random(seed_, part); }

    Channel& channel;
    Tally tally;
    const testhost::ModuleLibrary& library;
    const Plan& plan;
    PinModel model;

private:
    uint64_t seed_;
    std::unique_ptr<testhost::HostInstance> probe_;
};

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_CONTEXT_H
