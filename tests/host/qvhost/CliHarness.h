// Runs the qvhost executable as a user would and reads what it wrote: exit status, standard
// output and error, and audio files through libsndfile. The one child-process runner of the
// tool's tests (the qvhost command tests and the validate tests).
#ifndef QV_TESTS_QVHOST_CLIHARNESS_H
#define QV_TESTS_QVHOST_CLIHARNESS_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace qvtest {

struct ToolRun {
    int status = -1;  ///< exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/// A fresh directory for one test, removed with its files afterwards.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/qvhost-test.XXXXXX";
        root_ = mkdtemp(pattern);
        path_ = root_ + "/files";
        mkdir(path_.c_str(), 0700);
    }
    ~ScratchDir() { Remove(root_); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }
    /// Where the tool's standard output and error are kept, outside Path().
    std::string Capture(const std::string& name) const { return root_ + "/" + name; }
    /// Names of the entries in the directory (or a subdirectory), sorted.
    std::vector<std::string> List(const std::string& sub = "") const {
        std::vector<std::string> names;
        if (DIR* dir = opendir((sub.empty() ? path_ : path_ + "/" + sub).c_str())) {
            while (dirent* e = readdir(dir)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                    names.push_back(e->d_name);
                }
            }
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    static void Remove(const std::string& path) {
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* e = readdir(dir)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                const std::string child = path + "/" + e->d_name;
                struct stat st;
                if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    Remove(child);
                } else {
                    unlink(child.c_str());
                }
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    }
    std::string root_;
    std::string path_;
};

/// How to start the tool besides its arguments.
struct Launch {
    std::vector<std::string> env_extra;  ///< NAME=VALUE, replacing inherited ones
    std::string stdin_path;              ///< opened as standard input (a file or a named pipe)
    int stdin_fd = -1;                   ///< or this descriptor (a pipe) as standard input
    std::vector<std::string> launcher;   ///< a program (and its arguments) that runs qvhost
    std::string cwd;                     ///< the working directory (empty: this process's)
};

/// Starts qvhost with `args`; standard output and error go to files in `dir`.
inline pid_t StartTool(const std::vector<std::string>& args, const ScratchDir& dir,
                       const std::vector<std::string>& env_extra = {},
                       const Launch& launch = Launch()) {
    std::vector<std::string> argv_text = launch.launcher;
    argv_text.push_back(QVHOST_EXE);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::vector<std::string> extras = env_extra;
    extras.insert(extras.end(), launch.env_extra.begin(), launch.env_extra.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string& extra : extras) {
            const std::string key = extra.substr(0, extra.find('=') + 1);
            if (strncmp(*e, key.c_str(), key.size()) == 0) replaced = true;
        }
        if (!replaced) env_text.push_back(*e);
    }
    env_text.insert(env_text.end(), extras.begin(), extras.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!launch.stdin_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, launch.stdin_path.c_str(),
                                         O_RDONLY, 0);
    }
    if (launch.stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, launch.stdin_fd, STDIN_FILENO);
    }
    if (!launch.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, launch.cwd.c_str());
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dir.Capture("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir.Capture("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, argv_text.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

/// The run of a finished tool: its exit status (128 + signal when killed) and what it wrote,
/// whose capture files are then removed.
inline ToolRun CollectRun(int exit_status, const ScratchDir& dir) {
    ToolRun run;
    run.status = exit_status;
    run.out = ReadText(dir.Capture("stdout"));
    run.err = ReadText(dir.Capture("stderr"));
    unlink(dir.Capture("stdout").c_str());
    unlink(dir.Capture("stderr").c_str());
    return run;
}

inline int ExitStatus(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

inline ToolRun FinishTool(pid_t pid, const ScratchDir& dir) {
    int status = 0;
    const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
    return CollectRun(waited ? ExitStatus(status) : ToolRun().status, dir);
}

/// FinishTool, but a run that takes longer than `seconds` is killed and reported with status
/// -2 (a tool that renders without end must not hang the suite).
inline ToolRun FinishToolWithin(pid_t pid, const ScratchDir& dir, double seconds) {
    for (int waited = 0; pid > 0 && waited < seconds * 100; ++waited) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return CollectRun(ExitStatus(status), dir);
        usleep(10000);
    }
    if (pid > 0) kill(pid, SIGKILL);
    ToolRun run = FinishTool(pid, dir);
    run.status = -2;
    return run;
}

inline ToolRun RunTool(const std::vector<std::string>& args, const ScratchDir& dir,
                       const std::vector<std::string>& env_extra = {}) {
    return FinishTool(StartTool(args, dir, env_extra), dir);
}

struct Audio {
    int rate = 0;
    int channels = 0;
    int format = 0;              ///< libsndfile format word
    std::vector<float> samples;  ///< interleaved
    size_t Frames() const { return channels > 0 ? samples.size() / channels : 0; }
    float At(size_t frame, int channel = 0) const { return samples[frame * channels + channel]; }
};

inline bool WriteAudio(const std::string& path, const Audio& audio,
                       int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT) {
    SF_INFO info = {};
    info.samplerate = audio.rate;
    info.channels = audio.channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    const sf_count_t frames = static_cast<sf_count_t>(audio.Frames());
    const bool ok = sf_writef_float(file, audio.samples.data(), frames) == frames;
    return sf_close(file) == 0 && ok;
}

inline bool ReadAudio(const std::string& path, Audio* audio) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return false;
    audio->rate = info.samplerate;
    audio->channels = info.channels;
    audio->format = info.format;
    audio->samples.assign(static_cast<size_t>(info.frames) * info.channels, 0.0f);
    const bool ok = sf_readf_float(file, audio->samples.data(), info.frames) == info.frames;
    sf_close(file);
    return ok;
}

/// A mono or multi-channel signal of `frames` zeros.
inline Audio Silence(int rate, int channels, size_t frames) {
    Audio audio;
    audio.rate = rate;
    audio.channels = channels;
    audio.samples.assign(frames * channels, 0.0f);
    return audio;
}

/// Lines of a text (without their line feeds).
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace qvtest

#endif  // QV_TESTS_QVHOST_CLIHARNESS_H
