// What one call into the module cost its thread, told apart from what the machine cost it: the
// thread's CPU time, the time it waited for a CPU, and whether it gave its CPU away itself.
#ifndef QV_VALIDATE_CALL_COST_H
#define QV_VALIDATE_CALL_COST_H

#include <stdint.h>

namespace qvhost::validate {

/// The costs of one call, in seconds.
struct CallCost {
    double wall = 0.0;  ///< on a monotonic clock
    double cpu = 0.0;   ///< the thread's CPU time (CLOCK_THREAD_CPUTIME_ID)
    double wait = 0.0;  ///< runnable but waiting for a CPU (the scheduler's run-queue time)
    /// Times the thread gave up its CPU of its own accord: it slept, waited on a lock or on I/O
    /// (getrusage RUSAGE_THREAD, ru_nvcsw). Preemption by a busy machine is not counted here.
    int64_t voluntary = 0;
    /// Page faults the call took (minor and major): the kernel's time serving them counts as the
    /// thread's CPU time.
    int64_t faults = 0;

    /// The time the call is answerable for: its wall-clock time less its waits for a CPU (the
    /// machine's time, whatever the module did), and no more than its CPU time when it never
    /// blocked.
    double Own() const;
};

/// The thread's counters at one moment; Since() gives the cost of what happened after.
class CostMeter {
public:
    /// Opens the calling thread's scheduler statistics; the meter reads that thread only.
    CostMeter();
    ~CostMeter();
    CostMeter(const CostMeter&) = delete;
    CostMeter& operator=(const CostMeter&) = delete;

    /// Reads the counters now (before a call).
    void Start();
    /// The cost since Start() (right after the call).
    CallCost Stop() const;
    /// True when the run-queue time can be read (a kernel with scheduler statistics).
    bool KnowsWait() const { return schedstat_fd_ >= 0; }

private:
    struct Sample {
        double wall = 0.0, cpu = 0.0, wait = 0.0;
        int64_t voluntary = 0, faults = 0;
    };
    Sample Read() const;

    int schedstat_fd_ = -1;
    Sample start_;
};

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_CALL_COST_H
