#include "platform/process.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
// which cannot be caught, SIGPIPE and SIGXFSZ, which are ignored, and the
// faults below. The real-time signals are added where the system has them.
constexpr int kEndingSignals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                  SIGVTALRM, SIGPROF, SIGXCPU, SIGSYS,
#ifdef SIGPWR
                                  SIGPWR,
#endif
#ifdef SIGIO
                                  SIGIO,
#endif
#ifdef SIGSTKFLT
                                  SIGSTKFLT,
#endif
};

// Faults of the program itself: the stand-ins are removed as far as that is
// safe and the process ends by the fault. Left to the sanitizers in their
// builds, which report them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELKON_FAULTS_TO_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PELKON_FAULTS_TO_SANITIZER 1
#endif
#endif
#ifdef PELKON_FAULTS_TO_SANITIZER
constexpr int kFaultSignals[] = {SIGABRT};
#else
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
#endif

template <typename Visit>
void forEachEndingSignal(Visit visit) {
    for (int s : kEndingSignals) visit(s);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) visit(s);
#endif
}

void removeArmedFiles() {
    for (int i = 0; i < kRemovals; ++i) {
        if (removalArmed[i]) unlink(removalPaths[i]);
    }
}

// A process that runs others (a collection and its job starters) notes an
// ending signal as a stop and goes on, to end its jobs and then itself.
volatile std::sig_atomic_t stopsNoted = 0;
volatile std::sig_atomic_t stopSignal = 0;
volatile std::sig_atomic_t stopWakeFd = -1;

extern "C" void onInterrupt(int signal) {
    if (stopsNoted) {
        int saved = errno;
        if (!stopSignal) stopSignal = signal;
        if (stopWakeFd >= 0 && write(stopWakeFd, "!", 1) < 0) {
            // the pipe is full: a wake-up is waiting already
        }
        errno = saved;
        return;
    }
    removeArmedFiles();
    restoreTerminal();       // the whole window scrolls again, no status line
    endWaitingPromptLine();  // the shell's prompt starts on a line of its own
    dieBySignal(signal);
}

extern "C" void onFault(int signal) {
    removeArmedFiles();  // unlink only: no memory of the program is trusted beyond the names
    dieBySignal(signal);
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

void dieBySignal(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    raise(signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);  // delivered here at the latest
    _exit(128 + signal);                     // a signal that does not end the process after all
}

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    forEachEndingSignal([&set](int s) { sigaddset(&set, s); });
    return set;
}

namespace {

bool standardClosedAtStart[3] = {false, false, false};

}  // namespace

bool closedAtStart(int fd) {
    return fd >= 0 && fd <= 2 && standardClosedAtStart[fd];
}

void prepareProcess() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            standardClosedAtStart[fd] = true;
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
    action.sa_mask = endingSignals();
    forEachEndingSignal([&action](int s) {
        // A signal ignored when the program started stays ignored: nohup, or
        // a background job of a shell without job control.
        struct sigaction inherited {};
        if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) return;
        sigaction(s, &action, nullptr);
    });
    struct sigaction fault {};
    fault.sa_handler = onFault;
    fault.sa_mask = endingSignals();
    for (int s : kFaultSignals) sigaction(s, &fault, nullptr);
}

void noteStopsInstead(int wakeFd) {
    stopWakeFd = wakeFd;
    stopsNoted = 1;
}

void endByEndingSignalsAgain() {
    stopsNoted = 0;
    stopWakeFd = -1;
    stopSignal = 0;
}

int stopSignalNoted() {
    return stopSignal;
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

void returnFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void* mapShared(std::size_t bytes) {
    if (bytes == 0) return nullptr;
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void unmapShared(void* block, std::size_t bytes) {
    if (block) munmap(block, bytes);
}

void endWithParent(pid_t parent, int signal) {
    prctl(PR_SET_PDEATHSIG, signal);
    // The parent may have ended before the call: then no signal would come.
    if (getppid() != parent) kill(getpid(), signal);
}

bool parentIs(pid_t parent) {
    return getppid() == parent;
}

InterruptsHeld::InterruptsHeld() {
    sigset_t held = endingSignals();
    sigprocmask(SIG_BLOCK, &held, &saved_);
}

InterruptsHeld::~InterruptsHeld() {
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

unsigned processorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace pelkon
