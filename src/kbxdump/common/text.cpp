#include "kbxdump/common/text.h"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/utf8.h"

namespace pelkon::kbxdump {

std::string formattedList(const char* text, va_list args) {
    // Most lines fit the first buffer; a longer one is made again at its size.
    char line[512];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(line, sizeof line, text, args);
    if (n < 0) {
        va_end(again);
        return {};
    }
    auto size = static_cast<std::size_t>(n);
    if (size < sizeof line) {
        va_end(again);
        return std::string(line, size);
    }
    std::string whole(size + 1, '\0');
    std::vsnprintf(whole.data(), whole.size(), text, again);
    va_end(again);
    whole.resize(size);
    return whole;
}

std::string formatted(const char* text, ...) {
    va_list args;
    va_start(args, text);
    std::string line = formattedList(text, args);
    va_end(args);
    return line;
}

namespace {

// Characters an XML or HTML page must not hold, or should not: the
// controls, surrogates and the non-characters.
bool unfitForMarkup(char32_t code) {
    return isControlCode(code) || (code >= 0xD800 && code <= 0xDFFF) || (code >= 0xFDD0 && code <= 0xFDEF) ||
           (code & 0xFFFE) == 0xFFFE || code > 0x10FFFF;
}

// Appends the character `code`, whose UTF-8 form is `bytes` (empty for a
// Latin-1 byte, encoded here).
void putCharacter(std::string& out, char32_t code, std::string_view bytes) {
    switch (code) {
        case '&': out += "&amp;"; return;
        case '<': out += "&lt;"; return;
        case '>': out += "&gt;"; return;
        case '"': out += "&quot;"; return;
        default: break;
    }
    if (unfitForMarkup(code)) {
        out += '?';
    } else if (!bytes.empty()) {
        out += bytes;
    } else if (code < 0x80) {
        out += static_cast<char>(code);
    } else {
        // Latin-1: one byte, two in UTF-8.
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string markupText(const std::string& bytes) {
    std::string out;
    bool utf8 = isUtf8(bytes);
    for (std::size_t at = 0; at < bytes.size();) {
        if (utf8) {
            Utf8Char c = readUtf8(bytes.data() + at, bytes.size() - at);
            putCharacter(out, c.code, std::string_view(bytes).substr(at, c.length));
            at += c.length;
        } else {
            putCharacter(out, static_cast<unsigned char>(bytes[at]), {});
            ++at;
        }
    }
    return out;
}

}  // namespace pelkon::kbxdump
