// qvhost for scripted and CI use end to end: byte-identical renders, output formats by
// extension, compare (the null test), strict renders, the dry mix, fractional rates, the range
// notes and --version.
#include <cmath>
#include <nlohmann/json.hpp>

#include "CliHarness.h"

namespace qvtest {
namespace {

constexpr int kRate = 44100;

class QvhostCliCi : public ::testing::Test {
protected:
    // Renders `input` (written as in.wav) through Tapweave2 into `out_name`.
    ToolRun Render(const Audio& input, const std::vector<std::string>& extra,
                   const std::string& out_name = "out.wav") {
        EXPECT_TRUE(WriteAudio(dir_ / "in.wav", input));
        std::vector<std::string> args = {"render", TAPWEAVE_QVP,    "-i",     dir_ / "in.wav",
                                         "-o",     dir_ / out_name, "--tail", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTool(args, dir_);
    }

    static Audio Sine(float level, size_t frames = 4000, int channels = 1) {
        Audio audio = Silence(kRate, channels, frames);
        for (size_t n = 0; n < audio.samples.size(); ++n) {
            audio.samples[n] = level * static_cast<float>(std::sin(0.05 * static_cast<double>(n)));
        }
        return audio;
    }

    ScratchDir dir_;
};

// The same command gives the same bytes, in every container that carries a time stamp or
// peak chunk by default (WAV and AIFF float, and integer PCM).
TEST_F(QvhostCliCi, SameCommandGivesTheSameBytes) {
    struct Case {
        std::vector<std::string> extra;
        std::string name;
    };
    std::vector<Case> cases;
    for (const char* ext : {"wav", "aiff", "caf", "flac"}) {
        cases.push_back({{}, std::string("f.") + ext});
        cases.push_back({{"--bits", "16"}, std::string("p16.") + ext});
    }
    auto render = [&](const Case& c, const std::string& prefix) {
        std::vector<std::string> args = {"render", TAPWEAVE_QVP, "--tail",
                                         "0.1",    "-o",         dir_ / (prefix + c.name)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        return RunTool(args, dir_);
    };
    for (const Case& c : cases) ASSERT_EQ(render(c, "1").status, 0) << c.name;
    sleep(1);  // a time stamp in the files would now differ
    for (const Case& c : cases) {
        ASSERT_EQ(render(c, "2").status, 0) << c.name;
        const std::string a = ReadText(dir_ / ("1" + c.name));
        const std::string b = ReadText(dir_ / ("2" + c.name));
        ASSERT_GT(a.size(), 1000u);
        EXPECT_TRUE(a == b) << c.name;
        // And compare says so.
        const ToolRun cmp =
            RunTool({"compare", dir_ / ("1" + c.name), dir_ / ("2" + c.name)}, dir_);
        EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
        EXPECT_NE(cmp.out.find("byte-identical"), std::string::npos) << cmp.out;
    }
}

// The extension chooses the container; one libsndfile cannot write is refused with the list.
TEST_F(QvhostCliCi, OutputFormatFollowsTheExtension) {
    const struct {
        const char* name;
        int major;
        const char* description;
    } cases[] = {{"o.wav", SF_FORMAT_WAV, "32-bit float WAV"},
                 {"o.AIF", SF_FORMAT_AIFF, "32-bit float AIFF"},
                 {"o.flac", SF_FORMAT_FLAC, "24-bit FLAC"},
                 {"o.ogg", SF_FORMAT_OGG, "Vorbis"},
                 {"o.mp3", SF_FORMAT_MPEG, "MP3"},
                 {"o.caf", SF_FORMAT_CAF, "CAF"},
                 {"o.w64", SF_FORMAT_W64, "W64"},
                 {"o.au", SF_FORMAT_AU, "AU"}};
    for (const auto& c : cases) {
        const ToolRun run = Render(Sine(0.5f), {}, c.name);
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_NE(run.out.find(c.description), std::string::npos) << run.out;
        Audio out;
        ASSERT_TRUE(ReadAudio(dir_ / c.name, &out)) << c.name;
        EXPECT_EQ(out.format & SF_FORMAT_TYPEMASK, c.major) << c.name;
        EXPECT_EQ(out.rate, kRate) << c.name;
    }
    for (const char* bad : {"x.xyz", "x.mp4", "x.txt"}) {
        const ToolRun run = Render(Sine(0.5f), {}, bad);
        EXPECT_EQ(run.status, 2) << bad;
        for (const char* listed : {"wav", "flac", "mp3", "ogg", "aiff"}) {
            EXPECT_NE(run.err.find(listed), std::string::npos) << bad << ": " << run.err;
        }
        EXPECT_FALSE(Exists(dir_ / bad)) << bad;
    }
    // The list names only what can be written: each of them works, and containers libsndfile
    // lists but cannot write for us (SD2, MPEG Layer II, XI) are refused like unknown ones.
    const ToolRun unknown = RunTool({"demo", "-o", dir_ / "x.xyz", "--rate", "8000"}, dir_);
    const size_t from = unknown.err.find("(it knows: ");
    ASSERT_NE(from, std::string::npos) << unknown.err;
    std::stringstream list(unknown.err.substr(from + 11, unknown.err.find(')', from) - from - 11));
    std::string ext;
    size_t listed = 0;
    while (std::getline(list, ext, ',')) {
        ext.erase(0, ext.find_first_not_of(' '));
        const ToolRun run = RunTool({"demo", "-o", dir_ / ("x." + ext), "--rate", "8000"}, dir_);
        EXPECT_EQ(run.status, 0) << ext << ": " << run.err;
        ++listed;
    }
    EXPECT_GE(listed, 10u);
    for (const char* never : {"sd2", "mp2", "xi"}) {
        EXPECT_EQ(unknown.err.find(std::string(" ") + never + ","), std::string::npos) << never;
        const ToolRun run =
            RunTool({"demo", "-o", dir_ / (std::string("x.") + never), "--rate", "8000"}, dir_);
        EXPECT_EQ(run.status, 2) << never;
        EXPECT_NE(run.err.find("it knows: "), std::string::npos) << never << ": " << run.err;
    }
}

// compare: identical, a difference found where it is, the tolerance, JSON and bad input.
TEST_F(QvhostCliCi, CompareFindsTheFirstAndLargestDifference) {
    Audio a = Sine(0.5f, 2000, 2);
    Audio b = a;
    b.samples[700 * 2 + 1] += 0.001f;  // frame 700, channel 2: about -60 dBFS
    b.samples[1500 * 2 + 0] += 0.01f;  // frame 1500, channel 1: about -40 dBFS
    ASSERT_TRUE(WriteAudio(dir_ / "a.wav", a));
    ASSERT_TRUE(WriteAudio(dir_ / "b.wav", b));
    ASSERT_TRUE(WriteAudio(dir_ / "a16.wav", a, SF_FORMAT_WAV | SF_FORMAT_PCM_16));

    const ToolRun same = RunTool({"compare", dir_ / "a.wav", dir_ / "a.wav"}, dir_);
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_NE(same.out.find("bit-identical"), std::string::npos) << same.out;

    const ToolRun diff = RunTool({"compare", dir_ / "a.wav", dir_ / "b.wav"}, dir_);
    EXPECT_EQ(diff.status, 1) << diff.err;
    EXPECT_NE(diff.out.find("first difference: frame 700"), std::string::npos) << diff.out;
    EXPECT_NE(diff.out.find("channel 2"), std::string::npos) << diff.out;
    EXPECT_NE(diff.out.find("largest difference: -40.0 dBFS at frame 1500, channel 1"),
              std::string::npos)
        << diff.out;

    const struct {
        const char* tolerance;
        int status;
    } tolerances[] = {{"-30", 0}, {"-39.9", 0}, {"-40.1", 1}, {"-120", 1}};
    for (const auto& t : tolerances) {
        const ToolRun run = RunTool(
            {"compare", dir_ / "a.wav", dir_ / "b.wav", "--tolerance-db", t.tolerance}, dir_);
        EXPECT_EQ(run.status, t.status) << t.tolerance << ": " << run.out << run.err;
    }

    const ToolRun json = RunTool(
        {"compare", dir_ / "a.wav", dir_ / "b.wav", "--json", "--tolerance-db", "-30"}, dir_);
    ASSERT_EQ(json.status, 0) << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    EXPECT_FALSE(doc["samples_identical"].get<bool>());
    EXPECT_EQ(doc["first_difference"]["frame"], 700);
    EXPECT_EQ(doc["first_difference"]["channel"], 2);
    EXPECT_EQ(doc["largest_difference_at"]["frame"], 1500);
    EXPECT_NEAR(doc["largest_difference_dbfs"].get<double>(), -40.0, 0.05);
    EXPECT_LT(doc["rms_difference_dbfs"].get<double>(), -60.0);
    EXPECT_TRUE(doc["pass"].get<bool>());

    // 16-bit quantisation of the same signal: not identical, but within -80 dBFS.
    EXPECT_EQ(RunTool({"compare", dir_ / "a.wav", dir_ / "a16.wav"}, dir_).status, 1);
    EXPECT_EQ(RunTool({"compare", dir_ / "a.wav", dir_ / "a16.wav", "--tolerance-db", "-80"}, dir_)
                  .status,
              0);

    // A different length never passes; a different channel count or a missing file is named.
    ASSERT_TRUE(WriteAudio(dir_ / "short.wav", Sine(0.5f, 1000, 2)));
    const ToolRun shorter =
        RunTool({"compare", dir_ / "a.wav", dir_ / "short.wav", "--tolerance-db", "0"}, dir_);
    EXPECT_EQ(shorter.status, 1);
    EXPECT_NE(shorter.out.find("lengths differ"), std::string::npos) << shorter.out;
    ASSERT_TRUE(WriteAudio(dir_ / "mono.wav", Sine(0.5f, 2000, 1)));
    const ToolRun mono = RunTool({"compare", dir_ / "a.wav", dir_ / "mono.wav"}, dir_);
    EXPECT_EQ(mono.status, 1);
    EXPECT_NE(mono.err.find("channels"), std::string::npos) << mono.err;
    const ToolRun missing = RunTool({"compare", dir_ / "a.wav", dir_ / "none.wav"}, dir_);
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("none.wav"), std::string::npos) << missing.err;
    const ToolRun bad_tolerance =
        RunTool({"compare", dir_ / "a.wav", dir_ / "b.wav", "--tolerance-db", "x"}, dir_);
    EXPECT_EQ(bad_tolerance.status, 2);
}

// --strict makes the noise output, and clipping of an integer file, a failure in one line;
// without it they are notes. A float file above full scale is a warning with its peak.
TEST_F(QvhostCliCi, StrictRunsFailOnWhatACiMustNotShip) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* problem;
        bool strict_fails;
    } cases[] = {{"noise", {"--fail-alloc", "1000"}, "noise output", true},
                 {"integer clip", {"--dry", "12", "--bits", "16"}, "clipped", true},
                 {"float over", {"--dry", "12"}, "above full scale", false},
                 {"clean", {}, nullptr, false}};
    for (const auto& c : cases) {
        const Audio input = Sine(0.9f);
        const ToolRun loose = Render(input, c.args);
        EXPECT_EQ(loose.status, 0) << c.what << ": " << loose.err;
        std::vector<std::string> strict = c.args;
        strict.push_back("--strict");
        const ToolRun run = Render(input, strict);
        EXPECT_EQ(run.status, c.strict_fails ? 1 : 0) << c.what << ": " << run.err;
        if (c.problem == nullptr) {
            EXPECT_EQ(loose.err, "") << c.what;
            EXPECT_EQ(run.err, "") << c.what;
            continue;
        }
        EXPECT_NE(loose.err.find(c.problem), std::string::npos) << c.what << ": " << loose.err;
        EXPECT_NE(run.err.find(c.problem), std::string::npos) << c.what << ": " << run.err;
        if (c.strict_fails) {
            EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
            EXPECT_EQ(run.err.rfind("qvhost: error: --strict: ", 0), 0u) << run.err;
        }
    }
    const ToolRun over = Render(Sine(0.9f), {"--dry", "12"});
    EXPECT_NE(over.err.find("peaks at +"), std::string::npos) << over.err;
}

// --dry DB adds the input at that level to what the module puts out, sample for sample.
TEST_F(QvhostCliCi, DryMixesTheInputIn) {
    const Audio input = Sine(0.25f, 3000, 2);
    ASSERT_EQ(Render(input, {}, "wet.wav").status, 0);
    ASSERT_EQ(Render(input, {"--dry", "0"}, "mix0.wav").status, 0);
    ASSERT_EQ(Render(input, {"--dry", "-6.0206"}, "mix6.wav").status, 0);
    Audio wet, mix0, mix6;
    ASSERT_TRUE(ReadAudio(dir_ / "wet.wav", &wet));
    ASSERT_TRUE(ReadAudio(dir_ / "mix0.wav", &mix0));
    ASSERT_TRUE(ReadAudio(dir_ / "mix6.wav", &mix6));
    ASSERT_EQ(wet.samples.size(), input.samples.size());
    ASSERT_EQ(mix0.samples.size(), input.samples.size());
    for (size_t i = 0; i < input.samples.size(); ++i) {
        ASSERT_NEAR(mix0.samples[i], wet.samples[i] + input.samples[i], 1e-6f) << i;
        ASSERT_NEAR(mix6.samples[i], wet.samples[i] + 0.5f * input.samples[i], 1e-6f) << i;
    }
    // With a tail the dry part ends with the input.
    EXPECT_TRUE(WriteAudio(dir_ / "in.wav", input));
    ASSERT_EQ(RunTool({"render", TAPWEAVE_QVP, "-i", dir_ / "in.wav", "-o", dir_ / "t.wav",
                       "--tail", "0.1", "--dry", "0"},
                      dir_)
                  .status,
              0);
    Audio tail;
    ASSERT_TRUE(ReadAudio(dir_ / "t.wav", &tail));
    EXPECT_EQ(tail.Frames(), 3000u + kRate / 10);
    for (const char* bad : {"x", "30", "inf"}) {
        EXPECT_EQ(Render(input, {"--dry", bad}).status, 2) << bad;
    }
}

// Fractional rates reach the module where the host passes a float (render's demo, plot).
TEST_F(QvhostCliCi, FractionalRatesAreAccepted) {
    const ToolRun run = RunTool(
        {"render", TAPWEAVE_QVP, "-o", dir_ / "f.wav", "--rate", "44123.45", "--tail", "0"}, dir_);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("44123.45 Hz"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("44123 Hz"), std::string::npos) << run.err;
    Audio out;
    ASSERT_TRUE(ReadAudio(dir_ / "f.wav", &out));
    EXPECT_EQ(out.rate, 44123);
    EXPECT_EQ(out.Frames(), static_cast<size_t>(std::llround(4.0 * 44123.45)));
    for (const char* bad : {"0", "-1", "x", "0.5"}) {
        EXPECT_EQ(
            RunTool({"render", TAPWEAVE_QVP, "-o", dir_ / "g.wav", "--rate", bad}, dir_).status, 2)
            << bad;
    }
}

// The range notes: outside the declared range, and inside it under a changed unit setting,
// the note says the span may differ and that lengths past it wrap.
TEST_F(QvhostCliCi, RangeNotesSpeakOfSettingsAndWrapping) {
    const struct {
        std::vector<std::string> args;
        std::vector<const char*> said;
    } cases[] = {
        {{"--set", "L1=7000"}, {"L1 = 7000", "outside its declared range 1 to 6160", "wraps"}},
        {{"--set", "Scale=millisec", "--set", "L1=1100"},
         {"Scale=millisec", "L1 1 to 6160", "span may differ", "wraps"}},
        {{"--set", "L1=100"}, {}},
    };
    for (const auto& c : cases) {
        const ToolRun run = Render(Sine(0.5f, 500), c.args);
        ASSERT_EQ(run.status, 0) << run.err;
        if (c.said.empty()) {
            EXPECT_EQ(run.err, "");
        }
        for (const char* text : c.said) {
            EXPECT_NE(run.err.find(text), std::string::npos) << text << " in: " << run.err;
        }
    }
}

// demo writes the signal render plays without -i: rendering the file gives the same output.
TEST_F(QvhostCliCi, DemoFileIsTheBuiltInSignal) {
    const ToolRun demo = RunTool({"demo", "-o", dir_ / "plucks.wav"}, dir_);
    ASSERT_EQ(demo.status, 0) << demo.err;
    Audio in;
    ASSERT_TRUE(ReadAudio(dir_ / "plucks.wav", &in));
    EXPECT_EQ(in.rate, 48000);
    EXPECT_EQ(in.Frames(), 4u * 48000u);
    ASSERT_EQ(RunTool({"render", TAPWEAVE_QVP, "-o", dir_ / "a.wav"}, dir_).status, 0);
    ASSERT_EQ(
        RunTool({"render", TAPWEAVE_QVP, "-i", dir_ / "plucks.wav", "-o", dir_ / "b.wav"}, dir_)
            .status,
        0);
    const ToolRun cmp = RunTool({"compare", dir_ / "a.wav", dir_ / "b.wav"}, dir_);
    EXPECT_EQ(cmp.status, 0) << cmp.out;
    EXPECT_EQ(RunTool({"demo", "-o", dir_ / "x.nope"}, dir_).status, 2);

    // The same demo gives the same bytes: no chunk that carries the time of writing (a PEAK
    // chunk would, which two runs within one second would not show).
    ASSERT_EQ(RunTool({"demo", "-o", dir_ / "again.wav"}, dir_).status, 0);
    const std::string first = ReadText(dir_ / "plucks.wav");
    EXPECT_EQ(ReadText(dir_ / "again.wav"), first);
    EXPECT_EQ(first.find("PEAK"), std::string::npos);
}

// bench reports min and median for N instances; its arguments are checked.
TEST_F(QvhostCliCi, BenchReportsMinAndMedianPerInstance) {
    const ToolRun run = RunTool({"bench", TAPWEAVE_QVP, "--set", "Oversample=4x", "--instances",
                                 "3", "--runs", "3", "--seconds", "0.05", "--json"},
                                dir_);
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json doc = nlohmann::json::parse(run.out);
    EXPECT_EQ(doc["instances"], 3);
    EXPECT_EQ(doc["runs"], 3);
    EXPECT_NE(doc["settings"].get<std::string>().find("Oversample 4x"), std::string::npos);
    const double low = doc["ns_per_sample"]["min"], mid = doc["ns_per_sample"]["median"];
    EXPECT_GT(low, 0.0);
    EXPECT_LE(low, mid);
    EXPECT_LE(doc["realtime_share"]["min"].get<double>(),
              doc["realtime_share"]["median"].get<double>());
    const ToolRun text = RunTool({"bench", TAPWEAVE_QVP, "--runs", "1", "--seconds", "0.02"}, dir_);
    ASSERT_EQ(text.status, 0) << text.err;
    for (const char* field : {"ns/sample", "real-time budget", "fit in one core"}) {
        EXPECT_NE(text.out.find(field), std::string::npos) << text.out;
    }
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--instances", "0"}, {"--runs", "x"}, {"--seconds", "0"}, {"--set", "Nope=1"}}) {
        std::vector<std::string> args = {"bench", TAPWEAVE_QVP};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_EQ(RunTool(args, dir_).status, 2) << bad[0];
    }
}

// validate for CI and debugging: --only and --skip by name or group, JUnit XML, in-process.
TEST_F(QvhostCliCi, ValidateSelectsChecksAndWritesJunit) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<const char*> present, absent;
    } cases[] = {
        {{"--only", "descriptor"},
         0,
         {"PASS  descriptor.identity", "descriptor.stable"},
         {"process.", "call."}},
        {{"--only", "descriptor.identity,call.time-bound"},
         0,
         {"descriptor.identity", "call.time-bound"},
         {"descriptor.texts"}},
        {{"--only", "descriptor", "--skip", "descriptor.stable"},
         0,
         {"descriptor.identity"},
         {"descriptor.stable"}},
        {{"--only", "descriptor", "--in-process"}, 0, {"descriptor.identity"}, {"process."}},
        {{"--only", "call.time-bound", "--in-process"}, 0, {"WARN  call.time-bound"}, {}},
        {{"--only", "no-such-check"}, 2, {}, {}},
        {{"--skip", "descriptor.nope"}, 2, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"validate", TAPWEAVE_QVP, "--level", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = RunTool(args, dir_);
        EXPECT_EQ(run.status, c.status) << c.args[1] << ": " << run.out << run.err;
        for (const char* text : c.present) {
            EXPECT_NE(run.out.find(text), std::string::npos) << text << " in: " << run.out;
        }
        for (const char* text : c.absent) {
            EXPECT_EQ(run.out.find(text), std::string::npos) << text << " in: " << run.out;
        }
        if (c.status == 2) {
            EXPECT_NE(run.err.find("names no check"), std::string::npos) << run.err;
        }
    }
    const ToolRun junit = RunTool({"validate", TAPWEAVE_QVP, "--level", "1", "--only",
                                   "descriptor,record", "--junit", dir_ / "v.xml"},
                                  dir_);
    ASSERT_EQ(junit.status, 0) << junit.err;
    const std::string xml = ReadText(dir_ / "v.xml");
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
    EXPECT_NE(xml.find("tests=\"8\" failures=\"0\""), std::string::npos) << xml;
    EXPECT_NE(
        xml.find("<testcase classname=\"validate.descriptor\" name=\"descriptor.identity\"/>"),
        std::string::npos)
        << xml;
    EXPECT_NE(xml.find("</testsuites>"), std::string::npos) << xml;
}

TEST_F(QvhostCliCi, VersionIsOneLine) {
    const ToolRun run = RunTool({"--version"}, dir_);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("qvhost ", 0), 0u) << run.out;
    EXPECT_EQ(Lines(run.out).size(), 1u) << run.out;
}

// A module that prints to standard output (when opened and in every call) cannot get into what
// the tool writes there: the audio of "-o -", a picture, the JSON of info, bench and validate.
// What it printed is mentioned on standard error.
TEST_F(QvhostCliCi, ModuleThatPrintsCannotCorruptTheOutput) {
    const std::string printer = std::string(BROKEN_DIR) + "/broken_prints.qvp";
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool json;
    } cases[] = {
        {"render -o -", {"render", printer, "-o", "-", "--rate", "8000", "--tail", "0"}, false},
        {"plot -o -", {"plot", printer, "-o", "-", "--length", "0.1"}, false},
        {"info --json", {"info", printer, "--json"}, true},
        {"bench --json", {"bench", printer, "--json", "--runs", "1", "--seconds", "0.05"}, true},
        {"validate --json",
         {"validate", printer, "--json", "--level", "1", "--only", "descriptor,lifecycle"},
         true},
        {"validate --json --in-process",
         {"validate", printer, "--json", "--level", "1", "--only", "lifecycle", "--in-process"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run = RunTool(c.args, dir_);
        EXPECT_EQ(run.out.find("broken:"), std::string::npos) << run.out.substr(0, 300);
        if (c.json) {
            EXPECT_FALSE(nlohmann::json::parse(run.out, nullptr, false).is_discarded())
                << run.out.substr(0, 300);
        } else {
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(run.out.compare(0, 4, "RIFF") == 0 ||
                        run.out.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0);
            Audio audio;
            if (c.args[0] == "render") {
                std::ofstream(dir_ / "out.wav", std::ios::binary) << run.out;
                ASSERT_TRUE(ReadAudio(dir_ / "out.wav", &audio));
                EXPECT_EQ(audio.Frames(), 4u * 8000u);
            }
        }
        if (c.args[0] != "info") {
            EXPECT_NE(run.err.find("the module printed"), std::string::npos) << run.err;
        }
    }
}

}  // namespace
}  // namespace qvtest
