#include "app/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"

namespace pelkon {

namespace {

std::atomic<char*> spillToRemove{nullptr};
std::atomic<int> targetToEmpty{-1};

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
}

extern "C" void onInterrupt(int signal) {
    endWaitingPromptLine();  // the shell's prompt starts on a line of its own
    if (char* path = spillToRemove.load()) unlink(path);
    int target = targetToEmpty.load();
    if (target >= 0 && ftruncate(target, 0) != 0) {
        // nothing more can be done here
    }
    _exit(128 + signal);
}

}  // namespace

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

void armInterruptCleanup(const std::string& spillPath) {
    char* copy = static_cast<char*>(std::malloc(spillPath.size() + 1));
    if (copy) std::memcpy(copy, spillPath.c_str(), spillPath.size() + 1);
    std::free(spillToRemove.exchange(copy));
}

void armInterruptTarget(int targetHandle) {
    targetToEmpty.store(targetHandle);
}

void disarmInterruptCleanup() {
    targetToEmpty.store(-1);
    std::free(spillToRemove.exchange(nullptr));
}

InterruptsHeld::InterruptsHeld() {
    sigset_t held = interruptSignals();
    sigprocmask(SIG_BLOCK, &held, &saved_);
}

InterruptsHeld::~InterruptsHeld() {
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace pelkon
