#include "kbxdump/common/text.h"

#include <cstdio>

namespace pelkon::kbxdump {

std::string formattedList(const char* text, va_list args) {
    char line[512];
    int n = std::vsnprintf(line, sizeof line, text, args);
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

}  // namespace pelkon::kbxdump
