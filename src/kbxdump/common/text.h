// Text for kbxdump's listings, reports and pictures: printf-style lines of
// any length, and the file's strings made fit for a page.
#pragma once

#include <cstdarg>
#include <string>

namespace pelkon::kbxdump {

std::string formatted(const char* text, ...) __attribute__((format(printf, 1, 2)));
std::string formattedList(const char* text, va_list args) __attribute__((format(printf, 1, 0)));

// A string of the file, or a file name, as XML or HTML character data or an
// attribute's value, in UTF-8: taken as UTF-8 when it is well-formed UTF-8
// (platform/utf8.h) and as Latin-1 otherwise; markup characters as
// entities; as '?' every character XML does not allow or discourages: the
// controls (also tab and line end, which a name or title has no use for),
// the non-characters U+FDD0 to U+FDEF and the last two of every plane
// (U+FFFE, U+FFFF, U+1FFFE ...), so that every page and picture loads.
std::string markupText(const std::string& bytes);

}  // namespace pelkon::kbxdump
