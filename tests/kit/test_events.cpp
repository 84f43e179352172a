// Host events through the event entry, pin statuses in both directions, and the kit's
// failed-check reports around them.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "ProbeHost.h"
#include "QVHost.h"

namespace {

using kittest::Opcodes;
using kittest::ProbeHost;

constexpr uint32_t kClock = 1000;

QVEvent MakeEvent(int32_t type, uint32_t time_stamp = kClock, int32_t value1 = 0,
                  int32_t value2 = 0, intptr_t pointer = 0) {
    QVEvent e;
    e.time_stamp = time_stamp;
    e.type = type;
    e.value1 = value1;
    e.value2 = value2;
    e.pointer = pointer;
    e.next = 0;
    return e;
}

// A probe opened with its six declared pins, the clock at kClock.
class EventTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(probe_.ok());
        probe_.host().SetClock(kClock);
        probe_.host().Open();
        probe_.ClearJournal();
        probe_.host().ClearRequests();
    }

    void Send(const QVEvent& e) { probe_.host().SendEvent(e); }

    ProbeHost probe_{KIT_PROBE_REPEAT};
};

struct StatusCase {
    int32_t status;
    int32_t during;  // m_status while OnPinStatus runs
    int32_t after;   // m_status after the event
};

class PinStatusTest : public EventTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(PinStatusTest, StatusSeenDuringAndAfterTheNotification) {
    const StatusCase& c = GetParam();
    testhost::StderrCapture capture;
    Send(MakeEvent(EVT_PIN_STATUS, kClock, c.status, 0x7777, 1));
    EXPECT_EQ(capture.Text(), "");

    std::vector<ProbeEntry> seen = probe_.Entries(kCallOnPinStatus);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].a, 1);
    EXPECT_EQ(seen[0].b, c.during);
    EXPECT_EQ(seen[0].c, DT_CHOICE);
    EXPECT_EQ(probe_.SnapshotPins().pins[1].status, c.after);
    EXPECT_EQ(probe_.journal().pins[0].status, PIN_STATIC) << "other pins keep theirs";
}

INSTANTIATE_TEST_SUITE_P(Statuses, PinStatusTest,
                         ::testing::Values(StatusCase{PIN_ONE_SHOT, 1, 0},
                                           StatusCase{PIN_RUNNING, 2, 2},
                                           StatusCase{PIN_STATIC, 0, 0}, StatusCase{7, 7, 7},
                                           StatusCase{-3, -3, -3}));

// A one-shot falls back to static, not to what the pin had before.
TEST_F(EventTest, OneShotAfterRunningFallsBackToStatic) {
    Send(MakeEvent(EVT_PIN_STATUS, kClock, PIN_RUNNING, 0, 4));
    Send(MakeEvent(EVT_PIN_STATUS, kClock, PIN_ONE_SHOT, 0, 4));
    EXPECT_EQ(probe_.SnapshotPins().pins[4].status, PIN_STATIC);
    std::vector<ProbeEntry> seen = probe_.Entries(kCallOnPinStatus);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].b, PIN_ONE_SHOT);
}

struct DataCase {
    int32_t value2;
    int32_t delivered;
};

class DataEventTest : public EventTest, public ::testing::WithParamInterface<DataCase> {};

// Only the low 16 bits of value2 arrive, zero-extended; value1 and the time stamp unchanged.
TEST_P(DataEventTest, PassesTheLow16BitsOfValue2) {
    Send(MakeEvent(EVT_DATA, kClock, -42, GetParam().value2, 0x55));
    std::vector<ProbeEntry> seen = probe_.Entries(kCallOnDataEvent);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(seen[0].a), kClock);
    EXPECT_EQ(seen[0].b, -42);
    EXPECT_EQ(seen[0].c, GetParam().delivered);
}

INSTANTIATE_TEST_SUITE_P(Values, DataEventTest,
                         ::testing::Values(DataCase{5, 5}, DataCase{0x12345, 0x2345},
                                           DataCase{-1, 65535}, DataCase{0x8000, 32768},
                                           DataCase{0x7FFF0000, 0}, DataCase{INT32_MIN, 0},
                                           DataCase{-2, 65534}));

// Every event asks the clock exactly once, whatever its type; unknown types do nothing else.
TEST_F(EventTest, EveryTypeAsksTheClockOnce) {
    intptr_t run_method = 0;
    probe_.host().Dispatch(OP_COMMAND_12, kProbeRunMethod, 0, &run_method);
    struct TypeCase {
        int32_t type;
        intptr_t pointer;
        int32_t routed;  // the probe's call it leads to, 0: none
    };
    const TypeCase cases[] = {
        {EVT_PIN_STATUS, 2, kCallOnPinStatus},
        {EVT_DATA, 0, kCallOnDataEvent},
        {EVT_RUN_METHOD, run_method, kCallRunMethod},
        {1, 3, 0},
        {3, 3, 0},
        {20, 3, 0},
        {22, 3, 0},
        {-1, 3, 0},
        {1000, 3, 0},
    };
    for (const TypeCase& c : cases) {
        probe_.ClearJournal();
        probe_.host().ClearRequests();
        testhost::StderrCapture capture;
        Send(MakeEvent(c.type, kClock, PIN_RUNNING, 0, c.pointer));
        EXPECT_EQ(capture.Text(), "") << c.type;
        EXPECT_EQ(Opcodes(probe_.host().Requests()), (std::vector<int32_t>{HOST_SAMPLE_CLOCK}))
            << c.type;
        std::vector<int32_t> expected = {kCallHandleEvent};
        if (c.routed != 0) expected.push_back(c.routed);
        EXPECT_EQ(probe_.Calls(), expected) << c.type;
    }
}

// The address goes to the object itself, with no adjustment.
TEST_F(EventTest, RunMethodCallsTheAddressOnTheObject) {
    intptr_t run_method = 0;
    probe_.host().Dispatch(OP_COMMAND_12, kProbeRunMethod, 0, &run_method);
    ASSERT_NE(run_method, 0);
    Send(MakeEvent(EVT_RUN_METHOD, kClock, 0, 0, run_method));
    std::vector<ProbeEntry> ran = probe_.Entries(kCallRunMethod);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].p, reinterpret_cast<intptr_t>(probe_.record()->object));
}

// An early or late event is reported and still handled.
TEST_F(EventTest, WrongTimeStampIsReportedAndHandled) {
    for (uint32_t stamp : {kClock - 1, kClock + 1, 0u, UINT32_MAX}) {
        probe_.ClearJournal();
        testhost::StderrCapture capture;
        Send(MakeEvent(EVT_DATA, stamp, 9, 8));
        EXPECT_EQ(capture.Text(),
                  "QVModule_base(238): check failed: e->time_stamp == SampleClock()\n")
            << stamp;
        std::vector<ProbeEntry> seen = probe_.Entries(kCallOnDataEvent);
        ASSERT_EQ(seen.size(), 1u) << stamp;
        EXPECT_EQ(static_cast<uint32_t>(seen[0].a), stamp);
    }
}

// A status for a pin that was not set up is reported and dropped: no pin changes, no
// notification.
TEST_F(EventTest, StatusForAPinOutsideTheBoundPinsIsIgnored) {
    for (intptr_t pin : {intptr_t{6}, intptr_t{-1}, intptr_t{1000}, intptr_t{INT32_MIN}}) {
        probe_.ClearJournal();
        testhost::StderrCapture capture;
        Send(MakeEvent(EVT_PIN_STATUS, kClock, PIN_RUNNING, 0, pin));
        EXPECT_EQ(capture.Text(),
                  "QVModule_base(246): check failed: index >= 0 && index < m_boundPins\n")
            << pin;
        EXPECT_TRUE(probe_.Entries(kCallOnPinStatus).empty()) << pin;
    }
    const ProbeState& s = probe_.SnapshotPins();
    for (int32_t i = 0; i < s.pin_count; ++i) EXPECT_EQ(s.pins[i].status, PIN_STATIC) << i;
}

// The same for a pin the host reported but the module did not declare (no repeat flag).
TEST(Events, StatusForACreatedButUnboundPinIsIgnored) {
    testhost::InstanceOptions options;
    options.pin_count = 9;
    ProbeHost probe(KIT_PROBE_NOFLAG, options);
    ASSERT_TRUE(probe.ok());
    probe.host().Open();
    probe.ClearJournal();
    testhost::StderrCapture capture;
    probe.host().SendEvent(MakeEvent(EVT_PIN_STATUS, 0, PIN_RUNNING, 0, 7));
    EXPECT_EQ(capture.Text(),
              "QVModule_base(246): check failed: index >= 0 && index < m_boundPins\n");
    EXPECT_TRUE(probe.Entries(kCallOnPinStatus).empty());
}

// Before Open there are no pins: GetPin reports it, and a status event goes nowhere.
TEST(Events, NoPinsBeforeOpen) {
    ProbeHost probe(KIT_PROBE_REPEAT);
    ASSERT_TRUE(probe.ok());
    {
        testhost::StderrCapture capture;
        probe.host().SendEvent(MakeEvent(EVT_PIN_STATUS, 0, PIN_RUNNING, 0, 0));
        EXPECT_EQ(capture.Text(), "QVModule_base(123): check failed: m_pins != 0\n");
        EXPECT_TRUE(probe.Entries(kCallOnPinStatus).empty());
    }
    {
        int32_t pin = 0;
        testhost::StderrCapture capture;
        probe.host().Dispatch(OP_COMMAND_12, kProbeGetPin, 0, &pin);
        EXPECT_EQ(capture.Text(), "QVModule_base(123): check failed: m_pins != 0\n");
        EXPECT_EQ(pin, 0) << "no pin";
    }
}

// A status goes to the host with the pin's index, the status and the clock in the pointer
// slot; the pin's own status does not change.
TEST_F(EventTest, TransmitStatusTellsTheHost) {
    const ProbeTransmit cases[] = {
        {4, UINT32_MAX, PIN_RUNNING}, {0, 0, PIN_ONE_SHOT}, {5, 123456, 9}};
    for (ProbeTransmit t : cases) {
        probe_.host().ClearRequests();
        probe_.host().Dispatch(OP_COMMAND_12, kProbeTransmit, 0, &t);
        ASSERT_EQ(probe_.host().Requests().size(), 1u);
        const testhost::HostRequest& r = probe_.host().Requests()[0];
        EXPECT_EQ(r.opcode, HOST_PIN_STATUS);
        EXPECT_EQ(r.index, t.pin);
        EXPECT_EQ(r.value, t.status);
        EXPECT_EQ(static_cast<uintptr_t>(r.ptr), static_cast<uintptr_t>(t.clock));
        EXPECT_EQ(r.opt, 0.0f);
        EXPECT_EQ(probe_.SnapshotPins().pins[t.pin].status, PIN_STATIC);
    }
}

}  // namespace
