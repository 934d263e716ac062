#include "collection/messages.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/escape.h"
#include "platform/standard_output.h"
#include "platform/terminal.h"

namespace pelkon {

void writeAll(int fd, const std::string& text) {
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {  // a closed pipe or a full disk: the end of the run tells
            if (fd == STDOUT_FILENO) noteStandardOutputFailure(n < 0 ? errno : EIO);
            return;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

namespace {
bool resultsQuiet = false;
}

void setResultsQuiet(bool on) { resultsQuiet = on; }

void writeResult(const std::string& text) {
    if (!resultsQuiet) writeAll(STDOUT_FILENO, text);
}

void writeOutput(const std::string& text) {
    if (resultsQuiet) return;
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    if (!terminal) return writeAll(STDOUT_FILENO, text);
    static ScreenWriter screen(STDOUT_FILENO, false);
    screen.keepTextSafe(true);
    screen.write(text.data(), text.size());
    screen.flush();
}

void writeListing(const std::string& text) {
    if (resultsQuiet) return;
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    if (terminal) return writeOutput(text);
    std::string shown;
    shown.reserve(text.size());
    appendShownSafely(shown, text.data(), text.size(), true);
    writeAll(STDOUT_FILENO, shown);
}

void sayError(const std::string& message) {
    writeAll(STDERR_FILENO, "pelkon: " + escapeText(message) + "\n");
}

}  // namespace pelkon
