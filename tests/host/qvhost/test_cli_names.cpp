// File names of any bytes: the JSON and XML outputs stay valid UTF-8 and give the name back
// exactly (bytes that are not UTF-8 or are control characters as \xHH, a backslash doubled),
// and an error line shows a control character in a name escaped instead of sending it to the
// terminal. A failure to write the output is never mistaken for a verdict.
#include <nlohmann/json.hpp>

#include "CliHarness.h"

namespace qvtest {
namespace {

// A name holding a byte that is not UTF-8, a backslash and a control character (ESC).
const std::string kOdd = std::string("odd\xff\\") + "\x1b[31m";

// The bytes of a name from its portable form (the inverse of the tool's escape).
std::string Recover(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The document, parsed strictly (invalid UTF-8 throws); null when it does not parse.
nlohmann::json Parse(const std::string& out) {
    try {
        return nlohmann::json::parse(out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << ": " << out;
        return nullptr;
    }
}

void Copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary) << in.rdbuf();
}

TEST(QvhostNames, JsonOutputsAreValidAndGiveTheNameBack) {
    ScratchDir dir;
    ASSERT_TRUE(WriteAudio(dir / "a.wav", Silence(48000, 1, 256)));
    Copy(dir / "a.wav", dir / (kOdd + ".wav"));
    Copy(TAPWEAVE_QVP, dir / (kOdd + ".qvp"));
    const std::string module = dir / (kOdd + ".qvp");
    struct Case {
        std::vector<std::string> args;
        const char* field;  ///< the field that holds the odd name
        std::string name;
        int status;
    };
    const Case cases[] = {
        {{"compare", dir / "a.wav", dir / (kOdd + ".wav"), "--json"},
         "b",
         dir / (kOdd + ".wav"),
         0},
        {{"bench", module, "--json", "--seconds", "0.05", "--runs", "1"}, "module", module, 0},
        {{"info", module, "--json"}, "file", module, 0},
        {{"validate", module, "--json", "--only", "descriptor"}, "module", module, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ToolRun run = RunTool(c.args, dir);
        EXPECT_EQ(run.status, c.status) << run.err;
        const nlohmann::json doc = Parse(run.out);
        ASSERT_TRUE(doc.is_object()) << run.out;
        const std::string shown = doc.value(c.field, "");
        EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
        EXPECT_EQ(Recover(shown), c.name) << shown;
    }
}

TEST(QvhostNames, JunitXmlIsWellFormedForAnyModuleName) {
    ScratchDir dir;
    const std::string module = dir / (kOdd + ".qvp");
    Copy(TAPWEAVE_QVP, module);
    const std::string xml = dir / "report.xml";
    const ToolRun run = RunTool({"validate", module, "--only", "descriptor", "--junit", xml}, dir);
    EXPECT_EQ(run.status, 0) << run.err;
    // xmllint reads the file as the UTF-8 it declares itself to be.
    EXPECT_EQ(system(("xmllint --noout '" + xml + "'").c_str()), 0) << ReadText(xml);
    EXPECT_NE(ReadText(xml).find("odd\\xff\\\\\\x1b[31m.qvp"), std::string::npos) << ReadText(xml);
}

TEST(QvhostNames, ErrorLinesShowControlCharactersEscaped) {
    ScratchDir dir;
    ASSERT_TRUE(WriteAudio(dir / "a.wav", Silence(48000, 1, 256)));
    const ToolRun run = RunTool({"compare", dir / "a.wav", dir / (kOdd + ".wav"), "--json"}, dir);
    EXPECT_EQ(run.status, 2) << run.err;  // an error, not "different"
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\xff'), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("odd\\xff\\\\x1b[31m.wav"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
}

}  // namespace
}  // namespace qvtest
