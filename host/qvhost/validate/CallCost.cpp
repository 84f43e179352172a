#include "CallCost.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace qvhost::validate {

namespace {

double Seconds(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// The second field of /proc/thread-self/schedstat: nanoseconds spent on a run queue waiting
/// for a CPU. 0 when the file cannot be read.
double RunQueueSeconds(int fd) {
    if (fd < 0) return 0.0;
    char text[96];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0.0;
    text[n] = '\0';
    char* end = nullptr;
    strtoull(text, &end, 10);  // time on the CPU, which the thread clock gives already
    const unsigned long long waited = strtoull(end, nullptr, 10);
    return static_cast<double>(waited) * 1e-9;
}

}  // namespace

double CallCost::Own() const {
    const double unexplained = std::max(0.0, wall - wait);
    // A call that never gave up its CPU was running whenever it was not waiting for one. The
    // thread's CPU clock can run ahead of the wall clock when the thread moves between CPUs
    // whose clocks disagree (seen on virtual machines, by up to a millisecond), so the smaller
    // of the two counts.
    if (voluntary == 0) return std::min(cpu, unexplained);
    // One that did gave its CPU away by its own choice: the time it was away is its own too,
    // and all but the waits for a CPU is.
    return unexplained;
}

CostMeter::CostMeter() {
    schedstat_fd_ = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
}

CostMeter::~CostMeter() {
    if (schedstat_fd_ >= 0) close(schedstat_fd_);
}

CostMeter::Sample CostMeter::Read() const {
    // The wall clock first and the run queue last, so that Stop(), which reads them in the
    // reverse order, nests every counter inside the wall-clock span: a wait for a CPU that
    // ends within the call began within it.
    Sample s;
    s.wall = Seconds(CLOCK_MONOTONIC);
    s.cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
    rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
        s.voluntary = usage.ru_nvcsw;
        s.faults = usage.ru_minflt + usage.ru_majflt;
    }
    s.wait = RunQueueSeconds(schedstat_fd_);
    return s;
}

void CostMeter::Start() {
    start_ = Read();
}

CallCost CostMeter::Stop() const {
    CallCost cost;
    cost.wait = RunQueueSeconds(schedstat_fd_) - start_.wait;
    rusage usage;
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
        cost.voluntary = usage.ru_nvcsw - start_.voluntary;
        cost.faults = usage.ru_minflt + usage.ru_majflt - start_.faults;
    }
    cost.cpu = Seconds(CLOCK_THREAD_CPUTIME_ID) - start_.cpu;
    cost.wall = Seconds(CLOCK_MONOTONIC) - start_.wall;
    return cost;
}

}  // namespace qvhost::validate
