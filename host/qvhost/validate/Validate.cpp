#include "Validate.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>

#include "AllocWatch.h"
#include "Checks.h"
#include "ChildReport.h"
#include "QVHost.h"
#include "Report.h"
#include "Sandbox.h"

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

std::string XmlText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') {
                    out += ' ';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

/// The results as JUnit XML: one test case per check (its group as the class name), a FAIL as a
/// failure, a WARN as a passing case with the warning in its output.
bool WriteJunit(const std::string& path, const std::string& module, const Report& report) {
    // Missing directories are created, as for every file qvhost writes.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (!parent.empty()) std::filesystem::create_directories(parent, error);
    std::ofstream out(path);
    if (!out) return false;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<testsuites>\n";
    out << "  <testsuite name=\"qvhost validate " << XmlText(module) << "\" tests=\""
        << report.Results().size() << "\" failures=\"" << report.Failed()
        << "\" errors=\"0\" skipped=\"0\">\n";
    for (const CheckResult& r : report.Results()) {
        const size_t dot = r.name.find('.');
        const std::string group = dot == std::string::npos ? r.name : r.name.substr(0, dot);
        out << "    <testcase classname=\"validate." << XmlText(group) << "\" name=\""
            << XmlText(r.name) << "\"";
        if (r.status == Status::kPass) {
            out << "/>\n";
            continue;
        }
        out << ">\n";
        if (r.status == Status::kFail) {
            out << "      <failure message=\"" << XmlText(r.message) << "\"/>\n";
        } else {
            out << "      <system-out>WARN " << XmlText(r.message) << "</system-out>\n";
        }
        out << "    </testcase>\n";
    }
    out << "  </testsuite>\n</testsuites>\n";
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

int RunValidate(const ValidateOptions& options, std::ostream& out, std::ostream& err) {
    if (options.level < 1 || options.level > 5) {
        err << "qvhost validate: --level must be 1 to 5" << std::endl;
        return 2;
    }
    std::string error;
    std::unique_ptr<testhost::ModuleLibrary> library =
        testhost::ModuleLibrary::Load(options.module_path, &error);
    if (!library) {
        err << "qvhost validate: " << error << std::endl;
        return 2;
    }

    // Every name a check can report, for --only and --skip.
    std::vector<std::string> all_names;
    for (const CheckEntry& entry : AllChecks()) {
        all_names.insert(all_names.end(), entry.names.begin(), entry.names.end());
    }
    for (int i = 0; i < kInvariantCount; ++i) {
        all_names.push_back(InvariantName(static_cast<Invariant>(i)));
    }
    all_names.push_back(kTimeBoundName);
    const Selection selection(options.only, options.skip);
    const std::string unknown = selection.Unknown(all_names);
    if (!unknown.empty()) {
        std::string list;
        for (const std::string& name : all_names) list += (list.empty() ? "" : ", ") + name;
        err << "qvhost validate: " << unknown << " names no check (checks: " << list << ")"
            << std::endl;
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
        bool wanted = false;
        for (const std::string& name : entry.names) wanted = wanted || selection.Runs(name);
        if (!wanted) continue;
        const std::function<void(Channel&)> body = [&](Channel& channel) {
            Context context(channel, *library, plan, options.seed);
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
        ChildOutcome outcome = options.in_process ? RunInProcess(body) : RunIsolated(body, limits);

        std::map<std::string, CheckResult> results;
        std::string internal;
        bool violated[kInvariantCount] = {};
        bool counted[kInvariantCount] = {};
        for (const ChildMessage& m : outcome.messages) {
            switch (m.kind) {
                case ChildMessage::Kind::kResult:
                    results.emplace(m.name, CheckResult{m.name, m.status, m.text});
                    break;
                case ChildMessage::Kind::kViolation:
                case ChildMessage::Kind::kCounts: {
                    const int i = InvariantIndex(m.name);
                    if (i < 0) break;
                    if (m.kind == ChildMessage::Kind::kViolation) {
                        violated[i] = true;
                        if (merged[i].first.empty()) {
                            merged[i].first = m.text + " [" + entry.names.front() + "]";
                        }
                    } else {
                        counted[i] = true;
                        merged[i].checked += m.checked;
                        merged[i].violations += m.violations;
                        merged[i].exempt += m.exempt;
                    }
                    break;
                }
                case ChildMessage::Kind::kIdentity:
                    report.SetIdentity(m.name, m.text);
                    break;
                case ChildMessage::Kind::kInternal:
                    internal = m.text;
                    break;
                case ChildMessage::Kind::kEnd:
                    break;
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
            if (!selection.Runs(name)) continue;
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
        if (invariant == Invariant::kFiniteOutput && selection.Runs(kTimeBoundName)) {
            // Placed with the per-call checks, after the time bound.
            if (options.in_process) {
                report.Add(kTimeBoundName, Status::kWarn,
                           "not observed: --in-process times no call");
            } else if (stalls.violations > 0) {
                report.Add(kTimeBoundName, Status::kFail, stalls.first);
            } else {
                report.Add(kTimeBoundName, Status::kPass,
                           "every call returned within " +
                               std::to_string(static_cast<int>(limits.call_seconds)) + " s");
            }
        }
        if (!selection.Runs(name)) continue;
        if (invariant == Invariant::kNoAllocation && !testhost::alloc::Available()) {
            report.Add(name, Status::kWarn,
                       "not observed: this program was built without the allocation watch");
            continue;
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
    if (!options.junit.empty() && !WriteJunit(options.junit, options.module_path, report)) {
        err << "qvhost validate: cannot write '" << options.junit << "'" << std::endl;
        return 2;
    }
    return report.ExitStatus();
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
        const int status = RunValidate(*options, std::cout, std::cerr);
        if (status != 0) throw CLI::RuntimeError(status);
    });
}

}  // namespace qvhost::validate
