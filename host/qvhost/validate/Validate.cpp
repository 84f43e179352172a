#include "Validate.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>
#include <map>
#include <memory>

#include "AllocWatch.h"
#include "BlockingWatch.h"
#include "Checks.h"
#include "ChildReport.h"
#include "QVHost.h"
#include "Report.h"
#include "SafeFile.h"
#include "Sandbox.h"
#include "ToolError.h"
#include "ToolOutput.h"

namespace qvhost::validate {

namespace {

/// The per-call checks, merged over every child.
struct Merged {
    uint64_t checked = 0;
    uint64_t violations = 0;
    uint64_t exempt = 0;
    std::string first;  ///< the first violation, with the check it happened in
};

/// The index of the per-call check named `name`, or -1.
int InvariantIndex(const std::string& name) {
    for (int i = 0; i < kInvariantCount; ++i) {
        if (name == InvariantName(static_cast<Invariant>(i))) return i;
    }
    return -1;
}

/// The first line of a sanitizer's report in `text`, which names the fault better than the
/// exit status the sanitizer ends the process with.
std::string SanitizerLine(const std::string& text) {
    size_t at = text.find("ERROR: ");
    if (at == std::string::npos) at = text.find("runtime error: ");
    if (at == std::string::npos) return "";
    const size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.size() > 160) line = line.substr(0, 160) + "...";
    return line;
}

std::string Plural(uint64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

/// "2", "0.5": seconds as the report gives them.
std::string Seconds(double s) {
    char text[32];
    snprintf(text, sizeof text, "%g", s);
    return text;
}

/// Whether `pattern` names `name`: the name itself, or its group ("process" for
/// "process.block-invariance").
bool Names(const std::string& pattern, const std::string& name) {
    return name == pattern ||
           (name.size() > pattern.size() && name.compare(0, pattern.size(), pattern) == 0 &&
            name[pattern.size()] == '.');
}

/// --only and --skip over every check name.
class Selection {
public:
    Selection(const std::vector<std::string>& only, const std::vector<std::string>& skip)
        : only_(only), skip_(skip) {}
    bool Runs(const std::string& name) const {
        bool in = only_.empty();
        for (const std::string& p : only_) in = in || Names(p, name);
        for (const std::string& p : skip_) in = in && !Names(p, name);
        return in;
    }
    /// The first pattern that names no check in `names`, with its option; empty when all do.
    std::string Unknown(const std::vector<std::string>& names) const {
        for (const auto* list : {&only_, &skip_}) {
            for (const std::string& p : *list) {
                bool known = false;
                for (const std::string& name : names) known = known || Names(p, name);
                if (!known) return (list == &only_ ? "--only '" : "--skip '") + p + "'";
            }
        }
        return "";
    }

private:
    std::vector<std::string> only_, skip_;
};

}  // namespace

namespace {

/// Every name a check can report, for --only and --skip.
std::vector<std::string> AllNames() {
    std::vector<std::string> names;
    for (const CheckEntry& entry : AllChecks()) {
        names.insert(names.end(), entry.names.begin(), entry.names.end());
    }
    for (int i = 0; i < kInvariantCount; ++i) {
        names.push_back(InvariantName(static_cast<Invariant>(i)));
    }
    names.push_back(kTimeBoundName);
    return names;
}

/// The usage error of --only or --skip naming no check, or empty.
std::string SelectionError(const Selection& selection) {
    const std::vector<std::string> names = AllNames();
    const std::string unknown = selection.Unknown(names);
    if (unknown.empty()) return "";
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return unknown + " names no check (checks: " + list + ")";
}

/// The per-call checks and the time bound, merged over every child.
struct Tallies {
    Merged invariants[kInvariantCount];
    Merged stalls;
};

/// What one child reported of its own checks.
struct ChildFindings {
    std::map<std::string, CheckResult> results;
    std::string internal;  ///< the validator's own failure in the child, if any
};

bool WantsEntry(const CheckEntry& entry, const Selection& selection, int level) {
    if (entry.min_level > level) return false;
    bool wanted = false;
    for (const std::string& name : entry.names) wanted = wanted || selection.Runs(name);
    return wanted;
}

/// Runs one entry's body in its child (or in this process with --in-process).
ChildOutcome RunEntry(const CheckEntry& entry, const testhost::ModuleLibrary& library,
                      const Plan& plan, const ValidateOptions& options,
                      const SandboxLimits& limits) {
    const std::function<void(Channel&)> body = [&](Channel& channel) {
        // The library's start-up code runs here, in the check's child, never in the validator.
        channel.SetContext("starting the library");
        std::string started;
        if (!library.Start(&started)) {
            channel.Send(ChildMessage::Internal("the library did not start: " + started));
            return;
        }
        Context context(channel, library, plan, options.seed);
        if (entry.needs_model) {
            std::string why;
            if (!context.LoadModel(&why)) {
                for (const std::string& name : entry.names) {
                    context.Result(name, Status::kFail, "cannot create an instance: " + why);
                }
                return;
            }
        }
        entry.body(context);
        context.tally.Flush();
    };
    return options.in_process ? RunInProcess(body) : RunIsolated(body, limits);
}

/// Reads one child's report: its own results, the per-call findings (merged into `tallies`,
/// the first violation quoted with `entry_name`) and the module's identity.
ChildFindings ReadChildReport(const ChildOutcome& outcome, const std::string& entry_name,
                              Tallies* tallies, Report* report) {
    ChildFindings findings;
    bool violated[kInvariantCount] = {};
    bool counted[kInvariantCount] = {};
    for (const ChildMessage& m : outcome.messages) {
        const int i = InvariantIndex(m.name);
        switch (m.kind) {
            case ChildMessage::Kind::kResult:
                findings.results.emplace(m.name, CheckResult{m.name, m.status, m.text});
                break;
            case ChildMessage::Kind::kViolation:
                if (i < 0) break;
                violated[i] = true;
                if (tallies->invariants[i].first.empty()) {
                    tallies->invariants[i].first = m.text + " [" + entry_name + "]";
                }
                break;
            case ChildMessage::Kind::kCounts:
                if (m.name == kTimeBoundName) tallies->stalls.checked += m.checked;
                if (i < 0) break;
                counted[i] = true;
                tallies->invariants[i].checked += m.checked;
                tallies->invariants[i].violations += m.violations;
                tallies->invariants[i].exempt += m.exempt;
                break;
            case ChildMessage::Kind::kIdentity:
                report->SetIdentity(m.name, m.text);
                break;
            case ChildMessage::Kind::kInternal:
                findings.internal = m.text;
                break;
            case ChildMessage::Kind::kEnd:
                break;
        }
    }
    // A child that died after a violation sent no counts; the violation still counts.
    for (int i = 0; i < kInvariantCount; ++i) {
        if (violated[i] && !counted[i]) ++tallies->invariants[i].violations;
    }
    return findings;
}

/// How the child ended, for a check it did not finish: "crashed with SIGSEGV while ...", with
/// a sanitizer's first line when there is one.
std::string Fate(const ChildOutcome& outcome) {
    std::string fate = outcome.Describe();
    const std::string sanitizer = SanitizerLine(outcome.stderr_text);
    if (!outcome.Finished() && !sanitizer.empty()) fate += " (" + sanitizer + ")";
    return fate;
}

/// One result per selected name of the entry: what the child reported, or its fate when it
/// did not finish.
void AddEntryResults(const CheckEntry& entry, const Selection& selection,
                     const ChildOutcome& outcome, const ChildFindings& findings,
                     const std::string& fate, Report* report) {
    for (const std::string& name : entry.names) {
        if (!selection.Runs(name)) continue;
        auto it = findings.results.find(name);
        if (it != findings.results.end()) {
            // A check that reported PASS before its child died did not finish either.
            if (!outcome.Finished() && it->second.status != Status::kFail) {
                report->Add(name, Status::kFail, fate);
            } else {
                report->Add(it->second);
            }
        } else if (!outcome.Finished()) {
            report->Add(name, Status::kFail, fate);
        } else {
            report->Add(
                name, Status::kFail,
                findings.internal.empty() ? "the check reported no result" : findings.internal);
        }
    }
}

/// Runs every selected check of the level, each in its own child, into `report`.
void RunChecks(const ValidateOptions& options, const testhost::ModuleLibrary& library,
               const Selection& selection, const SandboxLimits& limits, Tallies* tallies,
               Report* report) {
    const Plan plan = Plan::ForLevel(options.level);
    for (const CheckEntry& entry : AllChecks()) {
        if (!WantsEntry(entry, selection, options.level)) continue;
        const ChildOutcome outcome = RunEntry(entry, library, plan, options, limits);
        const ChildFindings findings =
            ReadChildReport(outcome, entry.names.front(), tallies, report);
        const std::string fate = Fate(outcome);
        if (outcome.kind == ChildOutcome::Kind::kStalled) {
            ++tallies->stalls.violations;
            if (tallies->stalls.first.empty()) {
                tallies->stalls.first = fate + " [" + entry.names.front() + "]";
            }
        }
        AddEntryResults(entry, selection, outcome, findings, fate, report);
    }
}

void AddTimeBound(const Merged& stalls, bool in_process, const SandboxLimits& limits,
                  Report* report) {
    if (in_process) {
        report->Add(kTimeBoundName, Status::kWarn, "not observed: --in-process times no call");
    } else if (stalls.violations > 0) {
        report->Add(kTimeBoundName, Status::kFail, stalls.first);
    } else if (stalls.checked == 0) {
        report->Add(kTimeBoundName, Status::kWarn,
                    "not observed: no call into the module was made (no check that calls it ran)");
    } else {
        report->Add(kTimeBoundName, Status::kPass,
                    "every one of " + Plural(stalls.checked, "call") + " returned (none used " +
                        Seconds(limits.call_cpu_seconds) + " s of CPU time or was blocked " +
                        Seconds(limits.call_asleep_seconds) + " s without returning)");
    }
}

void AddInvariant(const std::string& name, const Merged& m, Report* report) {
    if (!m.first.empty()) {
        report->Add(name, Status::kFail,
                    m.first + " (" + Plural(m.violations, "call") + " of " +
                        std::to_string(m.checked) + " failed this check)");
        return;
    }
    if (m.checked == 0) {
        report->Add(name, Status::kWarn,
                    "not observed: no call was checked (no check that makes such calls ran)");
        return;
    }
    std::string summary = Plural(m.checked, "call");
    if (m.exempt > 0) {
        summary += ", " + std::to_string(m.exempt) + " of them exempt after a choice change";
    }
    report->Add(name, Status::kPass, summary);
}

/// Why no process call's system calls were watched although calls were made (the kernel or an
/// emulator refused the trap), else empty.
std::string SystemCallsUnobserved(const Tallies& tallies) {
    const Merged& calls = tallies.invariants[static_cast<int>(Invariant::kWritesBlock)];
    const Merged& watched = tallies.invariants[static_cast<int>(Invariant::kNoSystemCall)];
    if (calls.checked == 0 || watched.checked > 0) return "";
    return "not observed: system calls cannot be trapped here (syscall user dispatch needs Linux "
           "5.11 or later on x86-64, and no emulator such as qemu-user in between)";
}

/// The per-call checks and the time bound, once over all of the checks above.
void AddPerCallResults(const Tallies& tallies, const Selection& selection, bool in_process,
                       const SandboxLimits& limits, Report* report) {
    const Invariant order[] = {
        Invariant::kWritesBlock,     Invariant::kStaysInBlock, Invariant::kGuardZones,
        Invariant::kInputsUntouched, Invariant::kNoAllocation, Invariant::kNoLock,
        Invariant::kNoSystemCall,    Invariant::kFiniteOutput, Invariant::kFpState};
    for (Invariant invariant : order) {
        const std::string name = InvariantName(invariant);
        // The time bound is placed with the per-call checks, before output.finite.
        if (invariant == Invariant::kFiniteOutput && selection.Runs(kTimeBoundName)) {
            AddTimeBound(tallies.stalls, in_process, limits, report);
        }
        if (!selection.Runs(name)) continue;
        if (invariant == Invariant::kNoAllocation && !testhost::alloc::Available()) {
            report->Add(name, Status::kWarn,
                        "not observed: this program was built without the allocation watch");
            continue;
        }
        if (invariant == Invariant::kNoLock && !LocksObserved()) {
            report->Add(name, Status::kWarn,
                        "not observed: this program was built without the lock interposition");
            continue;
        }
        if (invariant == Invariant::kNoSystemCall && !SystemCallsUnobserved(tallies).empty()) {
            report->Add(name, Status::kWarn, SystemCallsUnobserved(tallies));
            continue;
        }
        AddInvariant(name, tallies.invariants[static_cast<int>(invariant)], report);
    }
}

/// A Windows DLL's start-up code, run once on its own in a child first (a library whose
/// start-up fails cannot be validated): why it failed, or empty (also when it is left to each
/// check's child, or there is none).
std::string StartUpFailure(const ValidateOptions& options, const testhost::ModuleLibrary& library) {
    if (options.in_process || !library.IsPe()) return "";
    const ChildOutcome outcome = RunIsolated(
        [&](Channel& channel) {
            channel.SetContext("starting the library");
            std::string why;
            if (!library.Start(&why)) channel.Send(ChildMessage::Internal(why));
        },
        SandboxLimits());
    std::string why;
    for (const ChildMessage& m : outcome.messages) {
        if (m.kind == ChildMessage::Kind::kInternal) why = m.text;
    }
    if (!outcome.Finished()) why = options.module_path + ": its start-up code " + outcome.detail;
    return why;
}

/// Runs the checks and writes the report (lines or JSON, and JUnit when asked); the exit
/// status.
int RunAndReport(const ValidateOptions& options, const testhost::ModuleLibrary& library,
                 const Selection& selection, TempOutput* junit, std::ostream& out) {
    RunInfo info;
    info.module_path = options.module_path;
    info.level = options.level;
    info.seed = options.seed;
    Report report(info, options.json ? nullptr : &out);
    if (!options.json) {
        out << "Validating " << options.module_path << " at level " << options.level
            << " with seed " << options.seed << std::endl;
    }
    const SandboxLimits limits;
    Tallies tallies;
    RunChecks(options, library, selection, limits, &tallies, &report);
    AddPerCallResults(tallies, selection, options.in_process, limits, &report);

    if (options.json) {
        report.WriteJson(out);
    } else {
        out << report.Summary() << std::endl;
    }
    if (junit) {
        junit->Write(JunitXml(options.module_path, report));
        junit->Commit();
    }
    return report.ExitStatus();
}

}  // namespace

int RunValidate(const ValidateOptions& options, std::ostream& out, std::ostream& err) {
    if (options.level < 1 || options.level > 5) {
        err << "qvhost validate: --level must be 1 to 5" << std::endl;
        return 2;
    }
    // The report file is checked and begun (under a temporary name) before the module is
    // loaded: it is never the module itself, however spelt, nor a read-only file.
    std::unique_ptr<TempOutput> junit;
    if (!options.junit.empty()) {
        RefuseSameFiles({{"the module", options.module_path}}, {{"--junit", options.junit}});
        junit = std::make_unique<TempOutput>(options.junit);
    }
    std::string error;
    // A Windows DLL's start-up code is left to each check's child (see RunEntry); the system's
    // loader runs a library's constructors at once.
    std::unique_ptr<testhost::ModuleLibrary> library =
        testhost::ModuleLibrary::Load(options.module_path, &error, /*start=*/options.in_process);
    if (!library) {
        err << "qvhost validate: " << error << std::endl;
        return 2;
    }
    const std::string start_failure = StartUpFailure(options, *library);
    if (!start_failure.empty()) {
        err << "qvhost validate: " << start_failure << std::endl;
        return 2;
    }
    const Selection selection(options.only, options.skip);
    const std::string usage = SelectionError(selection);
    if (!usage.empty()) {
        err << "qvhost validate: " << usage << std::endl;
        return 2;
    }
    return RunAndReport(options, *library, selection, junit.get(), out);
}

void AddValidateCommand(CLI::App& app) {
    auto options = std::make_shared<ValidateOptions>();
    CLI::App* command = app.add_subcommand(
        "validate",
        "Check a module library against the rules of the format: descriptor, lifecycle, "
        "processing under every configuration, hostile pin values and events. Exit status 0 "
        "when every check passed, 1 when one failed, 2 for bad usage or an unloadable library.");
    command->add_option("MODULE", options->module_path, "The module library (.qvp)")->required();
    command
        ->add_option("--level", options->level,
                     "How much to check, 1 (a second or two) to 5 (the most configurations and "
                     "the longest runs)")
        ->check(CLI::Range(1, 5))
        ->capture_default_str();
    command->add_option("--seed", options->seed, "Seed of every random choice of the run")
        ->capture_default_str();
    command->add_flag("--json", options->json, "Print one JSON object instead of lines");
    command
        ->add_option("--only", options->only,
                     "Run only these checks: a name (process.block-invariance) or a group "
                     "(process); repeat or separate with commas")
        ->delimiter(',')
        ->allow_extra_args(false);
    command
        ->add_option("--skip", options->skip,
                     "Leave out these checks (names or groups, as for --only)")
        ->delimiter(',')
        ->allow_extra_args(false);
    command->add_option("--junit", options->junit,
                        "Also write the results as JUnit XML to this file, for CI");
    command->add_flag("--in-process", options->in_process,
                      "Run the checks in this process, without forking, for a debugger (a crash "
                      "ends the run; no call is timed)");
    command->callback([options]() {
        const int status = RunValidate(*options, ToolStdoutStream(), std::cerr);
        if (status != 0) throw CLI::RuntimeError(status);
    });
}

}  // namespace qvhost::validate
