// The tool's audio files and outputs (AudioFile): outputs that appear only when committed, file
// identity, temporary names, and the 32-bit size limit of RIFF and AIFF.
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

TEST_F(QvhostTempOutput, NothingUntilCommitted) {
    const std::string path = dir_ + "/a/b/out.bin";
    std::string temp;
    {
        TempOutput output(path);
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
    output.Commit();
    EXPECT_TRUE(Exists(path));
    EXPECT_FALSE(Exists(output.TempPath()));
}

TEST_F(QvhostTempOutput, RefusesPathsThatCannotBeFiles) {
    { TempOutput("" + dir_ + "/file").Commit(); }
    for (const std::string& bad : {dir_, dir_ + "/", dir_ + "/file/under", std::string()}) {
        EXPECT_THROW(TempOutput{bad}, ToolError) << bad;
    }
}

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

// Two paths are the same file when device and inode agree: the same inode number on another
// device (another file system) is another file, and a name counts only for files not there yet.
TEST(QvhostFileIdentity, SameFileNeedsTheSameDeviceAndInode) {
    auto file = [](dev_t dev, ino_t ino) {
        FileIdentity id;
        id.exists = true;
        id.dev = dev;
        id.ino = ino;
        return id;
    };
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
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.SameAs(c.b), c.same) << c.what;
        EXPECT_EQ(c.b.SameAs(c.a), c.same) << c.what;
    }
}

// A temporary name next to a long output name still fits the directory.
TEST(QvhostTempName, FitsTheLimitAndKeepsNamesApart) {
    EXPECT_EQ(TempNameFor("out.wav", 255), ".out.wav.XXXXXX");
    const std::string a = std::string(250, 'a') + "1.wav";
    const std::string b = std::string(250, 'a') + "2.wav";
    for (size_t limit : {size_t{255}, size_t{64}, size_t{30}}) {
        EXPECT_LE(TempNameFor(a, limit).size(), limit);
        EXPECT_NE(TempNameFor(a, limit), TempNameFor(b, limit));
        EXPECT_EQ(TempNameFor(a, limit).substr(TempNameFor(a, limit).size() - 7), ".XXXXXX");
    }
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
