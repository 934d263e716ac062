/*
 * Passes bytes between descriptors and the platform object, repeating calls a signal interrupts:
 * output loops until the whole text is out, input gathers in the caller's string and is trimmed
 * once its newline arrives.
 */
#include "platform/standard_streams.h"

#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace pelkon {

bool writeStream(int fd, const char* bytes, std::size_t count) {
    Platform& system = platform();
    while (count > 0) {
        SysResult written = system.write(fd, bytes, count);
        if (!written.ok() && written.error == EINTR) continue;
        if (!written.ok() || written.value == 0) {
            // A write that takes nothing yet reports no failure has no error code to pass on, so
            // EIO keeps the caller from reading a stale errno.
            errno = written.ok() ? EIO : written.error;
            return false;
        }
        bytes += written.value;
        count -= static_cast<std::size_t>(written.value);
    }
    return true;
}

bool writeStream(int fd, const std::string& text) {
    return writeStream(fd, text.data(), text.size());
}

bool streamIsTerminal(int fd) {
    return platform().streamIsTerminal(fd);
}

unsigned terminalColumns(int fd) {
    return platform().terminalColumns(fd);
}

bool readInputLine(std::string& line, bool (*stopped)()) {
    Platform& system = platform();
    line.clear();
    bool any = false;
    for (;;) {
        char c;
        SysResult got = system.read(STDIN_FILENO, &c, 1);
        if (!got.ok() && got.error == EINTR && !stopped()) continue;
        if (!got.ok() || got.value == 0) return any && !stopped();
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    // Done before the cut, so only a CR right before the LF goes: "ab\r\n" gives "ab", while
    // "a\r\0b\n" keeps its CR.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t zero = line.find('\0');
    if (zero != std::string::npos) line.resize(zero);
    return true;
}

}  // namespace pelkon
