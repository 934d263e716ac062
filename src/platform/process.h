// The process around a run: standard descriptors, signals that must not end
// it half-way, and the signals that end it (SIGINT, SIGTERM, SIGHUP and the
// others whose default is to end a process, the real-time ones too), after
// which every unfinished file that has a name is removed and the process
// ends by that same signal, as a shell loop or xargs expects. The faults
// (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL) remove those files too and end
// by the fault. A signal that was ignored when the program started stays
// ignored.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

#include <string>

namespace pelkon {

// Descriptors 0 to 2 open (on /dev/null when they were closed), so no file
// of the run takes the console's place; a closed pipe and a file-size limit
// end a write short instead of the process (SIGPIPE, SIGXFSZ ignored).
void prepareProcess();
// Whether the standard descriptor `fd` (0 to 2) was closed when the program
// started, so that prepareProcess put /dev/null in its place: a program
// then neither reads nor writes it.
bool closedAtStart(int fd);

void installInterruptHandlers();
// The processors this process may run on (at least 1).
unsigned processorCount();
// The signals above that end a run (all but the faults).
sigset_t endingSignals();
// Ends the process by `signal` itself, so that a shell loop, xargs or make
// sees what ended it and stops: the default action restored, the signal let
// through and sent again.
[[noreturn]] void dieBySignal(int signal);
// In a process that runs others (and in those it starts, until they call
// endByEndingSignalsAgain): the handlers above note the first ending signal
// and write a byte to `wakeFd` (when >= 0) instead of ending the process,
// which ends its jobs and itself in its own time. No system call: a
// process started afterwards inherits the handlers as they are.
void noteStopsInstead(int wakeFd);
void endByEndingSignalsAgain();
// The ending signal noted since, 0 for none.
int stopSignalNoted();
// A file the handlers remove if a signal ends the run while it exists (a
// named stand-in that is not finished); up to four at a time. Removing the
// file by other means must be preceded by forgetting it.
void removeOnInterrupt(const std::string& path);
void forgetOnInterrupt(const std::string& path);
// The last resort when memory is too short even to report it the usual way
// (std::terminate): the files above are removed, `text` goes to `fd` and the
// exit status is 1.
void setLastWords(const char* text, int fd);

// Gives the memory the program has freed back to the system (where the C
// library can), so that a process started afterwards has less to copy.
void returnFreedMemory();

// Memory that a forked process shares with its parent (zeroed), for facts
// a child hands back; nullptr when refused. Given back by unmapShared.
void* mapShared(std::size_t bytes);
void unmapShared(void* block, std::size_t bytes);

// For a child process right after fork: it is sent `signal` when the
// process that started it ends, however that ends (SIGKILL too), and ends
// by that signal now if its parent `parent` has ended already.
void endWithParent(pid_t parent, int signal);
// Whether the process's parent is still `parent` (it has not ended).
bool parentIs(pid_t parent);

// Holds every signal above but the faults back while it lives, so a file
// made and its clean-up armed, or a finished file and its name, happen
// together; a signal that came meanwhile is acted on when the outermost
// hold ends (the mask is put back exactly as it was).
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
