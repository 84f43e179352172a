// Pin creation in Open: how many pins, which descriptions the kit asks for and in which order,
// and what each pin is bound to. Seen through probe modules with different pin tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AllocWatch.h"
#include "ProbeHost.h"
#include "QVHost.h"

namespace {

using kittest::Opcodes;
using kittest::ProbeHost;

// A host answer to HOST_PIN_COUNT below zero is given through the override (the test host's own
// option takes a negative count to mean "as declared").
testhost::InstanceOptions WithCount(int32_t count) {
    testhost::InstanceOptions options;
    options.pin_count = count;
    return options;
}

void OpenWithCount(ProbeHost& probe, int32_t count) {
    probe.host().answer_override = [count](const testhost::HostRequest& r, intptr_t* answer) {
        if (r.opcode != HOST_PIN_COUNT) return false;
        *answer = count;
        return true;
    };
    probe.ClearJournal();
    probe.host().ClearRequests();
    probe.host().Open();
}

struct CreationCase {
    const char* name;
    const char* path;
    int32_t count;                 // the host's answer to HOST_PIN_COUNT
    std::vector<int32_t> asked;    // GetPinProperties indexes, in order
    int32_t pins;                  // pins created
    int32_t bound;                 // pins set up
    std::vector<int32_t> buffers;  // HOST_PIN_BUFFER indexes, in order
};

class PinCreationTest : public ::testing::TestWithParam<CreationCase> {};

TEST_P(PinCreationTest, AsksInOrderAndBindsTheReportedPins) {
    const CreationCase& c = GetParam();
    ProbeHost probe(c.path);
    ASSERT_TRUE(probe.ok());
    OpenWithCount(probe, c.count);

    EXPECT_EQ(probe.Arguments(kCallGetPinProperties), c.asked);
    const ProbeState& s = probe.SnapshotPins();
    EXPECT_EQ(s.pin_count, c.pins);
    EXPECT_EQ(s.bound_pins, c.bound);

    std::vector<int32_t> expected_requests = {HOST_PROCESS_CHANGED, HOST_PIN_COUNT};
    std::vector<int32_t> buffers;
    for (const testhost::HostRequest& r : probe.host().Requests()) {
        if (r.opcode == HOST_PIN_BUFFER) buffers.push_back(r.index);
    }
    expected_requests.insert(expected_requests.end(), c.buffers.size(), HOST_PIN_BUFFER);
    EXPECT_EQ(Opcodes(probe.host().Requests()), expected_requests);
    EXPECT_EQ(buffers, c.buffers);

    // Every pin that was set up knows its module and index and starts static.
    for (int32_t i = 0; i < c.bound && i < kProbeMaxPins; ++i) {
        EXPECT_EQ(s.pins[i].index, i);
        EXPECT_EQ(s.pins[i].module, reinterpret_cast<intptr_t>(probe.record()->object)) << i;
        EXPECT_EQ(s.pins[i].status, PIN_STATIC) << i;
    }
    // Pins past those are created only.
    for (int32_t i = c.bound; i < c.pins && i < kProbeMaxPins; ++i) {
        EXPECT_EQ(s.pins[i].module, 0) << i;
        EXPECT_EQ(s.pins[i].value_ptr, 0) << i;
    }
}

// KitProbeRepeat and KitProbeNoFlag declare 6 pins, the last an input sample pin without a
// variable; KitProbeStorage declares 10 (pin 2 is its only sample pin); KitProbeNoPins none.
const CreationCase kCreationCases[] = {
    {"ExactlyDeclared", KIT_PROBE_REPEAT, 6, {0, 1, 2, 3, 4, 5, 6, 5}, 6, 6, {5}},
    {"MoreRepeatLast", KIT_PROBE_REPEAT, 9, {0, 1, 2, 3, 4, 5, 6, 5}, 9, 9, {5, 6, 7, 8}},
    {"MoreWithoutFlag", KIT_PROBE_NOFLAG, 9, {0, 1, 2, 3, 4, 5, 6, 5}, 9, 6, {5}},
    {"Fewer", KIT_PROBE_REPEAT, 3, {0, 1, 2, 3, 2}, 3, 3, {}},
    {"FewerCutsTheFlaggedPin", KIT_PROBE_REPEAT, 5, {0, 1, 2, 3, 4, 5, 4}, 5, 5, {}},
    {"One", KIT_PROBE_REPEAT, 1, {0, 1, 0}, 1, 1, {}},
    {"Zero", KIT_PROBE_REPEAT, 0, {0, -1}, 0, 0, {}},
    {"Negative", KIT_PROBE_REPEAT, -7, {0, -1}, 0, 0, {}},
    {"NoneDeclaredZero", KIT_PROBE_NOPINS, 0, {0, -1}, 0, 0, {}},
    {"NoneDeclaredSome", KIT_PROBE_NOPINS, 4, {0, -1}, 4, 0, {}},
    {"StorageExactly", KIT_PROBE_STORAGE, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 9}, 10, 10, {2}},
    {"StorageMore", KIT_PROBE_STORAGE, 13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 9}, 13, 13, {2}},
};

INSTANTIATE_TEST_SUITE_P(Counts, PinCreationTest, ::testing::ValuesIn(kCreationCases),
                         [](const ::testing::TestParamInfo<CreationCase>& info) {
                             return std::string(info.param.name);
                         });

bool InsidePin(const ProbePin& pin, int32_t pin_size) {
    return pin.value_ptr >= pin.address && pin.value_ptr < pin.address + pin_size;
}

// Pins that name a variable are bound to it and the kit never writes it; a repeated pin gets the
// last pin's data type, its own storage and its own buffer.
TEST(PinBinding, VariablesUntouchedRepeatedPinsOwnStorage) {
    ProbeHost probe(KIT_PROBE_REPEAT, WithCount(9));
    ASSERT_TRUE(probe.ok());
    testhost::HostInstance& host = probe.host();
    host.Open();
    const ProbeState& s = probe.SnapshotPins();
    ASSERT_EQ(s.pin_count, 9);

    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(s.pins[i].value_ptr, reinterpret_cast<intptr_t>(host.Pins()[i].value_ptr)) << i;
    }
    // The first values the host wrote are still there after Open.
    EXPECT_EQ(s.pins[0].stored, reinterpret_cast<intptr_t>(host.Buffer(0)));
    EXPECT_EQ(s.pins[1].stored, 3);
    EXPECT_EQ(s.pins[2].stored, 1);
    EXPECT_EQ(s.pins[3].stored, 70000);
    EXPECT_EQ(s.pins[4].stored, reinterpret_cast<intptr_t>(host.Buffer(4)));

    for (int32_t i = 5; i < 9; ++i) {
        EXPECT_EQ(s.pins[i].datatype, DT_FSAMPLE) << i;
        EXPECT_TRUE(InsidePin(s.pins[i], s.pin_size)) << i;
        EXPECT_EQ(s.pins[i].stored, reinterpret_cast<intptr_t>(host.Buffer(i))) << i;
    }
}

struct StorageCase {
    int32_t pin;
    int32_t datatype;
    bool storage;  // false: no storage, value_ptr null
};

// Pins without a variable, one per data type: the kit's four types get storage of their own,
// cleared (a sample pin holds the buffer the host answered); any other type gets none.
TEST(PinBinding, OwnStorageByDataType) {
    ProbeHost probe(KIT_PROBE_STORAGE, WithCount(12));
    ASSERT_TRUE(probe.ok());
    testhost::HostInstance& host = probe.host();
    host.Open();
    const ProbeState& s = probe.SnapshotPins();
    ASSERT_EQ(s.bound_pins, 12);

    const StorageCase cases[] = {
        {0, DT_CHOICE, true}, {1, DT_FLAG, true},   {2, DT_FSAMPLE, true}, {3, DT_WORD32, true},
        {4, 1, false},        {5, 2, false},        {6, 3, false},         {7, 7, false},
        {8, -1, false},       {9, DT_WORD32, true}, {10, DT_WORD32, true}, {11, DT_WORD32, true},
    };
    for (const StorageCase& c : cases) {
        const ProbePin& pin = s.pins[c.pin];
        EXPECT_EQ(pin.datatype, c.datatype) << c.pin;
        if (!c.storage) {
            EXPECT_EQ(pin.value_ptr, 0) << c.pin;
            continue;
        }
        EXPECT_TRUE(InsidePin(pin, s.pin_size)) << c.pin;
        const intptr_t expected =
            c.datatype == DT_FSAMPLE ? reinterpret_cast<intptr_t>(host.Buffer(c.pin)) : 0;
        EXPECT_EQ(pin.stored, expected) << c.pin;
    }
}

// A second Open builds the pins again from the host's new count.
TEST(PinBinding, SecondOpenRebuildsThePins) {
    ProbeHost probe(KIT_PROBE_REPEAT);
    ASSERT_TRUE(probe.ok());
    OpenWithCount(probe, 8);
    EXPECT_EQ(probe.SnapshotPins().bound_pins, 8);
    OpenWithCount(probe, 2);
    const ProbeState& s = probe.SnapshotPins();
    EXPECT_EQ(s.pin_count, 2);
    EXPECT_EQ(s.bound_pins, 2);
    EXPECT_EQ(probe.host().Close(), 1);
}

// When the pin array cannot be allocated the instance has no pins: none is described or bound,
// and a later status event is reported instead of reaching a pin.
TEST(PinBinding, NoPinsWhenTheArrayCannotBeAllocated) {
    if (!testhost::alloc::Available()) GTEST_SKIP() << "allocation interposer not in effect";
    ProbeHost probe(KIT_PROBE_REPEAT, WithCount(9));
    ASSERT_TRUE(probe.ok());
    const size_t injected = testhost::alloc::InjectedFailures();
    {
        // The pin array is the only allocation of the probe's Open (the host's own work is not
        // counted), so the first allocation is the one that fails.
        testhost::alloc::FailureScope fail(1, 1);
        probe.host().Open();
    }
    EXPECT_EQ(testhost::alloc::InjectedFailures(), injected + 1);
    const ProbeState& s = probe.SnapshotPins();
    EXPECT_EQ(s.pin_count, 0);
    EXPECT_EQ(s.bound_pins, 0);
    EXPECT_TRUE(probe.Arguments(kCallGetPinProperties).empty());
    EXPECT_EQ(probe.host().CountRequests(HOST_PIN_BUFFER), 0u);

    testhost::StderrCapture capture;
    QVEvent e = {0, EVT_PIN_STATUS, PIN_RUNNING, 0, 0, 0};
    probe.host().SendEvent(e);
    EXPECT_EQ(capture.Text(), "QVModule_base(123): check failed: m_pins != 0\n");
    EXPECT_TRUE(probe.Entries(kCallOnPinStatus).empty());
}

}  // namespace
