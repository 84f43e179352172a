// What a process call does that can block its thread: taking a lock or making a system call.
//
// A real-time thread must not wait for anything it does not control. A lock that is free today
// is taken by another thread tomorrow, and a system call (a sleep, a write, a futex wait of a
// contended lock) hands the thread to the kernel's schedule. Neither shows in one run's timing
// for sure, so the validator looks for them directly, the way the allocation watch looks for
// heap use:
// - locks: the executable defines pthread_mutex_lock and the other pthread locking calls (lock,
//   try-lock, timed lock of mutexes, read-write locks and spin locks, semaphore and condition
//   waits) and forwards them to the C library's; a module bound to them at load time is counted
//   while a watched call runs on that thread (a lock uncontended makes no system call, so it
//   is only seen here);
// - system calls: the kernel's syscall user dispatch (a per-thread switch in user memory, Linux
//   5.11 and later) raises SIGSYS for the thread's first system call while the switch is on.
//   The handler notes it, turns the switch off and lets the call run as it would have (it rewinds
//   to the syscall instruction), so a module that sleeps still sleeps and its timing still shows.
//   A seccomp filter could trap too, but it stays on the thread for good and on every thread it
//   starts; the switch is on only inside the watched call, on that thread alone.
// The switch is unavailable on an older kernel, on other architectures than x86-64, under
// qemu-user (which does not pass the prctl on) and in sanitizer builds; system calls are then
// not observed and Watching() says so. The lock counts need the executable to export the
// interposed names (qvhost does).
#ifndef QV_VALIDATE_BLOCKING_WATCH_H
#define QV_VALIDATE_BLOCKING_WATCH_H

#include <stdint.h>

#include <string>

namespace qvhost::validate {

/// What one watched call did.
struct BlockingStats {
    uint64_t locks = 0;           ///< pthread locking calls on the watched thread
    const char* first_lock = "";  ///< the name of the first one
    bool system_call = false;     ///< it made at least one system call
    long first_system_call = -1;  ///< that call's number
};

/// True when this executable's lock interposition is in effect.
bool LocksObserved();
/// True when system calls of watched calls are trapped (set up on the calling thread on first
/// use; false where the kernel or the build cannot).
bool SystemCallsObserved();

/// Starts watching the calling thread (nothing else it does: only what the watched call does).
void StartBlockingWatch();
/// Stops watching the calling thread and returns what it saw since StartBlockingWatch().
BlockingStats StopBlockingWatch();

/// "nanosleep" for the numbers worth naming, else "system call N".
std::string SystemCallName(long number);

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_BLOCKING_WATCH_H
