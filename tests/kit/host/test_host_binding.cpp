// The host's side of the binary interface: the answers to every host request, the width each
// data type's variable is written at, and a pin description read from a cleared record.
#include <gtest/gtest.h>
#include <string.h>

#include "HostBinding.h"

namespace {

// A host that answers from fixed values and counts what it was asked.
class FixedHost final : public qvbind::HostAnswers {
public:
    int32_t PinCount() override { return 14; }
    uint32_t SampleClock() override { return 0xFFFFFFF0u; }
    float* PinBuffer(int32_t index) override {
        asked = index;
        return index == 3 ? buffer : nullptr;
    }
    float buffer[4] = {};
    int32_t asked = -1;
};

TEST(HostBinding, AnswersEveryRequest) {
    FixedHost host;
    struct Case {
        int32_t opcode;
        int32_t index;
        intptr_t answer;
    };
    const Case cases[] = {
        {HOST_PIN_COUNT, 0, 14},
        {HOST_SAMPLE_CLOCK, 0, static_cast<intptr_t>(0xFFFFFFF0u)},  // unsigned, never negative
        {HOST_PIN_BUFFER, 3, reinterpret_cast<intptr_t>(host.buffer)},
        {HOST_PIN_BUFFER, 4, 0},
        {HOST_PIN_STATUS, 3, 0},
        {HOST_PROCESS_CHANGED, 0, 0},
        {99, 3, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qvbind::AnswerRequest(host, c.opcode, c.index), c.answer) << c.opcode;
    }
    EXPECT_EQ(host.asked, 4);  // the buffer was asked for by the request's own index
}

TEST(HostBinding, WritesEachTypeAtItsWidth) {
    struct Case {
        int32_t datatype;
        uint32_t value;
        size_t width;  // bytes written; 0: refused, nothing written
    };
    const Case cases[] = {
        {DT_CHOICE, 16, 2}, {DT_CHOICE, static_cast<uint16_t>(-2), 2},
        {DT_FLAG, 1, 1},    {DT_WORD32, 0xDEADBEEFu, 4},
        {DT_FSAMPLE, 1, 0}, {1, 1, 0},
        {7, 1, 0},
    };
    for (const Case& c : cases) {
        unsigned char bytes[8];
        memset(bytes, 0xAA, sizeof bytes);
        EXPECT_EQ(qvbind::WriteSetting(bytes + 2, c.datatype, c.value), c.width != 0) << c.datatype;
        unsigned char expected[8];
        memset(expected, 0xAA, sizeof expected);
        memcpy(expected + 2, &c.value, c.width);  // little-endian: the low bytes first
        EXPECT_EQ(memcmp(bytes, expected, sizeof bytes), 0) << c.datatype << " " << c.value;
    }
}

TEST(HostBinding, BindsABufferAtAnyAlignment) {
    float buffer[2];
    unsigned char bytes[sizeof(float*) + 1];
    qvbind::BindSampleBuffer(bytes + 1, buffer);
    float* bound = nullptr;
    memcpy(&bound, bytes + 1, sizeof bound);
    EXPECT_EQ(bound, buffer);
}

// A module that writes only the name of pin 0 and leaves every other field as it finds it.
int32_t QV_CDECL NameOnly(QVModuleRecord*, int32_t opcode, int32_t index, int32_t, void* ptr,
                          float) {
    if (opcode != OP_GET_PIN_PROPERTIES || index != 0) return 0;
    static_cast<QVPinProperties*>(ptr)->name = "In";
    return 1;
}

TEST(HostBinding, DescribesFromAClearedRecord) {
    QVModuleRecord record{};
    record.dispatch = &NameOnly;
    QVPinProperties pin;
    memset(&pin, 0x55, sizeof pin);
    ASSERT_TRUE(qvbind::DescribePin(&record, 0, &pin));
    EXPECT_STREQ(pin.name, "In");
    EXPECT_EQ(pin.value_ptr, nullptr);
    EXPECT_EQ(pin.default_text, nullptr);
    EXPECT_EQ(pin.flags, 0);
    EXPECT_EQ(pin.reserved, 0);
    EXPECT_FALSE(qvbind::DescribePin(&record, 1, &pin));
    EXPECT_FALSE(qvbind::DescribePin(&record, -1, &pin));
}

TEST(HostBinding, PinStatusEventNamesPinAndClock) {
    const QVEvent event = qvbind::PinStatusEvent(1234u, 10, PIN_RUNNING);
    EXPECT_EQ(event.time_stamp, 1234u);
    EXPECT_EQ(event.type, EVT_PIN_STATUS);
    EXPECT_EQ(event.value1, PIN_RUNNING);
    EXPECT_EQ(event.value2, 0);
    EXPECT_EQ(event.pointer, 10);
    EXPECT_EQ(event.next, 0);
}

}  // namespace
