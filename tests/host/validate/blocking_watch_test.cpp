// The blocking watch on its own: what it counts on the watched thread, what it leaves alone, and
// that a trapped system call still does what it was asked (a sleep sleeps).
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "BlockingWatch.h"

namespace {

using qvhost::validate::BlockingStats;
using qvhost::validate::LocksObserved;
using qvhost::validate::StartBlockingWatch;
using qvhost::validate::StopBlockingWatch;
using qvhost::validate::SystemCallName;
using qvhost::validate::SystemCallsObserved;

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);  // the vDSO: no system call
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

TEST(ValidateBlockingWatch, CountsTheLocksOfTheWatchedThreadOnly) {
    if (!LocksObserved()) GTEST_SKIP() << "a build without the lock interposition";
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
    StartBlockingWatch();
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
    pthread_rwlock_rdlock(&rwlock);
    pthread_rwlock_unlock(&rwlock);
    const BlockingStats stats = StopBlockingWatch();
    EXPECT_EQ(stats.locks, 2u);
    EXPECT_STREQ(stats.first_lock, "pthread_mutex_lock");

    // Another thread's locks are its own, even while this one is watched.
    std::atomic<int> step{0};
    std::thread other([&]() {
        while (step.load() == 0) {
        }
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
        step.store(2);
    });
    StartBlockingWatch();
    step.store(1);
    while (step.load() != 2) {
    }
    const BlockingStats during = StopBlockingWatch();
    other.join();
    EXPECT_EQ(during.locks, 0u);
}

TEST(ValidateBlockingWatch, TrapsTheFirstSystemCallAndLetsItRun) {
    if (!SystemCallsObserved()) {
        GTEST_SKIP() << "syscall user dispatch is not available here (an older kernel, a 32-bit "
                        "build or qemu-user)";
    }
    StartBlockingWatch();
    const double before = Now();
    const timespec pause{0, 20 * 1000 * 1000};
    const int answer = nanosleep(&pause, nullptr);
    const double slept = Now() - before;
    const BlockingStats stats = StopBlockingWatch();
    EXPECT_EQ(answer, 0);
    EXPECT_GE(slept, 0.019);  // it really slept
    EXPECT_TRUE(stats.system_call);
    EXPECT_NE(SystemCallName(stats.first_system_call).find("nanosleep"), std::string::npos)
        << SystemCallName(stats.first_system_call);

    // A watch without one, and the time after a watch, see nothing.
    StartBlockingWatch();
    volatile double sum = 0.0;
    for (int i = 0; i < 1000; ++i) sum = sum + Now();
    EXPECT_FALSE(StopBlockingWatch().system_call);
    EXPECT_EQ(nanosleep(&pause, nullptr), 0);
    StartBlockingWatch();
    EXPECT_FALSE(StopBlockingWatch().system_call);
}

}  // namespace
