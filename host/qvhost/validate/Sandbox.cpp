#include "Sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <iostream>

#include "ExitGuard.h"
#include "SafeFile.h"

namespace qvhost::validate {

/// One thread's call into the module, as the parent sees it.
struct CallSlot {
    std::atomic<int64_t> since_ns;  ///< when the call began; 0 outside a call
    std::atomic<int32_t> tid;       ///< the calling thread
    std::atomic<uint32_t> serial;   ///< counts the thread's calls, so a new one is told apart
};

/// Slots for the threads that make calls (the checks use at most two at once, but
/// process.threads starts a new second thread for each pass). A thread past the last shares a
/// slot with an earlier one; the watch tells them apart by thread and call.
constexpr int kCallSlots = 16;

struct SharedPage {
    CallSlot slots[kCallSlots];
    std::atomic<int> report_lost;  ///< nonzero once the child could not send its report
    char context[512];
};

namespace {

/// Gives each channel an identity, so a thread's cached slot is not taken for another
/// channel's.
std::atomic<uint64_t> g_channels{0};

/// The calling thread's slot and what its current call began with.
struct ThreadCall {
    uint64_t channel = 0;  ///< the channel the slot belongs to (0: none yet)
    int slot = 0;
    int32_t tid = 0;
    bool compare_fp = true;
    FpState fp_before;
};
thread_local ThreadCall t_call;

int64_t NowNanoseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string SignalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGKILL:
            return "SIGKILL";
        case SIGTERM:
            return "SIGTERM";
        default:
            return "signal " + std::to_string(sig);
    }
}

std::string Seconds(double s) {
    char text[32];
    snprintf(text, sizeof text, "%g", s);
    return text;
}

/// Decodes the complete lines at the front of `pending` into `messages` and keeps the rest (a
/// line the child had not finished when it died is not a message).
void DecodeLines(std::string* pending, std::vector<ChildMessage>* messages) {
    size_t start = 0;
    for (;;) {
        const size_t end = pending->find('\n', start);
        if (end == std::string::npos) break;
        ChildMessage message;
        if (Decode(pending->substr(start, end - start), &message)) messages->push_back(message);
        start = end + 1;
    }
    pending->erase(0, start);
}

}  // namespace

double NowSeconds() {
    return static_cast<double>(NowNanoseconds()) * 1e-9;
}

Channel::Channel(int fd, SharedPage* page) : fd_(fd), page_(page), id_(++g_channels) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
}

bool Channel::StillOurs() const {
    struct stat st;
    return fstat(fd_, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

void Channel::Send(const ChildMessage& message) {
    const std::string line = Encode(message) + '\n';
    if (!StillOurs() || !WriteAll(fd_, line.data(), line.size())) page_->report_lost.store(1);
}

void Channel::SetContext(const std::string& text) {
    context_ = text;
    const size_t n = std::min(text.size(), sizeof page_->context - 1);
    memcpy(page_->context, text.data(), n);
    page_->context[n] = '\0';
}

namespace {

constexpr uint32_t kMxcsrControl = 0xFFC0u;  // DAZ, the exception masks, rounding, FTZ
constexpr uint16_t kX87Control = 0xFFFFu;    // the whole word: it has no sticky flags

const char* const kRounding[] = {"to nearest", "down", "up", "toward zero"};
const char* const kPrecision[] = {"24-bit", "reserved", "53-bit", "64-bit"};

std::string Hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

}  // namespace

FpState FpState::Read() {
    FpState state;
#if defined(__x86_64__) || defined(__i386__)
    uint32_t csr = 0;
    uint16_t control = 0;
    asm volatile("stmxcsr %0" : "=m"(csr));
    asm volatile("fnstcw %0" : "=m"(control));
    state.mxcsr = csr & kMxcsrControl;
    state.x87 = static_cast<uint16_t>(control & kX87Control);
#endif
    return state;
}

void FpState::Write() const {
#if defined(__x86_64__) || defined(__i386__)
    uint32_t csr = 0;
    asm volatile("stmxcsr %0" : "=m"(csr));
    csr = (csr & ~kMxcsrControl) | mxcsr;
    asm volatile("ldmxcsr %0" : : "m"(csr));
    uint16_t control = 0;
    asm volatile("fnstcw %0" : "=m"(control));
    control = static_cast<uint16_t>((control & ~kX87Control) | x87);
    asm volatile("fnclex");
    asm volatile("fldcw %0" : : "m"(control));
#endif
}

std::string FpState::ChangeFrom(const FpState& before) const {
    std::vector<std::string> parts;
    if (mxcsr != before.mxcsr) {
        std::vector<std::string> what;
        const uint32_t changed = mxcsr ^ before.mxcsr;
        if (changed & 0x8000u)
            what.push_back(std::string("flush-to-zero ") + (mxcsr & 0x8000u ? "on" : "off"));
        if (changed & 0x0040u)
            what.push_back(std::string("denormals-are-zero ") + (mxcsr & 0x0040u ? "on" : "off"));
        if (changed & 0x6000u)
            what.push_back(std::string("rounding ") + kRounding[(mxcsr >> 13) & 3u]);
        if (changed & 0x1F80u) what.push_back("exception masks");
        std::string text = "MXCSR " + Hex(before.mxcsr) + " -> " + Hex(mxcsr) + " (";
        for (size_t i = 0; i < what.size(); ++i) text += (i > 0 ? ", " : "") + what[i];
        parts.push_back(text + ")");
    }
    if (x87 != before.x87) {
        std::vector<std::string> what;
        const uint32_t changed = static_cast<uint32_t>(x87 ^ before.x87);
        if (changed & 0x0300u)
            what.push_back(std::string("precision ") + kPrecision[(x87 >> 8) & 3u]);
        if (changed & 0x0C00u)
            what.push_back(std::string("rounding ") + kRounding[(x87 >> 10) & 3u]);
        if (changed & 0x003Fu) what.push_back("exception masks");
        std::string text = "x87 control word " + Hex(before.x87) + " -> " + Hex(x87) + " (";
        for (size_t i = 0; i < what.size(); ++i) text += (i > 0 ? ", " : "") + what[i];
        parts.push_back(text + ")");
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? " and " : "") + parts[i];
    return text;
}

void Channel::EnterModule(bool compare_fp) {
    ThreadCall& call = t_call;
    if (call.channel != id_) {
        // The thread's first call through this channel: a slot of its own (a system call
        // here, before any watch of the module's own begins).
        call.channel = id_;
        call.slot = next_slot_.fetch_add(1) % kCallSlots;
        call.tid = static_cast<int32_t>(gettid());
    }
    call.compare_fp = compare_fp;
    ++timed_calls_;
    call.fp_before = FpState::Read();
    CallSlot& slot = page_->slots[call.slot];
    slot.tid.store(call.tid);
    slot.serial.fetch_add(1);
    slot.since_ns.store(NowNanoseconds());
}

void Channel::LeaveModule() {
    ThreadCall& call = t_call;
    page_->slots[call.slot].since_ns.store(0);
    if (!call.compare_fp) return;
    const FpState after = FpState::Read();
    ++fp_calls_;
    if (after != call.fp_before) {
        if (fp_changes_++ == 0) {
            Send(ChildMessage::Violation(
                kFpStateName, after.ChangeFrom(call.fp_before) + " left by the call; " + context_));
        }
        call.fp_before.Write();
    }
}

std::string ChildOutcome::Describe() const {
    if (context.empty()) return detail;
    return detail + " while " + context;
}

namespace {

/// The page shared with the child, mapped before the fork; null with a reason.
SharedPage* MapSharedPage(std::string* error) {
    void* mapping = mmap(nullptr, sizeof(SharedPage), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        *error = std::string("cannot map a shared page: ") + strerror(errno);
        return nullptr;
    }
    SharedPage* page = new (mapping) SharedPage;
    for (CallSlot& slot : page->slots) {
        slot.since_ns.store(0);
        slot.tid.store(0);
        slot.serial.store(0);
    }
    page->report_lost.store(0);
    page->context[0] = '\0';
    return page;
}

void UnmapSharedPage(SharedPage* page) {
    page->~SharedPage();
    munmap(page, sizeof(SharedPage));
}

/// Runs `body`; an exception it lets out becomes the report of the validator's own failure.
void RunBody(const std::function<void(Channel&)>& body, Channel& channel) {
    try {
        body(channel);
    } catch (const std::exception& e) {
        channel.Send(ChildMessage::Internal(std::string("the validator failed: ") + e.what()));
    } catch (...) {
        channel.Send(ChildMessage::Internal("the validator failed"));
    }
}

/// The child's side of the fork: runs the body, marks the end of its report, and exits.
[[noreturn]] void ChildMain(const std::function<void(Channel&)>& body, int fd, SharedPage* page,
                            FILE* err_file, pid_t parent) {
    // The child and whatever the module starts from it form a process group of their own, which
    // the parent ends as a whole; and the child dies with the parent, however the parent ends.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);  // the parent was gone before the line above
    // How the child ends is judged by the parent (an exit() of the module included).
    testhost::DisarmExitGuard();
    signal(SIGPIPE, SIG_IGN);
    if (err_file != nullptr) dup2(fileno(err_file), 2);
    Channel channel(fd, page);
    RunBody(body, channel);
    channel.Send(ChildMessage::End());
    fflush(stderr);
    close(fd);
    _exit(0);
}

/// Appends what the pipe holds now to `pending`; true once the pipe has ended.
bool ReadAvailable(int fd, std::string* pending) {
    char chunk[8192];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            pending->append(chunk, static_cast<size_t>(n));
            continue;
        }
        return n == 0;  // else EAGAIN, EINTR or an error: nothing more for now
    }
}

/// What the parent last saw of one thread of the child: its state letter ('R' running or
/// runnable, 'S' asleep, 'D' asleep in the kernel's I/O, ...) and its CPU time.
struct ThreadSample {
    char state = '?';
    double cpu = 0.0;
};

/// Reads /proc/PID/task/TID/stat; false when the thread is gone.
bool SampleThread(pid_t pid, int32_t tid, ThreadSample* sample) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/stat", static_cast<int>(pid),
             static_cast<int>(tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // The name in parentheses may hold anything; the fields follow its last ')'.
    const char* p = strrchr(text, ')');
    if (p == nullptr || p[1] == '\0') return false;
    sample->state = p[2];
    // Fields 14 and 15, utime and stime, in clock ticks: 11 and 12 past the state.
    unsigned long long ticks[2] = {0, 0};
    const char* field = p + 2;
    for (int i = 0; i < 13 && field != nullptr; ++i) {
        if (i >= 11) ticks[i - 11] = strtoull(field, nullptr, 10);
        field = strchr(field, ' ');
        if (field != nullptr) ++field;
    }
    static const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    sample->cpu = static_cast<double>(ticks[0] + ticks[1]) * tick;
    return true;
}

/// The parent's watch over the calls under way in the child. Each call is judged by its own
/// thread: the CPU time it has used since the call was first seen, and the time it has spent
/// asleep, counted between two looks at the thread when the thread was asleep at the second and
/// had not used CPU time in between (half the interval at most, for the ticks' coarseness).
/// A thread that waits for a CPU is runnable, so a loaded machine counts toward neither.
class StallWatch {
public:
    StallWatch(pid_t pid, const SharedPage* page, const SandboxLimits& limits)
        : pid_(pid), page_(page), limits_(limits) {}

    /// Looks at every call under way; a description of the first that has stalled, else empty.
    std::string Look() {
        const int64_t now = NowNanoseconds();
        for (int i = 0; i < kCallSlots; ++i) {
            std::string why = LookAt(i, now);
            if (!why.empty()) return why;
        }
        return "";
    }

private:
    struct Seen {
        bool known = false;
        uint32_t serial = 0;
        int32_t tid = 0;
        int64_t last_ns = 0;
        ThreadSample first, last;
        double asleep = 0.0;
    };

    std::string LookAt(int i, int64_t now) {
        const CallSlot& slot = page_->slots[i];
        Seen& seen = seen_[i];
        const int64_t since = slot.since_ns.load();
        const uint32_t serial = slot.serial.load();
        const int32_t tid = slot.tid.load();
        ThreadSample sample;
        if (since == 0 || !SampleThread(pid_, tid, &sample)) {
            seen.known = false;
            return "";
        }
        if (!seen.known || seen.serial != serial || seen.tid != tid) {
            seen = Seen{true, serial, tid, now, sample, sample, 0.0};
            return "";
        }
        const double interval = static_cast<double>(now - seen.last_ns) * 1e-9;
        const bool asleep = sample.state == 'S' || sample.state == 'D';
        if (asleep && sample.cpu - seen.last.cpu <= interval / 2) seen.asleep += interval;
        seen.last = sample;
        seen.last_ns = now;
        if (sample.cpu - seen.first.cpu > limits_.call_cpu_seconds) {
            return "a call into the module used " + Seconds(limits_.call_cpu_seconds) +
                   " s of its thread's CPU time without returning";
        }
        if (seen.asleep > limits_.call_asleep_seconds) {
            return "a call into the module was blocked (asleep, not waiting for a CPU) for " +
                   Seconds(limits_.call_asleep_seconds) + " s without returning";
        }
        if (static_cast<double>(now - since) * 1e-9 > limits_.call_wall_seconds) {
            return "a call into the module did not return within " +
                   Seconds(limits_.call_wall_seconds) + " s";
        }
        return "";
    }

    pid_t pid_;
    const SharedPage* page_;
    const SandboxLimits& limits_;
    Seen seen_[kCallSlots];
};

/// Reads the child's report until the child ends: its exit, not the end of the pipe, since a
/// process the module started may hold the pipe open for as long as it likes. A child with a
/// stalled call, or that outlives its bound, is killed. Either way the child is reaped (`*status`
/// set); true when it was killed, with the outcome saying why.
bool WatchChild(pid_t pid, int fd, const SharedPage* page, const SandboxLimits& limits,
                double start, int* status, ChildOutcome* outcome) {
    std::string pending;
    StallWatch watch(pid, page, limits);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 20);
        ReadAvailable(fd, &pending);
        DecodeLines(&pending, &outcome->messages);
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            // What the child wrote before it ended is all in the pipe now.
            ReadAvailable(fd, &pending);
            DecodeLines(&pending, &outcome->messages);
            return false;
        }

        const std::string stall = watch.Look();
        const bool late = NowSeconds() - start > limits.total_seconds;
        if (stall.empty() && !late) continue;
        kill(pid, SIGKILL);
        while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
        }
        outcome->kind =
            !stall.empty() ? ChildOutcome::Kind::kStalled : ChildOutcome::Kind::kTimedOut;
        outcome->detail = !stall.empty() ? stall
                                         : "the check did not finish within " +
                                               Seconds(limits.total_seconds) + " s";
        // Whatever was still in the pipe is part of the story.
        ReadAvailable(fd, &pending);
        DecodeLines(&pending, &outcome->messages);
        return true;
    }
}

/// Judges how a reaped child ended.
void JudgeExit(int status, const SharedPage* page, ChildOutcome* outcome) {
    if (WIFSIGNALED(status)) {
        outcome->kind = ChildOutcome::Kind::kCrashed;
        outcome->detail = "crashed with " + SignalName(WTERMSIG(status));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        outcome->kind = ChildOutcome::Kind::kExited;
        outcome->detail =
            "the module ended the process with exit status " + std::to_string(WEXITSTATUS(status));
    } else {
        outcome->kind = ChildOutcome::Kind::kFinished;
    }
    // A module that calls exit(0) ends the child before the body returns.
    std::vector<ChildMessage>& messages = outcome->messages;
    const bool ended = !messages.empty() && messages.back().kind == ChildMessage::Kind::kEnd;
    if (outcome->kind == ChildOutcome::Kind::kFinished && !ended) {
        if (page->report_lost.load() != 0) {
            // The check ran to its end, but what it sent went nowhere.
            outcome->kind = ChildOutcome::Kind::kNoReport;
            outcome->detail =
                "the module closed the check's report channel (a file descriptor the process "
                "inherited), so the check's results never arrived";
        } else {
            outcome->kind = ChildOutcome::Kind::kExited;
            outcome->detail = "the module ended the process with exit status 0";
        }
    }
    if (ended) messages.pop_back();
}

/// The first 64 KiB or so of what the child wrote to standard error; closes the file.
std::string ReadAndClose(FILE* file) {
    std::string text;
    if (file == nullptr) return text;
    rewind(file);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0 && text.size() < 65536) {
        text.append(chunk, n);
    }
    fclose(file);
    return text;
}

}  // namespace

ChildOutcome RunIsolated(const std::function<void(Channel&)>& body, const SandboxLimits& limits) {
    ChildOutcome outcome;
    SharedPage* page = MapSharedPage(&outcome.detail);
    if (page == nullptr) return outcome;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        outcome.detail = std::string("cannot create a pipe: ") + strerror(errno);
        UnmapSharedPage(page);
        return outcome;
    }
    // The child's standard error goes to a file the parent reads afterwards: it survives a
    // crash, and the module's own reports stay out of the validator's output.
    FILE* err_file = tmpfile();

    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
    const double start = NowSeconds();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        outcome.detail = std::string("cannot fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        if (err_file != nullptr) fclose(err_file);
        UnmapSharedPage(page);
        return outcome;
    }
    if (pid == 0) {
        close(fds[0]);
        ChildMain(body, fds[1], page, err_file, parent);
    }
    setpgid(pid, pid);  // as the child does, so that neither has to wait for the other

    close(fds[1]);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    int status = 0;
    const bool killed = WatchChild(pid, fds[0], page, limits, start, &status, &outcome);
    close(fds[0]);
    // Processes the module started in the child go with it.
    kill(-pid, SIGKILL);
    if (!killed) JudgeExit(status, page, &outcome);
    // Where the child was when it ended says nothing about a report lost long before.
    if (!outcome.Finished() && outcome.kind != ChildOutcome::Kind::kNoReport) {
        outcome.context = page->context;
    }
    outcome.seconds = NowSeconds() - start;
    outcome.stderr_text = ReadAndClose(err_file);
    UnmapSharedPage(page);
    return outcome;
}

ChildOutcome RunInProcess(const std::function<void(Channel&)>& body) {
    ChildOutcome outcome;
    SharedPage page;
    for (CallSlot& slot : page.slots) slot.since_ns.store(0);
    page.report_lost.store(0);
    page.context[0] = '\0';
    // The messages go to an unnamed file rather than a pipe, which a long check would fill.
    FILE* file = tmpfile();
    if (file == nullptr) {
        outcome.detail = std::string("cannot create a scratch file: ") + strerror(errno);
        return outcome;
    }
    const double start = NowSeconds();
    {
        Channel channel(fileno(file), &page);
        RunBody(body, channel);
    }
    outcome.seconds = NowSeconds() - start;
    outcome.kind = ChildOutcome::Kind::kFinished;
    std::string pending;
    rewind(file);
    char chunk[8192];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) pending.append(chunk, n);
    fclose(file);
    DecodeLines(&pending, &outcome.messages);
    return outcome;
}

}  // namespace qvhost::validate
