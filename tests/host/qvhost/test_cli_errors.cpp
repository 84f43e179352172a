// Bad input to qvhost: every case ends with exit status 2, one line on standard error that names
// the problem, nothing on standard output and no file left behind.
#include <algorithm>
#include <cctype>
#include <map>

#include "CliHarness.h"

namespace qvtest {
namespace {

struct BadCase {
    const char* name;
    std::vector<std::string> args;  ///< "@" stands for the scratch directory
    const char* message;            ///< part of the error line
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Expand(const std::string& arg, const ScratchDir& dir) {
    std::string text = arg;
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        text.replace(at, 1, dir.Path());
    }
    return text;
}

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, FailsWithStatus2AndOneLineAndNoFile) {
    ScratchDir dir;
    // Inputs the cases refer to: a good WAV, a text file and a directory.
    ASSERT_TRUE(WriteAudio(dir / "in.wav", Silence(44100, 1, 100)));
    { std::ofstream(dir / "text.wav") << "not audio\n"; }
    mkdir((dir / "folder").c_str(), 0700);
    const std::vector<std::string> before = dir.List();

    std::vector<std::string> args;
    for (const std::string& a : GetParam().args) args.push_back(Expand(a, dir));
    const ToolRun run = RunTool(args, dir);

    EXPECT_EQ(run.status, 2) << run.err;
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("qvhost: error: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(GetParam().message), std::string::npos) << lines[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(dir.List(), before) << "a file was left behind";
    EXPECT_TRUE(dir.List("folder").empty());
}

const char* const M = TAPWEAVE_QVP;

INSTANTIATE_TEST_SUITE_P(
    QvhostCli, BadInput,
    ::testing::Values(
        // Input files.
        BadCase{"MissingInput", {"render", M, "-i", "@/none.wav", "-o", "@/o.wav"}, "No such file"},
        BadCase{"TextInput",
                {"render", M, "-i", "@/text.wav", "-o", "@/o.wav"},
                "not a readable audio file"},
        BadCase{
            "DirectoryInput", {"render", M, "-i", "@/folder", "-o", "@/o.wav"}, "is a directory"},
        BadCase{"RateDiffersFromInput",
                {"render", M, "-i", "@/in.wav", "-o", "@/o.wav", "--rate", "48000"},
                "44100 Hz"},
        // Output paths.
        BadCase{"OutputUnderAFile",
                {"render", M, "-i", "@/in.wav", "-o", "@/in.wav/o.wav"},
                "not a directory"},
        BadCase{"OutputIsADirectory",
                {"render", M, "-i", "@/in.wav", "-o", "@/folder"},
                "is a directory"},
        BadCase{"PlotOverTheOutput",
                {"render", M, "-i", "@/in.wav", "-o", "@/o.wav", "--plot", "@/../files/o.wav"},
                "same file"},
        BadCase{"PlotUnderAFile",
                {"render", M, "-i", "@/in.wav", "-o", "@/o.wav", "--plot", "@/in.wav/p.png"},
                "not a directory"},
        // Libraries.
        BadCase{"MissingModule", {"render", "@/none.qvp", "-o", "@/o.wav"}, "No such file"},
        BadCase{"TextAsModule", {"render", "@/text.wav", "-o", "@/o.wav"}, "is not a module"},
        BadCase{"LibraryWithoutExports",
                {"render", NOT_A_MODULE_QVP, "-o", "@/o.wav"},
                "getModuleProperties"},
        BadCase{"LibraryWithoutMakeModule",
                {"render", NO_MAKE_MODULE_QVP, "-o", "@/o.wav"},
                "makeModule"},
        BadCase{"InfoOnNonModule", {"info", NOT_A_MODULE_QVP}, "is not a module"},
        BadCase{"PlotOnNonModule", {"plot", NO_MAKE_MODULE_QVP, "-o", "@/p.png"}, "makeModule"},
        // Pins and values.
        BadCase{"UnknownPin", {"render", M, "-o", "@/o.wav", "--set", "L4=3"}, "unknown pin 'L4'"},
        BadCase{"UnknownAutomatedPin",
                {"render", M, "-o", "@/o.wav", "--automate", "Gain=0:1"},
                "unknown pin 'Gain'"},
        BadCase{"NotANumber", {"render", M, "-o", "@/o.wav", "--set", "L1=long"}, "not a number"},
        BadCase{"NumberWithJunk",
                {"render", M, "-o", "@/o.wav", "--set", "Feedback=0.5x"},
                "not a number"},
        BadCase{"InfiniteNumber",
                {"render", M, "-o", "@/o.wav", "--set", "Damping=inf"},
                "not a number"},
        BadCase{"NoEqualsSign", {"render", M, "-o", "@/o.wav", "--set", "L1"}, "PIN=VALUE"},
        BadCase{"UnknownChoiceLabel",
                {"render", M, "-o", "@/o.wav", "--set", "Oversample=32x"},
                "'32x' is not a choice of Oversample"},
        BadCase{"UnlistedChoiceValue",
                {"render", M, "-o", "@/o.wav", "--set", "Mode=2"},
                "'2' is not a choice of Mode"},
        BadCase{"PinGivenTwice",
                {"render", M, "-o", "@/o.wav", "--set", "L1=3", "--automate", "L1=0:1,1:2"},
                "given twice"},
        BadCase{"SetTheOutput", {"render", M, "-o", "@/o.wav", "--set", "Out=1"}, "output pin"},
        BadCase{"SetTheAudioInput", {"render", M, "-o", "@/o.wav", "--set", "In=1"}, "audio input"},
        BadCase{"AutomateAChoice",
                {"render", M, "-o", "@/o.wav", "--automate", "Oversample=0:1,1:16"},
                "use --set"},
        BadCase{"BreakpointWithoutTime",
                {"render", M, "-o", "@/o.wav", "--automate", "L1=0:1,5"},
                "not TIME:VALUE"},
        BadCase{"BreakpointsBackwards",
                {"render", M, "-o", "@/o.wav", "--automate", "L1=1:1,0.5:2"},
                "before the previous"},
        BadCase{
            "NegativeTime", {"render", M, "-o", "@/o.wav", "--automate", "L1=-1:1"}, "negative"},
        // A ramp between values this far apart would interpolate to infinity and NaN.
        BadCase{"RampToInfinity",
                {"render", M, "-o", "@/o.wav", "--automate", "Feedback=0:1e308,0.2:-1e308"},
                "1e308 is too large for a sample pin"},
        BadCase{"ValueBeyondASample",
                {"render", M, "-o", "@/o.wav", "--set", "Feedback=1e300"},
                "too large for a sample pin"},
        BadCase{"PlotUnknownPin", {"plot", M, "-o", "@/p.png", "--set", "Q=1"}, "unknown pin"},
        // Numbers of the tool itself.
        BadCase{"ZeroBlock", {"render", M, "-o", "@/o.wav", "--block", "0"}, "--block"},
        BadCase{"NegativeBlock", {"render", M, "-o", "@/o.wav", "--block", "-64"}, "--block"},
        BadCase{"FractionalBlock", {"render", M, "-o", "@/o.wav", "--block", "10.5"}, "--block"},
        BadCase{"ZeroRate", {"render", M, "-o", "@/o.wav", "--rate", "0"}, "--rate"},
        BadCase{"NegativeRate", {"render", M, "-o", "@/o.wav", "--rate", "-44100"}, "--rate"},
        BadCase{"TextRate", {"render", M, "-o", "@/o.wav", "--rate", "fast"}, "--rate"},
        BadCase{"PlotZeroRate", {"plot", M, "-o", "@/p.png", "--rate", "0"}, "--rate"},
        BadCase{"PlotZeroBlock", {"plot", M, "-o", "@/p.png", "--block", "0"}, "--block"},
        BadCase{"PlotZeroLength", {"plot", M, "-o", "@/p.png", "--length", "0"}, "--length"},
        BadCase{"OddBits", {"render", M, "-o", "@/o.wav", "--bits", "12"}, "--bits"},
        BadCase{"NegativeTail", {"render", M, "-o", "@/o.wav", "--tail", "-1"}, "--tail"},
        BadCase{
            "ZeroMaxMemory", {"render", M, "-o", "@/o.wav", "--max-memory", "0"}, "--max-memory"},
        BadCase{"TextMaxMemory",
                {"render", M, "-o", "@/o.wav", "--max-memory", "lots"},
                "--max-memory"},
        BadCase{"PlotNegativeMaxMemory",
                {"plot", M, "-o", "@/p.png", "--max-memory", "-1G"},
                "--max-memory"},
        BadCase{"NegativeSeed", {"validate", M, "--seed", "-1"}, "--seed"},
        BadCase{"SeedWithExponent", {"validate", M, "--seed", "1e23"}, "--seed"},
        BadCase{"SeedPast64Bits", {"validate", M, "--seed", "18446744073709551616"}, "--seed"},
        // The command line itself.
        BadCase{"NoOutput", {"render", M}, "--output is required"},
        BadCase{"NoModule", {"render", "-o", "@/o.wav"}, "MODULE is required"},
        BadCase{"UnknownOption", {"render", M, "-o", "@/o.wav", "--wet", "1"}, "--wet"},
        BadCase{"NoCommand", {}, "subcommand is required"},
        BadCase{"UnknownCommand", {"run", M}, "unknown command 'run'"},
        BadCase{"InfoWithoutModule", {"info"}, "MODULE is required"},
        // An empty value is never the default (an unset variable in a script); leaving the
        // option out is.
        BadCase{"EmptyInput", {"render", M, "-i", "", "-o", "@/o.wav"}, "--input"},
        BadCase{"EmptyMaxMemory",
                {"render", M, "-o", "@/o.wav", "--max-memory", ""},
                "the value is empty"},
        BadCase{
            "BlankMaxMemory", {"render", M, "-o", "@/o.wav", "--max-memory", " "}, "--max-memory"},
        BadCase{"BenchEmptyRate", {"bench", M, "--rate", ""}, "the value is empty"},
        // A rate past the largest one says so, not that it is too small.
        BadCase{"BenchHugeRate", {"bench", M, "--rate", "1e12"}, "from 1 to 2147483647 Hz"},
        // Numbers are decimal: hexadecimal is refused wherever a number goes.
        BadCase{"HexMaxMemory", {"bench", M, "--max-memory", "0x100000"}, "--max-memory"},
        BadCase{"HexMaxMemoryWithUnit", {"bench", M, "--max-memory", "0x1G"}, "--max-memory"},
        BadCase{"HexAutomateValue",
                {"render", M, "-o", "@/o.wav", "--automate", "L1=0:0x3,1:4"},
                "value '0x3' is not a number"},
        BadCase{"HexFloatAutomateTime",
                {"render", M, "-o", "@/o.wav", "--automate", "L1=0x1p-2:3"},
                "time '0x1p-2' is not a number"},
        BadCase{"HexSet", {"render", M, "-o", "@/o.wav", "--set", "L1=0x3"}, "0x3"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvtest

namespace qvtest {
namespace {

// An option that takes a value: every name it has ("-o", "--output") and the long one.
struct ValueOption {
    std::vector<std::string> names;
    std::string long_name;
};

// The options of `command` that take a value, as its --help lists them. CLI11 writes an
// option's names and, for one that takes a value, its type (TEXT, INT:INT, UINT:SEED=1 ...)
// after a single space; a flag's description follows only after the padding.
std::vector<ValueOption> ValueOptions(const std::string& command, const ScratchDir& dir) {
    const ToolRun help = RunTool({command, "--help"}, dir);
    EXPECT_EQ(help.status, 0) << help.err;
    std::vector<ValueOption> options;
    bool in_options = false;
    for (const std::string& line : Lines(help.out)) {
        if (line.empty() || line.back() == ':') in_options = line == "Options:";
        if (!in_options || line.rfind("  -", 0) != 0) continue;
        const size_t names_end = line.find(' ', 2);
        if (names_end == std::string::npos || names_end + 2 >= line.size() ||
            !std::isupper(static_cast<unsigned char>(line[names_end + 1])) ||
            !std::isupper(static_cast<unsigned char>(line[names_end + 2]))) {
            continue;  // a flag
        }
        ValueOption option;
        std::stringstream names(line.substr(2, names_end - 2));
        for (std::string name; std::getline(names, name, ',');) {
            option.names.push_back(name);
            if (name.rfind("--", 0) == 0) option.long_name = name;
        }
        if (option.long_name.empty()) option.long_name = option.names.front();
        options.push_back(option);
    }
    return options;
}

// A command line of each command that runs as it is; the option under test is added to it (in
// place of its own occurrence, if it has one).
std::vector<std::string> WorkingCommandLine(const std::string& command, const ScratchDir& dir) {
    const std::map<std::string, std::vector<std::string>> lines = {
        {"info", {M}},
        {"render", {M, "-o", dir / "o.wav", "--tail", "0"}},
        {"plot", {M, "-o", dir / "p.png"}},
        {"compare", {dir / "in.wav", dir / "in.wav"}},
        {"demo", {"-o", dir / "d.wav"}},
        {"bench", {M, "--seconds", "0.01", "--runs", "1"}},
        {"validate", {M, "--level", "1", "--only", "descriptor"}},
    };
    const auto found = lines.find(command);
    if (found == lines.end()) return {};
    std::vector<std::string> args = {command};
    args.insert(args.end(), found->second.begin(), found->second.end());
    return args;
}

// `args` without any occurrence of `option` (by any of its names) and its value.
std::vector<std::string> Without(const std::vector<std::string>& args, const ValueOption& option) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < args.size(); ++i) {
        if (std::find(option.names.begin(), option.names.end(), args[i]) != option.names.end()) {
            ++i;
            continue;
        }
        kept.push_back(args[i]);
    }
    return kept;
}

// Every option that takes a value, of every command, taken from the tool's own help so that an
// option added later is covered without being named here: an empty value ("--preset ''", an
// unset variable in a script) is refused with status 2 and one line naming the option, never
// taken for the default or for nothing.
TEST(QvhostCliEmptyValues, EveryValueOptionOfEveryCommandRefusesAnEmptyValue) {
    ScratchDir dir;
    ASSERT_TRUE(WriteAudio(dir / "in.wav", Silence(44100, 1, 100)));
    const ToolRun top = RunTool({"--help"}, dir);
    std::vector<std::string> commands;
    bool in_commands = false;
    for (const std::string& line : Lines(top.out)) {
        if (line.empty() || line.back() == ':') in_commands = line == "Subcommands:";
        if (in_commands && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
            commands.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    ASSERT_GE(commands.size(), 7u) << top.out;
    size_t tried = 0;
    for (const std::string& command : commands) {
        const std::vector<std::string> base = WorkingCommandLine(command, dir);
        ASSERT_FALSE(base.empty()) << "no working command line for '" << command << "' here";
        // It works as it is: a refusal below is the empty value's.
        const ToolRun works = FinishToolWithin(StartTool(base, dir), dir, 600.0);
        ASSERT_EQ(works.status, 0) << command << ": " << works.err;
        for (const char* made : {"o.wav", "p.png", "d.wav"}) unlink((dir / made).c_str());
        const std::vector<ValueOption> options = ValueOptions(command, dir);
        for (const ValueOption& option : options) {
            SCOPED_TRACE(command + " " + option.long_name + " ''");
            std::vector<std::string> args = Without(base, option);
            args.insert(args.end(), {option.long_name, ""});
            const std::vector<std::string> before = dir.List();
            const ToolRun run = FinishToolWithin(StartTool(args, dir), dir, 600.0);
            EXPECT_EQ(run.status, 2) << run.out << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(dir.List(), before) << "a file was left behind";
            ++tried;
            const std::vector<std::string> lines = Lines(run.err);
            EXPECT_EQ(lines.size(), 1u) << run.err;
            if (lines.size() != 1) continue;
            EXPECT_EQ(lines[0].rfind("qvhost: error: ", 0), 0u) << lines[0];
            EXPECT_NE(lines[0].find(option.long_name), std::string::npos) << lines[0];
        }
    }
    // render alone has more than a dozen; a help the parser no longer reads would find none.
    EXPECT_GE(tried, 30u);
}

}  // namespace
}  // namespace qvtest
