#include "Validate.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <memory>

#include "AllocWatch.h"
#include "Checks.h"
#include "QVHost.h"
#include "Report.h"
#include "Sandbox.h"

namespace qvvalidate {

namespace {

/// The per-call checks, merged over every child.
struct Merged {
    uint64_t checked = 0;
    uint64_t violations = 0;
    uint64_t exempt = 0;
    std::string first;  ///< the first violation, with the check it happened in
};

uint64_t Number(const std::string& text) {
    try {
        return std::stoull(text);
    } catch (...) {
        return 0;
    }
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

}  // namespace

int RunValidate(const ValidateOptions& options, std::ostream& out, std::ostream& err) {
    if (options.level < 1 || options.level > 5) {
        err << "qvhost validate: --level must be 1 to 5" << std::endl;
        return 2;
    }
    std::string error;
    std::unique_ptr<qvhost::ModuleLibrary> library =
        qvhost::ModuleLibrary::Load(options.module_path, &error);
    if (!library) {
        err << "qvhost validate: " << error << std::endl;
        return 2;
    }

    RunInfo info;
    info.module_path = options.module_path;
    info.level = options.level;
    info.seed = options.seed;
    Report report(info, options.json ? nullptr : &out);
    if (!options.json) {
        out << "Validating " << options.module_path << " at level " << options.level
            << " with seed " << options.seed << std::endl;
    }

    const Plan plan = Plan::ForLevel(options.level);
    SandboxLimits limits;
    Merged merged[kInvariantCount];
    Merged stalls;

    for (const CheckEntry& entry : AllChecks()) {
        if (entry.min_level > options.level) continue;
        ChildOutcome outcome = RunIsolated(
            [&](Channel& channel) {
                Context context(channel, *library, plan, options.seed);
                if (entry.needs_model) {
                    std::string why;
                    if (!context.LoadModel(&why)) {
                        for (const std::string& name : entry.names) {
                            context.Result(name, Status::kFail,
                                           "cannot create an instance: " + why);
                        }
                        return;
                    }
                }
                entry.body(context);
                context.tally.Flush();
            },
            limits);

        std::map<std::string, CheckResult> results;
        std::string internal;
        bool violated[kInvariantCount] = {};
        bool counted[kInvariantCount] = {};
        for (const std::vector<std::string>& m : outcome.messages) {
            if (m.empty()) continue;
            if (m[0] == "R" && m.size() >= 4) {
                Status status = m[2] == "PASS"   ? Status::kPass
                                : m[2] == "WARN" ? Status::kWarn
                                                 : Status::kFail;
                results.emplace(m[1], CheckResult{m[1], status, m[3]});
            } else if ((m[0] == "V" && m.size() >= 3) || (m[0] == "C" && m.size() >= 5)) {
                for (int i = 0; i < kInvariantCount; ++i) {
                    if (m[1] != InvariantName(static_cast<Invariant>(i))) continue;
                    if (m[0] == "V") {
                        violated[i] = true;
                        if (merged[i].first.empty()) {
                            merged[i].first = m[2] + " [" + entry.names.front() + "]";
                        }
                    } else {
                        counted[i] = true;
                        merged[i].checked += Number(m[2]);
                        merged[i].violations += Number(m[3]);
                        merged[i].exempt += Number(m[4]);
                    }
                }
            } else if (m[0] == "M" && m.size() >= 3) {
                report.SetIdentity(m[1], m[2]);
            } else if (m[0] == "X" && m.size() >= 2) {
                internal = m[1];
            }
        }
        // A child that died after a violation sent no counts; the violation still counts.
        for (int i = 0; i < kInvariantCount; ++i) {
            if (violated[i] && !counted[i]) ++merged[i].violations;
        }
        std::string fate = outcome.Describe();
        const std::string sanitizer = SanitizerLine(outcome.stderr_text);
        if (!outcome.Finished() && !sanitizer.empty()) fate += " (" + sanitizer + ")";
        if (outcome.kind == ChildOutcome::Kind::kStalled) {
            ++stalls.violations;
            if (stalls.first.empty()) stalls.first = fate + " [" + entry.names.front() + "]";
        }
        for (const std::string& name : entry.names) {
            auto it = results.find(name);
            if (it != results.end()) {
                // A check that reported PASS before its child died did not finish either.
                if (!outcome.Finished() && it->second.status != Status::kFail) {
                    report.Add(name, Status::kFail, fate);
                } else {
                    report.Add(it->second);
                }
            } else if (!outcome.Finished()) {
                report.Add(name, Status::kFail, fate);
            } else {
                report.Add(name, Status::kFail,
                           internal.empty() ? "the check reported no result" : internal);
            }
        }
    }

    // The per-call checks, over all of the above.
    const Invariant order[] = {Invariant::kWritesBlock,  Invariant::kStaysInBlock,
                               Invariant::kGuardZones,   Invariant::kInputsUntouched,
                               Invariant::kNoAllocation, Invariant::kFiniteOutput,
                               Invariant::kFpState};
    for (Invariant invariant : order) {
        const Merged& m = merged[static_cast<int>(invariant)];
        const std::string name = InvariantName(invariant);
        if (invariant == Invariant::kNoAllocation && !qvhost::alloc::Available()) {
            report.Add(name, Status::kWarn,
                       "not observed: this program was built without the allocation watch");
            continue;
        }
        if (invariant == Invariant::kFiniteOutput) {
            // Placed with the per-call checks, after the time bound.
            if (stalls.violations > 0) {
                report.Add(kTimeBoundName, Status::kFail, stalls.first);
            } else {
                report.Add(kTimeBoundName, Status::kPass,
                           "every call returned within " +
                               std::to_string(static_cast<int>(limits.call_seconds)) + " s");
            }
        }
        if (!m.first.empty()) {
            report.Add(name, Status::kFail,
                       m.first + " (" + Plural(m.violations, "call") + " of " +
                           std::to_string(m.checked) + " failed this check)");
        } else {
            std::string summary = Plural(m.checked, "call");
            if (m.exempt > 0) {
                summary +=
                    ", " + std::to_string(m.exempt) + " of them exempt after a choice change";
            }
            report.Add(name, Status::kPass, summary);
        }
    }

    if (options.json) {
        report.WriteJson(out);
    } else {
        out << report.Summary() << std::endl;
    }
    return report.ExitStatus();
}

}  // namespace qvvalidate

void AddValidateCommand(CLI::App& app) {
    auto options = std::make_shared<qvvalidate::ValidateOptions>();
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
    command->callback([options]() {
        const int status = qvvalidate::RunValidate(*options, std::cout, std::cerr);
        if (status != 0) throw CLI::RuntimeError(status);
    });
}
