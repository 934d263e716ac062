/*
 * Reads UTF-8 strictly, one character at a time from the start of a buffer. isUtf8 walks a text
 * through readUtf8, which settles ASCII itself and has utf8SequenceLength check the byte ranges of
 * a longer character before it joins their bits.
 */
#include "platform/utf8.h"

namespace pelkon {

std::size_t utf8SequenceLength(const unsigned char* text, std::size_t length) {
    if (length == 0) return 0;
    unsigned char c = text[0];
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // Past this line n is at least 2 and fits in length, so text[1] may be read.
    if (n == 0 || n > length) return 0;
    // The second byte's range is narrower after E0, ED, F0 and F4: no
    // overlong forms, no surrogates, nothing past U+10FFFF.
    unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (text[1] < low || text[1] > high) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;
    }
    return n;
}

Utf8Char readUtf8(const char* text, std::size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (length == 0) return Utf8Char{};
    unsigned char first = bytes[0];
    if (first < 0x80) return Utf8Char{first, 1, true};
    std::size_t n = utf8SequenceLength(bytes, length);
    if (n == 0) return Utf8Char{first, 1, false};
    // E2 82 AC: n is 3, the mask 0x0F keeps 2, and the loop gives 0x82, then 0x20AC.
    char32_t code = first & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) code = code << 6 | (bytes[i] & 0x3F);
    return Utf8Char{code, n, true};
}

bool isUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        Utf8Char c = readUtf8(text.data() + at, text.size() - at);
        if (!c.wellFormed) return false;
        at += c.length;
    }
    return true;
}

}  // namespace pelkon
