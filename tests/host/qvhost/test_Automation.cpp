// The tool's breakpoint curves (Automation): holding, ramping and jumping between breakpoints,
// filling sample buffers, and the strict reading of breakpoint lists and numbers.
#include <gtest/gtest.h>

#include <vector>

#include "Automation.h"
#include "ToolError.h"

namespace qvhost {
namespace {

TEST(QvhostCurve, HoldsRampsAndJumps) {
    Curve curve({{1.0, 10.0}, {3.0, 30.0}, {3.0, 5.0}, {4.0, 5.0}});
    const struct {
        double t, value;
    } cases[] = {{0.0, 10.0},    {1.0, 10.0}, {2.0, 20.0}, {2.5, 25.0},
                 {2.999, 29.99}, {3.0, 5.0},  {3.5, 5.0},  {100.0, 5.0}};
    for (const auto& c : cases) EXPECT_NEAR(curve.ValueAt(c.t), c.value, 1e-9) << c.t;
}

TEST(QvhostCurve, FillGivesTheSampleValueOfEverySample) {
    Curve curve({{0.01, 0.0}, {0.05, 100.0}, {0.05, -20.0}, {0.08, 40.0}});
    const double rate = 1000.0;
    // Filled in uneven pieces, as blocks split at events are.
    std::vector<float> out(100);
    int64_t at = 0;
    for (int32_t piece : {1, 7, 13, 30, 49}) {
        curve.Fill(at, piece, rate, out.data() + at);
        at += piece;
    }
    for (int64_t n = 0; n < 100; ++n) {
        EXPECT_FLOAT_EQ(out[n], static_cast<float>(curve.ValueAt(n / rate) / 10.0)) << n;
    }
    // A second pass from the start gives the same values.
    std::vector<float> again(100);
    curve.Fill(0, 100, rate, again.data());
    EXPECT_EQ(again, out);
}

TEST(QvhostCurve, ParsesBreakpointsAndRefusesBadLists) {
    const std::vector<Breakpoint> points = ParseBreakpoints("0:14,0.5:2e1,2:-3", "x");
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[1].time, 0.5);
    EXPECT_EQ(points[1].value, 20.0);
    EXPECT_EQ(points[2].value, -3.0);
    for (const char* bad : {"", "1", "0:1,", ":1", "0:", "a:1", "0:b", "0:1,2:3,1:4", "-0.1:1",
                            "0:nan", "inf:1", "0:1;1:2", " 0:1"}) {
        EXPECT_THROW(ParseBreakpoints(bad, "x"), ToolError) << "'" << bad << "'";
    }
}

TEST(QvhostOptions, SubnormalsAreNumbersAndOverflowsAreNot) {
    double value = 1.0;
    ASSERT_TRUE(ParseFiniteNumber("1e-310", &value));
    EXPECT_EQ(value, 1e-310);
    ASSERT_TRUE(ParseFiniteNumber("-4.9e-324", &value));
    EXPECT_LT(value, 0.0);
    ASSERT_TRUE(ParseFiniteNumber("1e-400", &value));  // below every double: rounds to 0
    EXPECT_EQ(value, 0.0);
    for (const char* bad :
         {"1e309", "-1e400", "inf", "nan", " 1", "\t1", "\n\t-30", "\v2", "\r3", "\f4", "5 "}) {
        EXPECT_FALSE(ParseFiniteNumber(bad, &value)) << bad;
    }
    EXPECT_TRUE(FitsSample(3.4e39));
    EXPECT_FALSE(FitsSample(3.5e39));
    EXPECT_FALSE(FitsSample(-1e300));
}

TEST(QvhostOptions, RampsThatOverflowAreRefused) {
    EXPECT_NO_THROW(ParseBreakpoints("0:1e38,1:-1e38", "x"));
    for (const char* bad : {"0:1e308,0.2:-1e308", "0:-1.7e308,1:1.7e308", "0:0,1:1e300"}) {
        EXPECT_THROW(ParseBreakpoints(bad, "x"), ToolError) << bad;
    }
    // A breakpoint far in the future is a sample far in the future, not an overflow.
    EXPECT_GT(Curve::SampleAt(1e300, 48000.0), INT64_C(1) << 60);
}

}  // namespace
}  // namespace qvhost
