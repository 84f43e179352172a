// The first run after an activation never waits for ever, however the host schedules it: the
// process on one CPU, "Oversample" changed between activate() and the first run(), and that run
// on a SCHED_FIFO thread, with activate() on an ordinary thread or on the same FIFO thread (the
// helper thread then can never run while the audio thread spins). Each arrangement runs in a
// child process; the parent gives it a distant backstop and calls a child still running then a
// hang. How long the run took is the benchmark's business (bench/lv2_studio), not this test's.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HelperThread.h"
#include "InstanceCore.h"

namespace {

using qvcore::InstanceCore;

constexpr uint32_t kOversample = 9, kOut = 10;
constexpr int kBackstopSeconds = 120;

bool BecomeFifo() {
    sched_param param{};
    param.sched_priority = 10;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

struct Arrangement {
    InstanceCore* core = nullptr;
    float oversample = 1.0f;
    float out[512] = {};
};

void* FirstRun(void* data) {
    Arrangement* a = static_cast<Arrangement*>(data);
    if (!BecomeFifo()) return reinterpret_cast<void*>(2);
    a->core->Run(512);
    return nullptr;
}

// The child: 0 when the first run returned, 2 when FIFO could not be had.
int Child(bool same_thread) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return 3;
    Arrangement a;
    a.core = InstanceCore::Create(48000.0, "Oversample");
    if (a.core == nullptr) return 4;
    qvcore::RebuildService* service = qvcore::HelperThread::Attach(*a.core);
    if (service == nullptr) return 4;
    a.core->SetService(service);
    a.core->Connect(kOversample, &a.oversample);
    a.core->Connect(kOut, a.out);
    if (same_thread && !BecomeFifo()) return 2;
    a.core->Activate();
    a.oversample = 16.0f;
    if (same_thread) {
        a.core->Run(512);
    } else {
        pthread_t audio;
        void* result = nullptr;
        if (pthread_create(&audio, nullptr, &FirstRun, &a) != 0) return 4;
        pthread_join(audio, &result);
        if (result != nullptr) return 2;
    }
    // Back to the ordinary policy, so that the helper can close what it must.
    sched_param param{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
    qvcore::HelperThread::Detach(*a.core);
    delete a.core;
    return 0;
}

class CoreFifo : public ::testing::TestWithParam<bool> {};

TEST_P(CoreFifo, TheFirstRunReturnsOnTheOnlyCpu) {
#ifdef QV_UNDER_EMULATOR
    GTEST_SKIP() << "scheduling policies are the emulator's host's";
#endif
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(Child(GetParam()));
    int status = 0;
    pid_t done = 0;
    for (int tenth = 0; tenth < 10 * kBackstopSeconds && done == 0; ++tenth) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) usleep(100000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the first run did not return within " << kBackstopSeconds << " s: a hang";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "SCHED_FIFO is not allowed here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Arrangements, CoreFifo, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ActivateAndRunOnOneFifoThread"
                                               : "ActivateOrdinaryRunFifo";
                         });

}  // namespace
