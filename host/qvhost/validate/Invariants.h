// The per-call invariants that every process call is checked against, their names, and the
// child's tally of them (sent to the parent, which merges the tallies of all checks).
#ifndef QV_VALIDATE_INVARIANTS_H
#define QV_VALIDATE_INVARIANTS_H

#include <stdint.h>

#include <string>

#include "Sandbox.h"

namespace qvhost::validate {

enum class Invariant {
    kWritesBlock,      ///< call.writes-block
    kStaysInBlock,     ///< call.stays-in-block
    kGuardZones,       ///< call.guard-zones
    kInputsUntouched,  ///< call.inputs-untouched
    kNoAllocation,     ///< call.no-allocation
    kFiniteOutput,     ///< output.finite
    kFpState,          ///< call.fp-state (compared by the Channel around every module call)
    kNoLock,           ///< call.no-lock
    kNoSystemCall,     ///< call.no-system-call
};
constexpr int kInvariantCount = 9;
const char* InvariantName(Invariant invariant);
/// The name of the check that stands for calls that did not return in time.
constexpr const char* kTimeBoundName = "call.time-bound";

/// A child's findings. The first violation of each invariant is sent to the parent at once
/// (it survives a later crash); the counts are sent by Flush.
class Tally {
public:
    explicit Tally(Channel& channel) : channel_(channel) {}
    void Checked(Invariant invariant, bool exempt = false);
    void Violation(Invariant invariant, const std::string& message);
    bool Violated(Invariant invariant) const { return entry(invariant).violations > 0; }
    /// Violations of every per-call check so far (the floating-point control included), and the
    /// text of the latest one: a check compares these before and after its own calls.
    uint64_t TotalViolations() const;
    const std::string& LatestViolation() const { return latest_; }
    /// Sends the counts of every per-call check, and of the calls the time bound watched.
    void Flush();

private:
    struct Entry {
        uint64_t checked = 0;
        uint64_t violations = 0;
        uint64_t exempt = 0;
    };
    Entry& entry(Invariant i) { return entries_[static_cast<int>(i)]; }
    const Entry& entry(Invariant i) const { return entries_[static_cast<int>(i)]; }
    Channel& channel_;
    Entry entries_[kInvariantCount];
    std::string latest_;
};

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_INVARIANTS_H
