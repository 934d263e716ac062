#include "platform/standard_streams.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace pelkon {

bool writeStream(int fd, const char* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t n = ::write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeStream(int fd, const std::string& text) {
    return writeStream(fd, text.data(), text.size());
}

bool streamIsTerminal(int fd) {
    return ::isatty(fd) == 1;
}

unsigned terminalColumns(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

bool readInputLine(std::string& line, bool (*stopped)()) {
    line.clear();
    bool any = false;
    for (;;) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR && !stopped()) continue;
        if (n <= 0) return any && !stopped();
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t zero = line.find('\0');
    if (zero != std::string::npos) line.resize(zero);
    return true;
}

}  // namespace pelkon
