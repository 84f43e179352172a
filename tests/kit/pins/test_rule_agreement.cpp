// Every reader of pin descriptions agrees with the pin rules: one table of cases per rule, each
// case fed to the rule itself and to every caller that applies it (the LV2 port table, the test
// host's pin reader with qvhost's pin settings, the validator's pin model). The pins come from a
// module record that answers its descriptions from the table, through the binary interface.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Automation.h"
#include "PinModel.h"
#include "PinRules.h"
#include "PinSettings.h"
#include "PortTable.h"
#include "QVHost.h"

namespace {

// A module record that describes the pins of `g_table` and answers nothing else.
std::vector<QVPinProperties> g_table;

int32_t QV_CDECL TableDispatch(QVModuleRecord*, int32_t opcode, int32_t index, int32_t, void* ptr,
                               float) {
    if (opcode != OP_GET_PIN_PROPERTIES || index < 0 ||
        index >= static_cast<int32_t>(g_table.size())) {
        return 0;
    }
    *static_cast<QVPinProperties*>(ptr) = g_table[static_cast<size_t>(index)];
    return 1;
}

QVPinProperties Description(const char* name, int32_t direction, int32_t datatype,
                            const char* default_text, const char* extra_text) {
    return QVPinProperties{nullptr, direction, datatype, name, default_text, extra_text, 0, 0};
}

// The delay's audio pins around one pin under test, at index 1.
class TableModule {
public:
    explicit TableModule(const QVPinProperties& pin) {
        g_table = {Description("In", DIR_IN, DT_FSAMPLE, "0", nullptr), pin,
                   Description("Out", DIR_OUT, DT_FSAMPLE, nullptr, nullptr)};
        record_.magic = QV_RECORD_MAGIC;
        record_.version = QV_RECORD_VERSION;
        record_.dispatch = &TableDispatch;
    }
    QVModuleRecord* Record() { return &record_; }
    /// The LV2 adapter's port of the pin under test.
    qvcore::Port Port() {
        static qvcore::Port ports[qvcore::kMaxPorts];
        EXPECT_EQ(qvcore::ReadPorts(&record_, ports), 3);
        return ports[1];
    }
    /// The test host's reading of the pins.
    std::vector<testhost::PinInfo> Pins() { return testhost::ReadPins(&record_); }

private:
    QVModuleRecord record_{};
};

// The range rule: the range a sample input declares (equal bounds are none), and the range a
// host offers (0 to 10 without one), widened to hold the default.
struct RangeCase {
    const char* extra;
    const char* def;
    bool declared;
    double low, high;  // offered, on the host's scale
};

// NOLINTNEXTLINE(readability-function-size)
const RangeCase kRanges[] = {
    {"6160,1,6160,1", "14", true, 1, 6160},
    {"1,0,1,0", ".6", true, 0, 1},
    {"100,0", "50", true, 0, 100},   // either order
    {"0,1", "4", true, 0, 4},        // widened to hold the default
    {"5,5,5,5", "5", false, 0, 10},  // equal bounds: no range
    {"7", "3", false, 0, 10},        // one number
    {"1,x", "2", false, 0, 10},      // an item that is no number
    {nullptr, "10", false, 0, 10},   // a level such as "Mix"
    {nullptr, "20", false, 0, 20},
    {nullptr, "-5", false, -5, 10},
    {nullptr, "x", false, 0, 10},
};

std::string Where(const RangeCase& c) {
    return std::string("extra ") + (c.extra ? c.extra : "null") + ", default " +
           (c.def ? c.def : "null");
}

TEST(Agreement, RangeRule) {
    for (const RangeCase& c : kRanges) {
        double low = 0.0, high = 0.0;
        EXPECT_EQ(qvpins::ReadRange(c.extra, &low, &high), c.declared) << Where(c);
        EXPECT_EQ(qvpins::OfferedRange(c.extra, c.def, &low, &high), c.declared) << Where(c);
        EXPECT_EQ(low, c.low) << Where(c);
        EXPECT_EQ(high, c.high) << Where(c);

        TableModule module(Description("Level", DIR_IN, DT_FSAMPLE, c.def, c.extra));
        const qvcore::Port port = module.Port();
        EXPECT_EQ(port.kind, qvcore::PortKind::Sample) << Where(c);
        EXPECT_EQ(port.minimum, c.low) << Where(c);
        EXPECT_EQ(port.maximum, c.high) << Where(c);

        // qvhost warns about a value outside a declared range, and only then.
        const std::vector<testhost::PinInfo> pins = module.Pins();
        const std::string past = "Level=" + qvhost::FormatNumber(c.high + 1000.0);
        const qvhost::ControlPlan plan = qvhost::ResolveControls(pins, {past}, {});
        EXPECT_EQ(!plan.warnings.empty(), c.declared) << Where(c);

        // The validator probes the offered range, mirrored below 0 when none is declared.
        const qvhost::validate::PinModel model = qvhost::validate::PinModel::From(pins);
        const double reach = std::max(std::fabs(c.low), std::fabs(c.high));
        EXPECT_EQ(model.lo[1], qvpins::PinSampleOfFigure(c.declared ? c.low : -reach)) << Where(c);
        EXPECT_EQ(model.hi[1], qvpins::PinSampleOfFigure(c.declared ? c.high : reach)) << Where(c);
    }
}

// The default rule of a sample input and the host's scale: the default text when it is a number,
// else 0, and a tenth of the figure in the pin's buffer.
struct ScaleCase {
    const char* def;
    double figure;
};

const ScaleCase kScales[] = {
    {"14", 14}, {".6", 0.6}, {"0.3", 0.3}, {"10", 10}, {"-2.5e1", -25}, {"x", 0}, {nullptr, 0},
};

TEST(Agreement, SampleDefaultAndHostScale) {
    for (const ScaleCase& c : kScales) {
        const std::string where = c.def ? c.def : "null";
        EXPECT_EQ(qvpins::DefaultFigure(c.def), c.figure) << where;
        const float sample = static_cast<float>(c.figure / 10.0);
        EXPECT_EQ(qvpins::PinSampleOfFigure(c.figure), sample) << where;

        TableModule module(Description("Level", DIR_IN, DT_FSAMPLE, c.def, "0,100"));
        EXPECT_EQ(module.Port().initial, c.figure) << where;
        const std::vector<testhost::PinInfo> pins = module.Pins();
        const qvhost::ControlPlan plan = qvhost::ResolveControls(pins, {}, {});
        ASSERT_EQ(plan.samples.size(), 1u) << where;
        EXPECT_EQ(plan.samples[0].host_value, c.figure) << where;
        EXPECT_EQ(plan.samples[0].SampleValue(), sample) << where;
        qvhost::Curve curve({{0.0, c.figure}});
        float filled = 1.0f;
        curve.Fill(0, 1, 48000.0, &filled);
        EXPECT_EQ(filled, sample) << where;
        EXPECT_EQ(qvhost::validate::PinModel::From(pins).normal[1], sample) << where;
    }
}

// The start values of setting pins: a choice's numeric default (listed or not) else its first
// value, a flag on above 0, a word truncated and held to 0 .. 4294967295.
struct SettingCase {
    int32_t datatype;
    const char* def;
    const char* extra;
    uint32_t bits;
};

// NOLINTNEXTLINE(readability-function-size)
const SettingCase kSettings[] = {
    {DT_CHOICE, "1", "16x=16,8x=8,none=1", 1},
    {DT_CHOICE, "3", "a=1,b=2", 3},  // unlisted, as it is: the module decides
    {DT_CHOICE, nullptr, "a=5,b=2", 5},
    {DT_CHOICE, "x", "a=-2,b=2", static_cast<uint32_t>(-2)},
    {DT_CHOICE, nullptr, nullptr, 0},
    {DT_FLAG, "0.5", nullptr, 1},
    {DT_FLAG, "2", nullptr, 1},
    {DT_FLAG, "0", nullptr, 0},
    {DT_FLAG, "-1", nullptr, 0},
    {DT_FLAG, nullptr, nullptr, 0},
    {DT_WORD32, "7.9", nullptr, 7},
    {DT_WORD32, "-1", nullptr, 0},
    {DT_WORD32, "1e20", nullptr, 4294967295u},
    {DT_WORD32, "x", nullptr, 0},
};

TEST(Agreement, SettingDefaults) {
    for (const SettingCase& c : kSettings) {
        const std::string where = std::to_string(c.datatype) + " " + (c.def ? c.def : "null") +
                                  " " + (c.extra ? c.extra : "null");
        EXPECT_EQ(qvpins::SettingDefault(c.datatype, c.def, c.extra), c.bits) << where;
        TableModule module(Description("Setting", DIR_SETTING, c.datatype, c.def, c.extra));
        EXPECT_EQ(static_cast<uint32_t>(static_cast<int64_t>(module.Port().initial)), c.bits)
            << where;
        const qvhost::ControlPlan plan = qvhost::ResolveControls(module.Pins(), {}, {});
        ASSERT_EQ(plan.settings.size(), 1u) << where;
        EXPECT_EQ(static_cast<uint32_t>(plan.settings[0].value), c.bits) << where;
    }
}

}  // namespace
