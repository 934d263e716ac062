// SIGINT, SIGTERM and SIGHUP: the spill file goes, the target is left empty
// as a failed conversion leaves it, and the exit status is 128 + the signal.
// A signal that was ignored when the program started stays ignored.
#pragma once

#include <signal.h>

#include <string>

namespace pelkon {

void installInterruptHandlers();
void armInterruptCleanup(const std::string& spillPath);
void armInterruptTarget(int targetHandle);
// After the run has cleaned up by itself.
void disarmInterruptCleanup();

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so a file made and
// its clean-up armed happen together.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
    sigset_t saved_;
};

}  // namespace pelkon
