// The allocation interposer: counting, recorded sizes, failure injection, and that a loaded
// module's heap use is seen through its own calls.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "AllocWatch.h"
#include "KitProbe.h"
#include "QVHost.h"

namespace {

namespace alloc = testhost::alloc;

// Calls through volatile pointers, so the compiler can neither drop nor merge them.
void* (*volatile g_new)(size_t) = &::operator new;
// The nothrow form reports failure as a null result instead of an exception, so most of the
// failure tests below allocate through this pointer.
void* (*volatile g_new_nothrow)(size_t, const std::nothrow_t&) noexcept = &::operator new;
void* (*volatile g_new_array_aligned)(size_t, std::align_val_t) = &::operator new[];
void (*volatile g_delete)(void*) noexcept = &::operator delete;
void (*volatile g_delete_array_aligned)(void*, std::align_val_t) noexcept = &::operator delete[];
void* (*volatile g_malloc)(size_t) = &malloc;
void (*volatile g_free)(void*) = &free;

// Failure plans outlive the call that sets them, so this fixture brackets each test: SetUp skips
// the test when the interposer is not in effect, and TearDown drops whatever plan is still active.
class AllocWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!alloc::Available()) GTEST_SKIP() << "allocation interposer not in effect";
    }
    // Needed by tests that call FailNth directly without a scope. TearDown also runs after a
    // failed ASSERT, so a plan cannot reach the next test.
    void TearDown() override { alloc::ClearFailures(); }
};

TEST_F(AllocWatchTest, CountsAndRecordsEveryForm) {
    alloc::Watch watch;
    void* a = g_new(24);
    void* b = g_new_nothrow(8, std::nothrow);
    // The recorded size is the 100 bytes asked for, not a figure rounded up to the alignment of
    // 64. That gives a total of 24 + 8 + 100 = 132.
    void* c = g_new_array_aligned(100, std::align_val_t{64});
    g_delete(a);
    g_delete(b);
    g_delete_array_aligned(c, std::align_val_t{64});
    // Counting ends before the first expectation, so whatever the test framework allocates stays
    // out of the numbers.
    const alloc::Stats& s = watch.Stop();
    ASSERT_EQ(s.allocations, 3u);
    EXPECT_EQ(s.bytes, 132u);
    EXPECT_EQ(s.frees, 3u);
    EXPECT_EQ(s.failed, 0u);
    ASSERT_EQ(s.recorded, 3u);
    EXPECT_EQ(s.sizes[0], 24u);
    EXPECT_EQ(s.sizes[1], 8u);
    EXPECT_EQ(s.sizes[2], 100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 64, 0u);

    // Nothing is counted once stopped.
    g_delete(g_new(4));
    // A second Stop is allowed and returns the same totals: still 3, although one more block was
    // allocated and freed in between.
    EXPECT_EQ(watch.Stop().allocations, 3u);
}

TEST_F(AllocWatchTest, CountsTheMallocFamilyWhenObserved) {
    if (!alloc::MallocObserved()) GTEST_SKIP() << "the malloc family belongs to a sanitizer";
    alloc::Watch watch;
    void* a = g_malloc(10);
    // calloc is recorded as the product of its arguments, 3 * 4 = 12 bytes, in a single entry.
    void* b = calloc(3, 4);
    // A successful realloc counts twice: as an allocation of the new size, 1000, and as a free of
    // the old block. Hence five frees for four calls of g_free.
    a = realloc(a, 1000);
    void* c = nullptr;
    ASSERT_EQ(posix_memalign(&c, 32, 40), 0);
    void* d = aligned_alloc(16, 48);
    g_free(a);
    g_free(b);
    g_free(c);
    g_free(d);
    const alloc::Stats& s = watch.Stop();
    ASSERT_EQ(s.recorded, 5u);
    const size_t sizes[] = {10, 12, 1000, 40, 48};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(s.sizes[i], sizes[i]) << i;
    EXPECT_EQ(s.frees, 5u) << "4 frees and the block realloc moved from";
}

// The n-th call at or above the size fails once; smaller calls do not count towards n.
TEST_F(AllocWatchTest, FailNthFailsOnceAndOnlyLargeEnoughCalls) {
    alloc::Watch watch;
    // Traced with n = 2 and a size of 1000: the 10-byte call is ignored, the first 1000-byte call
    // is number 1, the 5000-byte call is number 2 and fails, and the next 5000-byte call passes
    // because the plan is spent.
    alloc::FailNth(2, 1000);
    void* small = g_new_nothrow(10, std::nothrow);
    void* first = g_new_nothrow(1000, std::nothrow);
    void* second = g_new_nothrow(5000, std::nothrow);
    void* third = g_new_nothrow(5000, std::nothrow);
    EXPECT_NE(small, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    g_delete(small);
    g_delete(first);
    g_delete(third);
    const alloc::Stats& s = watch.Stop();
    EXPECT_EQ(s.allocations, 4u);
    EXPECT_EQ(s.failed, 1u);
    // failed_at is indexed by the position among all recorded calls, starting at 0 and including
    // the small one. The refused call is the third, so index 2.
    EXPECT_TRUE(s.failed_at[2]);
    EXPECT_FALSE(s.failed_at[3]);
    EXPECT_EQ(s.frees, 3u);
}

// Throwing new still throws; nothrow answers null; the plan lasts until cleared. (Results are
// checked after the scope, so that the test framework's own allocations never meet the plan.)
TEST_F(AllocWatchTest, FailAllKeepsFailingUntilCleared) {
    // The counter is not reset for each test, so the check below compares against this starting
    // value.
    const size_t injected = alloc::InjectedFailures();
    void* at_threshold = nullptr;
    void* large = nullptr;
    void* below = nullptr;
    bool threw = false;
    void* from_malloc = nullptr;
    void* from_realloc = nullptr;
    void* kept = nullptr;
    {
        alloc::FailureScope fail(4096);
        at_threshold = g_new_nothrow(4096, std::nothrow);
        large = g_new_nothrow(1 << 20, std::nothrow);
        try {
            // The delete only matters if the allocation unexpectedly succeeds; it keeps a failing
            // test from leaking as well.
            g_delete(g_new(4096));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        below = g_new_nothrow(4095, std::nothrow);
        // Without an observed malloc family both results keep their initial null, so the
        // expectations after the scope hold either way.
        if (alloc::MallocObserved()) {
            from_malloc = g_malloc(5000);
            // 16 bytes lie below the threshold, so this block is granted and only the growth to
            // 8192 is refused. A failed realloc leaves the old block allocated, and it is freed
            // after the scope.
            kept = g_malloc(16);
            from_realloc = realloc(kept, 8192);
        }
    }
    EXPECT_EQ(at_threshold, nullptr);
    EXPECT_EQ(large, nullptr);
    EXPECT_TRUE(threw);
    EXPECT_NE(below, nullptr);
    g_delete(below);
    EXPECT_EQ(from_malloc, nullptr);
    EXPECT_EQ(from_realloc, nullptr) << "and the old block stays valid";
    g_free(kept);
    // Three refusals come from operator new alone; malloc and realloc add two more when they are
    // observed, hence "at least".
    EXPECT_GE(alloc::InjectedFailures(), injected + 3);

    void* again = g_new_nothrow(4096, std::nothrow);
    EXPECT_NE(again, nullptr);
    g_delete(again);
}

// A budget caps the total granted, however small the pieces; a refused call does not use it
// up, and clearing the plans ends it.
TEST_F(AllocWatchTest, FailBeyondCapsTheTotalGranted) {
    void* pieces[5] = {};
    void* after = nullptr;
    {
        alloc::Watch watch;
        alloc::FailBeyond(3000);
        // With a budget of 3000 the first three pieces use it up exactly, and the fourth and fifth
        // are refused. Refused calls still count as allocations, which gives 5 + 1 = 6 with 2
        // failed.
        for (void*& piece : pieces) piece = g_new_nothrow(1000, std::nothrow);
        alloc::ClearFailures();
        after = g_new_nothrow(1000, std::nothrow);
        const alloc::Stats& s = watch.Stop();
        EXPECT_EQ(s.allocations, 6u);
        EXPECT_EQ(s.failed, 2u);
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pieces[i] != nullptr, i < 3) << i;
    EXPECT_NE(after, nullptr);
    // The last two entries are null, which operator delete accepts.
    for (void* piece : pieces) g_delete(piece);
    g_delete(after);
}

TEST_F(AllocWatchTest, IgnoreScopeHidesTheHostsOwnWork) {
    alloc::Watch watch;
    size_t size = 0;
    {
        // This plan would refuse any request of one byte or more, so the vector below can only be
        // built if IgnoreScope exempts it from failures as well as from counting.
        alloc::FailureScope fail(1);
        alloc::IgnoreScope ignore;
        std::vector<int> v(1000);
        size = v.size();
    }
    EXPECT_EQ(watch.Stop().allocations, 0u);
    EXPECT_EQ(size, 1000u);
}

TEST_F(AllocWatchTest, SeesAndFailsAModulesAllocations) {
    std::string error;
    auto library = testhost::ModuleLibrary::Load(KIT_PROBE_REPEAT, &error);
    ASSERT_NE(library, nullptr) << error;
    auto host = testhost::HostInstance::Create(*library, {}, &error);
    ASSERT_NE(host, nullptr) << error;

    const int32_t kinds[] = {0, 1, 2};
    for (int32_t kind : kinds) {
        if (kind != 0 && !alloc::MallocObserved()) continue;
        // The last field is the probe's answer. It starts at -1 so that a probe that never ran
        // differs from both success (1) and failure (0).
        ProbeAllocation a = {kind, 3333, -1};
        alloc::Watch watch;
        host->Dispatch(OP_COMMAND_12, kProbeAllocate, 0, &a);
        const alloc::Stats& s = watch.Stop();
        EXPECT_EQ(a.ok, 1) << kind;
        ASSERT_EQ(s.allocations, 1u) << kind;
        EXPECT_EQ(s.sizes[0], 3333u) << kind;
        EXPECT_EQ(s.frees, 1u) << kind;

        // The same request now meets a failure plan, and the module has to report 0. The scope
        // ends with each pass of the loop, so the next kind starts without a plan.
        alloc::FailureScope fail(1, 3333);
        a.ok = -1;
        host->Dispatch(OP_COMMAND_12, kProbeAllocate, 0, &a);
        EXPECT_EQ(a.ok, 0) << kind;
    }
}

// Requests recorded by the host (its vector grows) are not the module's allocations.
TEST_F(AllocWatchTest, HostRequestsDoNotCountAsTheModules) {
    std::string error;
    auto library = testhost::ModuleLibrary::Load(KIT_PROBE_REPEAT, &error);
    ASSERT_NE(library, nullptr) << error;
    auto host = testhost::HostInstance::Create(*library, {}, &error);
    ASSERT_NE(host, nullptr) << error;
    host->Open();
    // Allocated before the watch starts, so the test's own buffer is not counted.
    std::vector<uint32_t> clocks(5000);
    alloc::Watch watch;
    {
        alloc::FailureScope fail(1);
        // 5000 recorded requests force the host's vector to grow repeatedly. Under this plan each
        // growth would fail if the host did not shield its own bookkeeping.
        for (uint32_t& clock : clocks) host->Dispatch(OP_COMMAND_12, kProbeSampleClock, 0, &clock);
        host->Process(0, 64);
    }
    EXPECT_EQ(watch.Stop().allocations, 0u);
    EXPECT_GE(host->Requests().size(), 5000u);
}

}  // namespace
