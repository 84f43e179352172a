// The registry of checks: every entry in report order, with the level it starts at and whether
// its body needs the pin model. A report lists the checks in this order, so an entry moved to
// another file, or made by the wrong factory, shows here first.
#include "Checks.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qvhost::validate {
namespace {

struct Registered {
    std::vector<std::string> names;
    int min_level;
    bool needs_model;
};

TEST(ValidateChecks, EveryEntryInReportOrder) {
    const std::vector<Registered> expected = {
        {{"descriptor.identity"}, 1, false},
        {{"record.fields", "descriptor.texts", "descriptor.indexes", "descriptor.types",
          "descriptor.choices", "descriptor.ranges", "descriptor.stable"},
         1,
         false},
        {{"lifecycle.open-close"}, 1, true},
        {{"lifecycle.memory-growth"}, 1, true},
        {{"lifecycle.close-without-open"}, 1, false},
        {{"lifecycle.many-instances"}, 1, true},
        {{"lifecycle.reconfigure"}, 2, true},
        {{"process.empty-block"}, 1, true},
        {{"process.rates"}, 1, true},
        {{"process.block-invariance"}, 1, true},
        {{"process.isolation"}, 1, true},
        {{"process.threads"}, 1, true},
        {{"process.real-time"}, 1, true},
        {{"process.random-automation"}, 2, true},
        {{"process.long-run"}, 3, true},
        {{"pins.fuzz"}, 1, true},
        {{"pins.range-ends"}, 1, true},
        {{"events.delivery"}, 1, true},
        {{"events.timestamps"}, 1, true},
        {{"output.subnormal-tail"}, 1, true},
        {{"perf.subnormal-input"}, 1, true},
    };
    const std::vector<CheckEntry> checks = AllChecks();
    ASSERT_EQ(checks.size(), expected.size());
    for (size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(expected[i].names.front());
        EXPECT_EQ(checks[i].names, expected[i].names);
        EXPECT_EQ(checks[i].min_level, expected[i].min_level);
        EXPECT_EQ(checks[i].needs_model, expected[i].needs_model);
        EXPECT_TRUE(static_cast<bool>(checks[i].body));
    }
}

TEST(ValidateChecks, NoNameReportedTwice) {
    std::set<std::string> seen;
    for (const CheckEntry& entry : AllChecks()) {
        for (const std::string& name : entry.names) EXPECT_TRUE(seen.insert(name).second) << name;
    }
}

}  // namespace
}  // namespace qvhost::validate
