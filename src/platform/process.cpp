#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/terminal.h"

namespace pelkon {

namespace {

// Names to remove, kept in place so that neither arming one nor a signal
// handler needs the heap.
constexpr int kRemovals = 4;
constexpr std::size_t kLongestPath = 4096;  // PATH_MAX: no longer name can be made
char removalPaths[kRemovals][kLongestPath];
volatile std::sig_atomic_t removalArmed[kRemovals] = {};

// Every signal whose default action ends the process, but SIGKILL and SIGSTOP,
// which cannot be caught, and SIGPIPE, which is ignored.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU};

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kEndingSignals) sigaddset(&set, s);
    return set;
}

void removeArmedFiles() {
    for (int i = 0; i < kRemovals; ++i) {
        if (removalArmed[i]) unlink(removalPaths[i]);
    }
}

extern "C" void onInterrupt(int signal) {
    removeArmedFiles();
    restoreTerminal();       // the whole window scrolls again, no status line
    endWaitingPromptLine();  // the shell's prompt starts on a line of its own
    _exit(128 + signal);
}

const char* lastWords = nullptr;
int lastWordsTo = STDERR_FILENO;

// Reached when even an exception cannot be made (memory is that short) or
// one escapes before main: the same ending as a refused allocation.
[[noreturn]] void onTerminate() {
    removeArmedFiles();
    restoreTerminal();
    if (lastWords && write(lastWordsTo, lastWords, std::strlen(lastWords)) < 0) {
        // nothing more can be done here
    }
    _exit(1);
}

}  // namespace

void prepareProcess() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) close(opened);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void installInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    action.sa_mask = interruptSignals();
    for (int s : kEndingSignals) {
        // A signal ignored when the program started stays ignored: nohup, or
        // a background job of a shell without job control.
        struct sigaction inherited {};
        if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
}

void removeOnInterrupt(const std::string& path) {
    if (path.size() >= kLongestPath) return;
    for (int i = 0; i < kRemovals; ++i) {
        if (removalArmed[i]) continue;
        std::memcpy(removalPaths[i], path.c_str(), path.size() + 1);
        removalArmed[i] = 1;
        return;
    }
}

void forgetOnInterrupt(const std::string& path) {
    for (int i = 0; i < kRemovals; ++i) {
        if (removalArmed[i] && path == removalPaths[i]) removalArmed[i] = 0;
    }
}

void setLastWords(const char* text, int fd) {
    lastWords = text;
    lastWordsTo = fd;
    std::set_terminate(onTerminate);
}

InterruptsHeld::InterruptsHeld() {
    sigset_t held = interruptSignals();
    sigprocmask(SIG_BLOCK, &held, &saved_);
}

InterruptsHeld::~InterruptsHeld() {
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace pelkon
