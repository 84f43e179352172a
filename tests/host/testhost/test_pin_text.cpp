// The test host's readers of pin texts: choice lists and number lists.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "PinText.h"

namespace {

// When ok is false, items stays empty and is never compared.
struct ChoiceCase {
    const char* text;
    bool ok;
    std::vector<std::pair<std::string, int32_t>> items;
};

TEST(Parse, Choices) {
    // The value follows the last equals sign, so "a=b=2" gives label "a=b" and 2. An empty label,
    // value or item fails the whole text, as does 99999999999, which is beyond the int32_t maximum
    // of 2147483647.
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
        std::vector<testhost::Choice> choices;
        EXPECT_EQ(testhost::ParseChoices(c.text, &choices), c.ok) << c.text;
        if (!c.ok) continue;
        // Stops the test on a size mismatch, because the loop below indexes c.items by the parsed
        // count.
        ASSERT_EQ(choices.size(), c.items.size()) << c.text;
        for (size_t i = 0; i < choices.size(); ++i) {
            EXPECT_EQ(choices[i].label, c.items[i].first) << c.text;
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
    // "nan" and "inf" must be refused although strtod would accept them, and so must text left
    // over after a number, as in "1 2".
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
        std::vector<double> numbers;
        EXPECT_EQ(testhost::ParseNumbers(c.text, &numbers), c.ok) << c.text;
        if (c.ok) {
            // Exact comparison of doubles works here: ".6" and 0.6 round to the same double, and
            // -2.5e1 is exactly -25.
            EXPECT_EQ(numbers, c.numbers) << c.text;
        }
    }
}

}  // namespace
