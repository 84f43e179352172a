// qvhost info, plot and --help end to end.
#include <nlohmann/json.hpp>

#include "CliHarness.h"

namespace qvtest {
namespace {

// A picture counts only if it is longer than 1000 bytes and starts with the eight-byte PNG
// signature, so an empty file, a bare header or an error message saved under a .png name is
// rejected. The pixels are not looked at.
bool IsPng(const std::string& path) {
    const std::string bytes = ReadText(path);
    return bytes.size() > 1000 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

TEST(QvhostCliInfo, TextShowsIdentityAndEveryPin) {
    ScratchDir dir;
    const ToolRun run = RunTool({"info", TAPWEAVE_QVP}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* text :
         {"Tapweave2", "ORX Tapweave2", "Quick multitap delay line", "REVISION HISTORY"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
    // Pin rows: index, name, direction, type, default, range or choices, flags.
    const struct {
        // Used only in the failure message; the search goes by the first cell.
        const char* name;
        // The first cell is the key that finds the pin's line, so the list must not be empty. It
        // joins index and name, as in "7  Feedback", because the bare name could also turn up in
        // descriptive text.
        std::vector<const char*> cells;
    } rows[] = {{"In", {"0  In", "in", "sample", "0x200 IN_512"}},
                {"L1", {"1  L1", "sample", "14", "1 .. 6160"}},
                {"Feedback", {"7  Feedback", ".6", "0 .. 1"}},
                {"Oversample", {"9  Oversample", "in", "choice", "1 (none)", "16x=16", "none=1"}},
                {"Out", {"10  Out", "out", "sample"}},
                {"Mode", {"12  Mode", "setting", "choice", "0 (multitap)", "independent=1"}}};
    const std::vector<std::string> lines = Lines(run.out);
    for (const auto& row : rows) {
        // Without this flag a pin missing from the output would pass unnoticed, since no cell
        // would ever be compared.
        bool found = false;
        for (const std::string& line : lines) {
            // There is no break after a match: every line containing the key must hold all the
            // cells of that row.
            if (line.find(row.cells.front()) == std::string::npos) continue;
            found = true;
            for (const char* cell : row.cells) {
                EXPECT_NE(line.find(cell), std::string::npos) << cell << " in: " << line;
            }
        }
        EXPECT_TRUE(found) << row.name;
    }
}

TEST(QvhostCliInfo, JsonDescribesThePinTable) {
    ScratchDir dir;
    const ToolRun run = RunTool({"info", TAPWEAVE_QVP, "--json"}, dir);
    // Fatal, because parse throws on output that is not a complete JSON document.
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json doc = nlohmann::json::parse(run.out);
    EXPECT_EQ(doc["name"], "Tapweave2");
    EXPECT_EQ(doc["id"], "ORX Tapweave2");
    // One vocabulary: the text says "kit version", so does the document.
    EXPECT_EQ(doc["kit_version"], 2050);
    EXPECT_FALSE(doc.contains("sdk_version"));
    // Const access does not insert missing keys, so every key read through pins has to exist, even
    // where its expected value is null.
    const nlohmann::json& pins = doc["pins"];
    // Fatal, because the loop below takes its bound from pins.size() while names has 14 entries,
    // and later checks index up to pins[13].
    ASSERT_EQ(pins.size(), 14u);
    const char* names[] = {"In",       "L1",      "L2",         "L3",  "Mix1",     "Mix2", "Mix3",
                           "Feedback", "Damping", "Oversample", "Out", "Polarity", "Mode", "Scale"};
    for (size_t i = 0; i < pins.size(); ++i) {
        EXPECT_EQ(pins[i]["index"], i);
        EXPECT_EQ(pins[i]["name"], names[i]);
    }
    // The same flag that the text form prints as 0x200: 2 * 256 = 512.
    EXPECT_EQ(pins[0]["flags"], 512);
    EXPECT_EQ(pins[0]["flag_names"], nlohmann::json::array({"IN_512"}));
    // A pin without flags gives an empty array, not null.
    EXPECT_EQ(pins[1]["flag_names"], nlohmann::json::array());
    EXPECT_EQ(pins[1]["range"]["min"], 1.0);
    EXPECT_EQ(pins[1]["range"]["max"], 6160.0);
    // The default is a string kept as ".6", not the number 0.6.
    EXPECT_EQ(pins[7]["default"], ".6");
    EXPECT_EQ(pins[9]["direction"], "in");
    EXPECT_EQ(pins[9]["datatype"], "choice");
    ASSERT_EQ(pins[9]["choices"].size(), 5u);
    EXPECT_EQ(pins[9]["choices"][0]["label"], "16x");
    EXPECT_EQ(pins[9]["choices"][0]["value"], 16);
    EXPECT_TRUE(pins[10]["default"].is_null());
    EXPECT_EQ(pins[10]["direction"], "out");
    EXPECT_EQ(pins[13]["direction"], "setting");
    EXPECT_TRUE(pins[4]["range"].is_null());
}

TEST(QvhostCliHelp, EveryCommandHasHelp) {
    ScratchDir dir;
    const std::vector<std::vector<std::string>> commands = {
        {"--help"}, {"info", "--help"}, {"render", "--help"}, {"plot", "--help"}, {"-h"}};
    for (const auto& args : commands) {
        const ToolRun run = RunTool(args, dir);
        // Asking for help is a success: status 0, with the usage text on standard output.
        EXPECT_EQ(run.status, 0) << args.front();
        EXPECT_NE(run.out.find("Usage"), std::string::npos) << run.out;
    }
    const ToolRun render = RunTool({"render", "--help"}, dir);
    for (const char* option : {"--set", "--automate", "--rate", "--block", "--tail", "--plot",
                               "--bits", "--input", "--output"}) {
        EXPECT_NE(render.out.find(option), std::string::npos) << option;
    }
}

TEST(QvhostCliPlot, DrawsAPicture) {
    ScratchDir dir;
    const std::string png = dir / "pics/comb.png";
    const ToolRun run = RunTool(
        {"plot", TAPWEAVE_QVP, "-o", png, "--set", "Feedback=0.9", "--set", "Damping=2"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(IsPng(png));
    // The exact listing also fails if a helper file is left beside the picture.
    EXPECT_EQ(dir.List("pics"), std::vector<std::string>{"comb.png"});
}

TEST(QvhostCliPlot, RenderWritesSoundAndPicture) {
    ScratchDir dir;
    // L1 accepts 1 .. 6160, so in "0:14" the value is the 14 after the colon; 0 would be out of
    // range.
    const ToolRun run = RunTool({"render", TAPWEAVE_QVP, "-o", dir / "out/demo.wav", "--plot",
                                 dir / "out/demo.png", "--tail", "0", "--automate", "L1=0:14,3:40"},
                                dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(IsPng(dir / "out/demo.png"));
    Audio out;
    EXPECT_TRUE(ReadAudio(dir / "out/demo.wav", &out));
    // The comparison depends on order, so demo.png comes first. The outer parentheses keep the
    // macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(dir.List("out"), (std::vector<std::string>{"demo.png", "demo.wav"}));
    EXPECT_NE(run.out.find("demo.png"), std::string::npos) << run.out;
}

// Without gnuplot a plotting command fails before it writes anything.
TEST(QvhostCliPlot, MissingPlotterFailsBeforeWriting) {
    ScratchDir dir;
    // Nothing here creates the nowhere directory, so a search through this PATH finds no gnuplot.
    const std::vector<std::string> no_path = {"PATH=" + dir.Path() + "/nowhere"};
    const ToolRun render = RunTool(
        {"render", TAPWEAVE_QVP, "-o", dir / "o.wav", "--plot", dir / "o.png"}, dir, no_path);
    EXPECT_EQ(render.status, 1);
    EXPECT_NE(render.err.find("gnuplot"), std::string::npos) << render.err;
    const ToolRun plot = RunTool({"plot", TAPWEAVE_QVP, "-o", dir / "p.png"}, dir, no_path);
    EXPECT_EQ(plot.status, 1);
    EXPECT_NE(plot.err.find("gnuplot"), std::string::npos) << plot.err;
    // Both runs share the directory, so one check covers o.wav, o.png and p.png. The sound file
    // matters most, as it could be written without a plotter.
    EXPECT_TRUE(dir.List().empty());
}

}  // namespace
}  // namespace qvtest
