// qvhost render end to end: the module's documented impulse responses come out of the tool
// when the settings are given on the host's scale, by label or by value; automation moves a pin
// per sample; channels are rendered independently; block size leaves no trace.
#include <cmath>

#include "CliHarness.h"

namespace qvtest {
namespace {

constexpr int kRate = 44100;
constexpr size_t kImpulseAt = 200;
constexpr size_t kFrames = 1000;
// The tap's share of the input in multitap mode (single precision, as the module stores it).
constexpr float kTapShare = 0.333f;

class QvhostCliRender : public ::testing::Test {
protected:
    // Renders `input` through Tapweave2 with no tail and returns the output file.
    ToolRun Render(const Audio& input, const std::vector<std::string>& extra, Audio* output,
                   const std::string& out_name = "out.wav") {
        EXPECT_TRUE(WriteAudio(dir_ / "in.wav", input));
        std::vector<std::string> args = {"render", module_,         "-i",     dir_ / "in.wav",
                                         "-o",     dir_ / out_name, "--tail", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ToolRun run = RunTool(args, dir_);
        if (output != nullptr && run.status == 0) {
            EXPECT_TRUE(ReadAudio(dir_ / out_name, output)) << out_name;
        }
        return run;
    }

    static Audio Impulse(int channels = 1) {
        Audio audio = Silence(kRate, channels, kFrames);
        for (int c = 0; c < channels; ++c) audio.samples[kImpulseAt * channels + c] = 1.0f;
        return audio;
    }

    ScratchDir dir_;
    std::string module_ = TAPWEAVE_QVP;  ///< the library Render runs
};

// One tap at 14 inches (100 samples at 44.1 kHz), no damping or oversampling, the other taps
// silent: the documented single-tap responses.
const std::vector<std::string> kOneTap = {"--set", "L1=14",          "--set", "Mix2=0",
                                          "--set", "Mix3=0",         "--set", "Damping=0",
                                          "--set", "Oversample=none"};

// kOneTap with the settings of `more`, which take the place of kOneTap's for the same pin.
std::vector<std::string> OneTapWith(const std::vector<std::string>& more) {
    std::vector<std::string> args;
    for (size_t i = 0; i + 1 < kOneTap.size(); i += 2) {
        const std::string pin = kOneTap[i + 1].substr(0, kOneTap[i + 1].find('='));
        bool replaced = false;
        for (const std::string& m : more) replaced = replaced || m.rfind(pin + "=", 0) == 0;
        if (!replaced) args.insert(args.end(), {kOneTap[i], kOneTap[i + 1]});
    }
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

struct ImpulseCase {
    const char* name;
    std::vector<std::string> settings;
    std::vector<std::pair<size_t, float>> echoes;  ///< frame, value; every other frame is 0
    float tolerance;
};

void PrintTo(const ImpulseCase& c, std::ostream* os) {
    *os << c.name;
}

class ImpulseResponses : public QvhostCliRender,
                         public ::testing::WithParamInterface<ImpulseCase> {};

TEST_P(ImpulseResponses, MatchTheDocumentedEchoes) {
    const ImpulseCase& c = GetParam();
    Audio out;
    const ToolRun run = Render(Impulse(), OneTapWith(c.settings), &out);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(out.Frames(), kFrames);
    ASSERT_EQ(out.rate, kRate);
    for (size_t n = 0; n < kFrames; ++n) {
        float expected = 0.0f;
        bool listed = false;
        for (const auto& echo : c.echoes) {
            if (echo.first == n) {
                expected = echo.second;
                listed = true;
            }
        }
        if (listed) {
            EXPECT_NEAR(out.At(n), expected, c.tolerance) << "frame " << n;
        } else if (n < c.echoes.back().first) {
            EXPECT_EQ(out.At(n), 0.0f) << "frame " << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    QvhostCli, ImpulseResponses,
    ::testing::Values(
        // Mix 10 and Feedback 0 on the host's scale: a single echo of 0.333, exactly.
        ImpulseCase{"MultitapSingleEcho", {"--set", "Feedback=0"}, {{300, kTapShare}}, 0.0f},
        // Feedback 0.5 is a loop gain of 0.5; in multitap mode the echo re-enters at 0.333.
        ImpulseCase{"MultitapFeedback",
                    {"--set", "Feedback=0.5"},
                    {{300, kTapShare}, {400, kTapShare * 0.5f * kTapShare}},
                    1e-6f},
        ImpulseCase{"IndependentByLabel",
                    {"--set", "Mode=independent", "--set", "Feedback=0.5"},
                    {{300, 1.0f}, {400, 0.5f}, {500, 0.25f}},
                    1e-6f},
        ImpulseCase{"IndependentByValue",
                    {"--set", "Mode=1", "--set", "Feedback=0.5"},
                    {{300, 1.0f}, {400, 0.5f}, {500, 0.25f}},
                    1e-6f},
        ImpulseCase{"PolarityInverted",
                    {"--set", "Polarity=invert", "--set", "Feedback=0"},
                    {{300, -kTapShare}},
                    0.0f},
        // 10 ms is 440 samples at 44.1 kHz, not 441: the unit constant lies just below 1/100.
        ImpulseCase{"MillisecondScale",
                    {"--set", "Scale=millisec", "--set", "L1=10", "--set", "Feedback=0"},
                    {{640, kTapShare}},
                    0.0f},
        // Half the level: Mix 5 on the host's scale is a factor 0.5.
        ImpulseCase{"HalfMix",
                    {"--set", "Mix1=5", "--set", "Feedback=0"},
                    {{300, 0.5f * kTapShare}},
                    1e-7f}),
    [](const ::testing::TestParamInfo<ImpulseCase>& info) { return info.param.name; });

// Every choice pin accepts its label (in any case) and its value, with the same result.
TEST_F(QvhostCliRender, ChoiceLabelsAndValuesAreTheSame) {
    const struct {
        const char* label;
        const char* value;
    } pairs[] = {{"Oversample=4x", "Oversample=4"},
                 {"Oversample=16X", "Oversample=16"},
                 {"Mode=Independent", "Mode=1"},
                 {"Polarity=invert", "Polarity=1"},
                 {"Scale=millisec", "Scale=1"}};
    Audio input = Impulse();
    input.samples[700] = -0.5f;
    for (const auto& pair : pairs) {
        Audio by_label, by_value;
        ASSERT_EQ(Render(input, {"--set", pair.label}, &by_label, "label.wav").status, 0)
            << pair.label;
        ASSERT_EQ(Render(input, {"--set", pair.value}, &by_value, "value.wav").status, 0)
            << pair.value;
        EXPECT_EQ(by_label.samples, by_value.samples) << pair.label << " vs " << pair.value;
    }
    // And a setting really reaches the module: the default differs from 16x.
    Audio plain, oversampled;
    ASSERT_EQ(Render(input, {}, &plain, "plain.wav").status, 0);
    ASSERT_EQ(Render(input, {"--set", "Oversample=16x"}, &oversampled, "os.wav").status, 0);
    EXPECT_NE(plain.samples, oversampled.samples);
}

// --set and --automate take the place of a preset's value for the pins they name, however they
// spell the pin: the render equals one with the preset's other values spelt out. A pin that the
// options themselves name twice stays an error.
TEST_F(QvhostCliRender, SetAndAutomateOverrideThePreset) {
    // The module beside a presets file of the test's own.
    module_ = dir_ / "Tapweave2.qvp";
    ASSERT_EQ(symlink(TAPWEAVE_QVP, module_.c_str()), 0);
    std::ofstream(dir_ / "Tapweave2.presets")
        << "preset Echo\nwhy one tap fed back\nset L1 14\nset Mix2 0\nset Mix3 0\n"
           "set Feedback 0.5\n";
    const std::vector<std::string> echo = {"--set", "L1=14", "--set", "Mix2=0", "--set", "Mix3=0"};
    const struct {
        std::vector<std::string> options;  ///< after --preset Echo
        std::vector<std::string> spelt;    ///< after `echo`
    } cases[] = {
        {{"--set", "Feedback=0.2"}, {"--set", "Feedback=0.2"}},
        {{"--set", "feedback=0.2"}, {"--set", "Feedback=0.2"}},
        {{"--automate", "Feedback=0:0.1,0.01:0.9"}, {"--automate", "Feedback=0:0.1,0.01:0.9"}},
        {{"--set", "Damping=3"}, {"--set", "Feedback=0.5", "--set", "Damping=3"}},
    };
    Audio preset;
    ASSERT_EQ(Render(Impulse(), {"--preset", "Echo"}, &preset, "preset.wav").status, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::vector<std::string> over = {"--preset", "Echo"}, spelt = echo;
        over.insert(over.end(), c.options.begin(), c.options.end());
        spelt.insert(spelt.end(), c.spelt.begin(), c.spelt.end());
        Audio with_preset, without;
        const ToolRun run = Render(Impulse(), over, &with_preset, "over.wav");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        ASSERT_EQ(Render(Impulse(), spelt, &without, "spelt.wav").status, 0);
        EXPECT_EQ(with_preset.samples, without.samples);
        EXPECT_NE(with_preset.samples, preset.samples) << "the option changed nothing";
    }
    const struct {
        std::vector<std::string> options;
        const char* message;
    } twice[] = {
        {{"--set", "Feedback=0.2", "--set", "Feedback=0.3"},
         "pin 'Feedback' is given twice (--set and --set)"},
        {{"--set", "Feedback=0.2", "--automate", "Feedback=0:0.1"},
         "pin 'Feedback' is given twice (--set and --automate)"},
    };
    for (const auto& c : twice) {
        std::vector<std::string> args = {"--preset", "Echo"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = Render(Impulse(), args, nullptr, "twice.wav");
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err, std::string("qvhost: error: ") + c.message + "\n");
        EXPECT_FALSE(Exists(dir_ / "twice.wav"));
    }
}

// A ramp of Mix1 on a tap of length 0 in independent mode puts out input x Mix1 / 10 with the
// mix of that very sample: the automation is evaluated per sample, not per block.
TEST_F(QvhostCliRender, AutomationRampsPerSample) {
    const int rate = 1000;
    Audio input = Silence(rate, 1, 1500);
    for (float& v : input.samples) v = 0.5f;
    Audio out;
    const ToolRun run =
        Render(input,
               {"--set", "Mode=independent", "--set", "L1=0", "--set", "Mix2=0", "--set", "Mix3=0",
                "--set", "Feedback=0", "--block", "256", "--automate", "Mix1=0:0,1:10"},
               &out);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(out.Frames(), 1500u);
    for (size_t n = 0; n < out.Frames(); ++n) {
        const double mix = std::min(1.0, static_cast<double>(n) / rate);
        ASSERT_NEAR(out.At(n), 0.5 * mix, 1e-6) << "frame " << n;
    }
}

// Two breakpoints at one time make a jump; before the first and after the last the curve holds.
TEST_F(QvhostCliRender, AutomationHoldsAndJumps) {
    const int rate = 1000;
    Audio input = Silence(rate, 1, 1000);
    for (float& v : input.samples) v = 1.0f;
    Audio out;
    const ToolRun run =
        Render(input,
               {"--set", "Mode=independent", "--set", "L1=0", "--set", "Mix2=0", "--set", "Mix3=0",
                "--set", "Feedback=0", "--automate", "Mix1=0.2:4,0.5:4,0.5:8"},
               &out);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NEAR(out.At(0), 0.4, 1e-6);
    EXPECT_NEAR(out.At(499), 0.4, 1e-6);
    EXPECT_NEAR(out.At(500), 0.8, 1e-6);
    EXPECT_NEAR(out.At(999), 0.8, 1e-6);
}

// The host's block size, and the block splits at automation events, leave no trace.
TEST_F(QvhostCliRender, BlockSizeDoesNotChangeTheOutput) {
    Audio input = Silence(kRate, 1, 6000);
    for (size_t n = 0; n < input.samples.size(); ++n) {
        input.samples[n] = 0.5f * static_cast<float>(std::sin(0.05 * n)) + (n % 997 == 0);
    }
    const std::vector<std::string> settings = {
        "--set",      "Oversample=4x",          "--set",      "Damping=3",
        "--automate", "L1=0:14,0.05:40,0.1:20", "--automate", "Feedback=0.02:0.2,0.12:0.9"};
    Audio reference;
    std::vector<std::string> args = settings;
    args.insert(args.end(), {"--block", "1024"});
    ASSERT_EQ(Render(input, args, &reference, "ref.wav").status, 0);
    for (const char* block : {"1", "7", "64", "4096"}) {
        Audio out;
        args = settings;
        args.insert(args.end(), {"--block", block});
        ASSERT_EQ(Render(input, args, &out, "b.wav").status, 0) << block;
        EXPECT_EQ(out.samples, reference.samples) << "--block " << block;
    }
}

// One instance per channel: each channel hears only its own input.
TEST_F(QvhostCliRender, ChannelsAreRenderedIndependently) {
    const int channels = 3;
    Audio input = Silence(kRate, channels, kFrames);
    const size_t at[channels] = {200, 250, 275};
    for (int c = 0; c < channels; ++c) input.samples[at[c] * channels + c] = 1.0f;
    Audio out;
    const ToolRun run = Render(input, OneTapWith({"--set", "Feedback=0"}), &out);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(out.channels, channels);
    ASSERT_EQ(out.Frames(), kFrames);
    for (int c = 0; c < channels; ++c) {
        for (size_t n = 0; n < kFrames; ++n) {
            EXPECT_EQ(out.At(n, c), n == at[c] + 100 ? kTapShare : 0.0f)
                << "channel " << c << " frame " << n;
        }
    }
    EXPECT_NE(run.out.find("3 channels"), std::string::npos) << run.out;
}

// Any format libsndfile reads; the module runs at the file's rate; --tail adds silence.
TEST_F(QvhostCliRender, ReadsCommonFormatsAtTheirRate) {
    const struct {
        const char* name;
        int format;
        int rate;
    } formats[] = {{"in16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050},
                   {"in24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 32000},
                   {"in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100},
                   {"in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000}};
    for (const auto& f : formats) {
        Audio input = Silence(f.rate, 2, 4000);
        for (size_t n = 0; n < input.samples.size(); ++n) {
            input.samples[n] = 0.25f * static_cast<float>(std::sin(0.01 * n));
        }
        ASSERT_TRUE(WriteAudio(dir_ / f.name, input, f.format)) << f.name;
        const ToolRun run = RunTool(
            {"render", TAPWEAVE_QVP, "-i", dir_ / f.name, "-o", dir_ / "out.wav", "--tail", "0.5"},
            dir_);
        ASSERT_EQ(run.status, 0) << f.name << ": " << run.err;
        Audio out;
        ASSERT_TRUE(ReadAudio(dir_ / "out.wav", &out));
        EXPECT_EQ(out.rate, f.rate) << f.name;
        EXPECT_EQ(out.channels, 2) << f.name;
        EXPECT_EQ(out.Frames(), 4000u + f.rate / 2) << f.name;
    }
}

TEST_F(QvhostCliRender, WritesTheRequestedSampleFormat) {
    const struct {
        std::vector<std::string> args;
        const char* name;
        int format;
    } cases[] = {{{}, "f.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                 {{"--bits", "32"}, "f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                 {{"--bits", "16"}, "p16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                 {{"--bits", "24"}, "p24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                 {{}, "a.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
                 {{"--bits", "16"}, "f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                 // FLAC holds no float: its default is 24-bit.
                 {{}, "d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24}};
    for (const auto& c : cases) {
        Audio out;
        const ToolRun run = Render(Impulse(), c.args, &out, c.name);
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(out.format, c.format) << c.name;
    }
}

// A subnormal value is a number like any other: it reaches the module as the float it rounds
// to (here 0).
TEST_F(QvhostCliRender, SubnormalValuesAreNumbers) {
    Audio tiny, zero;
    const ToolRun run = Render(Impulse(), OneTapWith({"--set", "Feedback=1e-310"}), &tiny, "t.wav");
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(Render(Impulse(), OneTapWith({"--set", "Feedback=0"}), &zero, "z.wav").status, 0);
    EXPECT_EQ(tiny.samples, zero.samples);
}

// Without an input: the demo signal (4 s at 48 kHz) plus the default 1 s tail, a missing
// directory is created, and the summary is one line on standard output.
TEST_F(QvhostCliRender, RendersTheDemoWithoutInput) {
    const std::string path = dir_ / "out/nested/demo.wav";
    const ToolRun run = RunTool({"render", TAPWEAVE_QVP, "-o", path}, dir_);
    ASSERT_EQ(run.status, 0) << run.err;
    Audio out;
    ASSERT_TRUE(ReadAudio(path, &out));
    EXPECT_EQ(out.rate, 48000);
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.Frames(), 5u * 48000u);
    float peak = 0.0f;
    for (float v : out.samples) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.05f);
    EXPECT_LT(peak, 1.0f);

    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 1u) << run.out;
    for (const char* field :
         {"5.00 s", "48000 Hz", "real time", "peak", "RMS", "noise output: no"}) {
        EXPECT_NE(lines[0].find(field), std::string::npos) << field << " in " << lines[0];
    }
    EXPECT_EQ(run.err, "");

    const ToolRun other_rate = RunTool(
        {"render", TAPWEAVE_QVP, "-o", dir_ / "d.wav", "--rate", "22050", "--tail", "0"}, dir_);
    ASSERT_EQ(other_rate.status, 0) << other_rate.err;
    ASSERT_TRUE(ReadAudio(dir_ / "d.wav", &out));
    EXPECT_EQ(out.rate, 22050);
    EXPECT_EQ(out.Frames(), 4u * 22050u);
}

// The demo is the same at every run.
TEST_F(QvhostCliRender, DemoIsRepeatable) {
    Audio first, second;
    ASSERT_EQ(RunTool({"render", TAPWEAVE_QVP, "-o", dir_ / "1.wav", "--tail", "0"}, dir_).status,
              0);
    ASSERT_EQ(RunTool({"render", TAPWEAVE_QVP, "-o", dir_ / "2.wav", "--tail", "0"}, dir_).status,
              0);
    ASSERT_TRUE(ReadAudio(dir_ / "1.wav", &first));
    ASSERT_TRUE(ReadAudio(dir_ / "2.wav", &second));
    EXPECT_EQ(first.samples, second.samples);
}

// Without memory for its lines the module hisses; the summary says so, and the hiss is what
// the module documents: values from 0 to 0.1 whatever the input.
TEST_F(QvhostCliRender, ReportsTheNoiseOutput) {
    Audio input = Impulse();
    Audio out;
    const ToolRun run = Render(input, {"--fail-alloc", "1000"}, &out);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("noise output: YES"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("allocation"), std::string::npos) << run.out;
    float low = 1.0f, high = -1.0f;
    for (float v : out.samples) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    EXPECT_GE(low, 0.0f);
    EXPECT_LE(high, 0.1f);
    EXPECT_GT(high, 0.05f);

    // Failing even the instance's own allocation is a failure of the run, not of the input.
    const ToolRun no_instance = Render(input, {"--fail-alloc", "1"}, nullptr, "none.wav");
    EXPECT_EQ(no_instance.status, 1);
    EXPECT_NE(no_instance.err.find("--fail-alloc"), std::string::npos) << no_instance.err;
    EXPECT_FALSE(Exists(dir_ / "none.wav"));

    // And the ordinary render of the same input says no.
    const ToolRun normal = Render(input, {}, nullptr);
    ASSERT_EQ(normal.status, 0) << normal.err;
    EXPECT_NE(normal.out.find("noise output: no"), std::string::npos) << normal.out;
}

// Noise output is recognised in the signal itself, not only from the failed allocations: and
// white noise put through the module, which comes out as noise-like as the hiss, is not taken
// for it (one tap with nothing to colour it, and the default three taps with damping).
TEST_F(QvhostCliRender, TellsNoiseOutputFromADelayOfNoise) {
    Audio input = Silence(kRate, 1, 20000);
    uint32_t seed = 99;
    for (float& v : input.samples) {
        seed = seed * 1664525u + 1013904223u;
        v = 0.5f * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    for (const std::vector<std::string>& settings : {kOneTap, std::vector<std::string>{}}) {
        const ToolRun run = Render(input, settings, nullptr);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("noise output: no"), std::string::npos) << run.out;
    }
    const ToolRun hiss = Render(input, {"--fail-alloc", "1000"}, nullptr);
    ASSERT_EQ(hiss.status, 0) << hiss.err;
    EXPECT_NE(hiss.out.find("its hiss is in the output"), std::string::npos) << hiss.out;
}

// A signal that ends the tool during a long command (Ctrl-C, kill, a closed terminal; a second
// one in a hurry): exit status 130 at once and no file, not even the temporary one.
TEST_F(QvhostCliRender, InterruptLeavesNoFile) {
    const std::vector<std::string> long_render = {"render",          TAPWEAVE_QVP, "-o",
                                                  dir_ / "long.wav", "--tail",     "86400"};
    const std::vector<std::string> long_plot = {
        "plot",    TAPWEAVE_QVP, "-o",    dir_ / "long.png", "--rate",
        "2000000", "--length",   "86400", "--set",           "Feedback=1"};
    const std::vector<std::string> long_demo = {"demo", "-o", dir_ / "long.wav", "--rate",
                                                "2000000000"};
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<int> signals;
    } cases[] = {
        {"render, SIGINT", long_render, {SIGINT}},
        {"render, SIGHUP", long_render, {SIGHUP}},
        {"plot, SIGINT", long_plot, {SIGINT}},
        {"plot, SIGTERM", long_plot, {SIGTERM}},
        {"demo, SIGHUP", long_demo, {SIGHUP}},
        {"demo, SIGTERM twice", long_demo, {SIGTERM, SIGTERM}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = StartTool(c.args, dir_);
        ASSERT_GT(pid, 0);
        // Wait until the command is under way (its temporary file exists), then end it.
        for (int i = 0; i < 2000 && dir_.List().empty(); ++i) usleep(5000);
        ASSERT_FALSE(dir_.List().empty()) << "the command never started";
        usleep(300000);
        for (int signal : c.signals) kill(pid, signal);
        const ToolRun run = FinishToolWithin(pid, dir_, 20.0);
        EXPECT_EQ(run.status, 130) << run.err;
        EXPECT_TRUE(dir_.List().empty());
        EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace qvtest
