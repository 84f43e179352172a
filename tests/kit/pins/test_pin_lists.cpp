// The pin rules' readers of lists: choice lists and number lists, as every host reads them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "PinRules.h"

namespace {

struct ChoiceCase {
    const char* text;
    bool ok;
    // Compared only when ok is true, so refused texts leave it empty.
    std::vector<std::pair<std::string, int32_t>> items;
};

TEST(Parse, Choices) {
    const ChoiceCase cases[] = {
        {"16x=16,8x=8,none=1", true, {{"16x", 16}, {"8x", 8}, {"none", 1}}},
        {"normal=0,invert=1", true, {{"normal", 0}, {"invert", 1}}},
        {"neg=-3", true, {{"neg", -3}}},
        {"a=b=2", true, {{"a=b", 2}}},
        {"", false, {}},
        {"a", false, {}},
        {"a=", false, {}},
        {"=1", false, {}},
        {"a=1,", false, {}},
        {"a=1,,b=2", false, {}},
        {"a=x", false, {}},
        {"a=1.5", false, {}},
        {"a=99999999999", false, {}},
    };
    for (const ChoiceCase& c : cases) {
        qvpins::Choice choices[8];
        const int count = qvpins::ParseChoices(c.text, choices, 8);
        // Zero would count as accepted here, so the empty text has to give a negative count rather
        // than 0.
        EXPECT_EQ(count >= 0, c.ok) << c.text;
        if (!c.ok) continue;
        // This must stop the test, not just record a failure: the loop below would otherwise read
        // choices that were never filled in.
        ASSERT_EQ(static_cast<size_t>(count), c.items.size()) << c.text;
        for (size_t i = 0; i < c.items.size(); ++i) {
            // The label is taken by its length, with no terminator assumed: "a=b=2" has to give
            // the three characters "a=b".
            EXPECT_EQ(std::string(choices[i].label, choices[i].label_length), c.items[i].first)
                << c.text;
            EXPECT_EQ(choices[i].value, c.items[i].second) << c.text;
        }
    }
}

TEST(Parse, Numbers) {
    struct NumberCase {
        const char* text;
        bool ok;
        std::vector<double> numbers;
    };
    const NumberCase cases[] = {
        {"6160,1,6160,1", true, {6160, 1, 6160, 1}},
        {"1,0,1,0", true, {1, 0, 1, 0}},
        {".6", true, {0.6}},
        {"-2.5e1", true, {-25}},
        {"", false, {}},
        {"1,", false, {}},
        {",1", false, {}},
        {"1,x", false, {}},
        {"nan", false, {}},
        {"inf", false, {}},
        {"1 2", false, {}},
    };
    for (const NumberCase& c : cases) {
        double numbers[8];
        const int count = qvpins::ParseNumbers(c.text, numbers, 8);
        EXPECT_EQ(count >= 0, c.ok) << c.text;
        if (c.ok) {
            // If a good text is refused, the cast turns the negative count into a huge size, so
            // the test ends before numbers + count is formed.
            ASSERT_EQ(static_cast<size_t>(count), c.numbers.size()) << c.text;
            // The doubles are compared exactly, without a tolerance: ".6" must read as the same
            // double as the literal 0.6.
            EXPECT_EQ(std::vector<double>(numbers, numbers + count), c.numbers) << c.text;
        }
    }
}

}  // namespace
