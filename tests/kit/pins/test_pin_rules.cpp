// The pin rules every host and format of the project shares, each with the cases where the
// hosts used to disagree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "PinRules.h"

namespace {

TEST(PinRules, TheHostScaleIsATenth) {
    EXPECT_EQ(qvpins::PinSampleOfFigure(14.0), static_cast<float>(1.4));
    EXPECT_EQ(qvpins::PinSampleOfFigure(0.6), static_cast<float>(0.06));
    EXPECT_EQ(qvpins::FigureOfSample(0.5), 5.0);
    // A host holding floats means the decimal it shows: 0.3f is 0.3, whose tenth is not the
    // float nearest to 0.3f / 10.
    EXPECT_EQ(qvpins::PinSampleOfFloatFigure(0.3f), static_cast<float>(0.3 / 10.0));
    EXPECT_NE(qvpins::PinSampleOfFloatFigure(0.3f),
              static_cast<float>(static_cast<double>(0.3f) / 10.0));
    const float figures[] = {0.6f, 0.9f, 0.95f, 32.5f, 6160.0f, -2.0f, 1e-7f, 3.4e38f};
    for (float f : figures) {
        char text[32];
        snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
        double decimal = 0.0;
        ASSERT_TRUE(qvpins::ParseNumber(text, &decimal));
        // The shortest decimal reads back as the float, so its tenth is the text host's.
        EXPECT_EQ(static_cast<float>(decimal), f);
    }
    EXPECT_TRUE(std::isnan(qvpins::PinSampleOfFloatFigure(std::nanf(""))));
    EXPECT_EQ(qvpins::PinSampleOfFloatFigure(-std::numeric_limits<float>::infinity()),
              -std::numeric_limits<float>::infinity());
}

TEST(PinRules, NumbersAreWholeTexts) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const Case cases[] = {{"14", true, 14},     {".6", true, 0.6}, {"3 ", true, 3},
                          {"-2.5", true, -2.5}, {"", false, 0},    {"14x", false, 0},
                          {"nan", false, 0},    {"inf", false, 0}, {"1e301", false, 0},
                          {nullptr, false, 0}};
    for (const Case& c : cases) {
        double v = -99.0;
        EXPECT_EQ(qvpins::ParseNumber(c.text, &v), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(PinRules, ARangeIsTheFirstTwoNumbersInEitherOrder) {
    struct Case {
        const char* text;
        bool ok;
        double low, high;
    };
    const Case cases[] = {
        {"6160,1,6160,1", true, 1, 6160}, {"1,0,1,0", true, 0, 1}, {"0,10", true, 0, 10},
        {"20,-20", true, -20, 20},        {"5", false, 0, 0},      {"3,3", false, 0, 0},
        {"1,x,3", false, 0, 0},           {"", false, 0, 0},       {nullptr, false, 0, 0},
        {"a=1,b=2", false, 0, 0}};
    for (const Case& c : cases) {
        double low = 0, high = 0;
        EXPECT_EQ(qvpins::ReadRange(c.text, &low, &high), c.ok) << (c.text ? c.text : "(null)");
        if (c.ok) {
            EXPECT_EQ(low, c.low);
            EXPECT_EQ(high, c.high);
        }
    }
}

TEST(PinRules, ChoiceListsGiveValuesNotPositions) {
    qvpins::Choice choices[8];
    ASSERT_EQ(qvpins::ParseChoices("16x=16,8x=8,4x=4,2x=2,none=1", choices, 8), 5);
    EXPECT_EQ(choices[0].value, 16);
    EXPECT_EQ(std::string(choices[4].label, choices[4].label_length), "none");
    ASSERT_EQ(qvpins::ParseChoices("a=b=3", choices, 8), 1);  // the value follows the last '='
    EXPECT_EQ(std::string(choices[0].label, choices[0].label_length), "a=b");
    EXPECT_EQ(qvpins::ParseChoices("a=1,b", choices, 8), -1);
    EXPECT_EQ(qvpins::ParseChoices("=1", choices, 8), -1);
    EXPECT_EQ(qvpins::ParseChoices("a=1.5", choices, 8), -1);
    EXPECT_EQ(qvpins::ParseChoices("a=99999999999", choices, 8), -1);
    EXPECT_EQ(qvpins::ParseChoices(nullptr, choices, 8), -1);
    EXPECT_EQ(qvpins::ParseChoices("a=1,b=2,c=3", nullptr, 0), 3);
}

// The hosts disagreed here: one wrote a numeric default that the list lacks, another dropped it
// for the first choice. The host writes the number it is given: the module decides.
TEST(PinRules, AChoiceStartsAtItsNumericDefaultListedOrNot) {
    struct Case {
        const char* default_text;
        const char* list;
        int32_t value;
    };
    const Case cases[] = {
        {"1", "16x=16,none=1", 1},   {"7", "one=1,two=2", 7}, {"x", "one=1,two=2", 1},
        {nullptr, "two=2,one=1", 2}, {nullptr, nullptr, 0},   {"2.9", "a=1", 2},
        {"-2.9", "a=1", -2},         {"5", "broken", 5},      {nullptr, "broken", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(qvpins::ChoiceDefault(c.default_text, c.list), c.value)
            << (c.default_text ? c.default_text : "(null)");
    }
}

// Flags read as LV2's toggled ports do (above 0 is on), words are truncated and held to 32
// bits: the test host and the LV2 port table start every pin from these.
TEST(PinRules, FlagAndWordDefaultsAreHeldToTheirTypes) {
    struct Case {
        const char* text;
        uint8_t flag;
        uint32_t word;
    };
    const Case cases[] = {{"0.5", 1, 0},
                          {"2", 1, 2},
                          {"-1", 0, 0},
                          {"0", 0, 0},
                          {"1", 1, 1},
                          {"4294967295", 1, 4294967295u},
                          {"1e20", 1, 4294967295u},
                          {"-1e20", 0, 0},
                          {"7.9", 1, 7},
                          {"x", 0, 0},
                          {nullptr, 0, 0},
                          {"", 0, 0}};
    for (const Case& c : cases) {
        const std::string text = c.text != nullptr ? c.text : "(null)";
        EXPECT_EQ(qvpins::FlagDefault(c.text), c.flag) << text;
        EXPECT_EQ(qvpins::Word32Default(c.text), c.word) << text;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(qvpins::FlagOfValue(0.5, 0), 1);
    EXPECT_EQ(qvpins::FlagOfValue(1e-30, 0), 1);
    EXPECT_EQ(qvpins::FlagOfValue(-0.5, 1), 0);
    EXPECT_EQ(qvpins::FlagOfValue(nan, 1), 1);
    EXPECT_EQ(qvpins::Word32OfValue(inf, 3), 4294967295u);
    EXPECT_EQ(qvpins::Word32OfValue(-inf, 3), 0u);
    EXPECT_EQ(qvpins::Word32OfValue(nan, 3), 3u);
}

TEST(PinRules, NearestChoiceTakesOnlyListedValues) {
    const char* list = "16x=16,8x=8,4x=4,2x=2,none=1";
    struct Case {
        double value;
        int32_t chosen;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {{4, 4},  {3, 2},    {3.01, 4}, {12, 8},   {0, 1},
                          {-5, 1}, {1e9, 16}, {inf, 16}, {-inf, 1}, {std::nan(""), -7}};
    for (const Case& c : cases) {
        EXPECT_EQ(qvpins::NearestChoice(list, c.value, -7), c.chosen) << c.value;
    }
    EXPECT_EQ(qvpins::NearestChoice("broken", 3, -7), -7);
    EXPECT_EQ(qvpins::NearestChoice(nullptr, 3, -7), -7);
}

// The hosts disagreed here too: "the first sample input" against "an input with no range and
// default 0". The audio input is the first sample input without a range whose default is absent
// or 0: a ranged length or an unranged level before it is a control.
TEST(PinRules, TheAudioInputIsTheFirstUnrangedSampleInputAtZero) {
    const QVPinProperties ranged = {nullptr, DIR_IN, DT_FSAMPLE, "L", "14", "6160,1", 0, 0};
    const QVPinProperties plain = {nullptr, DIR_IN, DT_FSAMPLE, "In", "0", nullptr, 0, 0};
    const QVPinProperties bare = {nullptr, DIR_IN, DT_FSAMPLE, "In", nullptr, nullptr, 0, 0};
    const QVPinProperties loud = {nullptr, DIR_IN, DT_FSAMPLE, "Mix", "10", nullptr, 0, 0};
    const QVPinProperties wordy = {nullptr, DIR_IN, DT_FSAMPLE, "W", "zero", nullptr, 0, 0};
    const QVPinProperties choice = {nullptr, DIR_IN, DT_CHOICE, "C", "0", "a=0", 0, 0};
    const QVPinProperties out = {nullptr, DIR_OUT, DT_FSAMPLE, "Out", nullptr, nullptr, 0, 0};
    const QVPinProperties setting = {nullptr, DIR_SETTING, DT_FSAMPLE, "S", "0", nullptr, 0, 0};
    struct Case {
        std::vector<QVPinProperties> pins;
        int32_t audio_in;
        int32_t audio_out;
    };
    const Case cases[] = {
        // qvhost took pin 0 here ("the first sample input").
        {{ranged, choice, plain, loud, out}, 2, 4},
        // The validator took both 1 and 2 here ("every unranged input at 0").
        {{loud, plain, bare, out}, 1, 3},
        {{wordy, setting, choice, bare}, 3, -1},
        {{ranged, loud, setting, choice, out}, -1, 4},
        {{out, plain}, 1, 0},
    };
    for (const Case& c : cases) {
        const int32_t n = static_cast<int32_t>(c.pins.size());
        EXPECT_EQ(qvpins::AudioInputIndex(c.pins.data(), n), c.audio_in);
        EXPECT_EQ(qvpins::AudioOutputIndex(c.pins.data(), n), c.audio_out);
    }
}

}  // namespace
