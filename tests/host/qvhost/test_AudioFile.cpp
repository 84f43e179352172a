// The tool's audio files (AudioFile): a writer's file appears only when committed, and the 32-bit
// size limit of RIFF and AIFF.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "AudioFile.h"
#include "TempOutputTest.h"
#include "ToolError.h"

namespace qvhost {
namespace {

TEST_F(QvhostTempOutput, AudioWriterLeavesNoFileWithoutCommit) {
    const std::string path = dir_ + "/out.wav";
    {
        AudioWriter writer(path, 2, 44100, 16);
        const float frames[4] = {0.1f, -0.1f, 0.2f, -0.2f};
        writer.Write(frames, 2);
    }
    EXPECT_FALSE(Exists(path));
    AudioWriter writer(path, 2, 44100, 0);
    writer.Commit();
    EXPECT_TRUE(Exists(path));
}

// The 32-bit sizes of RIFF and AIFF: the decision is made from the expected length.
TEST(QvhostRiffLimit, DecidesFromTheLengthToBeWritten) {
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
        char magic[5] = {};
        FILE* raw = fopen(path.c_str(), "rb");
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(fread(magic, 1, 4, raw), 4u);
        fclose(raw);
        EXPECT_STREQ(magic, c.magic) << c.name;
    }
    EXPECT_THROW(AudioWriter(dir_ + "/long.aiff", 2, 48000, 0, INT64_C(1) << 31), ToolError);
    EXPECT_FALSE(Exists(dir_ + "/long.aiff"));
}

}  // namespace
}  // namespace qvhost
