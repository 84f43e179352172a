// Tapweave2's identity and pin table as a host reads them from the loaded library.
#include <gtest/gtest.h>
#include <string.h>

#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "QVHost.h"

namespace {

// Loads the module at QV_MODULE_PATH and hands ownership to the caller. The null check is an
// EXPECT because an ASSERT can't be used in a function that returns a value. A failed load is
// therefore reported with its error text, but null still comes back, and each caller has to assert
// on the pointer before using it.
std::unique_ptr<testhost::ModuleLibrary> LoadTapweave() {
    std::string error;
    auto library = testhost::ModuleLibrary::Load(QV_MODULE_PATH, &error);
    EXPECT_NE(library, nullptr) << error;
    return library;
}

// The about text, line by line; every line ends in a line feed.
const char* const kAboutLines[] = {
    "Tapweave v.2 ",
    "",
    "Quick multitap delay line, intended primarily for short, ",
    "audio-frequency delays as found in acoustic musical instruments ",
    "and speaker cabinets. Specify the length Ln of each ",
    "dimension in inches or millisec (see the SCALE parameter). ",
    "The maximum length is 6160 inches (the delay is double ",
    "this: 12320 inches), or 1000 millisec. ",
    "",
    "Set the FEEDBACK (0 -> 1): 0 is a single delay. You can invert ",
    "the POLARITY of the delay signal to model the rearward signal ",
    "of the speaker. ",
    "",
    "DAMPING (0 -> 1) introduces a low-pass filter into the feedback path, ",
    "simulating the absorption of high frequencies by reflective ",
    "surfaces and by the air itself. The lowest cutoff is 200 Hz. ",
    "",
    "OVERSAMPLE eliminates artifacts when the delay time changes, ",
    "at the expense of added cpu and memory usage. If it can't ",
    "allocate memory, then it will produce a loud 'hiss'. In this ",
    "case you should reduce oversampling or reduce your host's ",
    "memory use (freeze tracks, etc). ",
    "",
    "Use the MODE parameter to use a single multitap delay or 3 ",
    "independent delay lines. ",
    "",
    "REVISION HISTORY ",
    "09 Jun 2005: Fix multitap behavior, speed improvements.",
    "04 Mar 2006: New version added oversample.",
};

// Builds the expected text by adding a line feed after each table entry, so the entries must not
// carry one themselves. An empty entry becomes a blank line, and the last entry also ends in a
// line feed.
std::string AboutText() {
    std::string text;
    for (const char* line : kAboutLines) text += std::string(line) + "\n";
    return text;
}

// Fill byte for records before a call. It is not zero, so a module that clears a cell can be told
// from one that leaves it alone.
constexpr unsigned char kPattern = 0xC3;

TEST(Identity, DescriptorTextsByteForByte) {
    auto library = LoadTapweave();
    ASSERT_NE(library, nullptr);
    // Eight spare bytes follow the record and get the same fill, so a write just past its end
    // shows up.
    unsigned char storage[sizeof(QVModuleProperties) + 8];
    memset(storage, kPattern, sizeof storage);
    QVModuleProperties* p = reinterpret_cast<QVModuleProperties*>(storage);
    ASSERT_EQ(library->GetProperties()(0, p), 1);

    EXPECT_EQ(std::string(p->name), "Tapweave2");
    EXPECT_EQ(std::string(p->id), "ORX Tapweave2");
    const std::string about = AboutText();
    EXPECT_EQ(strlen(p->about), about.size());
    EXPECT_EQ(std::string(p->about), about);
    EXPECT_EQ(p->sdk_version, 2050);
    // Nothing else of the record, and nothing past it.
    for (size_t k = offsetof(QVModuleProperties, reserved1);
         k < offsetof(QVModuleProperties, sdk_version); ++k) {
        // The loop is half open: it starts at reserved1 and stops before sdk_version, which the
        // module does write.
        EXPECT_EQ(storage[k], kPattern) << k;
    }
    for (size_t k = sizeof(QVModuleProperties); k < sizeof storage; ++k) {
        EXPECT_EQ(storage[k], kPattern) << k;
    }

    // Constant texts: the same addresses on every call.
    QVModuleProperties again;
    // Starting from zero, the second record can only hold matching addresses if this call wrote
    // them.
    memset(&again, 0, sizeof again);
    ASSERT_EQ(library->GetProperties()(0, &again), 1);
    // These three compare pointers, not characters, so an equal text at another address would
    // fail.
    EXPECT_EQ(again.name, p->name);
    EXPECT_EQ(again.id, p->id);
    EXPECT_EQ(again.about, p->about);
}

TEST(Identity, OtherIndexesOnlyGetTheVersion) {
    auto library = LoadTapweave();
    ASSERT_NE(library, nullptr);
    // Index 0 is the one that describes the module. These are its near neighbours on both sides
    // and the two ends of the int32_t range.
    for (int32_t index : {1, 2, -1, INT32_MIN, INT32_MAX}) {
        unsigned char storage[sizeof(QVModuleProperties)];
        memset(storage, kPattern, sizeof storage);
        QVModuleProperties* p = reinterpret_cast<QVModuleProperties*>(storage);
        // A return of 0 doesn't mean an untouched record: sdk_version is still filled in, while
        // the bytes before it must keep the pattern.
        EXPECT_EQ(library->GetProperties()(index, p), 0) << index;
        EXPECT_EQ(p->sdk_version, 2050) << index;
        for (size_t k = 0; k < offsetof(QVModuleProperties, sdk_version); ++k) {
            EXPECT_EQ(storage[k], kPattern) << index << " byte " << k;
        }
    }
}

// One row of the pin table; null texts and flags 0 are cells the module must not write.
struct PinRow {
    const char* name;
    int32_t direction;
    int32_t datatype;
    const char* default_text;
    const char* extra_text;
    // With 0 standing for "not written", a row can't describe a pin that explicitly stores 0 here.
    int32_t flags;
};

// A row's position is its pin index, so "Out" is pin 10. The order matters beyond this table:
// PinVariables addresses the tap lengths as pins 1 to 3 and the mix levels as pins 4 to 6.
const PinRow kPinTable[] = {
    {"In", DIR_IN, DT_FSAMPLE, "0", nullptr, 512},
    {"L1", DIR_IN, DT_FSAMPLE, "14", "6160,1,6160,1", 0},
    {"L2", DIR_IN, DT_FSAMPLE, "22", "6160,1,6160,1", 0},
    {"L3", DIR_IN, DT_FSAMPLE, "32", "6160,1,6160,1", 0},
    {"Mix1", DIR_IN, DT_FSAMPLE, "10", nullptr, 0},
    {"Mix2", DIR_IN, DT_FSAMPLE, "10", nullptr, 0},
    {"Mix3", DIR_IN, DT_FSAMPLE, "10", nullptr, 0},
    {"Feedback", DIR_IN, DT_FSAMPLE, ".6", "1,0,1,0", 0},
    {"Damping", DIR_IN, DT_FSAMPLE, "0", "10,0,10,0", 0},
    {"Oversample", DIR_IN, DT_CHOICE, "1", "16x=16,8x=8,4x=4,2x=2,none=1", 0},
    {"Out", DIR_OUT, DT_FSAMPLE, nullptr, nullptr, 0},
    {"Polarity", DIR_SETTING, DT_CHOICE, "0", "normal=0,invert=1", 0},
    {"Mode", DIR_SETTING, DT_CHOICE, "0", "multitap=0,independent=1", 0},
    {"Scale", DIR_SETTING, DT_CHOICE, "0", "inches=0,millisec=1", 0},
};
constexpr int32_t kPins = sizeof kPinTable / sizeof kPinTable[0];

// Gives each test its own library and instance. SetUp doesn't call GetParam, which lets a plain
// TEST_F share the fixture; such a test has no parameter and must not ask for one.
class PinTableTest : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        library_ = LoadTapweave();
        // A fatal failure in SetUp keeps the test body from running, so the bodies use both
        // members without checking them again.
        ASSERT_NE(library_, nullptr);
        std::string error;
        host_ = testhost::HostInstance::Create(*library_, {}, &error);
        ASSERT_NE(host_, nullptr) << error;
    }

    // Members are destroyed in reverse order, so the instance goes before the library it was
    // created from. Keep this declaration first.
    std::unique_ptr<testhost::ModuleLibrary> library_;
    std::unique_ptr<testhost::HostInstance> host_;
};

// Through the dispatcher the host's record is not cleared: the cells of the row are written,
// every other cell keeps the host's bytes.
TEST_P(PinTableTest, RowAsWrittenIntoTheHostsRecord) {
    const int32_t index = GetParam();
    const PinRow& row = kPinTable[index];
    QVPinProperties p;
    memset(&p, kPattern, sizeof p);
    // A second record with the same fill supplies the expected value of an unwritten cell in that
    // cell's own type.
    QVPinProperties pattern;
    memset(&pattern, kPattern, sizeof pattern);

    ASSERT_EQ(host_->Dispatch(OP_GET_PIN_PROPERTIES, index, 0, &p), 1);
    EXPECT_STREQ(p.name, row.name);
    EXPECT_EQ(p.direction, row.direction);
    EXPECT_EQ(p.datatype, row.datatype);
    if (row.default_text != nullptr) {
        EXPECT_STREQ(p.default_text, row.default_text);
    } else {
        // Compares the pointer itself. It still holds fill bytes, so it must not be read as a
        // string.
        EXPECT_EQ(p.default_text, pattern.default_text);
    }
    if (row.extra_text != nullptr) {
        EXPECT_STREQ(p.extra_text, row.extra_text);
    } else {
        EXPECT_EQ(p.extra_text, pattern.extra_text);
    }
    // "In" expects 512; a row with flags 0 expects the fill value, not zero.
    EXPECT_EQ(p.flags, row.flags != 0 ? row.flags : pattern.flags);
    EXPECT_EQ(p.reserved, pattern.reserved);

    // The variable lies inside the instance that was asked.
    const intptr_t offset = reinterpret_cast<intptr_t>(p.value_ptr) -
                            reinterpret_cast<intptr_t>(host_->Record()->object);
    // Strictly greater, so a variable at the very start of the object would fail too. The upper
    // limit is only a coarse bound on how far into the object it may lie.
    EXPECT_GT(offset, 0);
    EXPECT_LT(offset, 65536);

    // Asked again from a cleared record (as Open does): the unwritten cells read zero.
    const testhost::PinInfo& info = host_->Pins()[index];
    EXPECT_EQ(info.name, row.name);
    EXPECT_EQ(info.has_default, row.default_text != nullptr);
    EXPECT_EQ(info.has_extra, row.extra_text != nullptr);
    // Here 0 is compared directly, unlike the check on the patterned record above, because the
    // cleared record leaves an unwritten cell at zero.
    EXPECT_EQ(info.flags, row.flags);
    EXPECT_FALSE(info.extra_parse_error);
    EXPECT_EQ(info.value_ptr, p.value_ptr);
}

// Range excludes its end, so the parameters run from 0 to 13, one for each row.
INSTANTIATE_TEST_SUITE_P(Pins, PinTableTest, ::testing::Range(0, kPins),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             // The pin name becomes part of the test name, so names in the table
                             // must be unique and made of characters GoogleTest accepts there,
                             // such as letters and digits.
                             return std::string(kPinTable[info.param].name);
                         });

TEST_F(PinTableTest, OnlyFourteenPins) {
    EXPECT_EQ(host_->Pins().size(), static_cast<size_t>(kPins));
    // 14 is the first index past the table.
    for (int32_t index : {14, 15, -1, INT32_MIN, INT32_MAX}) {
        QVPinProperties p;
        memset(&p, kPattern, sizeof p);
        QVPinProperties pattern = p;
        EXPECT_EQ(host_->Dispatch(OP_GET_PIN_PROPERTIES, index, 0, &p), 0) << index;
        // Comparing the whole record shows that a refused index leaves every cell alone, value_ptr
        // included.
        EXPECT_EQ(memcmp(&p, &pattern, sizeof p), 0) << index;
    }
    EXPECT_TRUE(host_->Requests().empty()) << "describing pins asks the host nothing";
}

// Each pin names its own variable of the instance that was asked: the same field in every
// instance, different addresses; the tap lengths and the mix levels are arrays of three.
TEST(PinVariables, FieldsOfTheInstanceAsked) {
    auto library = LoadTapweave();
    ASSERT_NE(library, nullptr);
    std::string error;
    auto a = testhost::HostInstance::Create(*library, {}, &error);
    auto b = testhost::HostInstance::Create(*library, {}, &error);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Distance of a pin's variable from the start of its own object, which makes the two instances
    // comparable although their addresses differ.
    auto offset = [](const testhost::HostInstance& host, int32_t pin) {
        return reinterpret_cast<intptr_t>(host.Pins()[pin].value_ptr) -
               reinterpret_cast<intptr_t>(host.Record()->object);
    };
    for (int32_t pin = 0; pin < kPins; ++pin) {
        EXPECT_NE(a->Pins()[pin].value_ptr, b->Pins()[pin].value_ptr) << pin;
        EXPECT_EQ(offset(*a, pin), offset(*b, pin)) << pin;
        // Checks each pin against the lower ones only, which covers every pair once.
        for (int32_t other = 0; other < pin; ++other) {
            EXPECT_NE(a->Pins()[pin].value_ptr, a->Pins()[other].value_ptr) << pin << " " << other;
        }
    }
    // The array elements are pointers, so neighbours lie one pointer apart: with 8-byte pointers,
    // L2 is 8 bytes after L1.
    const intptr_t pointer = sizeof(float*);
    EXPECT_EQ(offset(*a, 2) - offset(*a, 1), pointer);  // lengthBuf[1] after lengthBuf[0]
    EXPECT_EQ(offset(*a, 3) - offset(*a, 2), pointer);
    EXPECT_EQ(offset(*a, 5) - offset(*a, 4), pointer);  // mixBuf
    EXPECT_EQ(offset(*a, 6) - offset(*a, 5), pointer);
}

}  // namespace
