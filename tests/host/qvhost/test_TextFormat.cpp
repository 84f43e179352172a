// The escapes that keep file names valid UTF-8 in JSON and XML and harmless on a terminal:
// which bytes are escaped, and that the portable form gives every name back.
#include <gtest/gtest.h>

#include <string>

#include "TextFormat.h"

namespace qvhost {
namespace {

struct EscapeCase {
    const char* what;
    std::string text;
    std::string portable;  ///< PortableName
    std::string terminal;  ///< TerminalSafe
    std::string valid;     ///< ValidUtf8
};

TEST(QvhostTextFormat, EscapesExactlyTheBytesThatAreNotPlainUtf8) {
    const EscapeCase cases[] = {
        {"plain", "take1.wav", "take1.wav", "take1.wav", "take1.wav"},
        {"UTF-8 letters stay", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb8",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb8",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb8"},
        {"a stray byte", "b\xff.wav", "b\\xff.wav", "b\\xff.wav", "b\\xff.wav"},
        {"a backslash", "a\\b", "a\\\\b", "a\\b", "a\\b"},
        {"an escape sequence", "x\x1b[31m", "x\\x1b[31m", "x\\x1b[31m", "x\x1b[31m"},
        {"DEL and C1 (U+009B)", "\x7f\xc2\x9b", "\\x7f\\xc2\\x9b", "\\x7f\\xc2\\x9b",
         "\x7f\xc2\x9b"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80",
         "\\xf4\\x90\\x80\\x80"},
        {"cut short at the end", "ok\xe2\x82", "ok\\xe2\\x82", "ok\\xe2\\x82", "ok\\xe2\\x82"},
        {"a NUL", std::string("a\0b", 3), "a\\x00b", "a\\x00b", std::string("a\0b", 3)},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PortableName(c.text), c.portable);
        EXPECT_EQ(TerminalSafe(c.text), c.terminal);
        EXPECT_EQ(ValidUtf8(c.text), c.valid);
    }
}

// The bytes of a name from its portable form, as docs/qvhost.md tells a reader to get them.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i] == '\\' && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST(QvhostTextFormat, EveryTwoByteNameComesBack) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string name = {static_cast<char>(a), static_cast<char>(b), '\\', 'x'};
            ASSERT_EQ(Unescape(PortableName(name)), name) << a << " " << b;
        }
    }
}

}  // namespace
}  // namespace qvhost
