// Tapweave2 instances on several threads at once: each gives the same bits as when the
// instances run one after another, so instances share no writable state (no static scratch
// buffer, no shared line or averager). Under the tsan preset the same runs also show data races.
#include <stdint.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "HostDelay.h"
#include "gtest/gtest.h"

using namespace tapweave_test;

namespace {

#if defined(TAPWEAVE_TESTS_EMULATED)
constexpr int32_t kFrames = 1200;
#else
constexpr int32_t kFrames = 4000;
#endif
constexpr int kThreads = 4;
constexpr int kPerThread = 3;
constexpr int32_t kChunk = 300;  // samples an instance renders before its thread turns to the next

/// Samples [from, to) of `s`, with the setting changes that fall inside, counted from `from`.
Scenario Slice(const Scenario& s, size_t from, size_t to) {
    Scenario part;
    part.sampleRate = s.sampleRate;
    part.initial = s.initial;
    part.samples.assign(s.samples.begin() + static_cast<long>(from),
                        s.samples.begin() + static_cast<long>(to));
    for (const SettingChange& c : s.changes) {
        const size_t at = static_cast<size_t>(c.at);
        if (at >= from && at < to)
            part.changes.push_back({static_cast<int32_t>(at - from), c.settings});
    }
    return part;
}

/// One instance's job: a scenario of its own, in blocks of its own size.
struct Job {
    Scenario scenario;
    int32_t block = 64;
    std::vector<float> out;
};

/// Every job of `jobs` on its own instance, the instances created, interleaved chunk by chunk
/// and closed on the calling thread.
void RunInterleaved(std::vector<Job*> jobs) {
    std::vector<std::unique_ptr<HostDelay>> delays;
    for (Job* job : jobs) {
        delays.emplace_back(new HostDelay(job->scenario.sampleRate, job->scenario.initial));
        job->out.clear();
    }
    for (size_t from = 0; from < static_cast<size_t>(kFrames); from += kChunk) {
        const size_t to = std::min(from + kChunk, static_cast<size_t>(kFrames));
        for (size_t i = 0; i < jobs.size(); ++i) {
            if (!delays[i]->Valid()) continue;
            const std::vector<float> got =
                delays[i]->Continue(Slice(jobs[i]->scenario, from, to), jobs[i]->block, 7);
            jobs[i]->out.insert(jobs[i]->out.end(), got.begin(), got.end());
        }
    }
    for (auto& delay : delays) {
        if (delay->Valid()) {
            EXPECT_TRUE(delay->Host().AllGuardsIntact());
        }
    }
}

/// Twelve instances with different settings: both modes, factors 1 to 8, damping, glides,
/// setting changes along the way, and each its own block size.
std::vector<Job> MakeJobs() {
    std::vector<Job> jobs(kThreads * kPerThread);
    const int16_t factors[] = {1, 2, 4, 8};
    const int32_t blocks[] = {1, 17, 64, 256, 100, 3};
    for (size_t i = 0; i < jobs.size(); ++i) {
        RandomOptions options;
        options.frames = kFrames;
        options.maxOversample = 8;
        Scenario s = RandomScenario(9001 + 31 * i, options);
        s.initial.mode = static_cast<int16_t>(i % 2);
        s.initial.oversample = factors[(i / 2) % 4];
        jobs[i].scenario = s;
        jobs[i].block = blocks[i % 6];
    }
    return jobs;
}

void ExpectSameBits(const std::vector<Job>& a, const std::vector<Job>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "instance " << i);
        ASSERT_EQ(a[i].out.size(), static_cast<size_t>(kFrames));
        ASSERT_EQ(b[i].out.size(), a[i].out.size());
        for (size_t n = 0; n < a[i].out.size(); ++n) {
            ASSERT_EQ(FloatBits(a[i].out[n]), FloatBits(b[i].out[n])) << "sample " << n;
        }
    }
}

/// Runs `work(t)` on kThreads threads that start together.
template <typename Work>
void OnThreads(Work work) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            work(t);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

TEST(Threads, InstancesOnFourThreadsAtOnceMatchASequentialRun) {
    std::vector<Job> sequential = MakeJobs();
    for (Job& job : sequential) RunInterleaved({&job});

    std::vector<Job> parallel = MakeJobs();
    OnThreads([&](int t) {
        std::vector<Job*> mine;
        for (int k = 0; k < kPerThread; ++k)
            mine.push_back(&parallel[static_cast<size_t>(t * kPerThread + k)]);
        RunInterleaved(mine);
    });
    ExpectSameBits(sequential, parallel);
}

TEST(Threads, InstancesHandedBetweenThreadsKeepTheirState) {
    // Created on this thread, then driven chunk by chunk from a different thread each time (one
    // thread at a time per instance, as the host promises), closed here again.
    std::vector<Job> sequential = MakeJobs();
    sequential.resize(kThreads);
    for (Job& job : sequential) RunInterleaved({&job});

    std::vector<Job> handed = MakeJobs();
    handed.resize(kThreads);
    std::vector<std::unique_ptr<HostDelay>> delays;
    for (Job& job : handed) {
        delays.emplace_back(new HostDelay(job.scenario.sampleRate, job.scenario.initial));
        ASSERT_TRUE(delays.back()->Valid());
    }
    int round = 0;
    for (size_t from = 0; from < static_cast<size_t>(kFrames); from += kChunk, ++round) {
        const size_t to = std::min(from + kChunk, static_cast<size_t>(kFrames));
        // Thread t drives instance (t + round) % kThreads in this round.
        OnThreads([&](int t) {
            const size_t i = static_cast<size_t>((t + round) % kThreads);
            const std::vector<float> got =
                delays[i]->Continue(Slice(handed[i].scenario, from, to), handed[i].block, 7);
            handed[i].out.insert(handed[i].out.end(), got.begin(), got.end());
        });
    }
    delays.clear();
    ExpectSameBits(sequential, handed);
}
