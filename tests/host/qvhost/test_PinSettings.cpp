// The tool's pin values (PinSettings): resolving --set and --automate (over a preset's values)
// against a pin table, on the host's scale, with choices by label or value, and refusing what
// cannot be set.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "PinSettings.h"
#include "ToolError.h"

namespace qvhost {
namespace {

testhost::PinInfo Pin(int32_t index, const char* name, int32_t direction, int32_t datatype,
                      const char* def, const char* extra) {
    return testhost::PinInfoOf(
        index, QVPinProperties{nullptr, direction, datatype, name, def, extra, 0, 0});
}

// A pin table shaped like the delay's, with a flag and a word pin added.
std::vector<testhost::PinInfo> Pins() {
    return {Pin(0, "In", DIR_IN, DT_FSAMPLE, "0", nullptr),
            Pin(1, "L1", DIR_IN, DT_FSAMPLE, "14", "6160,1,6160,1"),
            Pin(2, "Feedback", DIR_IN, DT_FSAMPLE, ".6", "1,0,1,0"),
            Pin(3, "Oversample", DIR_IN, DT_CHOICE, "1", "16x=16,8x=8,4x=4,2x=2,none=1"),
            Pin(4, "Out", DIR_OUT, DT_FSAMPLE, nullptr, nullptr),
            Pin(5, "Mode", DIR_SETTING, DT_CHOICE, "0", "multitap=0,independent=1"),
            Pin(6, "Bypass", DIR_SETTING, DT_FLAG, nullptr, nullptr),
            Pin(7, "Seed", DIR_SETTING, DT_WORD32, "7", nullptr),
            Pin(8, "mode", DIR_SETTING, DT_CHOICE, "0", "a=0,b=1")};
}

const SampleControl& Sample(const ControlPlan& plan, const std::string& name) {
    for (const SampleControl& c : plan.samples) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("no sample control " + name);
}

const SettingControl& Setting(const ControlPlan& plan, const std::string& name) {
    for (const SettingControl& c : plan.settings) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("no setting " + name);
}

TEST(QvhostPinSettings, DefaultsComeFromTheDefaultTexts) {
    const ControlPlan plan = ResolveControls(Pins(), {}, {});
    EXPECT_EQ(plan.audio_in, 0);
    EXPECT_EQ(plan.audio_out, 4);
    EXPECT_EQ(Sample(plan, "L1").SampleValue(), 1.4f);
    EXPECT_EQ(Sample(plan, "Feedback").SampleValue(), 0.06f);
    EXPECT_EQ(Setting(plan, "Oversample").value, 1);
    EXPECT_EQ(Setting(plan, "Oversample").label, "none");
    EXPECT_EQ(Setting(plan, "Bypass").value, 0);
    EXPECT_EQ(Setting(plan, "Seed").value, 7);
    EXPECT_TRUE(plan.warnings.empty());
}

TEST(QvhostPinSettings, ValuesOnTheHostScaleAndChoicesByLabelOrValue) {
    const ControlPlan plan = ResolveControls(
        Pins(), {"L1=3.5", "feedback=1", "Oversample=4X", "Mode=1", "Bypass=on", "Seed=4294967295"},
        {});
    EXPECT_EQ(Sample(plan, "L1").SampleValue(), 0.35f);
    EXPECT_EQ(Sample(plan, "Feedback").SampleValue(), 0.1f);  // case-insensitive name
    EXPECT_EQ(Setting(plan, "Oversample").value, 4);
    EXPECT_EQ(Setting(plan, "Mode").value, 1);
    EXPECT_EQ(Setting(plan, "Mode").label, "independent");
    EXPECT_EQ(Setting(plan, "Bypass").value, 1);
    EXPECT_EQ(static_cast<uint32_t>(Setting(plan, "Seed").value), 4294967295u);
    // "mode" and "Mode" both exist: the exact name wins.
    EXPECT_EQ(Setting(plan, "mode").value, 0);
}

TEST(QvhostPinSettings, AutomationAndRangeNotes) {
    const ControlPlan plan = ResolveControls(Pins(), {"Feedback=2"}, {"L1=0:14,1:7000"});
    const SampleControl& l1 = Sample(plan, "L1");
    EXPECT_TRUE(l1.automated);
    EXPECT_EQ(l1.curve.Points().size(), 2u);
    EXPECT_TRUE(plan.HasAutomation());
    EXPECT_EQ(plan.BreakpointTimes(), (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(plan.At(0.5).samples[0].host_value, 3507.0);
    ASSERT_EQ(plan.warnings.size(), 2u);  // Feedback 2 and L1 7000
    EXPECT_NE(plan.warnings[0].find("Feedback"), std::string::npos);
    EXPECT_NE(plan.warnings[1].find("7000"), std::string::npos);
}

// A preset's values are the base that --set and --automate override pin by pin (however they
// spell its name); what the preset gives alone stays, and an overridden value leaves no note.
TEST(QvhostPinSettings, SetsAndAutomationsOverrideThePreset) {
    const std::vector<std::string> preset = {"L1=7000", "Feedback=0.3", "Oversample=8x", "Mode=1"};
    const ControlPlan plan =
        ResolveControls(Pins(), {"oversample=2x", "L1=20"}, {"Feedback=0:0.1,1:0.2"}, preset);
    EXPECT_EQ(Sample(plan, "L1").host_value, 20.0);
    EXPECT_TRUE(Sample(plan, "Feedback").automated);
    EXPECT_EQ(Setting(plan, "Oversample").value, 2);
    EXPECT_EQ(Setting(plan, "Mode").value, 1);  // from the preset alone
    for (const std::string& warning : plan.warnings) {
        EXPECT_EQ(warning.find("7000"), std::string::npos) << warning;
    }
    // Among the options themselves a pin named twice is still an error.
    EXPECT_THROW(ResolveControls(Pins(), {"L1=20", "L1=21"}, {}, preset), ToolError);
    EXPECT_THROW(ResolveControls(Pins(), {"L1=20"}, {"L1=0:1"}, preset), ToolError);
}

TEST(QvhostPinSettings, RefusesWhatCannotBeSet) {
    const struct {
        std::vector<std::string> sets, automations;
        const char* message;
    } cases[] = {{{"Gain=1"}, {}, "unknown pin 'Gain'"},
                 {{"MODE=1"}, {}, "ambiguous"},
                 {{"L1"}, {}, "PIN=VALUE"},
                 {{"=3"}, {}, "PIN=VALUE"},
                 {{"L1="}, {}, "not a number"},
                 {{"L1=1,5"}, {}, "not a number"},
                 {{"Oversample=3"}, {}, "not a choice"},
                 {{"Oversample=1.5"}, {}, "not a choice"},
                 {{"Bypass=maybe"}, {}, "on or off"},
                 {{"Seed=1.5"}, {}, "whole number"},
                 {{"Out=0"}, {}, "output pin"},
                 {{"In=0"}, {}, "audio input"},
                 {{"L1=1", "L1=2"}, {}, "given twice"},
                 {{}, {"Mode=0:1"}, "use --set"},
                 {{}, {"L1=0:1", "l1=1:2"}, "given twice"},
                 {{}, {"Out=0:1"}, "output pin"}};
    for (const auto& c : cases) {
        try {
            ResolveControls(Pins(), c.sets, c.automations);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ToolError& e) {
            EXPECT_EQ(e.Status(), kExitUsage);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << " (wanted " << c.message << ")";
        }
    }
}

}  // namespace
}  // namespace qvhost
