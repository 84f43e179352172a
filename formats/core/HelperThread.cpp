// The helper thread of HelperThread.h.
#include "HelperThread.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <atomic>

#include "InstanceCore.h"

namespace qvcore {
namespace {

// The thread's stack: building an instance takes little of it.
constexpr size_t kStackBytes = 256 * 1024;

// Everything the thread shares with its cores. `lock` guards the list of attached cores and is
// held while a core is serviced, so a core detached is a core the thread no longer touches.
// `life` serialises attaching and detaching, starting and joining the thread included; it
// guards `attached`. The audio threads take neither: they only post the semaphore.
struct Shared {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t life = PTHREAD_MUTEX_INITIALIZER;
    InstanceCore* first = nullptr;
    int attached = 0;
    pthread_t thread{};
    sem_t wake{};
    std::atomic<bool> stop{false};
};

Shared g_shared;

void* ThreadMain(void*) {
    for (;;) {
        while (sem_wait(&g_shared.wake) != 0) {
        }
        if (g_shared.stop.load()) return nullptr;
        HelperThread::ServiceAll();
    }
}

// Starts the thread with the ordinary policy, whatever the caller's is. False when the system
// refuses a thread or a semaphore.
bool StartThread() {
    if (sem_init(&g_shared.wake, 0, 0) != 0) return false;
    g_shared.stop.store(false);
    pthread_attr_t attr;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        sched_param param{};
        param.sched_priority = 0;
        if (pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
            pthread_attr_setschedpolicy(&attr, SCHED_OTHER) == 0 &&
            pthread_attr_setschedparam(&attr, &param) == 0 &&
            pthread_attr_setstacksize(&attr, kStackBytes) == 0) {
            started = pthread_create(&g_shared.thread, &attr, &ThreadMain, nullptr) == 0;
        }
        pthread_attr_destroy(&attr);
    }
    if (!started) sem_destroy(&g_shared.wake);
    return started;
}

void StopThread() {
    g_shared.stop.store(true);
    sem_post(&g_shared.wake);
    pthread_join(g_shared.thread, nullptr);
    sem_destroy(&g_shared.wake);
}

}  // namespace

RebuildService* HelperThread::Attach(InstanceCore& core) {
    static HelperThread service;
    pthread_mutex_lock(&g_shared.life);
    const bool running = g_shared.attached > 0 || StartThread();
    if (running) {
        pthread_mutex_lock(&g_shared.lock);
        core.helper_next_ = g_shared.first;
        g_shared.first = &core;
        pthread_mutex_unlock(&g_shared.lock);
        ++g_shared.attached;
    }
    pthread_mutex_unlock(&g_shared.life);
    return running ? &service : nullptr;
}

void HelperThread::Detach(InstanceCore& core) {
    pthread_mutex_lock(&g_shared.life);
    pthread_mutex_lock(&g_shared.lock);
    bool found = false;
    for (InstanceCore** link = &g_shared.first; *link != nullptr; link = &(*link)->helper_next_) {
        if (*link != &core) continue;
        *link = core.helper_next_;
        found = true;
        break;
    }
    pthread_mutex_unlock(&g_shared.lock);
    // Joined outside the list's lock, which the thread takes for its round.
    if (found && --g_shared.attached == 0) StopThread();
    pthread_mutex_unlock(&g_shared.life);
}

void HelperThread::ServiceAll() {
    pthread_mutex_lock(&g_shared.lock);
    for (InstanceCore* core = g_shared.first; core != nullptr; core = core->helper_next_) {
        if (core->NeedsService()) core->Service();
    }
    pthread_mutex_unlock(&g_shared.lock);
}

bool HelperThread::Post(InstanceCore&) {
    return sem_post(&g_shared.wake) == 0;
}

}  // namespace qvcore
