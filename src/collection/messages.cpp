/*
 * Sends text to standard output or standard error, and picks how control bytes are treated by the
 * stream and by whether it is a terminal. The writers of results, output and listings share one
 * quiet flag, which sayError and writeAll do not look at. All text but writeOutput's at a terminal
 * goes through writeAll, which notes a failed write to standard output for the end of the run.
 */
#include "collection/messages.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/escape.h"
#include "platform/standard_output.h"
#include "platform/standard_streams.h"
#include "platform/terminal.h"

namespace pelkon {

void writeAll(int fd, const std::string& text) {
    // A closed pipe or a full disk: the end of the run tells.
    if (!writeStream(fd, text) && fd == STDOUT_FILENO) noteStandardOutputFailure(errno);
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
    static const bool terminal = streamIsTerminal(STDOUT_FILENO);
    if (!terminal) return writeAll(STDOUT_FILENO, text);
    static ScreenWriter screen(STDOUT_FILENO, false);
    screen.keepTextSafe(true);
    static const bool utf8 = localeIsUtf8();
    screen.markUtf8(utf8);
    screen.write(text.data(), text.size());
    screen.flush();
}

void writeListing(const std::string& text) {
    if (resultsQuiet) return;
    static const bool terminal = streamIsTerminal(STDOUT_FILENO);
    // At a terminal writeOutput's screen writer replaces the control bytes, so only pipes and
    // files need the copy made below.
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
