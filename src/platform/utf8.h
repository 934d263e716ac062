// The one reader of UTF-8 for every rule about text: what the terminal
// writer lets through (terminal.h), how names and texts are escaped for a
// terminal or a result line (escape.h), and kbxdump's text and markup.
//
// Well-formed means the Unicode standard's table of well-formed byte
// sequences: no overlong forms (C0, C1, E0 80-9F, F0 80-8F), no surrogates
// (ED A0-BF), nothing past U+10FFFF (F4 90-BF, F5-FF), every continuation
// byte in 80-BF. A lone byte 80-FF is not a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace pelkon {

// One character as read from the bytes.
struct Utf8Char {
    char32_t code = 0;       // the code point; for a byte that starts no character, that byte
    std::size_t length = 0;  // bytes taken: 1 to 4; 1 for a byte that starts no character
    bool wellFormed = false;  // false: `code` is a lone byte (0x80 to 0xFF) that starts no character
};

// The character at the start of `text` (at most `length` bytes, at least 1).
// ASCII is one well-formed byte; a byte that does not start a well-formed
// character comes back alone, `wellFormed` false, so a caller that walks
// by `length` goes on with the next byte.
Utf8Char readUtf8(const char* text, std::size_t length);

// The length of the well-formed character of two or more bytes at `text`,
// or 0 when none starts there (also for ASCII).
std::size_t utf8SequenceLength(const unsigned char* text, std::size_t length);

// Whether all of `text` is well-formed UTF-8.
bool isUtf8(std::string_view text);

// The C0 controls (U+0000 to U+001F), DEL (U+007F) and the C1 controls
// (U+0080 to U+009F): the code points a terminal may act on.
constexpr bool isControlCode(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code < 0xA0);
}

}  // namespace pelkon
