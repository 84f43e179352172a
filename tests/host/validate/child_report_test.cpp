// The child's report on its own: every kind of message survives Encode and Decode unchanged, and
// a line that is not a whole message (cut short by a dying child, or garbled) is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChildReport.h"

namespace qvhost::validate {
namespace {

using Kind = ChildMessage::Kind;

TEST(ValidateChildReport, EveryKindSurvivesARoundTrip) {
    const std::vector<ChildMessage> messages = {
        ChildMessage::Result("process.rates", Status::kPass, "12 configurations"),
        ChildMessage::Result("pins.fuzz", Status::kFail, "crashed with SIGSEGV"),
        ChildMessage::Result("output.subnormal-tail", Status::kWarn, ""),
        ChildMessage::Violation("call.writes-block", "3 of 64 \"Out\" samples not written"),
        ChildMessage::Counts("call.no-allocation", 18446744073709551615u, 0, 7),
        ChildMessage::Identity("Tapweave2", "tw2"),
        ChildMessage::Identity("", ""),
        ChildMessage::Internal("the validator failed: bad_alloc"),
        ChildMessage::End(),
    };
    for (const ChildMessage& m : messages) {
        const std::string line = Encode(m);
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        ChildMessage back = ChildMessage::Internal("not overwritten");
        ASSERT_TRUE(Decode(line, &back));
        EXPECT_TRUE(back == m);
    }
}

TEST(ValidateChildReport, TabsAndLineEndsInsideAFieldBecomeBlanks) {
    const ChildMessage m = ChildMessage::Result("a\tb", Status::kFail, "line one\nline two\r\tend");
    ChildMessage back;
    ASSERT_TRUE(Decode(Encode(m), &back));
    EXPECT_EQ(back.kind, Kind::kResult);
    EXPECT_EQ(back.name, "a b");
    EXPECT_EQ(back.status, Status::kFail);
    EXPECT_EQ(back.text, "line one line two  end");
}

TEST(ValidateChildReport, MalformedOrTruncatedLinesAreRefused) {
    const std::string full_counts = Encode(ChildMessage::Counts("call.guard-zones", 10, 2, 1));
    const std::vector<std::string> bad = {
        "",
        "Q\tname",                             // unknown kind
        "r\tx\tPASS\tmessage",                 // kinds are case-sensitive
        "R\tprocess.rates\tPASS",              // result without its message
        "R\tprocess.rates\tOK\tmessage",       // not a status word
        "R\tprocess.rates\tPASS\tmsg\textra",  // one field too many
        "V\tcall.writes-block",                // violation without its text
        "C\tcall.guard-zones\t10\t2",          // counts cut short
        "C\tcall.guard-zones\t10\t-2\t1",      // not a whole number
        "C\tcall.guard-zones\t1e3\t0\t0",
        "C\tcall.guard-zones\t\t0\t0",
        "C\tcall.guard-zones\t18446744073709551616\t0\t0",  // one past the largest count
        "M\tname",
        "X",
        "X\ta\tb",
        "END\t",
        "EN",
        full_counts.substr(0, full_counts.size() - 2),  // the last field cut off with its tab
    };
    for (const std::string& line : bad) {
        SCOPED_TRACE(line);
        ChildMessage m = ChildMessage::Internal("untouched");
        EXPECT_FALSE(Decode(line, &m));
        EXPECT_TRUE(m == ChildMessage::Internal("untouched"));
    }
}

TEST(ValidateChildReport, EveryProperPrefixOfAMessageIsRefusedOrAnotherWholeMessage) {
    // A child that dies mid-line leaves a prefix; the reader drops unfinished lines, and none of
    // these prefixes may read as the message that was being written.
    const ChildMessage m = ChildMessage::Counts("call.inputs-untouched", 123, 4, 56);
    const std::string line = Encode(m);
    for (size_t n = 0; n < line.size(); ++n) {
        ChildMessage back;
        if (Decode(line.substr(0, n), &back)) {
            EXPECT_FALSE(back == m) << line.substr(0, n);
        }
    }
}

}  // namespace
}  // namespace qvhost::validate
