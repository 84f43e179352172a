// The child's report: the messages a check's child process sends its parent (results, per-call
// findings, the module's identity, the end of the run) and their encoding as text lines.
#ifndef QV_VALIDATE_CHILD_REPORT_H
#define QV_VALIDATE_CHILD_REPORT_H

#include <stdint.h>

#include <string>

#include "Report.h"

namespace qvhost::validate {

/// One message of the child's report. Which fields count depends on the kind.
struct ChildMessage {
    enum class Kind {
        kResult,     ///< a check's result: name, status, text
        kViolation,  ///< the first violation of a per-call invariant: name, text
        kCounts,     ///< a per-call invariant's tally: name, checked, violations, exempt
        kIdentity,   ///< the module's name (name) and identifier (text)
        kInternal,   ///< the validator itself failed in the child: text
        kEnd,        ///< the child's body returned
    };
    Kind kind = Kind::kEnd;
    std::string name;
    std::string text;
    Status status = Status::kPass;
    uint64_t checked = 0;
    uint64_t violations = 0;
    uint64_t exempt = 0;

    static ChildMessage Result(const std::string& check, Status status, const std::string& text);
    static ChildMessage Violation(const std::string& invariant, const std::string& text);
    static ChildMessage Counts(const std::string& invariant, uint64_t checked, uint64_t violations,
                               uint64_t exempt);
    static ChildMessage Identity(const std::string& module_name, const std::string& module_id);
    static ChildMessage Internal(const std::string& text);
    static ChildMessage End();

    bool operator==(const ChildMessage& other) const;
};

/// The message as one line, without its line end: a letter for the kind, then the fields, all
/// separated by tabs. Tabs and line ends inside a field become blanks.
std::string Encode(const ChildMessage& message);

/// Reads one line (without its line end) back. False for anything Encode does not write: an
/// unknown kind, a missing or extra field, a status that is not PASS, FAIL or WARN, a count that
/// is not a whole number.
bool Decode(const std::string& line, ChildMessage* message);

}  // namespace qvhost::validate

#endif  // QV_VALIDATE_CHILD_REPORT_H
