#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"

namespace pelkon {

namespace {

constexpr int kRemovals = 4;
std::atomic<char*> toRemove[kRemovals] = {};

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
}

extern "C" void onInterrupt(int signal) {
    for (auto& slot : toRemove) {
        if (char* path = slot.load()) unlink(path);
    }
    endWaitingPromptLine();  // the shell's prompt starts on a line of its own
    _exit(128 + signal);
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
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored when the program started stays ignored: nohup, or
        // a background job of a shell without job control.
        struct sigaction inherited {};
        if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
}

void removeOnInterrupt(const std::string& path) {
    char* copy = static_cast<char*>(std::malloc(path.size() + 1));
    if (!copy) return;
    std::memcpy(copy, path.c_str(), path.size() + 1);
    for (auto& slot : toRemove) {
        char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, copy)) return;
    }
    std::free(copy);
}

void forgetOnInterrupt(const std::string& path) {
    for (auto& slot : toRemove) {
        char* held = slot.load();
        if (held && path == held && slot.compare_exchange_strong(held, nullptr)) std::free(held);
    }
}

InterruptsHeld::InterruptsHeld() {
    sigset_t held = interruptSignals();
    sigprocmask(SIG_BLOCK, &held, &saved_);
}

InterruptsHeld::~InterruptsHeld() {
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace pelkon
