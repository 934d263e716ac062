/*
 * Builds one JSON object as text, field by field. Each adder of JsonLine writes the name through
 * key(), appends its value to body_ and returns the line itself, so calls can be chained; the
 * braces are added only when the object is read out. Names and text values go through jsonString,
 * which does the escaping.
 */
#include "platform/json.h"

#include <cmath>
#include <cstdio>

#include "platform/utf8.h"

namespace pelkon {

namespace {

void appendHex4(std::string& out, unsigned value) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(value >> shift) & 0xF]);
}

}  // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t at = 0; at < text.size();) {
        Utf8Char c = readUtf8(text.data() + at, text.size() - at);
        if (!c.wellFormed) {
            appendHex4(out, 0xDC00 + static_cast<unsigned char>(text[at]));
        } else if (c.code == '"' || c.code == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c.code));
        } else if (c.code < 0x20) {
            switch (c.code) {
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default: appendHex4(out, static_cast<unsigned>(c.code));
            }
        } else {
            out.append(text.data() + at, c.length);
        }
        at += c.length;
    }
    return out + "\"";
}

void JsonLine::key(const char* name) {
    // An empty body_ means the first field, which takes no comma. A name used twice is written
    // twice.
    if (!body_.empty()) body_ += ",";
    body_ += jsonString(name) + ":";
}

JsonLine& JsonLine::text(const char* name, std::string_view value) {
    key(name);
    body_ += jsonString(value);
    return *this;
}

JsonLine& JsonLine::number(const char* name, int64_t value) {
    key(name);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::number(const char* name, double value, int decimals) {
    key(name);
    if (!std::isfinite(value)) {
        body_ += "null";
        return *this;
    }
    // The largest double has 309 digits before the point; with a sign, the point and the closing
    // zero that leaves room for 88 decimals.
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.*f", decimals, value);
    body_ += digits;
    return *this;
}

JsonLine& JsonLine::flag(const char* name, bool value) {
    key(name);
    body_ += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::null(const char* name) {
    key(name);
    body_ += "null";
    return *this;
}

JsonLine& JsonLine::texts(const char* name, const std::vector<std::string>& values) {
    key(name);
    body_ += "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) body_ += ',';
        body_ += jsonString(values[i]);
    }
    body_ += "]";
    return *this;
}

// Appended unchecked and unescaped: the caller must pass one complete value without a line end.
JsonLine& JsonLine::raw(const char* name, std::string_view json) {
    key(name);
    body_ += json;
    return *this;
}

}  // namespace pelkon
