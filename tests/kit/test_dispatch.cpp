// The dispatcher: one row per opcode, seen through a probe module that records every virtual
// operation the kit calls.
#include <gtest/gtest.h>
#include <string.h>

#include <climits>
#include <string>
#include <vector>

#include "ProbeHost.h"
#include "QVHost.h"

namespace {

using kittest::Opcodes;
using kittest::ProbeHost;
using kittest::RecordBytes;

struct Row {
    const char* name;
    int32_t opcode;
    int32_t index;
    int32_t value;
    intptr_t ptr;
    float opt;
    int32_t result;
    std::vector<int32_t> calls;  // what the probe must see, in order
    std::string report;          // exact failed-check text on standard error
};

class DispatchRowTest : public ::testing::TestWithParam<Row> {};

// Each row: its result, exactly the virtual calls it names, no host request, the record as it
// was, and a report only where the row gives one.
TEST_P(DispatchRowTest, DoesWhatItsRowSays) {
    const Row& row = GetParam();
    ProbeHost probe(KIT_PROBE_REPEAT);
    ASSERT_TRUE(probe.ok());
    const std::vector<unsigned char> before = RecordBytes(probe.record());

    testhost::StderrCapture capture;
    int32_t result = probe.host().Dispatch(row.opcode, row.index, row.value,
                                           reinterpret_cast<void*>(row.ptr), row.opt);
    EXPECT_EQ(capture.Text(), row.report);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(probe.Calls(), row.calls);
    EXPECT_TRUE(probe.host().Requests().empty());
    EXPECT_EQ(RecordBytes(probe.record()), before);
}

const Row kRows[] = {
    {"Opcode4", 4, 1, 2, 0x10, 0.5f, 0, {}, ""},
    {"Opcode5", 5, 1, 2, 0x10, 0.5f, 0, {}, ""},
    {"Opcode9", 9, 1, 2, 0x10, 0.5f, 0, {}, ""},
    {"Opcode11", 11, 1, 2, 0x10, 0.5f, 0, {}, ""},
    {"Opcode13", 13, 1, 2, 0x10, 0.5f, 0, {}, ""},
    {"Opcode1000", 1000, 1, 2, 0x10, 0.5f, 0, {}, ""},
    {"OpcodeMinus1", -1, 1, 2, 0x10, 0.5f, 0, {}, ""},
    {"OpcodeMin", INT32_MIN, 1, 2, 0x10, 0.5f, 0, {}, ""},
    {"OpcodeMax", INT32_MAX, 1, 2, 0x10, 0.5f, 0, {}, ""},
    {"Rejected7",
     OP_REJECTED_7,
     1,
     2,
     0x10,
     0.5f,
     0,
     {},
     "QVModule_base(91): check failed: false\n"},
    {"Rejected10",
     OP_REJECTED_10,
     1,
     2,
     0x10,
     0.5f,
     0,
     {},
     "QVModule_base(105): check failed: false\n"},
    {"Command8", OP_COMMAND_8, 1, 2, 0x10, 0.5f, 0, {kCallOnCommand8}, ""},
    {"Command12", OP_COMMAND_12, 77, 2, 0x10, 0.5f, 0, {kCallOnCommand12}, ""},
    {"PinPropertiesUndeclared",
     OP_GET_PIN_PROPERTIES,
     7,
     0,
     0,
     0.0f,
     0,
     {kCallGetPinProperties},
     ""},
};

INSTANTIATE_TEST_SUITE_P(Opcodes, DispatchRowTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

TEST(Dispatch, Command12PassesIndexAndPointerUnchanged) {
    ProbeHost probe(KIT_PROBE_REPEAT);
    ASSERT_TRUE(probe.ok());
    int anything;
    EXPECT_EQ(probe.host().Dispatch(OP_COMMAND_12, -12345, 9, &anything), 0);
    std::vector<ProbeEntry> calls = probe.Entries(kCallOnCommand12);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].a, -12345);
    EXPECT_EQ(calls[0].p, reinterpret_cast<intptr_t>(&anything));
}

// The rate travels in `opt`, the size in `value`; each request touches only its own field.
TEST(Dispatch, SampleRateTravelsInOpt) {
    ProbeHost probe(KIT_PROBE_REPEAT);
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe.host().Dispatch(OP_SET_SAMPLE_RATE, 0, 7, nullptr, 48000.0f), 0);
    EXPECT_EQ(probe.record()->sample_rate, 48000.0f);
    EXPECT_EQ(probe.record()->block_size, 1024);
    std::vector<ProbeEntry> calls = probe.Entries();
    ASSERT_EQ(calls.size(), 1u);
    float seen;
    memcpy(&seen, &calls[0].a, sizeof seen);
    EXPECT_EQ(calls[0].call, kCallSetSampleRate);
    EXPECT_EQ(seen, 48000.0f);
}

TEST(Dispatch, BlockSizeTravelsInValue) {
    ProbeHost probe(KIT_PROBE_REPEAT);
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe.host().Dispatch(OP_SET_BLOCK_SIZE, 0, 256, nullptr, 0.5f), 0);
    EXPECT_EQ(probe.record()->block_size, 256);
    EXPECT_EQ(probe.record()->sample_rate, 44100.0f);
    EXPECT_EQ(probe.Calls(), (std::vector<int32_t>{kCallSetBlockSize}));
    EXPECT_EQ(probe.Entries()[0].a, 256);
}

// The host's record goes to the module as it is: not cleared, fields the module does not write
// keep the host's bytes, and the answer is 1 or 0.
TEST(Dispatch, PinPropertiesPassTheHostRecordOnUnchanged) {
    ProbeHost probe(KIT_PROBE_REPEAT);
    ASSERT_TRUE(probe.ok());
    QVPinProperties p;
    memset(&p, 0x5C, sizeof p);
    const QVPinProperties pattern = p;
    // Pin 4 "Out": the probe writes value_ptr, direction, datatype and name only.
    EXPECT_EQ(probe.host().Dispatch(OP_GET_PIN_PROPERTIES, 4, 0, &p), 1);
    EXPECT_EQ(p.direction, DIR_OUT);
    EXPECT_EQ(p.datatype, DT_FSAMPLE);
    EXPECT_STREQ(p.name, "Out");
    EXPECT_EQ(p.default_text, pattern.default_text);
    EXPECT_EQ(p.extra_text, pattern.extra_text);
    EXPECT_EQ(p.flags, pattern.flags);
    EXPECT_EQ(p.reserved, pattern.reserved);
    EXPECT_EQ(probe.Arguments(kCallGetPinProperties), (std::vector<int32_t>{4}));

    for (int32_t index : {6, -1, INT32_MIN}) {
        memset(&p, 0x5C, sizeof p);
        EXPECT_EQ(probe.host().Dispatch(OP_GET_PIN_PROPERTIES, index, 0, &p), 0) << index;
        EXPECT_EQ(memcmp(&p, &pattern, sizeof p), 0) << index;
    }
}

TEST(Dispatch, BaseModuleDescribesNoPin) {
    auto library = kittest::LoadModuleLibrary(KIT_BASE_ONLY);
    ASSERT_NE(library, nullptr);
    std::string error;
    auto host = testhost::HostInstance::Create(*library, {}, &error);
    ASSERT_NE(host, nullptr) << error;
    EXPECT_TRUE(host->Pins().empty());
    for (int32_t index : {0, 1, 13, 14, -1, INT32_MIN, INT32_MAX}) {
        QVPinProperties p;
        memset(&p, 0x3C, sizeof p);
        const QVPinProperties before = p;
        EXPECT_EQ(host->Dispatch(OP_GET_PIN_PROPERTIES, index, 0, &p), 0) << index;
        EXPECT_EQ(memcmp(&p, &before, sizeof p), 0) << index;
    }
    // The base alone opens with no pin and never selects a process function of its own.
    ProcessFunction initial = host->Record()->process;
    host->Open();
    EXPECT_EQ(host->Record()->process, initial);
    EXPECT_EQ(Opcodes(host->Requests()), (std::vector<int32_t>{HOST_PIN_COUNT}));
    EXPECT_EQ(host->Close(), 1);
}

struct CloseCase {
    const char* name;
    bool open;
};

class CloseTest : public ::testing::TestWithParam<CloseCase> {};

// Close exactly once, then the destruction, then 1, whether or not the instance was opened.
TEST_P(CloseTest, ClosesOnceThenDestroys) {
    ProbeHost probe(KIT_PROBE_REPEAT);
    ASSERT_TRUE(probe.ok());
    if (GetParam().open) probe.host().Open();
    probe.ClearJournal();
    testhost::StderrCapture capture;
    EXPECT_EQ(probe.Close(), 1);
    EXPECT_EQ(capture.Text(), "");
    EXPECT_EQ(probe.Calls(), (std::vector<int32_t>{kCallClose, kCallDestroy}));
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, CloseTest,
                         ::testing::Values(CloseCase{"NeverOpened", false},
                                           CloseCase{"Opened", true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                             return std::string(info.param.name);
                         });

// Before OP_OPEN the process entry is the kit's default: any block, nothing happens.
TEST(ProcessEntry, DoesNothingBeforeOpen) {
    ProbeHost probe(KIT_PROBE_REPEAT);
    ASSERT_TRUE(probe.ok());
    testhost::HostInstance& host = probe.host();
    const int32_t out = host.PinIndex("Out");
    host.FillPin(out, 0.25f);
    host.FillPin(host.PinIndex("In"), 1.0f);
    const std::vector<unsigned char> before = RecordBytes(probe.record());
    ASSERT_NE(host.RawBuffer(out), nullptr);
    const std::vector<float> out_before = *host.RawBuffer(out);

    const int32_t blocks[][2] = {{0, 0}, {0, 64}, {100, 1}, {-5, 10}, {0, -1}, {INT32_MAX, 7}};
    for (const auto& b : blocks) {
        probe.record()->process(probe.record()->object, b[0], b[1]);
    }
    EXPECT_EQ(RecordBytes(probe.record()), before);
    // Compared as bytes: the guard zones hold NaNs.
    ASSERT_EQ(host.RawBuffer(out)->size(), out_before.size());
    EXPECT_EQ(
        memcmp(host.RawBuffer(out)->data(), out_before.data(), out_before.size() * sizeof(float)),
        0);
    EXPECT_TRUE(probe.Calls().empty());
    EXPECT_TRUE(host.Requests().empty());
}

// OP_OPEN answers 0, and the new process entry is in the record by the time the host hears of
// it, once.
TEST(Open, SelectsTheProcessEntryBeforeTellingTheHost) {
    ProbeHost probe(KIT_PROBE_REPEAT);
    ASSERT_TRUE(probe.ok());
    testhost::HostInstance& host = probe.host();
    const ProcessFunction initial = probe.record()->process;
    ProcessFunction seen = nullptr;
    host.answer_override = [&](const testhost::HostRequest& r, intptr_t*) {
        if (r.opcode == HOST_PROCESS_CHANGED) seen = r.record->process;
        return false;
    };
    EXPECT_EQ(host.Dispatch(OP_OPEN), 0);
    EXPECT_NE(probe.record()->process, initial);
    EXPECT_EQ(seen, probe.record()->process);
    EXPECT_EQ(host.CountRequests(HOST_PROCESS_CHANGED), 1u);
    ASSERT_GE(host.Requests().size(), 2u);
    EXPECT_EQ(host.Requests()[0].opcode, HOST_PROCESS_CHANGED);
    EXPECT_EQ(host.Requests()[1].opcode, HOST_PIN_COUNT);

    host.Process(0, 16);
    EXPECT_EQ(probe.Entries(kCallProcess).size(), 1u);
}

}  // namespace
