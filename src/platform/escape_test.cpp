/*
 * Checks the UTF-8 reader, then the escaping rule that rests on it. Tables of chosen bytes pin
 * down the exact results at the edges of each range, and a run over random bytes checks the two
 * general promises: decoding restores the input, and the escaped text holds no control code or
 * malformed byte. The tables use EXPECT so that one bad row does not hide the others.
 */
#include "platform/escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/utf8.h"

namespace pelkon {
namespace {

TEST(Utf8Reader, WellFormedSequencesAndTheirEdges) {
    struct Case {
        const char* bytes;
        // Given apart from the bytes, so that a sequence can be cut short: E2 82 with size 2 must
        // fail for want of its third byte.
        std::size_t size;
        char32_t code;
        std::size_t length;
        bool wellFormed;
    } cases[] = {
        {"A", 1, 'A', 1, true},
        {"\x7f", 1, 0x7F, 1, true},
        {"\xc2\x80", 2, 0x80, 2, true},
        {"\xc2\x9f", 2, 0x9F, 2, true},
        {"\xc3\xa9", 2, 0xE9, 2, true},
        {"\xdf\xbf", 2, 0x7FF, 2, true},
        {"\xe0\xa0\x80", 3, 0x800, 3, true},
        {"\xed\x9f\xbf", 3, 0xD7FF, 3, true},
        {"\xef\xbf\xbe", 3, 0xFFFE, 3, true},
        {"\xf0\x90\x80\x80", 4, 0x10000, 4, true},
        {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF, 4, true},
        // Not characters: each comes back as its first byte alone.
        {"\x80", 1, 0x80, 1, false},
        {"\x9b", 1, 0x9B, 1, false},
        {"\xc0\x80", 2, 0xC0, 1, false},          // overlong NUL
        {"\xc1\xbf", 2, 0xC1, 1, false},          // overlong
        {"\xe0\x9f\xbf", 3, 0xE0, 1, false},      // overlong
        {"\xed\xa0\x80", 3, 0xED, 1, false},      // a surrogate
        {"\xf0\x8f\xbf\xbf", 4, 0xF0, 1, false},  // overlong
        {"\xf4\x90\x80\x80", 4, 0xF4, 1, false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", 4, 0xF5, 1, false},
        {"\xc3", 1, 0xC3, 1, false},              // cut short
        {"\xe2\x82", 2, 0xE2, 1, false},
        {"\xc3\x28", 2, 0xC3, 1, false},          // no continuation byte
    };
    for (const Case& c : cases) {
        Utf8Char ch = readUtf8(c.bytes, c.size);
        EXPECT_EQ(ch.code, c.code) << c.bytes;
        EXPECT_EQ(ch.length, c.length) << c.bytes;
        EXPECT_EQ(ch.wellFormed, c.wellFormed) << c.bytes;
        // Equal to wellFormed only because each well-formed row holds exactly one character; a row
        // with a good character and then a bad byte would need its own expectation.
        EXPECT_EQ(isUtf8(std::string_view(c.bytes, c.size)), c.wellFormed) << c.bytes;
    }
    EXPECT_TRUE(isUtf8(""));
    EXPECT_FALSE(isUtf8("caf\xc3\xa9 \xe9"));
}

TEST(EscapingRule, EveryClassOfByte) {
    struct Case {
        // A std::string and not a pointer, so that the row with a zero byte keeps all its 5 bytes.
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain name.mid", "plain name.mid"},
        {"a\tb\nc\\d", "a\\tb\\nc\\\\d"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\r\x1b[2J\x1b]0;t\x07\x7f", "\\x0d\\x1b[2J\\x1b]0;t\\x07\\x7f"},
        {"\xc2\x80\xc2\x9b\xc2\x9f", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f"},  // C1 controls as UTF-8
        {"\x9b" "31m", "\\x9b31m"},                                      // an 8-bit terminal's CSI
        {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb9", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb9"},
        {"caf\xe9", "caf\\xe9"},                          // Latin-1
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},              // a surrogate
        {"\xc0\xaf", "\\xc0\\xaf"},                       // overlong '/'
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"\\x41", "\\\\x41"},                             // what looks like an escape is escaped
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeText(c.text), c.escaped) << c.escaped;
        // Ties the yes-or-no answer to the real result, so the two walks over the text cannot
        // drift apart unnoticed.
        EXPECT_EQ(needsEscaping(c.text), c.text != c.escaped) << c.escaped;
        EXPECT_EQ(unescapeText(c.escaped), c.text) << c.escaped;
    }
}

TEST(EscapingRule, AnyBytesComeBackAndNothingActsOnATerminal) {
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(26);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 23, the empty text included.
        std::string text(random() % 24, '\0');
        // One byte in four is drawn from 0x80 to 0xBF, the UTF-8 continuation bytes, so that
        // well-formed sequences and C1 controls turn up more often than among evenly spread bytes.
        for (char& c : text) c = static_cast<char>(random() % 4 == 0 ? 0x80 + random() % 0x40 : random() % 256);
        std::string escaped = escapeText(text);
        ASSERT_EQ(unescapeText(escaped), text);
        // Only printable ASCII and well-formed UTF-8 from U+00A0 on.
        for (std::size_t at = 0; at < escaped.size();) {
            Utf8Char ch = readUtf8(escaped.data() + at, escaped.size() - at);
            ASSERT_TRUE(ch.wellFormed && !isControlCode(ch.code)) << escaped;
            at += ch.length;
        }
    }
}

}  // namespace
}  // namespace pelkon
