#include "BlockingWatch.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_SANITIZER_BUILD 1
#endif
#endif

// The sanitizers intercept the locking calls themselves; defining them here would blind them.
#if !defined(QV_SANITIZER_BUILD) && defined(__GLIBC__)
#define QV_INTERPOSE_LOCKS 1
#endif
#if !defined(QV_SANITIZER_BUILD) && defined(__x86_64__) && defined(__linux__)
#define QV_TRAP_SYSTEM_CALLS 1
#endif

#ifndef PR_SET_SYSCALL_USER_DISPATCH
#define PR_SET_SYSCALL_USER_DISPATCH 59
#define PR_SYS_DISPATCH_OFF 0
#define PR_SYS_DISPATCH_ON 1
#endif
#ifndef SYSCALL_DISPATCH_FILTER_ALLOW
#define SYSCALL_DISPATCH_FILTER_ALLOW 0
#define SYSCALL_DISPATCH_FILTER_BLOCK 1
#endif
#ifndef SYS_USER_DISPATCH
#define SYS_USER_DISPATCH 2
#endif

namespace qvhost::validate {
namespace {

// Initial-exec TLS in the executable: the lock wrappers and the signal handler read it without
// allocating or taking a lock.
#define QV_TLS thread_local __attribute__((tls_model("initial-exec")))
QV_TLS bool t_watching = false;
QV_TLS uint64_t t_locks = 0;
QV_TLS const char* t_first_lock = "";
QV_TLS bool t_system_call = false;
QV_TLS long t_first_system_call = -1;
/// The kernel reads this byte at every system call of a thread that enabled the dispatch.
QV_TLS volatile char t_selector = SYSCALL_DISPATCH_FILTER_ALLOW;
/// 0: not tried on this thread yet; 1: the dispatch is on; -1: it cannot be.
QV_TLS int t_dispatch = 0;

}  // namespace
}  // namespace qvhost::validate

#ifdef QV_INTERPOSE_LOCKS

namespace qvhost::validate {
namespace {

void Locked(const char* name) {
    if (!t_watching) return;
    if (t_locks++ == 0) t_first_lock = name;
}

/// The C library's definition of `name`, found once. The lookup takes only the dynamic loader's
/// own locks, which it reaches inside the C library and not through these names.
template <typename F>
F Next(std::atomic<F>& cache, const char* name) {
    F f = cache.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        cache.store(f, std::memory_order_release);
    }
    return f;
}

}  // namespace
}  // namespace qvhost::validate

using qvhost::validate::Locked;
using qvhost::validate::Next;

extern "C" {

// Each forwards to the C library's definition, found by name at its first call.
#define QV_FORWARD(ret, name, params, args)              \
    ret name params {                                    \
        static std::atomic<ret(*) params> next{nullptr}; \
        Locked(#name);                                   \
        return Next(next, #name) args;                   \
    }
QV_FORWARD(int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
QV_FORWARD(int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
QV_FORWARD(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
QV_FORWARD(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
QV_FORWARD(int, pthread_rwlock_tryrdlock, (pthread_rwlock_t * l), (l))
QV_FORWARD(int, pthread_rwlock_trywrlock, (pthread_rwlock_t * l), (l))
QV_FORWARD(int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec* t), (m, t))
QV_FORWARD(int, pthread_spin_lock, (pthread_spinlock_t * s), (s))
QV_FORWARD(int, pthread_spin_trylock, (pthread_spinlock_t * s), (s))
QV_FORWARD(int, sem_wait, (sem_t * s), (s))
QV_FORWARD(int, sem_timedwait, (sem_t * s, const struct timespec* t), (s, t))
QV_FORWARD(int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
QV_FORWARD(int, pthread_cond_timedwait,
           (pthread_cond_t * c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
#undef QV_FORWARD
}

#endif  // QV_INTERPOSE_LOCKS

namespace qvhost::validate {
namespace {

#ifdef QV_TRAP_SYSTEM_CALLS
/// The first system call of a watched call arrives here instead of in the kernel. The dispatch
/// is switched off and the call is made again as it stood (every x86 system call instruction is
/// two bytes long), so the module sees no difference; later calls of the same watched call are
/// not trapped again (one is enough to fail it).
void OnSigsys(int, siginfo_t* info, void* context) {
    if (info->si_code != SYS_USER_DISPATCH) return;
    t_selector = SYSCALL_DISPATCH_FILTER_ALLOW;
    if (t_watching && !t_system_call) {
        t_system_call = true;
        t_first_system_call = info->si_syscall;
    }
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP] -= 2;
}

std::atomic<bool> g_handler_set{false};

/// Turns the dispatch on for the calling thread (its switch left open); false when the kernel
/// or an emulator refuses.
bool EnableDispatch() {
    if (!g_handler_set.exchange(true)) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = OnSigsys;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &action, nullptr);
    }
    t_selector = SYSCALL_DISPATCH_FILTER_ALLOW;
    return prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, 0, 0,
                 const_cast<char*>(&t_selector)) == 0;
}
#else
bool EnableDispatch() {
    return false;
}
#endif

}  // namespace

bool LocksObserved() {
#ifdef QV_INTERPOSE_LOCKS
    return true;
#else
    return false;
#endif
}

bool SystemCallsObserved() {
    if (t_dispatch == 0) t_dispatch = EnableDispatch() ? 1 : -1;
    return t_dispatch > 0;
}

void StartBlockingWatch() {
    const bool trap = SystemCallsObserved();
    t_locks = 0;
    t_first_lock = "";
    t_system_call = false;
    t_first_system_call = -1;
    t_watching = true;
    // Last: from here on the thread's first system call traps.
    if (trap) t_selector = SYSCALL_DISPATCH_FILTER_BLOCK;
}

BlockingStats StopBlockingWatch() {
    // First: the watch's own work below makes no system call, but what follows may.
    t_selector = SYSCALL_DISPATCH_FILTER_ALLOW;
    t_watching = false;
    BlockingStats stats;
    stats.locks = t_locks;
    stats.first_lock = t_first_lock;
    stats.system_call = t_system_call;
    stats.first_system_call = t_first_system_call;
    return stats;
}

std::string SystemCallName(long number) {
    switch (number) {
#ifdef __x86_64__
        case SYS_nanosleep:
            return "nanosleep";
        case SYS_clock_nanosleep:
            return "clock_nanosleep";
        case SYS_futex:
            return "futex";
        case SYS_write:
            return "write";
        case SYS_read:
            return "read";
        case SYS_openat:
            return "openat";
        case SYS_sched_yield:
            return "sched_yield";
        case SYS_mmap:
            return "mmap";
        case SYS_munmap:
            return "munmap";
        case SYS_brk:
            return "brk";
        case SYS_clock_gettime:
            return "clock_gettime";
#endif
        default:
            return "system call " + std::to_string(number);
    }
}

}  // namespace qvhost::validate
