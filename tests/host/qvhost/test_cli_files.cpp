// qvhost and the files around it: devices, named pipes and standard output are written in
// place and never replaced; an output is never the same file as an input, the module or
// another output however it is spelt; read-only files are refused and links kept; names as
// long as the system allows work. Inputs are read until the decoder stops, whatever their
// header says, and a damaged one (a cut Ogg file too) is an error in one line. Settings that
// would take more memory than allowed, or make an output far larger than its input, are refused
// before an instance is made, and a real shortage shows in the summary.
#include <stdint.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>

#include <cmath>
#include <memory>
#include <thread>

#include "CliHarness.h"

namespace qvtest {
namespace {

const char* const M = TAPWEAVE_QVP;

std::string Expand(const std::string& arg, const ScratchDir& dir) {
    std::string text = arg;
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        text.replace(at, 1, dir.Path());
    }
    return text;
}

std::vector<std::string> Expand(const std::vector<std::string>& args, const ScratchDir& dir) {
    std::vector<std::string> out;
    for (const std::string& a : args) out.push_back(Expand(a, dir));
    return out;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool IsPngBytes(const std::string& bytes) {
    return bytes.size() > 1000 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

// The audio in `bytes` (a whole file), read through a scratch file.
bool DecodeBytes(const ScratchDir& dir, const std::string& bytes, Audio* audio) {
    const std::string path = dir.Capture("decoded.bin");
    WriteBytes(path, bytes);
    const bool ok = ReadAudio(path, audio);
    unlink(path.c_str());
    return ok;
}

void ExpectOneErrorLine(const ToolRun& run, const std::string& part) {
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("qvhost: error: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
}

// The far end of a named pipe, on a thread of its own: reads everything written to it. The
// test keeps the pipe open itself, so that nothing waits in open() for a tool that never comes
// (or replaced the pipe); Finish lets the reader see the end.
class PipeReader {
public:
    explicit PipeReader(const std::string& path) {
        mkfifo(path.c_str(), 0600);
        keep_ = open(path.c_str(), O_RDWR | O_CLOEXEC);  // never blocks on Linux
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        thread_ = std::thread([this, fd] {
            if (fd < 0) return;
            char buffer[65536];
            ssize_t got;
            while ((got = read(fd, buffer, sizeof buffer)) > 0) received_.append(buffer, got);
            close(fd);
        });
    }
    ~PipeReader() {
        if (thread_.joinable()) Finish();
    }
    /// Call once the tool has ended.
    std::string Finish() {
        if (keep_ >= 0) close(keep_);
        keep_ = -1;
        thread_.join();
        return received_;
    }

private:
    std::string received_;
    int keep_ = -1;
    std::thread thread_;
};

// An anonymous pipe fed with `bytes` by a thread of its own; ReadEnd() becomes the tool's
// standard input.
class PipeFeeder {
public:
    explicit PipeFeeder(std::string bytes) : bytes_(std::move(bytes)) {
        signal(SIGPIPE, SIG_IGN);  // a tool that stops reading is not the test's death
        if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
        const int fd = fds_[1];
        thread_ = std::thread([this, fd] {
            size_t at = 0;
            while (fd >= 0 && at < bytes_.size()) {
                const ssize_t put = write(fd, bytes_.data() + at, bytes_.size() - at);
                if (put <= 0) break;
                at += static_cast<size_t>(put);
            }
            if (fd >= 0) close(fd);
        });
    }
    ~PipeFeeder() { Finish(); }
    int ReadEnd() const { return fds_[0]; }
    /// Call once the tool has started (or ended).
    void Finish() {
        if (fds_[0] >= 0) close(fds_[0]);
        fds_[0] = -1;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::string bytes_;
    int fds_[2] = {-1, -1};
    std::thread thread_;
};

// ---- Devices, pipes and standard output are written where they are --------------------------

struct InPlaceCase {
    const char* name;
    std::vector<std::string> args;  ///< "@" stands for the scratch directory
    int status;
};

TEST(QvhostCliFiles, DevicesAreWrittenInPlaceAndAFullOneFails) {
    ScratchDir dir;
    // Device nodes of our own (null and full) in the scratch directory: the system's /dev is
    // never written.
    if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "making device nodes needs root";
    }
    const int probe = open((dir / "full").c_str(), O_WRONLY);
    if (probe < 0) GTEST_SKIP() << "device nodes do not work in " << dir.Path();
    close(probe);

    const InPlaceCase cases[] = {
        {"render to null", {"render", M, "-o", "@/null", "--tail", "0"}, 0},
        {"render to full", {"render", M, "-o", "@/full", "--tail", "0"}, 1},
        {"16-bit render to full", {"render", M, "-o", "@/full", "--bits", "16"}, 1},
        {"--plot to null", {"render", M, "-o", "@/o.wav", "--tail", "0", "--plot", "@/null"}, 0},
        {"--plot to full", {"render", M, "-o", "@/o.wav", "--tail", "0", "--plot", "@/full"}, 1},
        {"plot to null", {"plot", M, "-o", "@/null"}, 0},
        {"plot to full", {"plot", M, "-o", "@/full"}, 1},
    };
    for (const InPlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A take from before: a command that fails on any of its outputs replaces none of them.
        WriteBytes(dir / "o.wav", "old take");
        const ToolRun run = RunTool(Expand(c.args, dir), dir);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status != 0) {
            ExpectOneErrorLine(run, "No space left on device");
            EXPECT_EQ(ReadText(dir / "o.wav"), "old take");
        }
        for (const char* node : {"null", "full"}) {
            struct stat st;
            ASSERT_EQ(lstat((dir / node).c_str(), &st), 0) << node;
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << node << " was replaced";
        }
        unlink((dir / "o.wav").c_str());
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"full", "null"})) << "a file was left";
    }
}

TEST(QvhostCliFiles, NamedPipesGetTheWholeFile) {
    ScratchDir dir;
    {
        PipeReader reader(dir / "audio");
        const ToolRun run = RunTool(
            {"render", M, "-o", dir / "audio", "--rate", "8000", "--tail", "0.5", "--bits", "16"},
            dir);
        const std::string bytes = reader.Finish();
        ASSERT_EQ(run.status, 0) << run.err;
        Audio out;
        ASSERT_TRUE(DecodeBytes(dir, bytes, &out)) << bytes.size() << " bytes";
        EXPECT_EQ(out.Frames(), 4u * 8000u + 4000u);
        EXPECT_EQ(out.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    }
    {
        PipeReader reader(dir / "picture");
        const ToolRun run = RunTool({"plot", M, "-o", dir / "picture"}, dir);
        const std::string bytes = reader.Finish();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(IsPngBytes(bytes)) << bytes.size() << " bytes";
    }
    for (const char* fifo : {"audio", "picture"}) {
        struct stat st;
        ASSERT_EQ(lstat((dir / fifo).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << fifo << " was replaced";
    }
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"audio", "picture"}));
}

// "-" is standard output; the summary then goes to standard error.
TEST(QvhostCliFiles, DashWritesToStandardOutput) {
    ScratchDir dir;
    const ToolRun run =
        RunTool({"render", M, "-o", "-", "--rate", "8000", "--tail", "0", "--bits", "24"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    Audio out;
    ASSERT_TRUE(DecodeBytes(dir, run.out, &out)) << run.out.size() << " bytes";
    EXPECT_EQ(out.Frames(), 4u * 8000u);
    EXPECT_NE(run.err.find("-: 4.00 s"), std::string::npos) << run.err;

    const ToolRun plot = RunTool({"plot", M, "-o", "-"}, dir);
    ASSERT_EQ(plot.status, 0) << plot.err;
    EXPECT_TRUE(IsPngBytes(plot.out));
    EXPECT_NE(plot.err.find("impulse and magnitude response"), std::string::npos) << plot.err;
    EXPECT_TRUE(dir.List().empty());
}

// ---- Never the same file as an input, the module or another output --------------------------

struct SameFileCase {
    const char* name;
    std::vector<std::string> args;  ///< "@" stands for the scratch directory
    const char* message;
};

void PrintTo(const SameFileCase& c, std::ostream* os) {
    *os << c.name;
}

class SameFile : public ::testing::TestWithParam<SameFileCase> {};

TEST_P(SameFile, IsRefusedAndNothingChanges) {
    ScratchDir dir;
    ASSERT_TRUE(WriteAudio(dir / "in.wav", Silence(44100, 1, 100)));
    { std::ofstream(dir / "mod.qvp", std::ios::binary) << ReadText(M); }
    ASSERT_EQ(symlink("in.wav", (dir / "link.wav").c_str()), 0);
    ASSERT_EQ(link((dir / "in.wav").c_str(), (dir / "hard.wav").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path().c_str(), (dir / "here").c_str()), 0);
    ASSERT_EQ(symlink("o.wav", (dir / "to-output.png").c_str()), 0);
    ASSERT_EQ(symlink("mod.qvp", (dir / "report.xml").c_str()), 0);
    const std::vector<std::string> before = dir.List();
    const std::string input = ReadText(dir / "in.wav");
    const std::string module = ReadText(dir / "mod.qvp");

    const ToolRun run = RunTool(Expand(GetParam().args, dir), dir);
    EXPECT_EQ(run.status, 2) << run.err;
    ExpectOneErrorLine(run, GetParam().message);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(dir.List(), before);
    EXPECT_EQ(ReadText(dir / "in.wav"), input);
    EXPECT_EQ(ReadText(dir / "mod.qvp"), module);
    struct stat st;
    ASSERT_EQ(lstat((dir / "link.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    QvhostCliFiles, SameFile,
    ::testing::Values(SameFileCase{"OutputIsTheInput",
                                   {"render", "@/mod.qvp", "-i", "@/in.wav", "-o", "@/./in.wav"},
                                   "is the same file as the input"},
                      SameFileCase{"OutputLinksToTheInput",
                                   {"render", "@/mod.qvp", "-i", "@/in.wav", "-o", "@/link.wav"},
                                   "is the same file as the input"},
                      SameFileCase{"OutputIsAHardLinkOfTheInput",
                                   {"render", "@/mod.qvp", "-i", "@/in.wav", "-o", "@/hard.wav"},
                                   "is the same file as the input"},
                      SameFileCase{"OutputThroughADirectoryLink",
                                   {"render", "@/mod.qvp", "-i", "@/in.wav", "-o", "@/here/in.wav"},
                                   "is the same file as the input"},
                      SameFileCase{"PlotIsTheInput",
                                   {"render", "@/mod.qvp", "-i", "@/in.wav", "-o", "@/o.wav",
                                    "--plot", "@/link.wav"},
                                   "is the same file as the input"},
                      SameFileCase{"OutputIsTheModule",
                                   {"render", "@/mod.qvp", "-o", "@/here/mod.qvp"},
                                   "is the same file as the module"},
                      SameFileCase{"PlotIsTheModule",
                                   {"render", "@/mod.qvp", "-o", "@/o.wav", "--plot", "@/mod.qvp"},
                                   "is the same file as the module"},
                      SameFileCase{"PlotCommandOverTheModule",
                                   {"plot", "@/mod.qvp", "-o", "@/../files/mod.qvp"},
                                   "is the same file as the module"},
                      SameFileCase{
                          "PlotLinksToTheOutput",
                          {"render", "@/mod.qvp", "-o", "@/o.wav", "--plot", "@/to-output.png"},
                          "name the same file"},
                      SameFileCase{"JunitIsTheModule",
                                   {"validate", "@/mod.qvp", "--level", "1", "--only", "descriptor",
                                    "--junit", "@/here/mod.qvp"},
                                   "is the same file as the module"},
                      SameFileCase{"JunitLinksToTheModule",
                                   {"validate", "@/mod.qvp", "--level", "1", "--only", "descriptor",
                                    "--junit", "@/report.xml"},
                                   "is the same file as the module"}),
    [](const ::testing::TestParamInfo<SameFileCase>& info) { return info.param.name; });

// ---- Read-only files, links and long names ---------------------------------------------------

// Every file a command writes, with "OUT" where the file goes: each goes through the same
// output path (same-file and read-only refusal, a temporary file renamed when complete, the
// owner, group and mode of a replaced file kept).
struct Writer {
    const char* name;
    std::vector<std::string> args;  ///< "@" stands for the scratch directory
};

const Writer kWriters[] = {
    {"render -o", {"render", M, "-o", "OUT", "--rate", "8000", "--tail", "0"}},
    {"render --plot",
     {"render", M, "-o", "@/take.wav", "--rate", "8000", "--tail", "0", "--plot", "OUT"}},
    {"plot -o", {"plot", M, "-o", "OUT"}},
    {"demo -o", {"demo", "-o", "OUT", "--rate", "8000"}},
    {"validate --junit", {"validate", M, "--level", "1", "--only", "descriptor", "--junit", "OUT"}},
};

std::vector<std::string> WriterArgs(const Writer& writer, const std::string& out,
                                    const ScratchDir& dir) {
    std::vector<std::string> args;
    for (const std::string& a : writer.args) args.push_back(a == "OUT" ? out : Expand(a, dir));
    return args;
}

TEST(QvhostCliFiles, ReadOnlyOutputIsRefused) {
    ScratchDir dir;
    WriteBytes(dir / "kept.wav", "keep me");
    ASSERT_EQ(chmod((dir / "kept.wav").c_str(), 0444), 0);
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.name);
        const ToolRun run = RunTool(WriterArgs(writer, dir / "kept.wav", dir), dir);
        EXPECT_EQ(run.status, 2) << run.err;
        ExpectOneErrorLine(run, "read-only");
        EXPECT_EQ(ReadText(dir / "kept.wav"), "keep me");
        struct stat st;
        ASSERT_EQ(stat((dir / "kept.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        EXPECT_EQ(dir.List(), std::vector<std::string>{"kept.wav"});
    }
}

// A file that is replaced keeps its owner, group and mode (a user's 0640 file does not become
// root's 0644 one).
TEST(QvhostCliFiles, ReplacedFileKeepsOwnerGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    ScratchDir dir;
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.name);
        const std::string old = dir / "old.wav";
        WriteBytes(old, "old");
        ASSERT_EQ(chown(old.c_str(), 1234, 5678), 0);
        ASSERT_EQ(chmod(old.c_str(), 0640), 0);
        const ToolRun run = RunTool(WriterArgs(writer, old, dir), dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(ReadText(old), "old");
        struct stat st;
        ASSERT_EQ(stat(old.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        unlink(old.c_str());
        unlink((dir / "take.wav").c_str());
    }
}

// On a full disk (a small tmpfs, filled, in a mount namespace of its own) every output fails
// with exit 1 and one line, keeps the file it was to replace and leaves no temporary file; a
// command with two outputs writes neither.
TEST(QvhostCliFiles, FullDiskKeepsTheOldFile) {
    ScratchDir dir;
    const std::string disk = dir / "disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    for (const Writer& writer : kWriters) {
        SCOPED_TRACE(writer.name);
        Launch launch;
        launch.launcher = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                           "mount -t tmpfs -o size=256k tmpfs '" + disk +
                               "' || exit 99\n"
                               "printf old > '" +
                               disk +
                               "/old.wav'\n"
                               "dd if=/dev/zero of='" +
                               disk +
                               "/fill' bs=4k 2>/dev/null\n"
                               "\"$0\" \"$@\"; status=$?\n"
                               "printf '\\n--files: '; ls -A '" +
                               disk +
                               "' | tr '\\n' ' '\n"
                               "printf '\\n--old: '; cat '" +
                               disk +
                               "/old.wav'\n"
                               "exit $status\n"};
        const ToolRun run = FinishToolWithin(
            StartTool(WriterArgs(writer, disk + "/old.wav", dir), dir, {}, launch), dir, 120.0);
        if (run.status == 99) GTEST_SKIP() << "no tmpfs in a mount namespace here: " << run.err;
        EXPECT_EQ(run.status, 1) << run.err;
        ExpectOneErrorLine(run, "No space left on device");
        EXPECT_NE(run.out.find("\n--files: fill old.wav \n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\n--old: old"), std::string::npos) << run.out;
        EXPECT_EQ(dir.List(), std::vector<std::string>{"disk"});
    }
}

TEST(QvhostCliFiles, LinkAsOutputWritesItsTargetAndStays) {
    ScratchDir dir;
    mkdir((dir / "real").c_str(), 0700);
    WriteBytes(dir / "real/old.wav", "old contents");
    ASSERT_EQ(chmod((dir / "real/old.wav").c_str(), 0640), 0);
    ASSERT_EQ(symlink("real/old.wav", (dir / "existing.wav").c_str()), 0);
    ASSERT_EQ(symlink("real/new.wav", (dir / "dangling.wav").c_str()), 0);
    for (const char* name : {"existing.wav", "dangling.wav"}) {
        const ToolRun run =
            RunTool({"render", M, "-o", dir / name, "--rate", "8000", "--tail", "0"}, dir);
        ASSERT_EQ(run.status, 0) << name << ": " << run.err;
        struct stat st;
        ASSERT_EQ(lstat((dir / name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " is no longer a link";
        Audio out;
        ASSERT_TRUE(ReadAudio(dir / name, &out)) << name;
        EXPECT_EQ(out.Frames(), 4u * 8000u) << name;
    }
    struct stat st;
    ASSERT_EQ(stat((dir / "real/old.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replaced file keeps its mode";
    EXPECT_EQ(dir.List("real"), (std::vector<std::string>{"new.wav", "old.wav"}));
}

TEST(QvhostCliFiles, OutputNamesUpToTheLimitWork) {
    ScratchDir dir;
    const long name_max = pathconf(dir.Path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(name_max, 8);
    const std::string wav = std::string(static_cast<size_t>(name_max) - 4, 'w') + ".wav";
    const std::string png = std::string(static_cast<size_t>(name_max) - 4, 'p') + ".png";
    const ToolRun run = RunTool(
        {"render", M, "-o", dir / wav, "--rate", "8000", "--tail", "0", "--plot", dir / png}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    Audio out;
    EXPECT_TRUE(ReadAudio(dir / wav, &out));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{png, wav}));
}

// The plot's scratch folder (TMPDIR) on a small tmpfs that fills up at different points (the
// data, the script, gnuplot's picture): exit 1 with one line, no picture and no audio written
// for it, nothing left in the scratch folder.
TEST(QvhostCliFiles, FullScratchFolderFailsThePlot) {
    ScratchDir dir;
    const std::string scratch = dir / "scratch";
    ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
    const struct {
        const char* size;
        std::vector<std::string> args;
    } cases[] = {
        {"4k", {"plot", M, "-o", "@/p.png"}},
        {"32k", {"plot", M, "-o", "@/p.png"}},
        {"64k", {"plot", M, "-o", "@/p.png"}},
        {"64k", {"render", M, "-o", "@/o.wav", "--tail", "0", "--plot", "@/p.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.args[0]) + " with " + c.size);
        Launch launch;
        launch.env_extra = {"TMPDIR=" + scratch};
        launch.launcher = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                           "mount -t tmpfs -o size=" + std::string(c.size) + " tmpfs '" + scratch +
                               "' || exit 99\n\"$0\" \"$@\"; status=$?\n"
                               "printf '\\n--scratch: '; ls -A '" +
                               scratch + "' | tr '\\n' ' '\nexit $status\n"};
        const ToolRun run =
            FinishToolWithin(StartTool(Expand(c.args, dir), dir, {}, launch), dir, 120.0);
        if (run.status == 99) GTEST_SKIP() << "no tmpfs in a mount namespace here: " << run.err;
        EXPECT_EQ(run.status, 1) << run.err;
        ExpectOneErrorLine(run, "");
        EXPECT_NE(run.out.find("\n--scratch: "), std::string::npos) << run.out;
        EXPECT_EQ(run.out.substr(run.out.find("\n--scratch: ") + 12), "") << run.out;
        EXPECT_EQ(dir.List(), std::vector<std::string>{"scratch"});
    }
}

// ---- Inputs are read until the decoder stops -------------------------------------------------

Audio Melody(int rate, int channels, size_t frames) {
    Audio audio = Silence(rate, channels, frames);
    for (size_t n = 0; n < audio.samples.size(); ++n) {
        audio.samples[n] = 0.5f * static_cast<float>(std::sin(0.013 * n) * std::cos(0.0007 * n));
    }
    return audio;
}

constexpr size_t kInputFrames = 30000;

TEST(QvhostCliFiles, FlacWithoutALengthIsReadToItsEnd) {
    ScratchDir dir;
    ASSERT_TRUE(WriteAudio(dir / "known.flac", Melody(44100, 1, kInputFrames),
                           SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    // STREAMINFO's 36-bit sample count (bytes 21 to 25 of the file) set to 0: "unknown".
    std::string bytes = ReadText(dir / "known.flac");
    ASSERT_EQ(bytes.compare(0, 4, "fLaC"), 0);
    bytes[21] = static_cast<char>(bytes[21] & 0xF0);
    for (int i = 22; i < 26; ++i) bytes[i] = 0;
    WriteBytes(dir / "unknown.flac", bytes);

    Audio known, unknown;
    for (const char* name : {"known", "unknown"}) {
        const pid_t pid = StartTool({"render", M, "-i", dir / (std::string(name) + ".flac"), "-o",
                                     dir / (std::string(name) + ".wav"), "--tail", "0.25"},
                                    dir);
        const ToolRun run = FinishToolWithin(pid, dir, 60.0);
        ASSERT_EQ(run.status, 0) << name << ": " << run.err;
    }
    ASSERT_TRUE(ReadAudio(dir / "known.wav", &known));
    ASSERT_TRUE(ReadAudio(dir / "unknown.wav", &unknown));
    EXPECT_EQ(unknown.Frames(), kInputFrames + 44100 / 4);
    EXPECT_EQ(unknown.samples, known.samples);
}

TEST(QvhostCliFiles, DamagedFlacIsAnErrorNamingTheFrame) {
    ScratchDir dir;
    ASSERT_TRUE(WriteAudio(dir / "whole.flac", Melody(44100, 2, kInputFrames),
                           SF_FORMAT_FLAC | SF_FORMAT_PCM_24));
    const std::string bytes = ReadText(dir / "whole.flac");
    WriteBytes(dir / "half.flac", bytes.substr(0, bytes.size() / 2));
    // Where a decoder gets to in the half file.
    size_t decodable = 0;
    {
        SF_INFO info = {};
        SNDFILE* file = sf_open((dir / "half.flac").c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        std::vector<float> buffer(2 * 1000);
        sf_count_t got;
        while ((got = sf_readf_float(file, buffer.data(), 1000)) > 0) decodable += got;
        sf_close(file);
    }
    ASSERT_GT(decodable, 0u);
    ASSERT_LT(decodable, kInputFrames);

    const ToolRun run = FinishToolWithin(
        StartTool({"render", M, "-i", dir / "half.flac", "-o", dir / "out.wav"}, dir), dir, 60.0);
    EXPECT_EQ(run.status, 2) << run.err;
    ExpectOneErrorLine(run, "stopped at frame " + std::to_string(decodable));
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(Exists(dir / "out.wav"));
}

// A WAV cut short in a regular file: its reader trims the length to what is there, but the
// header's data size still tells, so the render is an error naming the frame, not a shorter
// file. The same file with the sizes a streaming writer leaves is whole and renders in full.
TEST(QvhostCliFiles, CutWavIsAnErrorNamingTheFrame) {
    ScratchDir dir;
    ASSERT_TRUE(WriteAudio(dir / "whole.wav", Melody(44100, 2, kInputFrames)));
    std::string bytes = ReadText(dir / "whole.wav");
    const size_t data = bytes.find("data");
    ASSERT_NE(data, std::string::npos);
    const size_t kept = data + 8 + 1000 * 2 * 4 + 3;  // 1000 whole frames and part of one
    WriteBytes(dir / "cut.wav", bytes.substr(0, kept));
    const ToolRun cut = FinishToolWithin(
        StartTool({"render", M, "-i", dir / "cut.wav", "-o", dir / "out.wav"}, dir), dir, 60.0);
    EXPECT_EQ(cut.status, 2) << cut.err;
    ExpectOneErrorLine(cut,
                       "stopped at frame 1000 of the " + std::to_string(kInputFrames) + " its");
    EXPECT_FALSE(Exists(dir / "out.wav"));

    for (size_t at : {size_t{4}, data + 4}) bytes.replace(at, 4, "\xff\xff\xff\xff");
    WriteBytes(dir / "streamed.wav", bytes);
    const ToolRun streamed = FinishToolWithin(
        StartTool({"render", M, "-i", dir / "streamed.wav", "-o", dir / "out.wav", "--tail", "0"},
                  dir),
        dir, 60.0);
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    Audio out;
    ASSERT_TRUE(ReadAudio(dir / "out.wav", &out));
    EXPECT_EQ(out.Frames(), kInputFrames);
}

// A WAV from a stream, its sizes set to one of the markers streaming writers leave (the largest
// value, or 0), arrives through a pipe on standard input or as a file: the output is as long as
// the audio, and a plain RIFF WAVE.
TEST(QvhostCliFiles, StreamedWavHasItsRealLength) {
    ScratchDir dir;
    const Audio input = Melody(8000, 2, kInputFrames);
    ASSERT_TRUE(WriteAudio(dir / "in.wav", input));
    const std::string whole = ReadText(dir / "in.wav");
    const size_t data = whole.find("data");
    ASSERT_NE(data, std::string::npos);
    unlink((dir / "in.wav").c_str());

    for (const char* marker : {"\xff\xff\xff\xff", "\0\0\0\0"}) {
        std::string stream = whole;
        for (size_t at : {size_t{4}, data + 4}) stream.replace(at, 4, std::string(marker, 4));
        WriteBytes(dir / "streamed.wav", stream);
        for (const char* spelling : {"/dev/stdin", "-", "@/streamed.wav"}) {
            SCOPED_TRACE(std::string(spelling) + ", data size " +
                         std::to_string(static_cast<unsigned char>(marker[0])));
            PipeFeeder feeder(stream);
            Launch launch;
            launch.stdin_fd = feeder.ReadEnd();
            const pid_t pid = StartTool(
                {"render", M, "-i", Expand(spelling, dir), "-o", dir / "out.wav", "--tail", "0"},
                dir, {}, launch);
            feeder.Finish();
            const ToolRun run = FinishToolWithin(pid, dir, 60.0);
            ASSERT_EQ(run.status, 0) << run.err;
            Audio out;
            ASSERT_TRUE(ReadAudio(dir / "out.wav", &out));
            EXPECT_EQ(out.Frames(), kInputFrames);
            EXPECT_EQ(out.channels, 2);
            EXPECT_EQ(out.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
            const std::string header = ReadText(dir / "out.wav").substr(0, 12);
            EXPECT_EQ(header.substr(0, 4), "RIFF");
            EXPECT_EQ(header.substr(8, 4), "WAVE");
            EXPECT_NE(run.out.find("3.75 s"), std::string::npos) << run.out;
        }
    }
}

// compare reads through render's reader: lengths from the audio (a FLAC without a count, WAV
// streams with either size marker, from a file or a pipe), damage is exit 2, and the byte check
// never reopens a named pipe.
TEST(QvhostCliFiles, CompareReadsLikeRender) {
    ScratchDir dir;
    const Audio input = Melody(44100, 2, kInputFrames);
    ASSERT_TRUE(WriteAudio(dir / "a.wav", input));
    ASSERT_TRUE(WriteAudio(dir / "a.flac", input, SF_FORMAT_FLAC | SF_FORMAT_PCM_24));
    std::string flac = ReadText(dir / "a.flac");
    WriteBytes(dir / "half.flac", flac.substr(0, flac.size() / 2));
    flac[21] = static_cast<char>(flac[21] & 0xF0);  // STREAMINFO's sample count: unknown
    for (int i = 22; i < 26; ++i) flac[i] = 0;
    WriteBytes(dir / "nolength.flac", flac);
    const std::string wav = ReadText(dir / "a.wav");
    const size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    std::string ff = wav, zero = wav;
    for (size_t at : {size_t{4}, data + 4}) {
        ff.replace(at, 4, "\xff\xff\xff\xff");
        zero.replace(at, 4, std::string(4, '\0'));
    }
    WriteBytes(dir / "zero.wav", zero);

    const std::string same = "bit-identical samples (" + std::to_string(kInputFrames) + " frames";
    const struct {
        const char* name;
        std::string a;
        std::string b;    ///< "-": standard input, fed with `fed`
        std::string fed;  ///< what standard input or the named pipe "fifo" carries
        int status;
        std::string words;  ///< in the output (status 0) or the one error line
    } cases[] = {
        {"FLAC without a length", "@/a.flac", "@/nolength.flac", "", 0, same},
        {"cut FLAC", "@/a.flac", "@/half.flac", "", 2, "stopped at frame"},
        {"WAV of unknown length", "@/a.wav", "@/zero.wav", "", 0, same},
        {"piped WAV with the largest sizes", "@/a.wav", "-", ff, 0, same},
        {"piped WAV with zero sizes", "@/a.wav", "-", zero, 0, same},
        {"named pipe", "@/a.wav", "@/fifo", wav, 0, same},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PipeFeeder> feeder;
        Launch launch;
        if (c.b == "-") {
            feeder = std::make_unique<PipeFeeder>(c.fed);
            launch.stdin_fd = feeder->ReadEnd();
        }
        std::thread fifo_writer;
        if (c.b == "@/fifo") {
            ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
            const std::string path = dir / "fifo", bytes = c.fed;
            fifo_writer = std::thread([path, bytes] {
                const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0) {
                    size_t at = 0;
                    ssize_t put = 0;
                    while (at < bytes.size() &&
                           (put = write(fd, bytes.data() + at, bytes.size() - at)) > 0) {
                        at += static_cast<size_t>(put);
                    }
                    close(fd);
                }
            });
        }
        const pid_t pid =
            StartTool({"compare", Expand(c.a, dir), Expand(c.b, dir)}, dir, {}, launch);
        if (feeder) feeder->Finish();
        const ToolRun run = FinishToolWithin(pid, dir, 60.0);
        if (fifo_writer.joinable()) {
            // A tool that never opened the pipe leaves the writer waiting: open it to free it.
            const int fd = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            fifo_writer.join();
            if (fd >= 0) close(fd);
            unlink((dir / "fifo").c_str());
        }
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        if (c.status == 0) {
            EXPECT_NE(run.out.find(c.words), std::string::npos) << run.out;
        } else {
            ExpectOneErrorLine(run, c.words);
        }
    }
}

// Where a decoder gets to in the file at `path`, in frames.
size_t DecodableFrames(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return 0;
    std::vector<float> buffer(static_cast<size_t>(info.channels) * 1000);
    size_t frames = 0;
    sf_count_t got;
    while ((got = sf_readf_float(file, buffer.data(), 1000)) > 0) frames += got;
    sf_close(file);
    return frames;
}

// An Ogg file holds no length of its own: its reader takes the length from the last page there
// is, so a cut file would pass for a short one. Cut inside a page or between two, its last page
// is not the end of its stream, and the render is an error naming the frame where decoding
// stopped, for Vorbis and Opus alike; the whole file renders.
TEST(QvhostCliFiles, CutOggIsAnErrorNamingTheFrame) {
    ScratchDir dir;
    const struct {
        const char* codec;
        int format;
        int rate;
    } codecs[] = {{"Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100},
                  {"Opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000}};
    for (const auto& codec : codecs) {
        SCOPED_TRACE(codec.codec);
        // Long enough for pages of audio after the headers' (a page holds a few kilobytes).
        const size_t frames = 8 * kInputFrames;
        ASSERT_TRUE(WriteAudio(dir / "whole.ogg", Melody(codec.rate, 2, frames), codec.format));
        const std::string bytes = ReadText(dir / "whole.ogg");
        const size_t last_page = bytes.rfind("OggS");
        ASSERT_NE(last_page, std::string::npos);
        ASSERT_GT(last_page, bytes.size() / 2);
        WriteBytes(dir / "half.ogg", bytes.substr(0, bytes.size() / 2));
        WriteBytes(dir / "pages.ogg", bytes.substr(0, last_page));  // whole pages, no end
        for (const char* name : {"half.ogg", "pages.ogg"}) {
            SCOPED_TRACE(name);
            const size_t decodable = DecodableFrames(dir / name);
            ASSERT_GT(decodable, 0u);
            ASSERT_LT(decodable, frames);
            const ToolRun run = FinishToolWithin(
                StartTool({"render", M, "-i", dir / name, "-o", dir / "out.wav"}, dir), dir, 60.0);
            EXPECT_EQ(run.status, 2) << run.out << run.err;
            ExpectOneErrorLine(
                run, "cut short: decoding stopped at frame " + std::to_string(decodable) + " (");
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(Exists(dir / "out.wav"));
        }
        const ToolRun whole = FinishToolWithin(
            StartTool({"render", M, "-i", dir / "whole.ogg", "-o", dir / "out.wav"}, dir), dir,
            60.0);
        EXPECT_EQ(whole.status, 0) << whole.err;
        EXPECT_EQ(whole.err, "");
        unlink((dir / "out.wav").c_str());
    }
}

// A damaged MP3 is the tool's one error line: the decoder library's own warnings and notes
// ("Note: Illegal Audio-MPEG-Header", "Warning: Xing stream size off") are kept quiet.
TEST(QvhostCliFiles, DamagedMp3IsOneErrorLine) {
    ScratchDir dir;
    ASSERT_TRUE(WriteAudio(dir / "whole.mp3", Melody(44100, 1, 4 * kInputFrames),
                           SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III));
    const std::string bytes = ReadText(dir / "whole.mp3");
    ASSERT_GT(bytes.size(), 8000u);
    WriteBytes(dir / "half.mp3", bytes.substr(0, bytes.size() / 2));
    std::string holed = bytes;
    holed.replace(bytes.size() / 3, 3000, std::string(3000, '\0'));
    WriteBytes(dir / "holed.mp3", holed);
    for (const char* name : {"half.mp3", "holed.mp3"}) {
        SCOPED_TRACE(name);
        const ToolRun run = FinishToolWithin(
            StartTool({"render", M, "-i", dir / name, "-o", dir / "out.wav"}, dir), dir, 60.0);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        ExpectOneErrorLine(run, "input '" + (dir / name) + "' is ");
        EXPECT_NE(run.err.find("stopped at frame "), std::string::npos) << run.err;
        EXPECT_FALSE(Exists(dir / "out.wav"));
    }
}

// ---- Memory ----------------------------------------------------------------------------------

// A 16-bit mono WAV header for `rate` with `data_bytes` of silence after it.
std::string TinyWav(uint32_t rate, uint16_t channels, uint32_t data_bytes) {
    auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    auto le16 = [](uint16_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    };
    return "RIFF" + le32(36 + data_bytes) + "WAVEfmt " + le32(16) + le16(1) + le16(channels) +
           le32(rate) + le32(rate * 2u * channels) + le16(static_cast<uint16_t>(2 * channels)) +
           le16(16) + "data" + le32(data_bytes) + std::string(data_bytes, '\0');
}

TEST(QvhostCliFiles, ImplausibleHeadersAreRefusedBeforeTheMemoryIsTaken) {
    ScratchDir dir;
    // 46 bytes that declare 400 MHz; 1024 channels at 192 kHz.
    const std::string fast = TinyWav(400000000u, 1, 2);
    ASSERT_EQ(fast.size(), 46u);
    WriteBytes(dir / "fast.wav", fast);
    WriteBytes(dir / "wide.wav", TinyWav(192000u, 1024, 2048));
    for (const char* name : {"fast.wav", "wide.wav"}) {
        SCOPED_TRACE(name);
        const ToolRun run = FinishToolWithin(
            StartTool({"render", M, "-i", dir / name, "-o", dir / "out.wav"}, dir), dir, 60.0);
        EXPECT_EQ(run.status, 2) << run.err;
        ExpectOneErrorLine(run, "--max-memory");
        EXPECT_NE(run.err.find("would need at least"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("GiB"), std::string::npos) << run.err;
        EXPECT_FALSE(Exists(dir / "out.wav"));
    }
}

TEST(QvhostCliFiles, MaxMemorySetsTheLimit) {
    ScratchDir dir;
    ASSERT_TRUE(WriteAudio(dir / "in.wav", Melody(96000, 4, 2000)));
    const ToolRun small = RunTool(
        {"render", M, "-i", dir / "in.wav", "-o", dir / "o.wav", "--max-memory", "64K"}, dir);
    EXPECT_EQ(small.status, 2) << small.err;
    ExpectOneErrorLine(small, "4 instances of");
    EXPECT_NE(small.err.find("more than the 64.0 KiB"), std::string::npos) << small.err;
    EXPECT_FALSE(Exists(dir / "o.wav"));

    const ToolRun plot =
        RunTool({"plot", M, "-o", dir / "p.png", "--rate", "192000", "--max-memory", "0.1M"}, dir);
    EXPECT_EQ(plot.status, 2) << plot.err;
    ExpectOneErrorLine(plot, "--max-memory");

    const ToolRun enough = RunTool(
        {"render", M, "-i", dir / "in.wav", "-o", dir / "o.wav", "--max-memory", "1G"}, dir);
    EXPECT_EQ(enough.status, 0) << enough.err;
}

// The module beside a presets file of the test's own (`text`, in the presets file's statements),
// as the path to give the tool.
std::string ModuleWithPresets(const ScratchDir& dir, const std::string& text) {
    const std::string module = dir / "Tapweave2.qvp";
    EXPECT_EQ(symlink(M, module.c_str()), 0) << strerror(errno);
    WriteBytes(dir / "Tapweave2.presets", text);
    return module;
}

// The memory is measured at the settings the render runs with: the factor a --set or a preset
// chooses, and a --set that takes the preset's place. At 1 MHz an instance's lines take about
// 12 MB at factor 1, 96 MB at 8 and 192 MB at 16.
TEST(QvhostCliFiles, MemoryIsMeasuredAtTheFactorThatRuns) {
    ScratchDir dir;
    WriteBytes(dir / "in.wav", TinyWav(1000000u, 1, 2));
    const std::string module =
        ModuleWithPresets(dir, "preset Fine\nwhy eight sub-steps\nset Oversample 8x\n");
    const struct {
        std::vector<std::string> settings;
        int status;
    } cases[] = {
        {{}, 0},
        {{"--set", "Oversample=16x"}, 2},
        {{"--preset", "Fine"}, 2},
        {{"--preset", "Fine", "--set", "Oversample=none"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render",        module,   "-i", dir / "in.wav", "-o",
                                         dir / "out.wav", "--tail", "0",  "--max-memory", "64M"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        SCOPED_TRACE(args.size() > 10 ? args[10] + " " + args[11] : "factor 1");
        const ToolRun run = FinishToolWithin(StartTool(args, dir), dir, 120.0);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 2) {
            ExpectOneErrorLine(run, "that --max-memory allows");
            EXPECT_FALSE(Exists(dir / "out.wav"));
        }
        unlink((dir / "out.wav").c_str());
    }
}

// An output far larger than its input is refused unless --max-output allows it. A 44-byte WAV
// whose header says 400 MHz, at a factor whose lines the module cannot size (so that it takes no
// memory --max-memory would see and puts out its hiss), would fill a second of tail with 1.5 GiB;
// the factor comes from --set or from a preset alike. --max-output sets the limit either way,
// and is the only one on the demo's output.
TEST(QvhostCliFiles, OutputFarLargerThanTheInputIsRefused) {
    ScratchDir dir;
    const std::string tiny = TinyWav(400000000u, 1, 0);
    ASSERT_EQ(tiny.size(), 44u);
    WriteBytes(dir / "in.wav", tiny);
    const std::string module =
        ModuleWithPresets(dir, "preset Finest\nwhy sixteen sub-steps\nset Oversample 16x\n");
    const struct {
        std::vector<std::string> settings;
        int status;
        std::string words;
    } cases[] = {
        {{"--set", "Oversample=16x"}, 2, "without --max-output SIZE"},
        {{"--preset", "Finest"}, 2, "without --max-output SIZE"},
        {{"--preset", "Finest", "--tail", "0.001", "--max-output", "1M"},
         2,
         "more than the 1.0 MiB that --max-output allows"},
        {{"--preset", "Finest", "--tail", "0.001", "--max-output", "2M"}, 0, "noise output: YES"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render",       module, "-i",
                                         dir / "in.wav", "-o",   dir / "out.wav"};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        SCOPED_TRACE(args[6] + " " + args[7] + " " + args.back());
        const ToolRun run = FinishToolWithin(StartTool(args, dir), dir, 600.0);
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 2) {
            ExpectOneErrorLine(run, c.words);
            EXPECT_NE(run.err.find("the output would hold 1.5 "), std::string::npos) << run.err;
            EXPECT_FALSE(Exists(dir / "out.wav"));
        } else {
            EXPECT_NE(run.out.find(c.words), std::string::npos) << run.out;
        }
        unlink((dir / "out.wav").c_str());
    }
    // Without -i the demo's rate and the tail are the command line's own: only --max-output
    // limits its output (5 s at 48 kHz: 938 KiB).
    const ToolRun demo = RunTool({"render", M, "-o", dir / "out.wav", "--max-output", "900K"}, dir);
    EXPECT_EQ(demo.status, 2) << demo.err;
    ExpectOneErrorLine(demo, "more than the 900.0 KiB that --max-output allows");
    EXPECT_FALSE(Exists(dir / "out.wav"));
}

// An allocation that fails for real (an address-space limit, not --fail-alloc) is counted in
// the summary like an injected one.
TEST(QvhostCliFiles, RealAllocationFailureIsCounted) {
    ScratchDir dir;
    // At 40 MHz the module asks for lines far beyond what the limit leaves it.
    WriteBytes(dir / "in.wav", TinyWav(40000000u, 1, 2000));
    Launch launch;
    launch.launcher = {"/bin/sh", "-c", "ulimit -v 400000 && exec \"$0\" \"$@\""};
    const ToolRun run =
        FinishToolWithin(StartTool({"render", M, "-i", dir / "in.wav", "-o", dir / "out.wav",
                                    "--tail", "0", "--max-memory", "16G"},
                                   dir, {}, launch),
                         dir, 60.0);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("noise output: YES"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("allocation"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace qvtest
