// `qvhost validate` run as a user runs it: against the delivered module, which must pass, and
// against modules broken on purpose, each of which must fail exactly the checks its fault
// breaks.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CliHarness.h"

namespace {

using Outcome = qvtest::ToolRun;

/// Runs `qvhost validate ARGS...`, in directory `cwd` when given.
Outcome Validate(const std::vector<std::string>& args, const std::string& cwd = "") {
    qvtest::ScratchDir dir;
    std::vector<std::string> command = {"validate"};
    command.insert(command.end(), args.begin(), args.end());
    qvtest::Launch launch;
    launch.cwd = cwd;
    return qvtest::FinishTool(qvtest::StartTool(command, dir, {}, launch), dir);
}

/// Seconds on a monotonic clock.
double NowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string Broken(const std::string& name) {
    return std::string(BROKEN_DIR) + "/broken_" + name + ".qvp";
}

/// One check's result as the JSON report gives it.
struct Result {
    std::string status;  ///< "PASS", "FAIL" or "WARN", as in the text report
    std::string message;
};

/// check name -> result, from the --json report (empty when the output is not one JSON object).
std::map<std::string, Result> JsonResults(const std::string& out) {
    std::map<std::string, Result> results;
    const nlohmann::json doc = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || !doc.contains("checks")) return results;
    for (const auto& check : doc["checks"]) {
        std::string status = check.value("status", "");
        std::transform(status.begin(), status.end(), status.begin(), ::toupper);
        results[check.value("name", "")] = Result{status, check.value("message", "")};
    }
    return results;
}

/// check name -> "PASS", "FAIL" or "WARN", from the text report's lines.
std::map<std::string, std::string> Statuses(const std::string& out) {
    std::map<std::string, std::string> statuses;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 7 || line.compare(4, 2, "  ") != 0) continue;
        const std::string status = line.substr(0, 4);
        if (status != "PASS" && status != "FAIL" && status != "WARN") continue;
        std::string name = line.substr(6);
        name = name.substr(0, name.find(':'));
        statuses[name] = status;
    }
    return statuses;
}

std::map<std::string, std::string> Statuses(const std::map<std::string, Result>& results) {
    std::map<std::string, std::string> statuses;
    for (const auto& r : results) statuses[r.first] = r.second.status;
    return statuses;
}

std::set<std::string> WithStatus(const std::map<std::string, std::string>& statuses,
                                 const std::string& status) {
    std::set<std::string> names;
    for (const auto& s : statuses) {
        if (s.second == status) names.insert(s.first);
    }
    return names;
}

/// The line of check `name`.
std::string LineOf(const std::string& out, const std::string& name) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > 6 && line.compare(6, name.size(), name) == 0 &&
            (line.size() == 6 + name.size() || line[6 + name.size()] == ':')) {
            return line;
        }
    }
    return "";
}

// ---- Broken modules: each fault fails its check, and nothing else fails ----------------------

struct BrokenCase {
    const char* module;
    std::set<std::string> failing;  ///< exactly the checks that must fail
    const char* evidence;           ///< text the key check's message must contain
    const char* key_check;
    const char* level = "1";  ///< --level; nullptr for the default level
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.module;
}

class ValidateBrokenTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(ValidateBrokenTest, FailsExactlyTheChecksItsFaultBreaks) {
    const BrokenCase& c = GetParam();
    std::vector<std::string> args = {Broken(c.module), "--json"};
    if (c.level != nullptr) {
        args.push_back("--level");
        args.push_back(c.level);
    }
    Outcome run = Validate(args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const auto results = JsonResults(run.out);
    const auto statuses = Statuses(results);
    EXPECT_EQ(WithStatus(statuses, "FAIL"), c.failing) << run.out;
    ASSERT_EQ(results.count(c.key_check), 1u) << run.out;
    const std::string& message = results.at(c.key_check).message;
    EXPECT_NE(message.find(c.evidence), std::string::npos) << message;
    // The report still covers every check, the broken ones included.
    EXPECT_GE(statuses.size(), 26u) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ValidateBrokenTest,
    ::testing::Values(
        BrokenCase{"nan_out",
                   {"output.finite", "pins.fuzz", "pins.range-ends"},
                   "is nan for finite, in-range input",
                   "output.finite"},
        BrokenCase{
            "block_reset", {"process.block-invariance"}, "differs", "process.block-invariance"},
        BrokenCase{"crash_on_pin",
                   {"pins.fuzz"},
                   "crashed with SIGSEGV while 44100 Hz, pin \"Gain\"",
                   "pins.fuzz"},
        BrokenCase{"write_past_block",
                   {"call.stays-in-block", "call.guard-zones"},
                   "outside the block",
                   "call.stays-in-block"},
        BrokenCase{"write_input",
                   {"call.inputs-untouched"},
                   "input \"In\" buffer index",
                   "call.inputs-untouched"},
        BrokenCase{"alloc", {"call.no-allocation"}, "1 allocation", "call.no-allocation"},
        BrokenCase{"unwritten",
                   {"call.writes-block", "process.block-invariance"},
                   "\"Out\" samples not written",
                   "call.writes-block"},
        BrokenCase{"stall",
                   {"call.time-bound", "pins.fuzz"},
                   "used 2 s of its thread's CPU time without returning while 44100 Hz, pin "
                   "\"Gain\" = inf",
                   "call.time-bound"},
        // A call that waits for good uses no CPU: its thread's time asleep tells it.
        BrokenCase{"deadlock",
                   {"call.time-bound", "pins.fuzz"},
                   "was blocked (asleep, not waiting for a CPU) for 5 s without returning while "
                   "44100 Hz, pin \"Gain\" = inf",
                   "call.time-bound"},
        BrokenCase{"shared_state",
                   {"process.isolation", "process.threads"},
                   "instance A of 3 interleaved",
                   "process.isolation"},
        BrokenCase{"bad_choices",
                   {"descriptor.choices"},
                   "\"none=1,2x=2,4x\" does not parse",
                   "descriptor.choices"},
        BrokenCase{"null_name", {"descriptor.texts"}, "pin 5 has no name", "descriptor.texts"},
        BrokenCase{
            "event_timestamp", {"events.timestamps"}, "crashed with SIGSEGV", "events.timestamps"},
        BrokenCase{"close_unopened",
                   {"lifecycle.close-without-open"},
                   "crashed with SIGSEGV while closing an instance that was never opened",
                   "lifecycle.close-without-open"},
        // The rest at the default level (the long run at level 3, the first to have it).
        BrokenCase{"mmap",
                   {"call.no-allocation", "call.no-system-call"},
                   "2 of them mmap, munmap, mremap, brk or sbrk",
                   "call.no-allocation",
                   nullptr},
        BrokenCase{"sbrk",
                   {"call.no-allocation", "call.no-system-call"},
                   "(8192 bytes: 4096, 4096; 2 of them mmap, munmap, mremap, brk or sbrk)",
                   "call.no-allocation",
                   nullptr},
        BrokenCase{"memalign",
                   {"call.no-allocation", "call.no-system-call"},
                   "1 allocation",
                   "call.no-allocation",
                   nullptr},
        BrokenCase{"slow",
                   {"process.real-time", "call.no-system-call"},
                   "the block lasts (192000 Hz, block ",
                   "process.real-time",
                   nullptr},
        BrokenCase{"leak",
                   {"lifecycle.memory-growth"},
                   "the heap in use grew by 32.0 MB per open/close cycle",
                   "lifecycle.memory-growth",
                   nullptr},
        BrokenCase{"nan_at_top",
                   {"pins.range-ends", "output.finite"},
                   "is nan with pin \"Smooth\" = 1 (the top of its range)",
                   "pins.range-ends",
                   nullptr},
        BrokenCase{"static_scratch",
                   {"process.threads"},
                   "at the same time as another on another thread",
                   "process.threads",
                   nullptr},
        BrokenCase{
            "mxcsr",
            {"call.fp-state"},
            "MXCSR 0x1f80 -> 0x9fc0 (flush-to-zero on, denormals-are-zero on) left by the call",
            "call.fp-state",
            nullptr},
        BrokenCase{"x87",
                   {"call.fp-state"},
                   "x87 control word 0x037f -> 0x0c7f (precision 24-bit, rounding toward zero)",
                   "call.fp-state",
                   nullptr},
        BrokenCase{"nan_late",
                   {"process.long-run", "output.finite"},
                   "sample 1048576 of \"Out\" is nan after a clean start",
                   "process.long-run",
                   "3"},
        BrokenCase{"high_rate",
                   {"process.rates", "process.block-invariance", "process.real-time"},
                   "crashed with SIGSEGV while 192000 Hz",
                   "process.rates",
                   nullptr},
        BrokenCase{"second_instance",
                   {"process.isolation"},
                   "instance B of 3 interleaved",
                   "process.isolation",
                   nullptr},
        BrokenCase{"close_answer",
                   {"lifecycle.open-close", "lifecycle.close-without-open",
                    "lifecycle.many-instances", "lifecycle.reconfigure", "process.rates"},
                   "OP_CLOSE answered 0 in cycle 1, expected 1",
                   "lifecycle.open-close",
                   nullptr},
        BrokenCase{"empty_write",
                   {"process.empty-block", "call.stays-in-block", "call.guard-zones"},
                   "sample_frames 0 at buffer_offset 0 wrote 0 to buffer index 0 of \"Out\"",
                   "process.empty-block"},
        BrokenCase{"jump_nan",
                   {"process.random-automation", "output.finite"},
                   "for automated, in-range input",
                   "process.random-automation",
                   nullptr},
        BrokenCase{"periodic_stall",
                   {"process.real-time", "call.no-system-call"},
                   "late by the module's own doing",
                   "process.real-time",
                   nullptr},
        // Stalls that no re-run repeats: the call's own time tells them from the machine's
        // load, whatever the load. Those that sleep also make a system call while processing.
        BrokenCase{"random_stall",
                   {"process.real-time", "call.no-system-call"},
                   "of its own accord: it slept, waited on a lock or on I/O",
                   "process.real-time",
                   "2"},
        BrokenCase{"clock_stall",
                   {"process.real-time", "call.no-system-call"},
                   "of its own accord: it slept, waited on a lock or on I/O",
                   "process.real-time",
                   "2"},
        BrokenCase{"global_stall",
                   {"process.real-time", "call.no-system-call"},
                   "of its own accord: it slept, waited on a lock or on I/O",
                   "process.real-time",
                   "2"},
        BrokenCase{"spin_stall",
                   {"process.real-time", "call.no-system-call"},
                   "busy on a CPU all along",
                   "process.real-time",
                   "2"},
        BrokenCase{"thread_left",
                   {"lifecycle.open-close"},
                   "1 thread still running after OP_CLOSE",
                   "lifecycle.open-close",
                   "2"},
        // Blocking that no single run's timing is sure to show: a sleep at 48 kHz only, a lock
        // that is free as long as one thread processes, two sleeps in a process's life.
        BrokenCase{"sleep_48k",
                   {"process.real-time", "call.no-system-call"},
                   "48000 Hz, block 64",
                   "process.real-time",
                   "2"},
        BrokenCase{"global_lock",
                   {"call.no-lock", "process.empty-block"},
                   "lock taken (the first by pthread_mutex_lock) during",
                   "call.no-lock"},
        BrokenCase{"rare_stall",
                   {"process.real-time", "call.no-system-call"},
                   "1 of 3840 calls late by the module's own doing",
                   "process.real-time",
                   "2"},
        BrokenCase{"slow_1_5x",
                   {"process.real-time", "call.no-system-call"},
                   "the block lasts (192000 Hz, block ",
                   "process.real-time",
                   nullptr}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) {
        return std::string(info.param.module);
    });

// ---- Modules that keep the rules ----------------------------------------------------------

TEST(ValidateClean, WarningsDoNotFailTheRun) {
    // The clean fixture's one-pole filter decays through subnormal numbers: a warning only.
    Outcome run = Validate({Broken("clean"), "--level", "1"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto statuses = Statuses(run.out);
    EXPECT_TRUE(WithStatus(statuses, "FAIL").empty()) << run.out;
    EXPECT_EQ(statuses.at("output.subnormal-tail"), "WARN");
    EXPECT_NE(run.out.find("0 failed, "), std::string::npos) << run.out;
}

TEST(ValidateClean, AWorkerThatEndsSoonAfterCloseIsNotLeftBehind) {
    // Each instance's worker is told to stop by OP_CLOSE and ends on its own 50 to 200 ms
    // later: the thread count is judged after a grace period, not at the moment of the close.
    Outcome run = Validate({Broken("late_thread"), "--level", "2", "--json", "--only",
                            "lifecycle.open-close,lifecycle.memory-growth"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto results = JsonResults(run.out);
    ASSERT_EQ(results.count("lifecycle.open-close"), 1u) << run.out;
    EXPECT_EQ(results.at("lifecycle.open-close").status, "PASS") << run.out;
    EXPECT_EQ(results.at("lifecycle.memory-growth").status, "PASS") << run.out;
}

/// The check child of validator `pid`, once there is one (0 if none came).
pid_t CheckChild(pid_t pid);

TEST(ValidateStallWatch, ACallHeldOffItsCpuIsNotAStall) {
    // A machine that gives a check no CPU for seconds (a heavy load, a paused virtual machine)
    // stretches a call's wall-clock time, not its CPU time, and leaves its thread runnable, not
    // asleep. The check's child is stopped twice for 3 s while it opens instances that compute
    // for 0.3 s of CPU time each: no call may count as stalled.
    qvtest::ScratchDir dir;
    const pid_t pid = qvtest::StartTool({"validate", Broken("slow_open"), "--level", "1", "--json",
                                         "--only", "lifecycle.open-close,call.time-bound"},
                                        dir);
    ASSERT_GT(pid, 0);
    const pid_t child = CheckChild(pid);
    ASSERT_GT(child, 0);
    for (int i = 0; i < 2; ++i) {
        usleep(150000);  // well inside an open
        kill(child, SIGSTOP);
        sleep(3);
        kill(child, SIGCONT);
    }
    Outcome run = qvtest::FinishTool(pid, dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto results = JsonResults(run.out);
    ASSERT_EQ(results.count("call.time-bound"), 1u) << run.out;
    EXPECT_EQ(results.at("call.time-bound").status, "PASS") << run.out;
    EXPECT_EQ(results.at("lifecycle.open-close").status, "PASS") << run.out;
}

TEST(ValidateBlocking, LocksAndSystemCallsOfProcessCallsAreJudgedOnTheirOwn) {
    // The delivered module takes no lock and makes no system call while it processes; the
    // lock fixture is caught on the first call it makes, whatever check makes it.
    for (const std::string& module : {std::string(TAPWEAVE_PATH), Broken("global_lock")}) {
        SCOPED_TRACE(module);
        Outcome run = Validate({module, "--level", "1", "--json", "--only",
                                "call.no-lock,call.no-system-call,process.empty-block"});
        const auto results = JsonResults(run.out);
        ASSERT_EQ(results.count("call.no-lock"), 1u) << run.out;
        ASSERT_EQ(results.count("call.no-system-call"), 1u) << run.out;
        EXPECT_EQ(results.at("call.no-system-call").status, "PASS") << run.out;
        if (module == TAPWEAVE_PATH) {
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_EQ(results.at("call.no-lock").status, "PASS") << run.out;
            continue;
        }
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(results.at("call.no-lock")
                      .message.find(
                          "1 lock taken (the first by pthread_mutex_lock) during 44100 Hz: process "
                          "call 1 "),
                  std::string::npos)
            << run.out;
    }
}

class ValidateTapweaveTest : public ::testing::TestWithParam<int> {};

TEST_P(ValidateTapweaveTest, PassesEveryCheck) {
    const int level = GetParam();
    Outcome run = Validate({TAPWEAVE_PATH, "--level", std::to_string(level), "--json"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto statuses = Statuses(JsonResults(run.out));
    EXPECT_TRUE(WithStatus(statuses, "FAIL").empty()) << run.out;
    // The delay's averager drops a running sum below 2^-113 to zero, so a long tail ends in
    // exact zeros, never in subnormal numbers. The timing comparison may warn on a busy
    // machine; it never fails a run.
    std::set<std::string> warnings = WithStatus(statuses, "WARN");
    EXPECT_EQ(statuses.count("output.subnormal-tail"), 1u) << run.out;
    EXPECT_EQ(warnings.count("output.subnormal-tail"), 0u) << run.out;
    warnings.erase("perf.subnormal-input");
    EXPECT_TRUE(warnings.empty()) << run.out;
    for (const char* name :
         {"descriptor.choices", "process.rates", "process.block-invariance", "process.isolation",
          "pins.fuzz", "call.no-allocation", "call.no-lock", "call.no-system-call",
          "call.time-bound", "output.finite", "perf.subnormal-input"}) {
        EXPECT_EQ(statuses.count(name), 1u) << name;
    }
    // Higher levels run more checks.
    EXPECT_EQ(statuses.count("process.random-automation"), level >= 2 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Levels, ValidateTapweaveTest, ::testing::Values(1, 5));

// ---- Nothing passes that was not observed ---------------------------------------------------

struct ObservedCase {
    std::vector<std::string> only;  ///< the --only list
    const char* status;             ///< of call.time-bound and every selected per-call check
    const char* evidence;           ///< in call.time-bound's message
};

TEST(ValidateObserved, APerCallCheckWithoutCallsSaysSoAndDoesNotPass) {
    // The per-call checks and the time bound judge the calls the other checks make: alone
    // they see none, and say so instead of passing.
    const ObservedCase cases[] = {
        {{"call"}, "WARN", "not observed: no call into the module was made"},
        {{"call", "descriptor.texts"}, "PASS", "every one of "},
        {{"call", "process.empty-block"}, "PASS", "every one of "},
    };
    for (const ObservedCase& c : cases) {
        std::string only;
        for (const std::string& name : c.only) only += (only.empty() ? "" : ",") + name;
        SCOPED_TRACE(only);
        Outcome run = Validate({TAPWEAVE_PATH, "--level", "1", "--json", "--only", only});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const auto results = JsonResults(run.out);
        ASSERT_EQ(results.count("call.time-bound"), 1u) << run.out;
        EXPECT_EQ(results.at("call.time-bound").status, c.status) << run.out;
        EXPECT_NE(results.at("call.time-bound").message.find(c.evidence), std::string::npos)
            << run.out;
        for (const auto& r : results) {
            if (r.first.compare(0, 5, "call.") != 0 || r.first == "call.time-bound") continue;
            // descriptor.texts makes no process call: only the time bound and the
            // floating-point control see its calls.
            const bool observed = c.only.back() == "process.empty-block" ||
                                  (c.only.size() > 1 && r.first == "call.fp-state");
            EXPECT_EQ(r.second.status, observed ? "PASS" : "WARN") << r.first << ": " << run.out;
            if (!observed) {
                EXPECT_NE(r.second.message.find("not observed"), std::string::npos);
            }
        }
    }
}

TEST(ValidateFpState, EveryCallIsJudgedFromTheStateTheValidatorSet) {
    // The mxcsr fixture sets flush-to-zero at the end of every call that processes samples. The
    // control is put back after each call, so every such call is caught (not only the first of
    // each check), and the module never runs under its own leftover: its decaying tail still
    // shows the subnormal numbers that flush-to-zero would hide.
    Outcome run = Validate({Broken("mxcsr"), "--level", "1", "--json", "--only",
                            "call.fp-state,output.subnormal-tail,process.block-invariance"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const auto results = JsonResults(run.out);
    ASSERT_EQ(results.count("call.fp-state"), 1u) << run.out;
    const std::string& message = results.at("call.fp-state").message;
    unsigned long failed = 0, calls = 0;
    const size_t at = message.rfind(" (");
    ASSERT_NE(at, std::string::npos) << message;
    ASSERT_EQ(
        sscanf(message.c_str() + at, " (%lu calls of %lu failed this check)", &failed, &calls), 2)
        << message;
    EXPECT_GT(failed, calls / 2) << message;
    EXPECT_EQ(results.at("output.subnormal-tail").status, "WARN") << run.out;
    EXPECT_EQ(results.at("process.block-invariance").status, "PASS") << run.out;
}

// ---- Modules that end the process or leave processes behind ---------------------------------

/// The lines of `text`.
size_t LineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(ValidateHostile, AModuleThatCallsExitFailsEveryCommandWithOneLine) {
    for (const char* module : {"exit_load", "exit_open"}) {
        const std::vector<std::vector<std::string>> commands = {
            {"info", Broken(module)},
            {"render", Broken(module), "-o", "out.wav"},
            {"bench", Broken(module), "--runs", "1", "--seconds", "0.02"},
            {"validate", Broken(module), "--level", "1", "--only", "lifecycle.open-close"},
        };
        for (const auto& command : commands) {
            // info reads the pin table of an instance it never opens.
            if (command.front() == "info" && std::string(module) == "exit_open") continue;
            SCOPED_TRACE(std::string(module) + " " + command.front());
            qvtest::ScratchDir dir;
            qvtest::Launch launch;
            launch.cwd = dir.Path();
            Outcome run =
                qvtest::FinishToolWithin(qvtest::StartTool(command, dir, {}, launch), dir, 120);
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_FALSE(qvtest::Exists(dir / "out.wav"));
            if (command.front() == "validate" && std::string(module) == "exit_open") {
                // Each check runs in a child: the check fails, and the report goes on.
                EXPECT_NE(LineOf(run.out, "lifecycle.open-close")
                              .find("FAIL  lifecycle.open-close: the module ended the process "
                                    "with exit status 0 while"),
                          std::string::npos)
                    << run.out;
                continue;
            }
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(LineCount(run.err), 1u) << run.err;
            EXPECT_NE(run.err.find("qvhost: the process was ended by exit(0) from the module"),
                      std::string::npos)
                << run.err;
        }
    }
}

/// Whether process `pid` still runs (a zombie does not).
bool Running(pid_t pid) {
    const std::string stat = qvtest::ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

/// The processes whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* e = readdir(dir)) {
            const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0) continue;
            const std::string stat = qvtest::ReadText("/proc/" + std::to_string(pid) + "/stat");
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            int ppid = 0;
            fields >> state >> ppid;
            if (ppid == parent) children.push_back(pid);
        }
        closedir(dir);
    }
    return children;
}

pid_t CheckChild(pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
        const std::vector<pid_t> children = ChildrenOf(pid);
        if (!children.empty()) return children.front();
        usleep(10000);
    }
    return 0;
}

/// Waits up to `seconds` for `pid` to stop running; kills it when it does not.
bool EndsWithin(pid_t pid, double seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (!Running(pid)) return true;
        usleep(10000);
    }
    kill(pid, SIGKILL);  // do not leave it behind
    return false;
}

TEST(ValidateHostile, MeasuringAModuleNeverGrantsItMoreThanTheMemoryLimit) {
    // The module asks for 500 MB in pieces of 512 KB when opened, and uses them. Measuring it
    // before a render, or a bench, must stop granting at the limit, and the command refuses.
    const std::vector<std::vector<std::string>> commands = {
        {"render", Broken("memory_hog"), "-o", "out.wav", "--max-memory", "64M"},
        {"bench", Broken("memory_hog"), "--max-memory", "64M", "--runs", "1", "--seconds", "0.02"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        qvtest::ScratchDir dir;
        qvtest::Launch launch;
        launch.cwd = dir.Path();
        const pid_t pid = qvtest::StartTool(command, dir, {}, launch);
        ASSERT_GT(pid, 0);
        int status = 0;
        rusage usage{};
        ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
        Outcome run = qvtest::CollectRun(qvtest::ExitStatus(status), dir);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_NE(run.err.find("more than the 64.0 MiB that --max-memory allows"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(qvtest::Exists(dir / "out.wav"));
        // The tool itself, the measured instance (at most the limit) and some slack.
        EXPECT_LT(usage.ru_maxrss, 160 * 1024) << "peak resident KiB";
    }
}

TEST(ValidateHostile, AHelperProcessOfTheModuleCannotHoldTheReportOpen) {
    // The module forks a helper that sleeps 30 s with the check's report pipe open: the checks
    // end when their child ends, and the helpers go with it.
    qvtest::ScratchDir dir;
    const std::string pids = dir / "helpers";
    const double start = NowSeconds();
    // The helpers live for 10 minutes, so that the run's time tells whether it waited for them
    // however loaded the machine is.
    const pid_t pid =
        qvtest::StartTool({"validate", Broken("fork_helper"), "--level", "1", "--only",
                           "lifecycle.open-close,process.empty-block"},
                          dir, {"BROKEN_HELPER_PIDS=" + pids, "BROKEN_HELPER_SECONDS=600"});
    Outcome run = qvtest::FinishToolWithin(pid, dir, 500);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_LT(NowSeconds() - start, 300.0);
    std::istringstream helpers(qvtest::ReadText(pids));
    int count = 0;
    for (pid_t helper; helpers >> helper; ++count) {
        EXPECT_TRUE(EndsWithin(helper, 30.0)) << "helper " << helper << " outlived its check";
    }
    EXPECT_EQ(count, 2);  // one per check's child
}

TEST(ValidateHostile, AModuleThatClosesTheReportChannelIsToldSo) {
    // The module closes the descriptors it inherited in OP_OPEN: every check that opens an
    // instance fails, and says the report channel was closed, not that the module exited.
    Outcome run = Validate({Broken("close_fds"), "--level", "1", "--json"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const auto results = JsonResults(run.out);
    int failed = 0;
    for (const auto& r : results) {
        if (r.second.status != "FAIL") continue;
        ++failed;
        EXPECT_NE(r.second.message.find("the module closed the check's report channel"),
                  std::string::npos)
            << r.first << ": " << r.second.message;
        EXPECT_EQ(r.second.message.find("exit status"), std::string::npos) << r.second.message;
    }
    EXPECT_GE(failed, 10) << run.out;
    // Checks that never open an instance are not disturbed.
    EXPECT_EQ(results.at("descriptor.texts").status, "PASS") << run.out;
}

TEST(ValidateHostile, AKilledValidatorTakesItsCheckWithIt) {
    // A check child left behind by a killed validator would spin at full CPU in the stall.
    qvtest::ScratchDir dir;
    const pid_t pid = qvtest::StartTool(
        {"validate", Broken("stall"), "--level", "1", "--only", "pins.fuzz"}, dir);
    ASSERT_GT(pid, 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 6000 && children.empty(); ++i) {
        usleep(10000);
        children = ChildrenOf(pid);
    }
    ASSERT_EQ(children.size(), 1u);
    usleep(300000);
    kill(pid, SIGKILL);
    qvtest::FinishTool(pid, dir);
    EXPECT_TRUE(EndsWithin(children.front(), 30.0)) << "the check's child outlived the validator";
}

// ---- Output formats and determinism -------------------------------------------------------

TEST(ValidateJson, OneObjectWithEveryCheckAndTheCounts) {
    for (const std::string& module : {Broken("alloc"), std::string(TAPWEAVE_PATH)}) {
        SCOPED_TRACE(module);
        Outcome run = Validate({module, "--level", "1", "--json", "--seed", "42"});
        nlohmann::json doc = nlohmann::json::parse(run.out);  // throws on anything else
        EXPECT_EQ(doc["module"], module);
        EXPECT_EQ(doc["name"], module == TAPWEAVE_PATH ? "Tapweave2" : "Broken");
        EXPECT_EQ(doc["level"], 1);
        EXPECT_EQ(doc["seed"], 42);
        int counts[3] = {0, 0, 0};
        for (const auto& check : doc["checks"]) {
            const std::string status = check["status"];
            ASSERT_TRUE(status == "pass" || status == "fail" || status == "warn") << status;
            counts[status == "pass" ? 0 : status == "fail" ? 1 : 2]++;
            EXPECT_FALSE(check["name"].get<std::string>().empty());
            if (status != "pass") {
                EXPECT_FALSE(check["message"].get<std::string>().empty());
            }
        }
        EXPECT_EQ(doc["passed"], counts[0]);
        EXPECT_EQ(doc["failed"], counts[1]);
        EXPECT_EQ(doc["warnings"], counts[2]);
        EXPECT_EQ(doc["ok"], counts[1] == 0);
        EXPECT_EQ(run.status, counts[1] == 0 ? 0 : 1);
    }
}

TEST(ValidateText, OneLinePerCheckAsTheJsonHasIt) {
    // The same run in both forms: every result of the JSON is the text's line "STATUS  name" or
    // "STATUS  name: message", in the same order, between the heading and the counts.
    const std::vector<std::string> args = {Broken("write_input"),
                                           "--level",
                                           "1",
                                           "--seed",
                                           "3",
                                           "--only",
                                           "call,descriptor,process.empty-block"};
    Outcome text = Validate(args);
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    Outcome json = Validate(json_args);
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    EXPECT_EQ(json.status, 1) << json.out << json.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    const std::vector<std::string> lines = qvtest::Lines(text.out);
    ASSERT_EQ(lines.size(), doc["checks"].size() + 2) << text.out;
    EXPECT_EQ(lines.front(), "Validating " + Broken("write_input") + " at level 1 with seed 3");
    size_t row = 1;
    for (const auto& check : doc["checks"]) {
        std::string status = check["status"];
        std::transform(status.begin(), status.end(), status.begin(), ::toupper);
        const std::string message = check["message"];
        EXPECT_EQ(lines[row++], status + "  " + check["name"].get<std::string>() +
                                    (message.empty() ? "" : ": " + message));
    }
    EXPECT_EQ(lines.back(), std::to_string(doc["passed"].get<int>()) + " passed, " +
                                std::to_string(doc["failed"].get<int>()) + " failed, " +
                                std::to_string(doc["warnings"].get<int>()) + " warnings");
    EXPECT_NE(LineOf(text.out, "call.inputs-untouched").find("FAIL  call.inputs-untouched: input"),
              std::string::npos)
        << text.out;
}

TEST(ValidateSeed, SameSeedSameReport) {
    auto without_timing = [](const std::string& out) {
        std::istringstream lines(out);
        std::string line, kept;
        while (std::getline(lines, line)) {
            // Lines that carry timings, or counts that depend on the machine's scheduling.
            if (line.find("  perf.") == std::string::npos &&
                line.find("  process.real-time") == std::string::npos &&
                line.find("  process.threads") == std::string::npos) {
                kept += line + "\n";
            }
        }
        return kept;
    };
    // process.real-time times a late call again in more runs, so the number of calls the
    // per-call checks count depends on the machine's load: it is left out of both runs, so
    // that those counts are compared too.
    const std::vector<std::string> args = {
        Broken("block_reset"), "--level", "1", "--seed", "7", "--skip", "process.real-time"};
    Outcome a = Validate(args);
    Outcome b = Validate(args);
    EXPECT_NE(a.out.find("with seed 7"), std::string::npos) << a.out;
    EXPECT_EQ(without_timing(a.out), without_timing(b.out));
    // The seed drives the partitions, so another one finds the fault at another place.
    Outcome c = Validate({Broken("block_reset"), "--level", "1", "--seed", "8"});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(LineOf(a.out, "process.block-invariance"), LineOf(c.out, "process.block-invariance"));
}

// ---- Usage errors -------------------------------------------------------------------------

TEST(ValidateUsage, BadArgumentsAndUnloadableLibrariesExitWithTwo) {
    char junk_path[] = "/tmp/qvvalidate-junk-XXXXXX";
    const int fd = mkstemp(junk_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a library\n", 14), 14);
    close(fd);
    const std::vector<std::vector<std::string>> cases = {
        {"/nonexistent/module.qvp"},
        {junk_path},
        {},
        {TAPWEAVE_PATH, "--level", "0"},
        {TAPWEAVE_PATH, "--level", "6"},
        {TAPWEAVE_PATH, "--seed", "many"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome run = Validate(args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_EQ(run.out.find("PASS"), std::string::npos);
        EXPECT_FALSE(run.err.empty());
    }
    unlink(junk_path);
}

TEST(ValidateUsage, ABareFileNameIsLoadedFromTheCurrentDirectory) {
    // Not from the loader's search path, as a bare name given to dlopen would be.
    Outcome run = Validate({"broken_clean.qvp", "--level", "1"}, BROKEN_DIR);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(ValidateUsage, AnUnloadableLibraryIsOneLineNamingIt) {
    Outcome run = Validate({"/nonexistent/module.qvp"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("/nonexistent/module.qvp"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

}  // namespace
