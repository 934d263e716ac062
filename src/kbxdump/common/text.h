// printf-style text for kbxdump's listings, reports and pictures, one line
// of at most 511 bytes at a time.
#pragma once

#include <cstdarg>
#include <string>

namespace pelkon::kbxdump {

std::string formatted(const char* text, ...) __attribute__((format(printf, 1, 2)));
std::string formattedList(const char* text, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace pelkon::kbxdump
