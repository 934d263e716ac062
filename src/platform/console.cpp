#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/escape.h"
#include "platform/platform.h"

namespace pelkon {

namespace {
void (*outputHook)() = nullptr;
bool inHook = false;
volatile std::sig_atomic_t readingLine = 0;
// A prompt stands on standard error with no line end after it (typed
// answers end it with their echoed Enter; the end of input does not).
bool errorLineOpen = false;
bool quiet = false;
bool discarded = false;
void beforeOutput() {
    if (outputHook && !inHook) {
        inHook = true;
        outputHook();
        inHook = false;
    }
}
}

void setBeforeOutputHook(void (*hook)()) { outputHook = hook; }

void setConsoleQuiet(bool on) { quiet = on; }
bool consoleQuiet() { return quiet; }
void discardConsoleText(bool on) { discarded = on; }

void consolePrint(const char* format, ...) {
    if (quiet || discarded) return;
    beforeOutput();
    char small[256];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return;
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        platform().consoleWrite(small, static_cast<std::size_t>(n));
    } else {
        std::vector<char> big(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, copy);
        platform().consoleWrite(big.data(), static_cast<std::size_t>(n));
    }
    va_end(copy);
}

void consoleWrite(const std::string& text) {
    consoleWrite(text.data(), text.size());
}

void consoleWrite(const char* text, std::size_t length) {
    if (quiet || discarded) return;
    beforeOutput();
    platform().consoleWrite(text, length);
}

bool consoleReadLine(std::string& line) {
    beforeOutput();
    platform().consoleFlush();
    readingLine = 1;
    bool read = platform().consoleReadLine(line);
    readingLine = 0;
    if (read) errorLineOpen = false;
    // Answers are stored and used as zero-terminated text: a zero byte ends
    // the answer, so nothing after it can reach a file name or a string.
    if (std::size_t zero = line.find('\0'); zero != std::string::npos) line.resize(zero);
    return read;
}

void consoleFlush() {
    beforeOutput();
    platform().consoleFlush();
}

void consoleStatus(const char* full, std::size_t fullLength, const char* brief, std::size_t briefLength) {
    if (quiet || discarded) return;
    platform().showStatus(full, fullLength, brief, briefLength);
}

bool consoleIsTerminal() {
    return !quiet && platform().consoleIsTerminal();
}

void consolePrompt(const char* text) {
    Platform& p = platform();
    beforeOutput();
    if (!discarded) p.consoleWrite(text, std::strlen(text));
    if (p.inputIsTerminal() && !p.outputIsTerminal()) {
        consoleFlush();
        std::size_t length = std::strlen(text);
        p.errorWrite(text, length);
        if (length > 0) errorLineOpen = text[length - 1] != '\n';
    }
}

namespace {
DiagnosticTaker diagnosticTaker = nullptr;
bool fileTextKeptSafe = false;
}  // namespace

void setDiagnosticTaker(DiagnosticTaker taker) {
    diagnosticTaker = taker;
}

bool consoleKeepsTextSafe() {
    return fileTextKeptSafe || consoleIsTerminal();
}

void keepFileTextSafe(bool on) {
    fileTextKeptSafe = on;
}

void printDiagnostic(const std::string& message) {
    if (diagnosticTaker && diagnosticTaker(message)) return;
    consoleFlush();
    // Names in it are escaped by the one rule, so the line stays one line.
    std::string line = (errorLineOpen ? "\npelkon: " : "pelkon: ") + escapeText(message) + "\n";
    errorLineOpen = false;
    platform().errorWrite(line.data(), line.size());
}

bool consoleSharesErrorOutput() {
    return !quiet && platform().errorSharesOutput();
}

void endWaitingPromptLine() {
    if (!readingLine) return;
    // The prompt stands on standard output, or on standard error beside a
    // typing person (see consolePrompt). tcgetattr is the terminal test a
    // signal handler may make.
    termios mode;
    int fd = -1;
    if (tcgetattr(STDOUT_FILENO, &mode) == 0) {
        fd = STDOUT_FILENO;
    } else if (tcgetattr(STDIN_FILENO, &mode) == 0 && tcgetattr(STDERR_FILENO, &mode) == 0) {
        fd = STDERR_FILENO;
    }
    if (fd >= 0 && ::write(fd, "\n", 1) != 1) {
        // nothing more can be done here
    }
}

}  // namespace pelkon
