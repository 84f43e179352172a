/*
 * Counts how often each per-call invariant was checked, exempt or broken, and passes the findings
 * to the channel. Checked and Violation count separately, so reporting a violation does not raise
 * the checked number. Flush sends the counts of every invariant, also those that were not checked
 * once.
 */
#include "Invariants.h"

#include "ChildReport.h"

namespace qvhost::validate {

const char* InvariantName(Invariant invariant) {
    switch (invariant) {
        case Invariant::kWritesBlock:
            return "call.writes-block";
        case Invariant::kStaysInBlock:
            return "call.stays-in-block";
        case Invariant::kGuardZones:
            return "call.guard-zones";
        case Invariant::kInputsUntouched:
            return "call.inputs-untouched";
        case Invariant::kNoAllocation:
            return "call.no-allocation";
        case Invariant::kFiniteOutput:
            return "output.finite";
        case Invariant::kFpState:
            return kFpStateName;
        case Invariant::kNoLock:
            return "call.no-lock";
        case Invariant::kNoSystemCall:
            return "call.no-system-call";
    }
    return "?";
}

void Tally::Checked(Invariant invariant, bool exempt) {
    Entry& e = entry(invariant);
    ++e.checked;
    if (exempt) ++e.exempt;
}

void Tally::Violation(Invariant invariant, const std::string& message) {
    Entry& e = entry(invariant);
    latest_ = std::string(InvariantName(invariant)) + ": " + message;
    // Only the first violation goes out at once: after three, the parent has been sent one
    // message, Flush reports a count of 3, and latest_ holds the third text.
    if (e.violations++ == 0)
        channel_.Send(ChildMessage::Violation(InvariantName(invariant), message));
}

uint64_t Tally::TotalViolations() const {
    // Flush copies this same count into the kFpState entry, so totals are to be taken before
    // Flush.
    uint64_t total = channel_.FpChanges();
    for (const Entry& e : entries_) total += e.violations;
    return total;
}

void Tally::Flush() {
    // The floating-point control is compared by the channel, around every call into the module.
    entries_[static_cast<int>(Invariant::kFpState)].checked = channel_.FpCalls();
    // Assigned, not added, so flushing again would not double the channel's numbers.
    entries_[static_cast<int>(Invariant::kFpState)].violations = channel_.FpChanges();
    for (int i = 0; i < kInvariantCount; ++i) {
        const Entry& e = entries_[i];
        channel_.Send(ChildMessage::Counts(InvariantName(static_cast<Invariant>(i)), e.checked,
                                           e.violations, e.exempt));
    }
    channel_.Send(ChildMessage::Counts(kTimeBoundName, channel_.TimedCalls(), 0, 0));
}

}  // namespace qvhost::validate
