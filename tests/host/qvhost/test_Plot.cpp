// The tool's plots (Plot): texts from a module reach the plotter as text, never as commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "Plot.h"
#include "TempOutputTest.h"

namespace qvhost {
namespace {

// Texts from a module (its name, the settings, the labels) reach gnuplot as text it cannot
// execute: a hostile name runs no command and the picture is still drawn.
TEST_F(QvhostTempOutput, ModuleTextsAreNeverExecutedByThePlotter) {
    const std::string marker = dir_ + "/ran";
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
        responses[0].label = text;
        responses[1].label = text + ", 1 s";  // several breakpoint times on one curve
        TempOutput output(dir_ + "/plot.png");
        WriteResponsePlot(output, text, text, responses);
        output.Commit();
        struct stat st;
        ASSERT_EQ(stat((dir_ + "/plot.png").c_str(), &st), 0);
        EXPECT_GT(st.st_size, 1000);
    }
    for (int k = 1; k <= 6; ++k) EXPECT_FALSE(Exists(marker + std::to_string(k))) << k;
}

}  // namespace
}  // namespace qvhost
