// JSON lines for scripts, one writer for pelkon and kbxdump: one object a
// line, fields in the order they are added, never a line end inside.
// Strings are UTF-8; a byte that is not part of well-formed UTF-8 (utf8.h)
// is written \udcXX, as Python's "surrogateescape" reads it back, so any
// file name comes back byte for byte:
//   json.loads(line)["source"].encode("utf-8", "surrogateescape")
// Controls are \n, \t, \r, \b, \f or \u00XX; '"' and '\' are escaped.
// Numbers: integers as they are; a double with the digits it was given
// ("%.*f"), NaN and infinities as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelkon {

// `text` as a JSON string, quotes included.
std::string jsonString(std::string_view text);

class JsonLine {
public:
    JsonLine& text(const char* name, std::string_view value);
    JsonLine& number(const char* name, int64_t value);
    JsonLine& number(const char* name, double value, int decimals);
    JsonLine& flag(const char* name, bool value);
    JsonLine& null(const char* name);
    JsonLine& texts(const char* name, const std::vector<std::string>& values);
    // `json` is a value already written (another writer's object or list).
    JsonLine& raw(const char* name, std::string_view json);
    // "{...}", to stand in another object (raw).
    std::string object() const { return "{" + body_ + "}"; }
    // "{...}\n".
    std::string line() const { return object() + "\n"; }

private:
    void key(const char* name);
    std::string body_;
};

}  // namespace pelkon
