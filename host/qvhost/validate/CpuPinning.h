// Threads pinned to CPUs of their own, for the checks whose calls must run at the same moment on
// two threads: two threads that share one core never overlap. Also the spin wait that keeps a
// pinned thread on its core while it waits for the other.
#ifndef QV_VALIDATE_CPUPINNING_H
#define QV_VALIDATE_CPUPINNING_H

#include <sched.h>

namespace qvhost::validate {

/// Two CPUs for two threads, taken from the process's affinity, and that affinity, to go back
/// to afterwards.
class CpuPair {
public:
    /// Takes the first two CPUs the process may run on; with fewer than two (or when the
    /// affinity cannot be read) nothing is pinned and Cpu answers -1.
    void Choose();
    /// The CPU of thread `k` (0 or 1); -1 when nothing is pinned.
    int Cpu(int k) const { return cpus_[k]; }
    /// Gives the calling thread the affinity Choose found (nothing when nothing is pinned).
    void Restore() const;

private:
    cpu_set_t saved_;
    bool pinned_ = false;
    int cpus_[2] = {-1, -1};
};

/// Keeps the calling thread on `cpu` (nothing for -1).
void PinToCpu(int cpu);

/// Spins until `ready()`, and yields only after a long wait: a thread that yields at once gives
/// its core away and comes back after the other thread's call is over, and the calls never
/// overlap.
template <typename Ready>
void WaitUntil(const Ready& ready) {
    for (int spins = 0; !ready(); ++spins) {
        if (spins >= 2000000) sched_yield();
    }
}

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_CPUPINNING_H
