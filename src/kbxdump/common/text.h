// Text for kbxdump's listings, reports and pictures: printf-style lines of
// at most 511 bytes, and the file's strings made fit for a page.
#pragma once

#include <cstdarg>
#include <string>

namespace pelkon::kbxdump {

std::string formatted(const char* text, ...) __attribute__((format(printf, 1, 2)));
std::string formattedList(const char* text, va_list args) __attribute__((format(printf, 1, 0)));

// Whether the bytes are UTF-8 throughout (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool isUtf8(const std::string& bytes);

// A string of the file, or a file name, as XML or HTML character data in
// UTF-8: taken as UTF-8 when it is valid UTF-8 and as Latin-1 otherwise;
// markup characters as entities, control characters as '?'.
std::string markupText(const std::string& bytes);

}  // namespace pelkon::kbxdump
