// The pieces of the qvhost tool on their own: breakpoint curves, pin value resolution against a
// pin table, option parsing, the noise recogniser, the magnitude response, the demo signal and
// outputs that appear only when committed.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include "AudioFile.h"
#include "Automation.h"
#include "Commands.h"
#include "DemoSignal.h"
#include "PinSettings.h"
#include "Plot.h"
#include "RenderEngine.h"
#include "Response.h"
#include "ToolError.h"

namespace qvhost {
namespace {

// ---- Breakpoint curves ----------------------------------------------------------------------

TEST(QvhostCurve, HoldsRampsAndJumps) {
    // Two points share time 3.0 to make a jump. The later one rules from that instant, so 2.999
    // still lies on the ramp at 29.99 while 3.0 gives 5. Between points the value is linear: at
    // 2.5 it is 10 + 0.75 x 20 = 25. Outside the points the nearest end value holds.
    Curve curve({{1.0, 10.0}, {3.0, 30.0}, {3.0, 5.0}, {4.0, 5.0}});
    const struct {
        double t, value;
    } cases[] = {{0.0, 10.0},    {1.0, 10.0}, {2.0, 20.0}, {2.5, 25.0},
                 {2.999, 29.99}, {3.0, 5.0},  {3.5, 5.0},  {100.0, 5.0}};
    for (const auto& c : cases) EXPECT_NEAR(curve.ValueAt(c.t), c.value, 1e-9) << c.t;
}

// Checks Fill against ValueAt sample by sample, so the block-wise path and the single-point path
// cannot drift apart.
TEST(QvhostCurve, FillGivesTheSampleValueOfEverySample) {
    Curve curve({{0.01, 0.0}, {0.05, 100.0}, {0.05, -20.0}, {0.08, 40.0}});
    const double rate = 1000.0;
    // Filled in uneven pieces, as blocks split at events are.
    std::vector<float> out(100);
    int64_t at = 0;
    // The pieces add up to 100 and start at 0, 1, 8, 21 and 51. At 1000 Hz the jump at 0.05 s is
    // sample 50, the last one of the fourth piece, so it falls inside a call, not on a boundary.
    for (int32_t piece : {1, 7, 13, 30, 49}) {
        curve.Fill(at, piece, rate, out.data() + at);
        at += piece;
    }
    for (int64_t n = 0; n < 100; ++n) {
        // Fill writes values on the sample scale, a tenth of the host's: a curve value of 100
        // becomes 10.0 in the buffer.
        EXPECT_FLOAT_EQ(out[n], static_cast<float>(curve.ValueAt(n / rate) / 10.0)) << n;
    }
    // A second pass from the start gives the same values.
    std::vector<float> again(100);
    // The same curve object has just been filled up to sample 100. Going back to 0 shows that no
    // position left over from the earlier calls affects the result.
    curve.Fill(0, 100, rate, again.data());
    EXPECT_EQ(again, out);
}

// Numbers may use an exponent and values may be negative. A list is refused when it is empty, has
// a missing part, a negative or non-finite number, another separator, a leading space, or times
// that run backwards, as in 0, 2, 1.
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

// ---- Pin values -----------------------------------------------------------------------------

testhost::PinInfo Pin(int32_t index, const char* name, int32_t direction, int32_t datatype,
                      const char* def, const char* extra) {
    // Builds a table entry by hand. A null def or extra is recorded in the has_ flags and its text
    // left empty, which keeps a pin without a default apart from one whose default is an empty
    // text.
    testhost::PinInfo pin;
    pin.index = index;
    pin.name = name;
    pin.direction = direction;
    pin.datatype = datatype;
    pin.has_default = def != nullptr;
    pin.default_text = def ? def : "";
    pin.has_extra = extra != nullptr;
    pin.extra_text = extra ? extra : "";
    // The extra text means different things by datatype: label=value choices for a choice pin,
    // numbers for a sample pin. Other datatypes keep the text unparsed.
    if (extra != nullptr && datatype == DT_CHOICE) testhost::ParseChoices(extra, &pin.choices);
    if (extra != nullptr && datatype == DT_FSAMPLE) testhost::ParseNumbers(extra, &pin.range);
    return pin;
}

// A pin table shaped like the delay's, with a flag and a word pin added.
std::vector<testhost::PinInfo> Pins() {
    // The tests depend on this order: In and Out are expected at indexes 0 and 4, and L1 as the
    // first sample control. Mode and mode differ only in case on purpose, to exercise exact and
    // ambiguous name lookups.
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

// Finds a sample control by its exact name and throws when there is none, which fails the test at
// once. The reference points into the plan, so the plan must outlive it; do not pass a temporary
// and keep the result.
const SampleControl& Sample(const ControlPlan& plan, const std::string& name) {
    for (const SampleControl& c : plan.samples) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("no sample control " + name);
}

// The same lookup for settings. The comparison is case-sensitive, so Mode and mode can be told
// apart; the returned reference is again tied to the plan's lifetime.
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
    // Sample pins reach the module at a tenth of the host value: the default text 14 becomes 1.4
    // and .6 becomes 0.06. The comparison is exact, so the rounding to float must match too.
    EXPECT_EQ(Sample(plan, "L1").SampleValue(), 1.4f);
    EXPECT_EQ(Sample(plan, "Feedback").SampleValue(), 0.06f);
    EXPECT_EQ(Setting(plan, "Oversample").value, 1);
    // The default text holds the number 1; the label comes from looking that value up in the
    // choices, where none=1.
    EXPECT_EQ(Setting(plan, "Oversample").label, "none");
    // Bypass has no default text at all and falls back to 0.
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
    // The label 4x is matched without regard to case, and the stored value is the number behind
    // it.
    EXPECT_EQ(Setting(plan, "Oversample").value, 4);
    EXPECT_EQ(Setting(plan, "Mode").value, 1);
    EXPECT_EQ(Setting(plan, "Mode").label, "independent");
    EXPECT_EQ(Setting(plan, "Bypass").value, 1);
    // The cast compares the 32 bits as unsigned, so the check holds whether or not the field keeps
    // the top bit as a sign.
    EXPECT_EQ(static_cast<uint32_t>(Setting(plan, "Seed").value), 4294967295u);
    // "mode" and "Mode" both exist: the exact name wins.
    EXPECT_EQ(Setting(plan, "mode").value, 0);
}

TEST(QvhostPinSettings, AutomationAndRangeNotes) {
    // Both values lie outside their pins' ranges: Feedback 2 is above 1, and L1 climbs to 7000
    // where the range text gives 6160. Such values are accepted with a warning, not refused.
    const ControlPlan plan = ResolveControls(Pins(), {"Feedback=2"}, {"L1=0:14,1:7000"});
    const SampleControl& l1 = Sample(plan, "L1");
    EXPECT_TRUE(l1.automated);
    EXPECT_EQ(l1.curve.Points().size(), 2u);
    EXPECT_TRUE(plan.HasAutomation());
    EXPECT_EQ(plan.BreakpointTimes(), (std::vector<double>{0.0, 1.0}));
    // Half way along the ramp from 14 to 7000 the host value is 14 + 0.5 x 6986 = 3507. L1 comes
    // first among the samples because the audio input is not listed as a control.
    EXPECT_EQ(plan.At(0.5).samples[0].host_value, 3507.0);
    ASSERT_EQ(plan.warnings.size(), 2u);  // Feedback 2 and L1 7000
    // The warning for the --set value comes first, although L1 stands before Feedback in the pin
    // table.
    EXPECT_NE(plan.warnings[0].find("Feedback"), std::string::npos);
    EXPECT_NE(plan.warnings[1].find("7000"), std::string::npos);
}

TEST(QvhostPinSettings, RefusesWhatCannotBeSet) {
    // MODE matches neither Mode nor mode exactly and both without case, hence ambiguous, while l1
    // still counts as a second L1. A choice pin refuses numbers that are not among its values, and
    // automation is refused for a setting.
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
            // Reached only when nothing was thrown. A refusal must be a ToolError with the usage
            // status and name the reason; another exception type is not caught here and fails the
            // test.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ToolError& e) {
            EXPECT_EQ(e.Status(), kExitUsage);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << " (wanted " << c.message << ")";
        }
    }
}

// ---- Option values --------------------------------------------------------------------------

TEST(QvhostOptions, StrictNumbers) {
    // The largest block is 1048576 (2 to the 20th), so 1048577 is refused. A block size and a rate
    // must be whole and above zero, while a length in seconds may be zero or fractional.
    EXPECT_EQ(ParseBlockSize("1", "--block"), 1);
    EXPECT_EQ(ParseBlockSize("1048576", "--block"), 1048576);
    EXPECT_EQ(ParseRate("44100", "--rate"), 44100);
    EXPECT_EQ(ParseSeconds("0", "--tail"), 0.0);
    EXPECT_EQ(ParseSeconds("2.5", "--tail"), 2.5);
    for (const char* bad : {"0", "-1", "1.5", "x", "", "1048577", "nan", "1e400"}) {
        EXPECT_THROW(ParseBlockSize(bad, "--block"), ToolError) << bad;
    }
    // 2147483648 is 2 to the 31st, one more than a signed 32-bit integer can hold.
    for (const char* bad : {"0", "-44100", "44100.5", "2147483648", "k"}) {
        EXPECT_THROW(ParseRate(bad, "--rate"), ToolError) << bad;
    }
    // Seconds have an upper bound as well: 86401 is one more than the number of seconds in a day.
    // A unit after the number is not accepted.
    for (const char* bad : {"-0.1", "inf", "1s", "86401"}) {
        EXPECT_THROW(ParseSeconds(bad, "--tail"), ToolError) << bad;
    }
}

TEST(QvhostOptions, SubnormalsAreNumbersAndOverflowsAreNot) {
    double value = 1.0;
    // 1e-310 is below the smallest normal double, about 2.2e-308. The C conversion functions may
    // report a range error for such input just as for an overflow, so that error alone must not
    // decide the refusal.
    ASSERT_TRUE(ParseFiniteNumber("1e-310", &value));
    EXPECT_EQ(value, 1e-310);
    ASSERT_TRUE(ParseFiniteNumber("-4.9e-324", &value));
    EXPECT_LT(value, 0.0);
    ASSERT_TRUE(ParseFiniteNumber("1e-400", &value));  // below every double: rounds to 0
    EXPECT_EQ(value, 0.0);
    // Standard conversion functions such as strtod skip leading white space and stop at trailing
    // characters, so both need a check of their own. They also accept inf and nan as text.
    for (const char* bad :
         {"1e309", "-1e400", "inf", "nan", " 1", "\t1", "\n\t-30", "\v2", "\r3", "\f4", "5 "}) {
        EXPECT_FALSE(ParseFiniteNumber(bad, &value)) << bad;
    }
    // The limit applies after the division by ten: 3.4e39 becomes 3.4e38, just below the largest
    // float of about 3.403e38, while 3.5e39 becomes 3.5e38 and does not fit.
    EXPECT_TRUE(FitsSample(3.4e39));
    EXPECT_FALSE(FitsSample(3.5e39));
    EXPECT_FALSE(FitsSample(-1e300));
}

TEST(QvhostOptions, RampsThatOverflowAreRefused) {
    EXPECT_NO_THROW(ParseBreakpoints("0:1e38,1:-1e38", "x"));
    // In the first two lists the difference between the points, -2e308 and 3.4e308, is beyond a
    // double, so interpolation would yield infinity. In the third the difference is finite, but
    // 1e300 does not fit a sample.
    for (const char* bad : {"0:1e308,0.2:-1e308", "0:-1.7e308,1:1.7e308", "0:0,1:1e300"}) {
        EXPECT_THROW(ParseBreakpoints(bad, "x"), ToolError) << bad;
    }
    // A breakpoint far in the future is a sample far in the future, not an overflow.
    EXPECT_GT(Curve::SampleAt(1e300, 48000.0), INT64_C(1) << 60);
}

TEST(QvhostOptions, SeedsAreWhole64BitNumbers) {
    uint64_t seed = 0;
    ASSERT_TRUE(ParseSeed("0", &seed));
    EXPECT_EQ(seed, 0u);
    ASSERT_TRUE(ParseSeed("18446744073709551615", &seed));
    EXPECT_EQ(seed, UINT64_MAX);
    // The standard unsigned conversions would take several of these: -1 wraps to a huge number,
    // and a plus sign or leading space is allowed. The third text is the largest 64-bit value plus
    // one.
    for (const char* bad : {"-1", "1e23", "18446744073709551616", "99999999999999999999", "", "+1",
                            " 1", "1.0", "0x10"}) {
        EXPECT_FALSE(ParseSeed(bad, &seed)) << bad;
    }
}

TEST(QvhostOptions, MemorySizes) {
    // A number without a suffix is in bytes. Suffixes are powers of 1024 in either case and may
    // follow a fraction: 1.5g is 1.5 x 1024 = 1536 MiB. 0.1 is above zero but less than one byte,
    // and is refused.
    EXPECT_EQ(ParseMemorySize("1000", "--max-memory"), 1000u);
    EXPECT_EQ(ParseMemorySize("64K", "--max-memory"), 65536u);
    EXPECT_EQ(ParseMemorySize("1.5g", "--max-memory"), 1536ull << 20);
    EXPECT_EQ(ParseMemorySize("2T", "--max-memory"), 2ull << 40);
    for (const char* bad : {"0", "-1G", "G", "1X", "lots", "1e30", "0.1"}) {
        EXPECT_THROW(ParseMemorySize(bad, "--max-memory"), ToolError) << bad;
    }
    // Well inside the machine: at most 1 GiB.
    EXPECT_GT(DefaultMemoryLimit(), 0u);
    EXPECT_LE(DefaultMemoryLimit(), 1ull << 30);
}

// ---- The noise recogniser -------------------------------------------------------------------

// What the module puts out without memory: r x (1/32767) x 0.1 for 15-bit r, in double and
// rounded to float.
std::vector<float> ModuleNoise(size_t count) {
    std::vector<float> noise(count);
    // The fixed start makes each call return the same sequence. The first step gives the state
    // 1103527590, whose bits 16 to 30 are 16838, so the first value is 16838 / 32767 x 0.1, about
    // 0.0514.
    uint32_t state = 1;
    for (float& v : noise) {
        state = state * 1103515245u + 12345u;
        const int32_t r = static_cast<int32_t>((state >> 16) & 0x7FFF);
        v = static_cast<float>(r * static_cast<double>(1.0f / 32767.0f) *
                               static_cast<double>(0.1f));
    }
    return noise;
}

TEST(QvhostNoiseDetector, RecognisesTheHissAndWhereItStarts) {
    std::vector<float> signal(2000, 0.0f);
    for (size_t n = 0; n < 700; ++n) signal[n] = 0.3f * static_cast<float>(std::sin(0.1 * n));
    const std::vector<float> noise = ModuleNoise(1300);
    std::copy(noise.begin(), noise.end(), signal.begin() + 700);
    NoiseDetector detector;
    // The first block holds nothing but the sine. The second starts at frame 500 and contains the
    // change at 700, so the detector must place the start inside a block, counted from the
    // beginning of the signal and not of the block.
    detector.Feed(signal.data(), 500, 0);
    EXPECT_FALSE(detector.Detected());
    detector.Feed(signal.data() + 500, 1500, 500);
    EXPECT_TRUE(detector.Detected());
    EXPECT_EQ(detector.Start(), 700);
}

TEST(QvhostNoiseDetector, IgnoresOrdinaryOutput) {
    std::vector<std::vector<float>> signals;
    signals.push_back(std::vector<float>(5000, 0.0f));   // silence
    // These signals share single traits with the hiss, such as staying within 0 to 0.1 or having a
    // coarse grid of values, which must not be enough on their own.
    signals.push_back(std::vector<float>(5000, 0.05f));  // a constant within the noise's range
    std::vector<float> decay(5000), sine(5000), positive(5000);
    for (size_t n = 0; n < 5000; ++n) {
        decay[n] = static_cast<float>(0.1 * std::exp(-0.01 * n));        // echoes dying away
        sine[n] = static_cast<float>(0.05 + 0.05 * std::sin(0.01 * n));  // inside 0..0.1
        positive[n] = static_cast<float>((n % 100) * 1e-3);              // a ramp on a coarser grid
    }
    signals.push_back(decay);
    signals.push_back(sine);
    signals.push_back(positive);
    for (size_t i = 0; i < signals.size(); ++i) {
        // A detector carries what it has seen from one Feed to the next, so a new one is needed
        // for each signal.
        NoiseDetector detector;
        detector.Feed(signals[i].data(), static_cast<int32_t>(signals[i].size()), 0);
        EXPECT_FALSE(detector.Detected()) << "signal " << i;
    }
}

// Uniform white noise in [-level, level] from its own generator.
std::vector<float> WhiteNoise(size_t count, uint32_t seed, float level) {
    std::vector<float> noise(count);
    for (float& v : noise) {
        // The top 24 bits are used, which a float holds exactly. Divided by 2 to the 23rd they run
        // from 0 to just under 2, and subtracting 1 centres them. The seed is taken by value, so
        // equal seeds give equal noise.
        seed = seed * 1664525u + 1013904223u;
        v = level * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return noise;
}

// Feeds output and input in uneven blocks, as a render with any block size would.
void FeedInBlocks(NoiseDetector& detector, const std::vector<float>& output,
                  const std::vector<float>* input) {
    // With 60000 samples this makes 180 blocks of 333 and a last one of 60. The input, when given,
    // must be at least as long as the output because it is read at the same offsets.
    for (size_t at = 0; at < output.size(); at += 333) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(333, output.size() - at));
        detector.Feed(output.data() + at, input != nullptr ? input->data() + at : nullptr, n,
                      static_cast<int64_t>(at));
    }
}

// What a delay makes of white noise is as white as the noise output, but it is its input
// delayed, or its own output repeated by feedback: never noise output.
TEST(QvhostNoiseDetector, IgnoresADelayOfWhiteNoise) {
    const size_t count = 60000;  // past the longest tap
    const std::vector<float> x = WhiteNoise(count, 7, 0.5f);
    std::vector<float> spoilt = x;  // a sample that is not a number, as a broken file may hold
    // The output of this case is computed from x, so the NaN is in the input alone. A NaN spreads
    // through any sum it enters, and one bad sample must not keep the detector from seeing the
    // delay afterwards.
    spoilt[5000] = std::nanf("");
    std::vector<float> burst = x;  // 3000 samples of noise, then silence
    std::fill(burst.begin() + 3000, burst.end(), 0.0f);
    // Reads v delayed by d samples, with silence before the signal begins; the check also keeps
    // the unsigned n - d from wrapping.
    const auto at = [](const std::vector<float>& v, size_t n, size_t d) {
        return n >= d ? v[n - d] : 0.0f;
    };
    struct Case {
        const char* name;
        const std::vector<float>* input;
        // The output so far is passed in so that a case can feed back its own earlier samples.
        std::function<float(const std::vector<float>& y, size_t n)> output;
    } cases[] = {
        {"dry", &x, [&](const std::vector<float>&, size_t n) { return x[n]; }},
        {"one tap, a NaN in the input", &spoilt,
         [&](const std::vector<float>&, size_t n) { return at(x, n, 300); }},
        {"one tap", &x, [&](const std::vector<float>&, size_t n) { return at(x, n, 300); }},
        {"two taps", &x,
         [&](const std::vector<float>&, size_t n) {
             return 0.6f * at(x, n, 100) + 0.4f * at(x, n, 2500);
         }},
        {"0.9 s tap", &x,
         [&](const std::vector<float>&, size_t n) { return 0.8f * at(x, n, 43200); }},
        {"three taps and feedback", &x,
         [&](const std::vector<float>& y, size_t n) {
             return 0.333f * (at(x, n, 100) + at(x, n, 157) + at(x, n, 229)) + 0.5f * at(y, n, 229);
         }},
        {"echoes of a burst", &burst,
         [&](const std::vector<float>& y, size_t n) {
             // From frame 3700 the delayed burst is over and y is just 0.6 times itself 700 frames
             // earlier. The input no longer explains the output; its own past does.
             return at(burst, n, 700) + 0.6f * at(y, n, 700);
         }},
    };
    for (const Case& c : cases) {
        std::vector<float> y(count, 0.0f);
        // The order matters: feedback cases read y at earlier positions, which must already be
        // filled in.
        for (size_t n = 0; n < count; ++n) y[n] = c.output(y, n);
        NoiseDetector detector;
        FeedInBlocks(detector, y, c.input);
        EXPECT_FALSE(detector.Detected()) << c.name << " at " << detector.Start();
    }
}

// Noise output is told from the signal, whatever its level or distribution, with or without
// an input that has nothing to do with it, and also after a delay of white noise.
TEST(QvhostNoiseDetector, RecognisesNoiseOfAnyMaker) {
    const size_t count = 20000;
    const std::vector<float> x = WhiteNoise(count, 7, 0.5f);
    std::vector<float> gaussian(count);
    const std::vector<float> u1 = WhiteNoise(count, 11, 1.0f), u2 = WhiteNoise(count, 12, 1.0f);
    // The sum of two uniform values has a triangular distribution, here within -0.4 to 0.4, so the
    // amplitudes are not spread evenly as in the offset noise. The different seeds keep the
    // sequences distinct from each other and from x.
    for (size_t n = 0; n < count; ++n) gaussian[n] = 0.2f * (u1[n] + u2[n]);
    std::vector<float> offset = WhiteNoise(count, 13, 0.05f);
    for (float& v : offset) v += 0.05f;  // 0 to 0.1, as some modules hiss
    std::vector<float> late(count);      // a delay of the input, then noise from frame 5000
    // Up to frame 4999 the output is explained by the input 300 samples earlier. After that it is
    // not, although the input goes on, so the start must be reported near 5000 and not near 0.
    for (size_t n = 0; n < count; ++n)
        late[n] = n < 5000 ? (n >= 300 ? x[n - 300] : 0.0f) : offset[n];
    const struct {
        const char* name;
        // The vectors are held by reference, so they have to stay alive and unchanged while the
        // cases run.
        const std::vector<float>& output;
        const std::vector<float>* input;
        int64_t start;
    } cases[] = {
        {"Gaussian, no input", gaussian, nullptr, 0},
        {"offset, no input", offset, nullptr, 0},
        {"offset, unrelated input", offset, &x, 0},
        {"Gaussian, unrelated input", gaussian, &x, 0},
        {"after a delay of the input", late, &x, 5000},
    };
    for (const auto& c : cases) {
        NoiseDetector detector;
        FeedInBlocks(detector, c.output, c.input);
        EXPECT_TRUE(detector.Detected()) << c.name;
        // The start is an estimate and may be off by 16 frames: for the late noise, 4984 to 5016
        // passes.
        EXPECT_NEAR(detector.Start(), c.start, 16) << c.name;
    }
}

// ---- Magnitude response ---------------------------------------------------------------------

TEST(QvhostResponse, MagnitudeOfKnownImpulseResponses) {
    const double rate = 48000.0;
    // The 50 frequencies include both ends, from 10 Hz to 24000 Hz, which is half the sample rate.
    const std::vector<double> f = LogFrequencies(10.0, 24000.0, 50);
    ASSERT_EQ(f.size(), 50u);
    EXPECT_NEAR(f.front(), 10.0, 1e-9);
    EXPECT_NEAR(f.back(), 24000.0, 1e-6);

    // A pure delay is flat at 0 dB; half its level is -6 dB.
    std::vector<float> delay(480, 0.0f);
    // The position of the single sample affects the phase but not the magnitude, so the level is
    // 20 log10(0.5) = -6.0206 dB at each frequency.
    delay[100] = 0.5f;
    for (double db : MagnitudeDb(delay, rate, f)) EXPECT_NEAR(db, -6.0206, 1e-6);

    // Two equal taps D samples apart: +6 dB at multiples of rate / D, a notch half way.
    const int d = 48;
    std::vector<float> comb(480, 0.0f);
    comb[10] = 1.0f;
    comb[10 + d] = 1.0f;
    // With 48 samples between the taps the peaks are at 48000 / 48 = 1000 Hz and 2000 Hz, where
    // both taps add in phase to a level of 2, or 6.0206 dB.
    const std::vector<double> peaks = MagnitudeDb(comb, rate, {rate / d, 2 * rate / d});
    EXPECT_NEAR(peaks[0], 6.0206, 1e-6);
    EXPECT_NEAR(peaks[1], 6.0206, 1e-6);
    // At 500 Hz the second tap arrives half a period late and cancels the first. Rounding can
    // leave a tiny rest, so the check asks for less than -100 dB instead of an exact value.
    const std::vector<double> notch = MagnitudeDb(comb, rate, {rate / (2 * d)});
    EXPECT_LT(notch[0], -100.0);
}

// ---- Demo signal ----------------------------------------------------------------------------

TEST(QvhostDemoSignal, SameSignalInAnyChunkingAndAtAnyRate) {
    for (double rate : {8000.0, 44100.0, 48000.0, 96000.0}) {
        DemoSignal whole(rate);
        EXPECT_EQ(whole.Frames(), static_cast<int64_t>(4.0 * rate));
        // The 100 extra frames make Generate run past the end of the signal, where it has to write
        // silence.
        std::vector<float> a(static_cast<size_t>(whole.Frames()) + 100);
        whole.Generate(a.data(), static_cast<int32_t>(a.size()));

        DemoSignal pieces(rate);
        std::vector<float> b(a.size());
        size_t at = 0;
        // The chunk sizes run 1, 4, 13, 40, 121, 364, 72 and so on, between 1 and 1021, so the
        // boundaries fall at irregular places. The last chunk is cut to what is left.
        for (int32_t n = 1; at < b.size(); n = n * 3 % 1021 + 1) {
            const int32_t count = static_cast<int32_t>(std::min<size_t>(n, b.size() - at));
            pieces.Generate(b.data() + at, count);
            at += count;
        }
        // Exact equality: the generator's state must not depend on where one call ends and the
        // next begins.
        EXPECT_EQ(a, b) << rate;

        float peak = 0.0f;
        for (float v : a) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.5f) << rate;
        EXPECT_LT(peak, 1.0f) << rate;
        for (size_t n = static_cast<size_t>(whole.Frames()); n < a.size(); ++n) {
            ASSERT_EQ(a[n], 0.0f) << "after the end at " << n;
        }
    }
}

// ---- Outputs that appear only when complete -------------------------------------------------

class QvhostTempOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/qvhost-parts.XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }
    // True for directories as well as files, which the tests use to check that created directories
    // remain.
    bool Exists(const std::string& path) const {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    std::string dir_;
};

TEST_F(QvhostTempOutput, NothingUntilCommitted) {
    const std::string path = dir_ + "/a/b/out.bin";
    std::string temp;
    {
        TempOutput output(path);
        // Copied because the object, and with it the temporary file, is gone after this block
        // while the name is still needed.
        temp = output.TempPath();
        EXPECT_TRUE(Exists(temp));
        EXPECT_FALSE(Exists(path));
        ASSERT_EQ(write(output.Fd(), "x", 1), 1);
    }
    EXPECT_FALSE(Exists(temp));
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Exists(dir_ + "/a/b"));  // the directories stay

    TempOutput output(path);
    ASSERT_EQ(write(output.Fd(), "x", 1), 1);
    // Commit puts the finished file under its real name. The temporary name is gone right away,
    // while the object still exists.
    output.Commit();
    EXPECT_TRUE(Exists(path));
    EXPECT_FALSE(Exists(output.TempPath()));
}

TEST_F(QvhostTempOutput, RefusesPathsThatCannotBeFiles) {
    { TempOutput("" + dir_ + "/file").Commit(); }
    // The cases are a directory, a path ending in a slash, a path below the regular file committed
    // above, and an empty path. The refusal comes from the constructor, before anything is
    // written.
    for (const std::string& bad : {dir_, dir_ + "/", dir_ + "/file/under", std::string()}) {
        // The braces matter: with parentheses the statement would declare a new variable called
        // bad instead of constructing an output from the path.
        EXPECT_THROW(TempOutput{bad}, ToolError) << bad;
    }
}

TEST_F(QvhostTempOutput, AudioWriterLeavesNoFileWithoutCommit) {
    const std::string path = dir_ + "/out.wav";
    {
        AudioWriter writer(path, 2, 44100, 16);
        // Four interleaved values are two stereo frames; Write counts frames, not values.
        const float frames[4] = {0.1f, -0.1f, 0.2f, -0.2f};
        writer.Write(frames, 2);
    }
    EXPECT_FALSE(Exists(path));
    AudioWriter writer(path, 2, 44100, 0);
    // Committing without a single Write still produces a file.
    writer.Commit();
    EXPECT_TRUE(Exists(path));
}

// Two paths are the same file when device and inode agree: the same inode number on another
// device (another file system) is another file, and a name counts only for files not there yet.
TEST(QvhostFileIdentity, SameFileNeedsTheSameDeviceAndInode) {
    // Describes an existing file: device and inode identify it, and the name is left unset.
    auto file = [](dev_t dev, ino_t ino) {
        FileIdentity id;
        id.exists = true;
        id.dev = dev;
        id.ino = ino;
        return id;
    };
    // Describes a file that is not there yet. The exists flag keeps its default, and device and
    // inode stand for the directory that would hold the name.
    auto future = [](dev_t dev, ino_t ino, const char* name) {
        FileIdentity id;
        id.dev = dev;
        id.ino = ino;
        id.name = name;
        return id;
    };
    const struct {
        const char* what;
        FileIdentity a, b;
        bool same;
    } cases[] = {
        {"one file", file(8, 1234), file(8, 1234), true},
        {"another inode", file(8, 1234), file(8, 1235), false},
        {"the same inode on another device", file(8, 1234), file(9, 1234), false},
        {"a new name in one directory", future(8, 2, "o.wav"), future(8, 2, "o.wav"), true},
        {"new names in directories with one inode on two devices", future(8, 2, "o.wav"),
         future(9, 2, "o.wav"), false},
        {"two new names", future(8, 2, "o.wav"), future(8, 2, "p.wav"), false},
        {"a file and a new name", file(8, 2), future(8, 2, ""), false},
    };
    // Checked in both directions, since the answer must not depend on which path is asked. In the
    // last case the numbers agree and the difference lies in one file existing and the other not.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.SameAs(c.b), c.same) << c.what;
        EXPECT_EQ(c.b.SameAs(c.a), c.same) << c.what;
    }
}

// Texts from a module (its name, the settings, the labels) reach gnuplot as text it cannot
// execute: a hostile name runs no command and the picture is still drawn.
TEST_F(QvhostTempOutput, ModuleTextsAreNeverExecutedByThePlotter) {
    const std::string marker = dir_ + "/ran";
    // The texts try different ways out of a quoted string: backticks, closing double and single
    // quotes, a macro with @, a shell substitution, a trailing backslash, a line break and a call
    // to system. The numbered markers tell which text ran.
    const std::string hostile[] = {
        "name `touch " + marker + "1`",     "name \" `touch " + marker + "2` \"",
        "name ' `touch " + marker + "3` '", "name @x $(touch " + marker + "4) \\",
        "name\n`touch " + marker + "5`",    "name system(\"touch " + marker + "6\")",
    };
    std::vector<Response> responses(2);
    for (Response& r : responses) {
        r.impulse = {1.0f, 0.5f, 0.25f};
        r.frequencies = {10.0, 100.0, 1000.0};
        r.magnitude_db = {0.0, -1.0, -2.0};
        r.decayed = true;
    }
    for (const std::string& text : hostile) {
        SCOPED_TRACE(text);
        // The same text is used for the labels and both string arguments, so each place where it
        // reaches the plotter is tried.
        responses[0].label = text;
        responses[1].label = text + ", 1 s";  // several breakpoint times on one curve
        TempOutput output(dir_ + "/plot.png");
        WriteResponsePlot(output, text, text, responses);
        output.Commit();
        struct stat st;
        ASSERT_EQ(stat((dir_ + "/plot.png").c_str(), &st), 0);
        // A size above 1000 bytes shows that a picture was really drawn; a plotter that stopped at
        // a broken text would leave little or nothing.
        EXPECT_GT(st.st_size, 1000);
    }
    for (int k = 1; k <= 6; ++k) EXPECT_FALSE(Exists(marker + std::to_string(k))) << k;
}

// A temporary name next to a long output name still fits the directory.
TEST(QvhostTempName, FitsTheLimitAndKeepsNamesApart) {
    EXPECT_EQ(TempNameFor("out.wav", 255), ".out.wav.XXXXXX");
    // Both names are 255 characters long, so the 8 added characters would exceed even the largest
    // limit. They differ only at character 251, so plain truncation would give them the same
    // temporary name.
    const std::string a = std::string(250, 'a') + "1.wav";
    const std::string b = std::string(250, 'a') + "2.wav";
    for (size_t limit : {size_t{255}, size_t{64}, size_t{30}}) {
        EXPECT_LE(TempNameFor(a, limit).size(), limit);
        EXPECT_NE(TempNameFor(a, limit), TempNameFor(b, limit));
        // Functions such as mkstemp need the six X characters at the very end, so shortening must
        // spare the suffix.
        EXPECT_EQ(TempNameFor(a, limit).substr(TempNameFor(a, limit).size() - 7), ".XXXXXX");
    }
}

// The 32-bit sizes of RIFF and AIFF: the decision is made from the expected length.
TEST(QvhostRiffLimit, DecidesFromTheLengthToBeWritten) {
    // The boundary is 2 to the 20th bytes below the 32-bit maximum: 4293918719. At 8 bytes a
    // frame, 536739839 frames still fit and one more does not. An unknown length (-1) does not
    // exceed it, and the last case would overflow 64 bits if simply multiplied.
    const struct {
        int64_t frames;
        int channels, bytes;
        bool exceeds;
    } cases[] = {{-1, 2, 4, false},
                 {0, 2, 4, false},
                 {48000LL * 3600, 2, 4, false},     // an hour of stereo float: 1.4 GB
                 {48000LL * 3600 * 4, 2, 4, true},  // four hours: 5.5 GB
                 {(0xFFFFFFFFLL - (1 << 20)) / 8, 2, 4, false},
                 {(0xFFFFFFFFLL - (1 << 20)) / 8 + 1, 2, 4, true},
                 {600000000, 1, 2, false},
                 {600000000, 4, 2, true},
                 {INT64_MAX, 1024, 4, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(ExceedsRiffLimit(c.frames, c.channels, c.bytes), c.exceeds)
            << c.frames << " frames x " << c.channels << " x " << c.bytes;
    }
}

TEST_F(QvhostTempOutput, LongWavsBecomeRf64AndLongAiffsAreRefused) {
    // Of unknown length, the file starts as RF64 and is turned into a RIFF WAVE when it stays
    // small (with the extensible format chunk RF64 uses).
    const struct {
        const char* name;
        int64_t expected;
        int format;
        const char* magic;
    } cases[] = {{"short.wav", 1000, SF_FORMAT_WAV, "RIFF"},
                 {"unknown.wav", -1, SF_FORMAT_WAVEX, "RIFF"},
                 {"long.wav", INT64_C(1) << 31, SF_FORMAT_RF64, "RF64"}};
    for (const auto& c : cases) {
        const std::string path = dir_ + "/" + c.name;
        {
            // The expected length decides the container, though just two frames are written: 2 to
            // the 31st frames of 8 bytes are about 17 GB, so long.wav stays RF64. The block closes
            // the writer before the file is read back.
            AudioWriter writer(path, 2, 48000, 0, c.expected);
            const float frames[4] = {0.1f, -0.1f, 0.2f, -0.2f};
            writer.Write(frames, 2);
            writer.Commit();
        }
        SF_INFO info = {};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << c.name;
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.format) << c.name;
        EXPECT_EQ(info.frames, 2) << c.name;
        sf_close(file);
        // One byte more than is read, and zeroed, so the four characters form a terminated string
        // for the comparison.
        char magic[5] = {};
        FILE* raw = fopen(path.c_str(), "rb");
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(fread(magic, 1, 4, raw), 4u);
        fclose(raw);
        EXPECT_STREQ(magic, c.magic) << c.name;
    }
    // AIFF has no 64-bit form to switch to, so the constructor refuses the expected length up
    // front and no file appears.
    EXPECT_THROW(AudioWriter(dir_ + "/long.aiff", 2, 48000, 0, INT64_C(1) << 31), ToolError);
    EXPECT_FALSE(Exists(dir_ + "/long.aiff"));
}

}  // namespace
}  // namespace qvhost
