// The tool's safe outputs (SafeFile): outputs that appear only when committed, file identity and
// temporary names.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "SafeFile.h"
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

}  // namespace
}  // namespace qvhost
