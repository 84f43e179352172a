/*
 * Picks two CPUs from the current affinity, pins threads to them and puts the saved affinity back.
 */
#include "CpuPinning.h"

namespace qvhost::validate {

void CpuPair::Choose() {
    CPU_ZERO(&saved_);
    pinned_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0 && CPU_COUNT(&saved_) >= 2;
    // Takes the lowest allowed numbers: with CPUs 2, 5 and 7, cpus_ becomes {2, 5}.
    for (int c = 0, found = 0; pinned_ && c < CPU_SETSIZE && found < 2; ++c) {
        if (CPU_ISSET(c, &saved_)) cpus_[found++] = c;
    }
}

void CpuPair::Restore() const {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
}

void PinToCpu(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace qvhost::validate
