// The two exports and the record that makeModule hands out, seen from a host.
#include <gtest/gtest.h>
#include <string.h>

#include <climits>
#include <cstddef>
#include <string>
#include <vector>

#include "AllocWatch.h"
#include "ProbeHost.h"
#include "QVHost.h"

namespace {

using kittest::LoadModuleLibrary;
using kittest::ProbeHost;

// A raw host callback for tests that call makeModule themselves.
int g_raw_calls = 0;
// Counts each request and answers 0. The tests that read the counter reset it just before
// makeModule, so it holds only the calls made from there on.
intptr_t QV_CDECL RawCallback(QVModuleRecord*, int32_t, int32_t, int32_t, void*, float) {
    ++g_raw_calls;
    return 0;
}

// A value other than 0, so that a field the module clears shows up just as one it writes.
constexpr unsigned char kPattern = 0xA5;

struct DescriptorCase {
    int32_t index;
    int32_t result;
};

class DescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

// sdk_version comes first and for every index; texts only for module 0; the reserved words and
// anything past the record stay as the host left them.
TEST_P(DescriptorTest, WritesVersionAlwaysAndTextsOnlyForModuleZero) {
    auto library = LoadModuleLibrary(KIT_PROBE_REPEAT);
    ASSERT_NE(library, nullptr);
    const DescriptorCase c = GetParam();

    // The 16 extra bytes act as a guard zone: a module that writes a larger record than the host's
    // changes the pattern there.
    unsigned char storage[sizeof(QVModuleProperties) + 16];
    memset(storage, kPattern, sizeof storage);
    QVModuleProperties* p = reinterpret_cast<QVModuleProperties*>(storage);
    EXPECT_EQ(library->GetProperties()(c.index, p), c.result);

    EXPECT_EQ(p->sdk_version, 2050);
    // The bounds are taken with offsetof and the bytes read from the raw storage, so the loop
    // covers the whole stretch between the texts and sdk_version, whatever the pointer size.
    for (size_t k = offsetof(QVModuleProperties, reserved1);
         k < offsetof(QVModuleProperties, sdk_version); ++k) {
        EXPECT_EQ(storage[k], kPattern) << "reserved byte " << k;
    }
    for (size_t k = sizeof(QVModuleProperties); k < sizeof storage; ++k) {
        EXPECT_EQ(storage[k], kPattern) << "byte " << k << " past the record";
    }
    if (c.result == 1) {
        EXPECT_STREQ(p->name, "KitProbe");
        EXPECT_STREQ(p->id, "QV KitProbe");
        EXPECT_STREQ(p->about, "Records what the kit does.\n");
    } else {
        // For a refused index the text pointers must be neither set nor cleared: every byte in
        // front of reserved1 still holds the pattern.
        for (size_t k = 0; k < offsetof(QVModuleProperties, reserved1); ++k) {
            EXPECT_EQ(storage[k], kPattern) << "text pointer byte " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Indexes, DescriptorTest,
                         ::testing::Values(DescriptorCase{0, 1}, DescriptorCase{1, 0},
                                           DescriptorCase{2, 0}, DescriptorCase{-1, 0},
                                           DescriptorCase{INT32_MIN, 0},
                                           DescriptorCase{INT32_MAX, 0}));

TEST(Descriptor, SameTextAddressesOnEveryCall) {
    auto library = LoadModuleLibrary(KIT_PROBE_REPEAT);
    ASSERT_NE(library, nullptr);
    QVModuleProperties a, b;
    // The two records start with opposite fills. A pointer the call left alone would be all zero
    // bits in one and all one bits in the other, so the comparisons below cannot pass on unwritten
    // fields.
    memset(&a, 0, sizeof a);
    memset(&b, 0xFF, sizeof b);
    ASSERT_EQ(library->GetProperties()(0, &a), 1);
    ASSERT_EQ(library->GetProperties()(0, &b), 1);
    // The pointers are compared, not the characters: an equal text copied to a new address on each
    // call would fail.
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.about, b.about);
}

struct RefusedCase {
    int32_t index;
    int32_t type;
};

class MakeModuleRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(MakeModuleRefusedTest, ReturnsNullAllocatesNothingCallsNothing) {
    auto library = LoadModuleLibrary(KIT_PROBE_REPEAT);
    ASSERT_NE(library, nullptr);
    g_raw_calls = 0;
    // The watch starts after the library is loaded and stops before the first EXPECT, so neither
    // the loader's allocations nor those of the test framework are counted against makeModule.
    testhost::alloc::Watch watch;
    QVModuleRecord* record =
        library->MakeModule()(GetParam().index, GetParam().type, &RawCallback, 7);
    const testhost::alloc::Stats& seen = watch.Stop();
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(g_raw_calls, 0);
    // The count means something only while the interposer is in effect; the null result and the
    // silent callback are checked either way.
    if (testhost::alloc::Available()) {
        EXPECT_EQ(seen.allocations, 0u);
    }
}

// Index 0 with type 1 is the accepted pair. The rows break the index alone, as {1, 1}, the type
// alone, as {0, 2}, and both at once, as {1, 0}.
INSTANTIATE_TEST_SUITE_P(IndexOrType, MakeModuleRefusedTest,
                         ::testing::Values(RefusedCase{1, 1}, RefusedCase{-1, 1},
                                           RefusedCase{INT32_MIN, 1}, RefusedCase{0, 0},
                                           RefusedCase{0, 2}, RefusedCase{0, -1},
                                           RefusedCase{1, 0}));

TEST(MakeModule, RecordAtConstruction) {
    auto library = LoadModuleLibrary(KIT_PROBE_REPEAT);
    ASSERT_NE(library, nullptr);
    g_raw_calls = 0;
    const intptr_t host_value = static_cast<intptr_t>(0x5A17C0DE);
    QVModuleRecord* r = library->MakeModule()(0, 1, &RawCallback, host_value);
    ASSERT_NE(r, nullptr);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(r);

    // The magic is pinned as it lies in memory. With the low byte first, 'L' 'P' 'V' 'Q' is the
    // 32-bit value 0x5156504C, whose top byte is 'Q'.
    EXPECT_EQ(bytes[0], 'L');
    EXPECT_EQ(bytes[1], 'P');
    EXPECT_EQ(bytes[2], 'V');
    EXPECT_EQ(bytes[3], 'Q');
    EXPECT_EQ(r->magic, QV_RECORD_MAGIC);
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->host_value, host_value);
    EXPECT_NE(r->object, nullptr);
    EXPECT_NE(static_cast<void*>(r), r->object) << "the record is inside the object, not it";
    EXPECT_EQ(r->reserved0, 0u);
    EXPECT_NE(r->dispatch, nullptr);
    EXPECT_NE(r->process, nullptr);
    EXPECT_NE(r->event, nullptr);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r->reserved[k], 0u) << k;
    EXPECT_EQ(r->sample_rate, 44100.0f);
    EXPECT_EQ(r->block_size, 1024);
    EXPECT_EQ(g_raw_calls, 0) << "construction asks the host nothing";

    // OP_CLOSE destroys the instance and the record inside it, so this is both the cleanup and the
    // last use of r.
    EXPECT_EQ(r->dispatch(r, OP_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

#if UINTPTR_MAX == 0xFFFFFFFFu
// The 32-bit contract, byte by byte.
TEST(MakeModule, RecordBytesOn32BitTargets) {
    auto library = LoadModuleLibrary(KIT_PROBE_REPEAT);
    ASSERT_NE(library, nullptr);
    QVModuleRecord* r = library->MakeModule()(0, 1, &RawCallback, 0x01020304);
    ASSERT_NE(r, nullptr);
    // Bytes 12 to 15 and 20 to 31 hold the object and entry addresses, which vary from run to run,
    // so the checks below leave them out.
    unsigned char b[56];
    memcpy(b, r, sizeof b);
    // The host value 0x01020304 has four different bytes, so 4, 3, 2, 1 proves its order as well
    // as its place at offset 8, behind the magic and the version.
    const unsigned char head[] = {'L', 'P', 'V', 'Q', 1, 0, 0, 0, 4, 3, 2, 1};
    EXPECT_EQ(memcmp(b, head, sizeof head), 0);
    for (int k = 16; k < 20; ++k) EXPECT_EQ(b[k], 0) << k;
    for (int k = 32; k < 48; ++k) EXPECT_EQ(b[k], 0) << k;
    float rate;
    int32_t block;
    // Copied out with memcpy, since reading a float through a pointer into a byte array would
    // break the aliasing rules.
    memcpy(&rate, b + 48, 4);
    memcpy(&block, b + 52, 4);
    EXPECT_EQ(rate, 44100.0f);
    EXPECT_EQ(block, 1024);
    EXPECT_EQ(r->dispatch(r, OP_CLOSE, 0, 0, nullptr, 0.0f), 1);
}
#endif

TEST(MakeModule, InstancesAreIndependent) {
    auto library = LoadModuleLibrary(KIT_PROBE_REPEAT);
    ASSERT_NE(library, nullptr);
    QVModuleRecord* a = library->MakeModule()(0, 1, &RawCallback, 1);
    QVModuleRecord* b = library->MakeModule()(0, 1, &RawCallback, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a->object, b->object);
    // The entries are the kit's functions, shared by every instance.
    EXPECT_EQ(a->dispatch, b->dispatch);
    EXPECT_EQ(a->process, b->process);
    EXPECT_EQ(a->event, b->event);
    // Closing a first and then reading and closing b shows that destroying one instance leaves the
    // other intact.
    EXPECT_EQ(a->dispatch(a, OP_CLOSE, 0, 0, nullptr, 0.0f), 1);
    EXPECT_EQ(b->host_value, 2);
    EXPECT_EQ(b->dispatch(b, OP_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

TEST(MakeModule, NullWhenTheObjectCannotBeAllocated) {
    if (!testhost::alloc::Available()) GTEST_SKIP() << "allocation interposer not in effect";
    auto library = LoadModuleLibrary(KIT_PROBE_REPEAT);
    ASSERT_NE(library, nullptr);
    QVModuleRecord* record = nullptr;
    {
        // The scope covers the makeModule call alone. The library is loaded before it and the
        // checks come after it, since their own allocations must not fail.
        testhost::alloc::FailureScope fail_all(1);
        record = library->MakeModule()(0, 1, &RawCallback, 0);
    }
    EXPECT_EQ(record, nullptr);
    // Nothing was left behind that would stop the next instance.
    record = library->MakeModule()(0, 1, &RawCallback, 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->dispatch(record, OP_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

// Every request names the record makeModule returned, and the host's value stays untouched.
TEST(HostCallback, RequestsCarryTheReturnedRecord) {
    testhost::InstanceOptions options;
    options.custom_host_value = true;
    options.host_value = static_cast<intptr_t>(0x600DF00D);
    ProbeHost probe(KIT_PROBE_REPEAT, options);
    ASSERT_TRUE(probe.ok());
    probe.host().Open();
    // Without this the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(probe.host().Requests().empty());
    for (const testhost::HostRequest& r : probe.host().Requests()) {
        EXPECT_EQ(r.record, probe.record()) << "opcode " << r.opcode;
        EXPECT_EQ(r.opt, 0.0f) << "opcode " << r.opcode;
    }
    EXPECT_EQ(probe.record()->host_value, options.host_value);
}

// Without a callback every request yields 0, the pins come out empty, and the instance still
// opens, runs and closes.
TEST(HostCallback, NullCallbackAnswersZeroToEverything) {
    testhost::InstanceOptions options;
    options.null_callback = true;
    ProbeHost probe(KIT_PROBE_REPEAT, options);
    ASSERT_TRUE(probe.ok());
    probe.host().Open();
    // With a pin count of 0, opening still asks for descriptions 0 and then -1, so a module's
    // GetPinProperties has to cope with a negative index.
    EXPECT_EQ(probe.Arguments(kCallGetPinProperties), (std::vector<int32_t>{0, -1}));
    EXPECT_EQ(probe.SnapshotPins().pin_count, 0);

    // The values 1, 99 and -1 stand beside the named requests because the zero must come from the
    // absent callback, whatever the opcode.
    const int32_t opcodes[] = {HOST_PIN_STATUS,
                               HOST_SAMPLE_CLOCK,
                               HOST_PIN_BUFFER,
                               HOST_PIN_COUNT,
                               HOST_PROCESS_CHANGED,
                               1,
                               99,
                               -1};
    for (int32_t opcode : opcodes) {
        // The result starts at -1, so a 0 afterwards was written by the call and is not a
        // leftover.
        ProbeHostCall call = {opcode, 3, 4, 0x10, 0.0f, -1};
        probe.host().Dispatch(OP_COMMAND_12, kProbeCallHost, 0, &call);
        EXPECT_EQ(call.result, 0) << "opcode " << opcode;
    }
    // Three values are kept apart: 12345 would mean that the variable was never written, 777 that
    // the host's clock got through, and 0 that the request went unanswered.
    uint32_t clock = 12345;
    probe.host().SetClock(777);
    probe.host().Dispatch(OP_COMMAND_12, kProbeSampleClock, 0, &clock);
    EXPECT_EQ(clock, 0u);

    // One block of 64 gives one process call, so opening put the module's own process entry in the
    // record even though the host could not be told.
    probe.host().Render({}, 64);
    EXPECT_EQ(probe.Entries(kCallProcess).size(), 1u);
    EXPECT_TRUE(probe.host().Requests().empty());
    EXPECT_EQ(probe.Close(), 1);
    // The probe's journal outlives the instance, which is why the destruction can still be counted
    // after Close.
    EXPECT_EQ(probe.Entries(kCallDestroy).size(), 1u);
}

}  // namespace
