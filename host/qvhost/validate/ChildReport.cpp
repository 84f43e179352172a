/*
 * Turns a child's messages into tab-separated lines and back. Encode picks the fields that count
 * for the kind, and Join cleans and links them. Decode splits the line, matches the tag together
 * with the field count, and rebuilds the message. Both directions share the tags and the field
 * order, so a change to the layout of a kind must be made in both.
 */
#include "ChildReport.h"

#include <string.h>

#include <vector>

namespace qvhost::validate {

namespace {

// The kind letters on the wire.
constexpr const char* kResultTag = "R";
constexpr const char* kViolationTag = "V";
constexpr const char* kCountsTag = "C";
constexpr const char* kIdentityTag = "M";
constexpr const char* kInternalTag = "X";
constexpr const char* kEndTag = "END";

// Separators inside a field are replaced one for one, so a field can neither add a column nor end
// the line early. Decode does not bring them back.
std::string Join(const std::vector<std::string>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += '\t';
        for (char c : fields[i]) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    return line;
}

// Empty fields are kept, the last one included: a result with an empty text ends in a tab and
// still splits into four. There is at least one field even for an empty line, so Decode may read
// f[0].
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

bool ParseCount(const std::string& text, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 lowers the limit
        // to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

bool ParseStatus(const std::string& text, Status* status) {
    // Compares with StatusWord, which Encode also writes with, so the two cannot drift apart. A
    // new Status must join this list or its lines are refused.
    for (Status s : {Status::kPass, Status::kFail, Status::kWarn}) {
        if (text == StatusWord(s)) {
            *status = s;
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

ChildMessage Make(ChildMessage::Kind kind, const std::string& name, const std::string& text) {
    ChildMessage m;
    m.kind = kind;
    m.name = name;
    m.text = text;
    return m;
}

}  // namespace

ChildMessage ChildMessage::Result(const std::string& check, Status status,
                                  const std::string& text) {
    ChildMessage m = Make(Kind::kResult, check, text);
    m.status = status;
    return m;
}

ChildMessage ChildMessage::Violation(const std::string& invariant, const std::string& text) {
    return Make(Kind::kViolation, invariant, text);
}

ChildMessage ChildMessage::Counts(const std::string& invariant, uint64_t checked,
                                  uint64_t violations, uint64_t exempt) {
    ChildMessage m = Make(Kind::kCounts, invariant, "");
    m.checked = checked;
    m.violations = violations;
    m.exempt = exempt;
    return m;
}

ChildMessage ChildMessage::Identity(const std::string& module_name, const std::string& module_id) {
    return Make(Kind::kIdentity, module_name, module_id);
}

ChildMessage ChildMessage::Internal(const std::string& text) {
    return Make(Kind::kInternal, "", text);
}

ChildMessage ChildMessage::End() {
    // A default ChildMessage already is the end message, so this relies on kEnd staying the
    // default kind.
    return ChildMessage();
}

bool ChildMessage::operator==(const ChildMessage& other) const {
    return kind == other.kind && name == other.name && text == other.text &&
           status == other.status && checked == other.checked && violations == other.violations &&
           exempt == other.exempt;
}

std::string Encode(const ChildMessage& m) {
    switch (m.kind) {
        case ChildMessage::Kind::kResult:
            return Join({kResultTag, m.name, StatusWord(m.status), m.text});
        case ChildMessage::Kind::kViolation:
            return Join({kViolationTag, m.name, m.text});
        case ChildMessage::Kind::kCounts:
            return Join({kCountsTag, m.name, std::to_string(m.checked),
                         std::to_string(m.violations), std::to_string(m.exempt)});
        case ChildMessage::Kind::kIdentity:
            return Join({kIdentityTag, m.name, m.text});
        case ChildMessage::Kind::kInternal:
            return Join({kInternalTag, m.text});
        case ChildMessage::Kind::kEnd:
            break;
    }
    return kEndTag;
}

bool Decode(const std::string& line, ChildMessage* message) {
    const std::vector<std::string> f = Split(line);
    const std::string& tag = f[0];
    ChildMessage m;
    bool ok = false;
    if (tag == kResultTag && f.size() == 4) {
        // kPass only holds the place until ParseStatus overwrites it; an unknown word leaves ok
        // false.
        m = ChildMessage::Result(f[1], Status::kPass, f[3]);
        ok = ParseStatus(f[2], &m.status);
    } else if (tag == kViolationTag && f.size() == 3) {
        m = ChildMessage::Violation(f[1], f[2]);
        ok = true;
    } else if (tag == kCountsTag && f.size() == 5) {
        m = ChildMessage::Counts(f[1], 0, 0, 0);
        ok = ParseCount(f[2], &m.checked) && ParseCount(f[3], &m.violations) &&
             ParseCount(f[4], &m.exempt);
    } else if (tag == kIdentityTag && f.size() == 3) {
        m = ChildMessage::Identity(f[1], f[2]);
        ok = true;
    } else if (tag == kInternalTag && f.size() == 2) {
        m = ChildMessage::Internal(f[1]);
        ok = true;
    } else if (tag == kEndTag && f.size() == 1) {
        m = ChildMessage::End();
        ok = true;
    }
    // Copied only on full success, so a refused line leaves the caller's message as it was, even
    // when some counts of m were already read.
    if (ok) *message = m;
    return ok;
}

}  // namespace qvhost::validate
