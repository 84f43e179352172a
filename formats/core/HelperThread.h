// The library's one helper thread: it builds fresh module instances for every instance core of
// the process whose host offers no worker of its own.
//
// Idle costs nothing: the thread sleeps on a semaphore and wakes only when an audio thread posts
// (a change of a rebuild pin, or an instance to close). A post never blocks or allocates; its one
// system call is the semaphore's wake-up (futex FUTEX_WAKE), and only when a post finds the
// thread asleep. On waking the thread services every attached core that has work.
//
// The thread starts with the first attached core and is joined when the last one detaches, so a
// library that holds no instance runs no thread (and can be unloaded safely). It is created with
// the ordinary time-sharing policy whatever the creating thread's policy is: a helper that
// inherited SCHED_FIFO from a host's audio thread would compete with it.
//
// Threads: Attach and Detach on the host's main (instantiation) thread; Post on the audio thread.
#ifndef QV_CORE_HELPER_THREAD_H
#define QV_CORE_HELPER_THREAD_H

#include "RebuildService.h"

namespace qvcore {

class HelperThread final : public RebuildService {
public:
    /// Attaches `core`: from now on the thread services it. Starts the thread when none runs.
    /// Null, with nothing attached, when the thread or its semaphore cannot be had (the process
    /// is out of threads or memory): the caller then refuses the instance.
    static RebuildService* Attach(InstanceCore& core);
    /// Detaches `core`: once this returns, the thread never touches it again. Joins the thread
    /// when `core` was the last one.
    static void Detach(InstanceCore& core);
    bool Post(InstanceCore& core) override;
    /// One round of the thread: services every attached core that has work.
    static void ServiceAll();
    bool Concurrent() const override { return true; }

private:
    HelperThread() = default;
};

}  // namespace qvcore

#endif  // QV_CORE_HELPER_THREAD_H
