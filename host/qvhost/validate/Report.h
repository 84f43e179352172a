// Results of a validation run and their presentations: one line per check for people, one JSON
// object for machines, and JUnit XML for CI.
#ifndef QV_VALIDATE_REPORT_H
#define QV_VALIDATE_REPORT_H

#include <stdint.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace qvhost::validate {

enum class Status { kPass, kFail, kWarn };

/// "PASS", "FAIL" or "WARN".
const char* StatusWord(Status status);

struct CheckResult {
    std::string name;  ///< dotted check name, e.g. "process.block-invariance"
    Status status = Status::kPass;
    std::string message;  ///< the reason of a FAIL or WARN; a short summary of a PASS
};

/// What the run was about, for the heading and the JSON object.
struct RunInfo {
    std::string module_path;
    std::string name;  ///< the module's name and identifier, once known
    std::string id;
    int level = 1;
    uint64_t seed = 0;
};

class Report {
public:
    /// With `stream` set, every result is printed as a line the moment it is added.
    Report(const RunInfo& info, std::ostream* stream);

    void Add(const CheckResult& result);
    void SetIdentity(const std::string& name, const std::string& id) {
        info_.name = name;
        info_.id = id;
    }
    void Add(const std::string& name, Status status, const std::string& message) {
        Add(CheckResult{name, status, message});
    }

    const std::vector<CheckResult>& Results() const { return results_; }
    int Passed() const { return Count(Status::kPass); }
    int Failed() const { return Count(Status::kFail); }
    int Warnings() const { return Count(Status::kWarn); }
    /// The run's exit status: 0 when no check failed, else 1.
    int ExitStatus() const { return Failed() == 0 ? 0 : 1; }

    /// "N passed, N failed, N warnings".
    std::string Summary() const;
    /// The whole run as one JSON object (one line).
    void WriteJson(std::ostream& out) const;

    /// One result as its text line, without a line end.
    static std::string Line(const CheckResult& result);

private:
    int Count(Status status) const;

    RunInfo info_;
    std::ostream* stream_;
    std::vector<CheckResult> results_;
};

/// The results of a run on `module` as JUnit XML: one test case per check (its group as the class
/// name), a FAIL as a failure, a WARN as a passing case with the warning in its output.
std::string JunitXml(const std::string& module, const Report& report);

/// `text` as a JSON string literal, quotes included.
std::string JsonString(const std::string& text);

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_REPORT_H
