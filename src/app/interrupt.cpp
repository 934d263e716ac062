#include "app/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace pelkon {

namespace {

std::atomic<char*> spillToRemove{nullptr};
std::atomic<int> targetToEmpty{-1};

extern "C" void onInterrupt(int signal) {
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
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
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

}  // namespace pelkon

namespace pelkon {

static_assert(sizeof(sigset_t) <= sizeof(unsigned long long[16]), "sigset_t fits");

InterruptsHeld::InterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, reinterpret_cast<sigset_t*>(saved_));
}

InterruptsHeld::~InterruptsHeld() {
    sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

}  // namespace pelkon
