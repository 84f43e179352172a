// Real time, proven through the LV2 interface alone: a host thread calls the bundle's run() over
// a table of control changes (every Oversample factor to every other, changes in every block,
// the bypass toggling, every control jumping at once) at 48 and 192 kHz, while this executable
// counts every allocation and free (its malloc family forwards to the C library's) and a seccomp
// filter traps every system call that thread makes. Inside run() zero is the only pass, but for
// one documented wake-up: without a host worker, a run that asks for a rebuild posts the
// library's helper thread's semaphore, whose futex wake is let through and counted apart
// (sem_post is interposed here). With a host worker (offered as jalv and Ardour do, polled by a
// thread of this host) even that is gone. The flag
// probe's "Fault" (an allocation, a free and a system call in its process call) proves that both
// counters fire. It also prints the slowest run() of 64 frames while an Oversample change is
// under way against one without, and the heap an instance holds.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <lv2/core/lv2.h>
#include <lv2/worker/worker.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

thread_local bool t_watched = false;
std::atomic<size_t> g_allocations{0};
std::atomic<size_t> g_frees{0};
std::atomic<size_t> g_bytes{0};  // asked for by the watched thread
std::atomic<size_t> g_syscalls{0};
std::atomic<long> g_first_syscall{-1};
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_posts{0};  // semaphore posts by the watched thread

void Allocated(size_t size) {
    if (!t_watched) return;
    g_allocations.fetch_add(1);
    g_bytes.fetch_add(size);
}

}  // namespace

extern "C" void* malloc(size_t size) {
    Allocated(size);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    Allocated(count * size);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
    Allocated(size);
    return __libc_realloc(block, size);
}
extern "C" void* memalign(size_t alignment, size_t size) {
    Allocated(size);
    return __libc_memalign(alignment, size);
}
extern "C" void* aligned_alloc(size_t alignment, size_t size) {
    Allocated(size);
    return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void** out, size_t alignment, size_t size) {
    Allocated(size);
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}
extern "C" void free(void* block) {
    if (block != nullptr && t_watched) g_frees.fetch_add(1);
    __libc_free(block);
}
extern "C" int sem_post(sem_t* semaphore) {
    using Post = int (*)(sem_t*);
    static const Post real = reinterpret_cast<Post>(dlsym(RTLD_NEXT, "sem_post"));
    if (t_watched) g_posts.fetch_add(1);
    return real(semaphore);
}

namespace {

// A trapped system call is counted (while counting) and not made: it returns -ENOSYS.
void OnSigsys(int, siginfo_t* info, void* context) {
    if (g_counting.load()) {
        g_syscalls.fetch_add(1);
        long expected = -1;
        g_first_syscall.compare_exchange_strong(expected, info->si_syscall);
    }
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// Every system call of the calling thread (and of threads it starts) traps, except returning
// from the handler, ending the thread, and a futex wake (the semaphore post, counted apart).
bool TrapSystemCalls() {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_futex, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K,
                 ~static_cast<uint32_t>(FUTEX_PRIVATE_FLAG | FUTEX_WAKE), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// With QV_LV2_RT_CPU_TIME set, the slowest run() is timed in the thread's CPU time (a system
// call, so nothing is trapped then): time lost to other threads on a loaded machine drops out.
const bool g_cpu_time = getenv("QV_LV2_RT_CPU_TIME") != nullptr;

double Now(clockid_t clock = CLOCK_MONOTONIC) {
    struct timespec t;
    clock_gettime(clock, &t);  // CLOCK_MONOTONIC: the vDSO, no system call
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Bundle {
    explicit Bundle(const char* path) {
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        auto entry =
            library != nullptr
                ? reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"))
                : nullptr;
        descriptor = entry != nullptr ? entry(0) : nullptr;
    }
    const LV2_Descriptor* descriptor = nullptr;
};

constexpr uint32_t kFrames = 64;

// One block of the table: the control values for it, and whether the host then waits a block's
// time (as a live host does) so that the adapter's thread can work.
struct Block {
    std::vector<float> controls;
    bool paced = true;
    bool changing = false;  ///< an Oversample change is asked for or under way
};

struct Result {
    size_t allocations = 0, frees = 0, syscalls = 0, posts = 0;
    long first_syscall = -1;
    double slowest_changing = 0.0, slowest_steady = 0.0;
};

// Runs the table on a thread of its own whose system calls trap; counts only inside run().
Result RunTable(const LV2_Descriptor* d, LV2_Handle handle, std::vector<float>& controls,
                const std::vector<Block>& table, double rate) {
    std::vector<float> in(kFrames);
    for (uint32_t k = 0; k < kFrames; ++k) in[k] = std::sin(0.05f * static_cast<float>(k));
    d->connect_port(handle, 0, in.data());
    g_allocations = 0;
    g_frees = 0;
    g_syscalls = 0;
    g_posts = 0;
    g_first_syscall = -1;
    Result result;
    std::thread audio([&] {
        // The C library gives a new thread its heap arena at its first allocation (with system
        // calls): taken here, before the trap, as a host's audio thread has it long before.
        void* volatile warm = malloc(64);
        free(warm);
        if (!g_cpu_time && !TrapSystemCalls()) {
            result.syscalls = 1000000;
            return;
        }
        const double block_seconds = kFrames / rate;
        for (const Block& block : table) {
            memcpy(controls.data(), block.controls.data(), sizeof(float) * controls.size());
            const double start = Now();
            const double cpu_start = g_cpu_time ? Now(CLOCK_THREAD_CPUTIME_ID) : 0.0;
            g_counting = true;
            t_watched = true;
            d->run(handle, kFrames);
            t_watched = false;
            g_counting = false;
            const double took =
                g_cpu_time ? Now(CLOCK_THREAD_CPUTIME_ID) - cpu_start : Now() - start;
            double& slowest = block.changing ? result.slowest_changing : result.slowest_steady;
            if (took > slowest) slowest = took;
            while (block.paced && Now() - start < block_seconds) {
            }
        }
    });
    audio.join();
    result.allocations = g_allocations;
    result.frees = g_frees;
    result.syscalls = g_syscalls;
    result.posts = g_posts;
    result.first_syscall = g_first_syscall;
    return result;
}

// A host's worker, as jalv and Ardour offer it: schedule_work only raises a flag (no system
// call, no allocation), and a thread of the host polls it and calls the plug-in's work().
class HostWorker {
public:
    HostWorker(const LV2_Descriptor* d) : descriptor_(d) {
        schedule_.handle = this;
        schedule_.schedule_work = &Schedule;
        feature_.URI = LV2_WORKER__schedule;
        feature_.data = &schedule_;
    }
    ~HostWorker() { Stop(); }
    void Start(LV2_Handle handle) {
        interface_ = static_cast<const LV2_Worker_Interface*>(
            descriptor_->extension_data(LV2_WORKER__interface));
        handle_ = handle;
        thread_ = std::thread([this] { Loop(); });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const LV2_Feature* features[2] = {&feature_, nullptr};
    std::atomic<size_t> scheduled{0};

private:
    static LV2_Worker_Status Schedule(LV2_Worker_Schedule_Handle self, uint32_t, const void*) {
        HostWorker* worker = static_cast<HostWorker*>(self);
        worker->scheduled.fetch_add(1);
        worker->pending_.store(true);
        return LV2_WORKER_SUCCESS;
    }
    void Loop() {
        while (!stop_) {
            if (pending_.exchange(false) && interface_ != nullptr) {
                interface_->work(handle_, nullptr, nullptr, 1, "");
            }
            const struct timespec pause = {0, 200000};
            nanosleep(&pause, nullptr);
        }
    }
    const LV2_Descriptor* descriptor_;
    const LV2_Worker_Interface* interface_ = nullptr;
    LV2_Handle handle_ = nullptr;
    LV2_Worker_Schedule schedule_{};
    LV2_Feature feature_{};
    std::atomic<bool> pending_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

class Lv2Realtime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = OnSigsys;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSYS, &action, nullptr);
    }
};

// Port order: In L1 L2 L3 Mix1 Mix2 Mix3 Feedback Damping Oversample Out Polarity Mode Scale
// enabled.
TEST_F(Lv2Realtime, RunMakesNoAllocationFreeOrSystemCallForAnyControlChange) {
    Bundle bundle(QV_LV2_LIBRARY);
    const LV2_Descriptor* d = bundle.descriptor;
    ASSERT_NE(d, nullptr);
    const std::vector<float> defaults = {0, 14, 22, 32, 10, 10, 10, 0.6f, 0, 1, 0, 0, 0, 0, 1};
    const std::vector<std::vector<float>> presets = {
        {0, 9, 14, 23, 10, 10, 10, 0.3f, 3, 4, 0, 0, 0, 0, 1},
        {0, 120, 333, 47, 10, 5, 0, 0.9f, 10, 16, 0, 1, 1, 0, 1},
        {0, 2.5f, 7, 11, 10, 10, 10, 0.75f, 3, 2, 0, 1, 1, 1, 1},
        {0, 1, 4.7f, 13, 10, 5, 10, 0.95f, 0.5f, 8, 0, 0, 0, 1, 1}};
    const float factors[] = {1, 2, 4, 8, 16};
    for (double rate : {48000.0, 192000.0}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        std::vector<Block> table;
        auto add = [&](std::vector<float> c, int blocks, bool paced, bool changing) {
            for (int i = 0; i < blocks; ++i) table.push_back({c, paced, changing});
        };
        // Every factor to every other, each held for 30 ms of paced blocks.
        const int hold = static_cast<int>(0.03 * rate / kFrames);
        for (float from : factors) {
            for (float to : factors) {
                if (from == to) continue;
                std::vector<float> c = defaults;
                c[9] = from;
                add(c, hold, true, true);
                c[9] = to;
                add(c, hold, true, true);
            }
        }
        // A change in every block, unpaced and paced.
        for (int i = 0; i < 400; ++i) {
            std::vector<float> c = defaults;
            c[9] = factors[i % 5];
            add(c, 1, i >= 200, true);
        }
        // Back to 1 and settled: ordinary blocks, then the bypass toggling every 8 blocks.
        add(defaults, 2 * hold, true, true);
        add(defaults, 200, true, false);
        for (int i = 0; i < 400; ++i) {
            std::vector<float> c = defaults;
            c[14] = (i / 8) % 2 == 0 ? 0.0f : 1.0f;
            add(c, 1, true, false);
        }
        // Every control jumping at once, as a preset change does.
        for (int i = 0; i < 16; ++i) add(presets[i % presets.size()], hold, true, true);

        size_t changing = 0;
        for (const Block& block : table) changing += block.changing;
        for (bool with_worker : {false, true}) {
            SCOPED_TRACE(with_worker ? "the host's worker" : "the library's helper thread");
            HostWorker worker(d);
            std::vector<float> controls = defaults;
            t_watched = true;
            g_bytes = 0;
            LV2_Handle handle =
                d->instantiate(d, rate, "", with_worker ? worker.features : nullptr);
            ASSERT_NE(handle, nullptr);
            for (uint32_t p = 1; p < 15; ++p) {
                if (p != 10) d->connect_port(handle, p, &controls[p]);
            }
            std::vector<float> out(kFrames);
            d->connect_port(handle, 10, out.data());
            d->activate(handle);
            const size_t instance_bytes = g_bytes;
            t_watched = false;
            if (with_worker) worker.Start(handle);
            const Result r = RunTable(d, handle, controls, table, rate);
            worker.Stop();
            d->deactivate(handle);
            d->cleanup(handle);
            EXPECT_EQ(r.allocations, 0u);
            EXPECT_EQ(r.frees, 0u);
            EXPECT_EQ(r.syscalls, 0u) << "the first was system call " << r.first_syscall;
            if (with_worker) {
                EXPECT_EQ(r.posts, 0u);
                EXPECT_GT(worker.scheduled.load(), 0u);
            } else {
                // At most one wake-up a run, and only in runs that ask for a rebuild.
                EXPECT_GT(r.posts, 0u);
                EXPECT_LE(r.posts, changing);
            }
            printf(
                "%.0f Hz, %s: %zu blocks of %u frames (%zu with a change under way); wake-up "
                "posts %zu; slowest run() %.3f ms while Oversample changes, %.3f ms otherwise; "
                "heap taken by instantiate and activate at factor 1: %.2f MB\n",
                rate, with_worker ? "host worker" : "helper thread", table.size(), kFrames,
                changing, r.posts, 1e3 * r.slowest_changing, 1e3 * r.slowest_steady,
                instance_bytes / 1048576.0);
        }
    }
}

// The counters fire: the flag probe with "Fault" on allocates, frees and makes a system call in
// every process call. Ports: In Out Invert Fault Out2 enabled.
TEST_F(Lv2Realtime, TheCountersCatchAPlantedFault) {
    Bundle bundle(QV_LV2_PROBE_LIBRARY);
    const LV2_Descriptor* d = bundle.descriptor;
    ASSERT_NE(d, nullptr);
    std::vector<float> controls = {0, 0, 0, 0, 0, 1};
    std::vector<float> out(kFrames), out2(kFrames);
    LV2_Handle handle = d->instantiate(d, 48000.0, "", nullptr);
    ASSERT_NE(handle, nullptr);
    d->connect_port(handle, 1, out.data());
    d->connect_port(handle, 2, &controls[2]);
    d->connect_port(handle, 3, &controls[3]);
    d->connect_port(handle, 4, out2.data());
    d->connect_port(handle, 5, &controls[5]);
    d->activate(handle);
    std::vector<float> clean = controls, faulty = controls;
    faulty[3] = 1.0f;
    const Result quiet = RunTable(d, handle, controls, {{clean, false, false}}, 48000.0);
    EXPECT_EQ(quiet.allocations + quiet.frees + quiet.syscalls, 0u);
    const Result loud = RunTable(d, handle, controls, {{faulty, false, false}}, 48000.0);
    EXPECT_EQ(loud.allocations, 1u);
    EXPECT_EQ(loud.frees, 1u);
    EXPECT_EQ(loud.syscalls, 1u);
    EXPECT_EQ(loud.first_syscall, SYS_getpid);
    d->deactivate(handle);
    d->cleanup(handle);
}
