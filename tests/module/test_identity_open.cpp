// What the host sees of Tapweave2 around OP_OPEN: the requests in order, the announcement of
// "Out", and a process entry that does nothing before it.
#include <gtest/gtest.h>
#include <string.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "QVHost.h"

namespace {

// Zero-based index of "Out", so the host must report at least 11 pins to hold it.
constexpr int32_t kOutPin = 10;

// Reduces the recorded requests to their opcodes, so one comparison checks both their number and
// their order.
std::vector<int32_t> Opcodes(const std::vector<testhost::HostRequest>& requests) {
    std::vector<int32_t> opcodes;
    for (const testhost::HostRequest& r : requests) opcodes.push_back(r.opcode);
    return opcodes;
}

class OpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        library_ = testhost::ModuleLibrary::Load(QV_MODULE_PATH, &error);
        ASSERT_NE(library_, nullptr) << error;
    }

    // Reports a failed creation but still returns null, so callers assert on the result. The
    // instances are locals of the test bodies and are gone before the fixture releases library_.
    std::unique_ptr<testhost::HostInstance> Create(const testhost::InstanceOptions& options = {}) {
        std::string error;
        auto host = testhost::HostInstance::Create(*library_, options, &error);
        EXPECT_NE(host, nullptr) << error;
        return host;
    }

    std::unique_ptr<testhost::ModuleLibrary> library_;
};

TEST_F(OpenTest, RequestsInOrder) {
    auto host = Create();
    ASSERT_NE(host, nullptr);
    // A distinctive clock value, so that it can be recognised when it returns in the status
    // request.
    host->SetClock(4321);
    const ProcessFunction initial = host->Record()->process;
    ProcessFunction at_change = nullptr;
    // Only observes: it sets no answer and returns false. The entry has to be captured during the
    // request, since the record read after OP_OPEN can't show which was set first.
    host->answer_override = [&](const testhost::HostRequest& r, intptr_t*) {
        if (r.opcode == HOST_PROCESS_CHANGED) at_change = r.record->process;
        return false;
    };
    EXPECT_EQ(host->Dispatch(OP_OPEN), 0);

    const std::vector<testhost::HostRequest>& requests = host->Requests();
    EXPECT_EQ(Opcodes(requests), (std::vector<int32_t>{HOST_PROCESS_CHANGED, HOST_PIN_COUNT,
                                                       HOST_SAMPLE_CLOCK, HOST_PIN_STATUS}));
    // Fatal, because requests[3] is read next and the comparison above lets the test continue
    // after a mismatch.
    ASSERT_EQ(requests.size(), 4u);
    const testhost::HostRequest& status = requests[3];
    EXPECT_EQ(status.index, kOutPin);
    EXPECT_EQ(status.value, PIN_RUNNING);
    // The clock travels as an integer in the pointer argument, so it is cast back and never
    // dereferenced.
    EXPECT_EQ(static_cast<uintptr_t>(status.ptr), 4321u) << "the clock just read";
    for (const testhost::HostRequest& r : requests) {
        EXPECT_EQ(r.record, host->Record());
        EXPECT_EQ(r.opt, 0.0f);
    }
    EXPECT_NE(host->Record()->process, initial);
    EXPECT_EQ(at_change, host->Record()->process) << "in the record before the host is told";
}

struct CountCase {
    int32_t count;   // the host's answer to HOST_PIN_COUNT
    bool announced;  // "Out" reported as running
};

// Adds a parameter to OpenTest and inherits its library loading and Create.
class AnnouncementTest : public OpenTest, public ::testing::WithParamInterface<CountCase> {};

// "Out" is announced only when the host holds it; pins beyond the 14 are never set up, so no
// buffer is asked for.
TEST_P(AnnouncementTest, OutAnnouncedOnlyWhenTheHostHoldsIt) {
    auto host = Create();
    ASSERT_NE(host, nullptr);
    const int32_t count = GetParam().count;
    host->answer_override = [count](const testhost::HostRequest& r, intptr_t* answer) {
        if (r.opcode != HOST_PIN_COUNT) return false;
        *answer = count;
        return true;
    };
    host->Open();
    std::vector<int32_t> expected = {HOST_PROCESS_CHANGED, HOST_PIN_COUNT};
    // Without "Out" the sequence stops after the pin count: the clock isn't read either, as it is
    // needed only for the announcement.
    if (GetParam().announced) {
        expected.push_back(HOST_SAMPLE_CLOCK);
        expected.push_back(HOST_PIN_STATUS);
    }
    EXPECT_EQ(Opcodes(host->Requests()), expected);
    EXPECT_EQ(host->Close(), 1);
}

// The boundary lies between 10 and 11. A count of 20 exceeds the module's own pins, and zero or
// negative counts must simply lead to no announcement.
INSTANTIATE_TEST_SUITE_P(Counts, AnnouncementTest,
                         ::testing::Values(CountCase{14, true}, CountCase{11, true},
                                           CountCase{20, true}, CountCase{10, false},
                                           CountCase{1, false}, CountCase{0, false},
                                           CountCase{-3, false}, CountCase{INT32_MIN, false}));

TEST_F(OpenTest, OpensRunsAndClosesWithoutACallback) {
    testhost::InstanceOptions options;
    options.null_callback = true;
    auto host = Create(options);
    ASSERT_NE(host, nullptr);
    host->Open();
    std::vector<float> out = host->Render({}, 256, 64);
    EXPECT_EQ(out.size(), 256u);
    // Stays empty through opening and rendering, as the module has no callback to send requests
    // through.
    EXPECT_TRUE(host->Requests().empty());
    EXPECT_TRUE(host->AllGuardsIntact());
    EXPECT_EQ(host->Close(), 1);
}

// Before OP_OPEN the process entry does nothing, whatever block it is given.
TEST_F(OpenTest, ProcessEntryBeforeOpenChangesNothing) {
    auto host = Create();
    ASSERT_NE(host, nullptr);
    // Neither buffer is silent: clearing the output would change its 0.125, and the input of 1.0
    // gives any processing a signal to pass on.
    host->FillPin(kOutPin, 0.125f);
    host->FillPin(0, 1.0f);
    ASSERT_NE(host->RawBuffer(kOutPin), nullptr);
    // A copy, not a reference, so the later comparison is against the contents before the calls.
    const std::vector<float> out_before = *host->RawBuffer(kOutPin);
    std::vector<unsigned char> record_before(sizeof(QVModuleRecord));
    memcpy(record_before.data(), host->Record(), sizeof(QVModuleRecord));

    // Pairs passed as the last two arguments of the process entry. They include empty, ordinary,
    // negative and extreme values, and an entry that used them would risk going outside the
    // buffers.
    const int32_t blocks[][2] = {{0, 0}, {0, 1024}, {17, 3}, {-4, 8}, {0, -1}, {INT32_MAX, 1}};
    for (const auto& b : blocks) host->Record()->process(host->Record()->object, b[0], b[1]);

    EXPECT_EQ(memcmp(host->RawBuffer(kOutPin)->data(), out_before.data(),
                     out_before.size() * sizeof(float)),
              0);
    // Comparing the record bytewise also catches a process entry that replaces itself.
    EXPECT_EQ(memcmp(host->Record(), record_before.data(), sizeof(QVModuleRecord)), 0);
    EXPECT_TRUE(host->Requests().empty());
}

}  // namespace
