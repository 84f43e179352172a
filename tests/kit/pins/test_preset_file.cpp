// The presets file that the hosts and the LV2 Turtle tool share: what it accepts, what it
// refuses with the line, and where a module's file lies.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "PresetFile.h"

namespace {

// Reads `text` as a presets file; the error, or "" when it was read.
std::string Read(const std::string& text, std::vector<qvpins::Preset>* presets) {
    // mkstemp replaces the six X characters in place, so the path has to be a writable array. Only
    // the unique name is needed, hence the descriptor is closed at once and the stream below opens
    // the file again.
    char path[] = "/tmp/qv_presets_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "mkstemp";
    close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ReadPresetFile opens it.
    std::ofstream(path) << text;
    std::string error;
    const bool read = qvpins::ReadPresetFile(path, presets, &error);
    unlink(path);
    if (read) return std::string();
    // The temporary path holds no colon, so the first one ends it: "/tmp/qv_presets_ab12cd:1: ..."
    // becomes "1: ...". Without any colon, npos + 1 wraps to 0 and the whole message comes back.
    const size_t colon = error.find(':');  // the path goes; the line number stays
    return error.substr(colon + 1);
}

TEST(PresetFile, ReadsPresetsWithWhyAndSettingsInOrder) {
    std::vector<qvpins::Preset> presets;
    ASSERT_EQ(Read("# comment\n\npreset Open-back cabinet\nwhy Rear wave, inverted.\n"
                   "set L1 9\n  set Polarity   1  \npreset Two\nset Mode 1\n",
                   &presets),
              "");
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(presets[0].name, "Open-back cabinet");
    EXPECT_EQ(presets[0].why, "Rear wave, inverted.");
    ASSERT_EQ(presets[0].settings.size(), 2u);
    EXPECT_EQ(presets[0].settings[1].first, "Polarity");
    EXPECT_EQ(presets[0].settings[1].second, "1");
    EXPECT_EQ(presets[1].settings[0].first, "Mode");
}

TEST(PresetFile, RefusesWhatItCannotRead) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Line numbers count from 1 and name the offending line, so the repeated "preset A" is
    // reported at 2, not at its first use.
    const Case cases[] = {{"set L1 9\n", "1: \"set\" before the first preset"},
                          {"why x\n", "1: \"why\" before the first preset"},
                          {"preset A\npreset A\n", "2: a second preset \"A\""},
                          {"preset\n", "1: a preset without a name"},
                          {"preset A\nset L1\n", "2: expected"},
                          {"preset A\nvalue L1 9\n", "2: expected"}};
    for (const Case& c : cases) {
        std::vector<qvpins::Preset> presets;
        const std::string error = Read(c.text, &presets);
        // Only the start is compared, which leaves the wording after "2: expected" free. A text
        // that was wrongly accepted gives "" and fails here too.
        EXPECT_EQ(error.compare(0, strlen(c.error), c.error), 0) << c.text << " gave " << error;
    }
    std::vector<qvpins::Preset> presets;
    std::string error;
    // Called directly, because Read would strip the path that this message must carry.
    EXPECT_FALSE(qvpins::ReadPresetFile("/nonexistent/x.presets", &presets, &error));
    EXPECT_EQ(error, "/nonexistent/x.presets: cannot be read");
}

TEST(PresetFile, BelongsBesideTheLibrary) {
    EXPECT_EQ(qvpins::PresetFileOf("build/native/Tapweave2.qvp"), "build/native/Tapweave2.presets");
    // The dot belongs to the directory, so nothing is cut off and the suffix is appended.
    EXPECT_EQ(qvpins::PresetFileOf("a.b/module"), "a.b/module.presets");
    EXPECT_EQ(qvpins::PresetFileOf("x.so"), "x.presets");
}

}  // namespace
