/*
 * Collects the results of a run in the order they are added and renders them as text, JSON or
 * JUnit XML. The totals are counted from the stored results whenever they are asked for, so there
 * is no separate counter to keep in step. Text going into JSON or XML passes through ValidUtf8 and
 * is then escaped for its format. The module's name and identifier appear in the JSON only if they
 * are set before WriteJson is called.
 */
#include "Report.h"

#include <stdio.h>

#include <ostream>
#include <sstream>

#include "TextFormat.h"

namespace qvhost::validate {

const char* StatusWord(Status status) {
    switch (status) {
        case Status::kPass:
            return "PASS";
        case Status::kFail:
            return "FAIL";
        case Status::kWarn:
            return "WARN";
    }
    // Reached only by a value outside the enum, which then reads as a failure and not as a pass.
    return "FAIL";
}

// The run info is copied, but the stream is only pointed to and must outlive the report.
Report::Report(const RunInfo& info, std::ostream* stream) : info_(info), stream_(stream) {}

void Report::Add(const CheckResult& result) {
    results_.push_back(result);
    // std::endl flushes, so the results so far are already out if a later check ends the process.
    if (stream_ != nullptr) *stream_ << Line(result) << std::endl;
}

int Report::Count(Status status) const {
    int n = 0;
    for (const CheckResult& r : results_) n += r.status == status ? 1 : 0;
    return n;
}

std::string Report::Line(const CheckResult& result) {
    std::string line = std::string(StatusWord(result.status)) + "  " + result.name;
    if (!result.message.empty()) line += ": " + result.message;
    return line;
}

std::string Report::Summary() const {
    return std::to_string(Passed()) + " passed, " + std::to_string(Failed()) + " failed, " +
           std::to_string(Warnings()) + " warnings";
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // The unsigned type matters: as a negative char, a UTF-8 byte such as 0xC3 would pass the test
    // for control characters below.
    for (unsigned char c : ValidUtf8(text)) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);  // UTF-8 passes through unchanged
                }
        }
    }
    return out + "\"";
}

void Report::WriteJson(std::ostream& out) const {
    out << "{\"module\":" << JsonString(PortableName(info_.module_path))
        << ",\"name\":" << JsonString(info_.name) << ",\"id\":" << JsonString(info_.id)
        << ",\"level\":" << info_.level << ",\"seed\":" << info_.seed << ",\"checks\":[";
    for (size_t i = 0; i < results_.size(); ++i) {
        const CheckResult& r = results_[i];
        std::string status = StatusWord(r.status);
        // Shifts "PASS" to "pass" letter by letter, which holds only while StatusWord returns
        // nothing but capitals.
        for (char& c : status) c = static_cast<char>(c - 'A' + 'a');
        out << (i == 0 ? "" : ",") << "{\"name\":" << JsonString(r.name)
            << ",\"status\":" << JsonString(status) << ",\"message\":" << JsonString(r.message)
            << "}";
    }
    // Warnings alone leave "ok" true, in line with ExitStatus.
    out << "],\"passed\":" << Passed() << ",\"failed\":" << Failed()
        << ",\"warnings\":" << Warnings() << ",\"ok\":" << (Failed() == 0 ? "true" : "false") << "}"
        << std::endl;
}

namespace {

// Serves both attribute values and element text, hence the escaped double quote. Control
// characters other than newline and tab become spaces, since XML 1.0 cannot carry most of them
// even as references.
std::string XmlText(const std::string& text) {
    std::string out;
    for (char c : ValidUtf8(text)) {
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

}  // namespace

std::string JunitXml(const std::string& module, const Report& report) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<testsuites>\n";
    out << "  <testsuite name=\"qvhost validate " << XmlText(PortableName(module)) << "\" tests=\""
        << report.Results().size() << "\" failures=\"" << report.Failed()
        << "\" errors=\"0\" skipped=\"0\">\n";
    for (const CheckResult& r : report.Results()) {
        // "process.block-invariance" gives the class name "validate.process"; a name without a dot
        // is its own group.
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
            // Only warnings get here, and they count among the tests but not among the failures.
            out << "      <system-out>WARN " << XmlText(r.message) << "</system-out>\n";
        }
        out << "    </testcase>\n";
    }
    out << "  </testsuite>\n</testsuites>\n";
    return out.str();
}

}  // namespace qvhost::validate
