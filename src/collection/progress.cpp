/*
 * Draws a status line in place on standard error, takes it away again and works out its words.
 * show and erase share shown_: erase writes nothing when no line is up, and the first show after
 * an erase draws without waiting. When the line is not live, neither writes anything.
 */
#include "collection/progress.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "collection/messages.h"
#include "platform/standard_streams.h"

namespace pelkon {

namespace {

// Rounds to whole seconds before splitting them, so 59.6 gives "1:00" and not "0:60"; 3725 gives
// "1:02:05".
std::string clockText(double seconds) {
    long whole = static_cast<long>(seconds + 0.5);
    long hours = whole / 3600, minutes = whole / 60 % 60, secs = whole % 60;
    char text[32];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", hours, minutes, secs);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", minutes, secs);
    }
    return text;
}

}  // namespace

bool errorIsLiveTerminal() {
    if (!streamIsTerminal(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    return term && *term && std::strcmp(term, "dumb") != 0;
}

ProgressLine::ProgressLine(unsigned total, bool live)
    : total_(total), live_(live), start_(std::chrono::steady_clock::now()) {
    unsigned columns = live_ ? terminalColumns(STDERR_FILENO) : 0;
    // A width of 0 or 1 leaves the default of 80, so width_ - 1 in show is never below 1.
    if (columns > 1) width_ = columns;
}

std::string ProgressLine::text(unsigned done, unsigned total, unsigned failed, double elapsedSeconds) {
    std::string line = std::to_string(done) + "/" + std::to_string(total) + " files, " + std::to_string(failed) +
                       " failed, " + clockText(elapsedSeconds) + " elapsed";
    // The rest is reckoned from the average time per file: 3 of 10 done in 12 seconds gives 12 / 3
    // * 7 = 28 seconds. With none done there is no average to go by.
    if (done > 0 && done < total) {
        line += ", about " + clockText(elapsedSeconds / done * (total - done)) + " left";
    }
    return line;
}

void ProgressLine::show(unsigned done, unsigned failed) {
    if (!live_) return;
    auto now = std::chrono::steady_clock::now();
    // A line still on the screen is redrawn at most ten times a second.
    if (shown_ && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
    lastDrawn_ = now;
    double elapsed = std::chrono::duration<double>(now - start_).count();
    std::string line = "pelkon: " + text(done, total_, failed, elapsed);
    if (line.size() > width_ - 1) line.resize(width_ - 1);  // never wraps, so \r reaches its start
    writeAll(STDERR_FILENO, "\r" + line + "\x1b[K");
    shown_ = true;
}

void ProgressLine::erase() {
    if (!shown_) return;
    writeAll(STDERR_FILENO, "\r\x1b[K");
    shown_ = false;
}

}  // namespace pelkon
