/*
 * Turns printf-style arguments into short strings and raw bytes into escaped UTF-8 markup. For
 * markup, one validity check over the whole string picks the decoding; each character then becomes
 * a code point, which is escaped or encoded again as UTF-8.
 */
#include "kbxdump/common/text.h"

#include <cstdint>
#include <cstdio>

namespace pelkon::kbxdump {

std::string formattedList(const char* text, va_list args) {
    char line[512];
    int n = std::vsnprintf(line, sizeof line, text, args);
    // vsnprintf returns the length the full text would have, so n can exceed the buffer: 600
    // yields the 511 bytes kept. An encoding error (negative) and empty text both give an empty
    // string.
    if (n <= 0) return {};
    return std::string(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
}

std::string formatted(const char* text, ...) {
    va_list args;
    va_start(args, text);
    std::string line = formattedList(text, args);
    va_end(args);
    return line;
}

namespace {

// The length of the UTF-8 sequence at `at`, or 0 when none starts there.
std::size_t utf8Length(const std::string& s, std::size_t at) {
    // Past the end this reads 0, which is no continuation byte, so a sequence cut off by the end
    // of the string is refused below.
    auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned c = b(at);
    if (c < 0x80) return 1;
    // Continuation bytes (80 to BF) and C0 and C1, which could only begin overlong forms, get 0.
    std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4) return 0;
    uint32_t code = c & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (b(at + i) & 0x3F);
    }
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF))) return 0;
    if (code >= 0xD800 && code <= 0xDFFF) return 0;
    return n;
}

void putCharacter(std::string& out, uint32_t code) {
    switch (code) {
        case '&': out += "&amp;"; return;
        case '<': out += "&lt;"; return;
        case '>': out += "&gt;"; return;
        case '"': out += "&quot;"; return;
        default: break;
    }
    // Tab and line feed count as control characters here too.
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
        out += '?';
    } else if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

bool isUtf8(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t n = utf8Length(bytes, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string markupText(const std::string& bytes) {
    std::string out;
    bool utf8 = isUtf8(bytes);
    for (std::size_t at = 0; at < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[at]);
        std::size_t n = utf8 ? utf8Length(bytes, at) : 1;
        // The mask keeps the lead byte's payload: C3 A9 gives 3, then 3 << 6 | 0x29 = E9. In
        // Latin-1 the byte E9 is already the code, so both print alike.
        uint32_t code = n == 1 ? c : c & (0x7F >> n);
        for (std::size_t i = 1; i < n; ++i) code = code << 6 | (static_cast<unsigned char>(bytes[at + i]) & 0x3F);
        putCharacter(out, code);
        at += n;
    }
    return out;
}

}  // namespace pelkon::kbxdump
