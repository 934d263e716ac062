/*
 * Turns arbitrary bytes into text that stays on one line, and back. appendEscaped does the
 * encoding and escapeText wraps it; needsEscaping makes the same tests in the same order but stops
 * at the first byte that would change, so the two must be altered together. Decoding needs no
 * UTF-8 reader, since the encoder spells each rejected byte as its own escape.
 */
#include "platform/escape.h"

#include "platform/utf8.h"

namespace pelkon {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII but the backslash: passes as it is.
bool plain(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '\\';
}

// The byte is unsigned so that both halves index 0 to 15: 0x9b gives '9' and 'b'.
void appendHex(std::string& out, unsigned char byte) {
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto c = static_cast<unsigned char>(text[at]);
        if (plain(c)) {
            std::size_t run = at + 1;
            while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
            out.append(text.data() + at, run - at);
            at = run;
            continue;
        }
        if (c < 0x80) {
            if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\\') {
                out += "\\\\";
            } else {
                appendHex(out, c);
            }
            ++at;
            continue;
        }
        Utf8Char ch = readUtf8(text.data() + at, text.size() - at);
        if (ch.wellFormed && !isControlCode(ch.code)) {
            out.append(text.data() + at, ch.length);
        } else {
            // A malformed sequence has length 1, so reading resumes at the very next byte: C3 28
            // becomes \xc3 and then a plain "(". A C1 control has length 2 and both its bytes are
            // spelled out.
            for (std::size_t i = 0; i < ch.length; ++i) appendHex(out, static_cast<unsigned char>(text[at + i]));
        }
        at += ch.length;
    }
}

std::string escapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

bool needsEscaping(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto c = static_cast<unsigned char>(text[at]);
        if (plain(c)) {
            ++at;
            continue;
        }
        if (c < 0x80) return true;
        Utf8Char ch = readUtf8(text.data() + at, text.size() - at);
        if (!ch.wellFormed || isControlCode(ch.code)) return true;
        at += ch.length;
    }
    return false;
}

std::string unescapeText(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        char c = escaped[i];
        // A backslash that ends the text has nothing to combine with and is copied.
        if (c != '\\' || i + 1 >= escaped.size()) {
            out.push_back(c);
            continue;
        }
        char next = escaped[i + 1];
        if (next == 't' || next == 'n' || next == '\\') {
            out.push_back(next == 't' ? '\t' : next == 'n' ? '\n' : '\\');
            ++i;
        } else if (next == 'x' && i + 3 < escaped.size() && hexValue(escaped[i + 2]) >= 0 &&
                   hexValue(escaped[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hexValue(escaped[i + 2]) * 16 + hexValue(escaped[i + 3])));
            // Skips "xHH"; the loop's own step passes the backslash.
            i += 3;
        } else {
            // Only the backslash is copied; the byte after it takes its own turn in the loop.
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace pelkon
