// `qvhost validate MODULE [--level 1..5] [--seed S] [--json] [--only NAME]... [--skip NAME]...
// [--junit FILE] [--in-process]`: loads a module library and runs
// named checks against it, each PASS, FAIL (with the reason) or WARN. The exit status is 0 when
// no check failed, 1 when one did, 2 for bad usage or a library that cannot be loaded.
#ifndef QV_VALIDATE_VALIDATE_H
#define QV_VALIDATE_VALIDATE_H

#include <stdint.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace qvhost::validate {

/// Registers the `validate` subcommand on `app`.
void AddValidateCommand(CLI::App& app);

constexpr uint64_t kDefaultSeed = 1;
constexpr int kDefaultLevel = 2;

struct ValidateOptions {
    std::string module_path;
    int level = kDefaultLevel;
    uint64_t seed = kDefaultSeed;
    bool json = false;
    /// Check names (or groups: "process" selects every "process.*") to run, none: all.
    std::vector<std::string> only;
    /// Check names or groups to leave out.
    std::vector<std::string> skip;
    /// Also write the results as JUnit XML to this file (through the tool's one output path:
    /// never the module, never a read-only file, replaced only once complete).
    std::string junit;
    /// Run every check in this process instead of a child (for a debugger).
    bool in_process = false;
};

/// Runs the checks of `options.level` and prints the report to `out` (lines, or one JSON
/// object); a usage error or an unloadable library is one line on `err`. Returns the exit
/// status (0, 1 or 2). Throws ToolError when the --junit file cannot be written.
int RunValidate(const ValidateOptions& options, std::ostream& out, std::ostream& err);

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_VALIDATE_H
