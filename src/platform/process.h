// The process around a run: standard descriptors, signals that must not end
// it half-way, and SIGINT, SIGTERM and SIGHUP, after which the spill file
// goes, the target is left empty as a failed conversion leaves it, and the
// exit status is 128 + the signal. A signal that was ignored when the
// program started stays ignored.
#pragma once

#include <signal.h>

#include <string>

namespace pelkon {

// Descriptors 0 to 2 open (on /dev/null when they were closed), so no file
// of the run takes the console's place; a closed pipe and a file-size limit
// end a write short instead of the process (SIGPIPE, SIGXFSZ ignored).
void prepareProcess();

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
