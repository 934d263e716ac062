#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"

namespace pelkon {

namespace {

int wakeEnds[2] = {-1, -1};  // written by the stop handler, read by the waits
// The signal a starter or a job gets when the process that started it ends:
// SIGKILL, at once, so that a job that has not named its target never does
// (a caught signal would wait for a naming under way, which holds it back);
// an unnamed file goes with it, and a stand-in it leaves is removed by the
// next run over its target.
constexpr int parentGoneSignal = SIGKILL;
pid_t jobsStarter = -1;  // in a job: the starter that started it

// This process's ends of its children's streams: none of them stays open
// in a child it starts (the end of a pipe held by a sibling would keep the
// pipe from ending).
std::vector<int>& childEnds() {
    static std::vector<int> ends;
    return ends;
}

int keptEnd(int fd) {
    childEnds().push_back(fd);
    return fd;
}

void closeFd(int& fd) {
    if (fd < 0) return;
    std::vector<int>& ends = childEnds();
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if (ends[i] == fd) {
            ends[i] = ends.back();
            ends.pop_back();
            break;
        }
    }
    ::close(fd);
    fd = -1;
}

// Drains the stop's wake-up bytes.
void drainWake() {
    char bytes[64];
    while (wakeEnds[0] >= 0 && ::read(wakeEnds[0], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
    }
}

// In a new child: the descriptors of the other children and of the stop's
// wake-up closed, `standard` (-1: /dev/null) put in place of 0, 1 and 2,
// and the ending signals ending it again, as they end a single conversion.
void becomeChild(const int (&standard)[3], const std::vector<int>& others = {}) {
    auto closeOther = [&standard](int fd) {
        if (fd > STDERR_FILENO && fd != standard[0] && fd != standard[1] && fd != standard[2]) ::close(fd);
    };
    for (int fd : others) closeOther(fd);
    for (int fd : childEnds()) closeOther(fd);
    childEnds().clear();
    closeFd(wakeEnds[0]);
    closeFd(wakeEnds[1]);
    for (int i = 0; i < 3; ++i) {
        int fd = standard[i];
        if (fd < 0) fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (fd >= 0 && fd != i) {
            ::dup2(fd, i);
            ::close(fd);
        }
    }
    endByEndingSignalsAgain();
}

// fork with the ending signals held, so that the child's handlers are set
// to end it before any can reach it.
pid_t forkHeld(const std::function<void()>& inChild) {
    sigset_t held = endingSignals(), saved;
    sigprocmask(SIG_BLOCK, &held, &saved);
    pid_t pid = ::fork();
    if (pid == 0) {
        inChild();  // sets the mask itself when it runs on
        _exit(1);
    }
    int forkError = errno;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    errno = forkError;
    return pid;
}

bool makePipe(int (&ends)[2]) {
    return ::pipe2(ends, O_CLOEXEC) == 0;
}

bool writeAll(int fd, const void* bytes, std::size_t count) {
    return writeStream(fd, static_cast<const char*>(bytes), count);
}

bool readAll(int fd, void* bytes, std::size_t count) {
    char* at = static_cast<char*>(bytes);
    while (count > 0) {
        ssize_t n = ::read(fd, at, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// What a starter tells about its job: a kind, a value (the count of the
// bytes that follow, the job's pid, its wait status or errno), then the
// bytes.
enum FrameKind : uint8_t { frameStarted, frameOutput, frameErrors, frameEnded, frameRefused };
struct FrameHead {
    uint8_t kind;
    uint32_t value;
};
constexpr std::size_t kFrameHead = 5;

bool sendFrame(int fd, FrameKind kind, uint32_t value, const char* bytes = nullptr) {
    char head[kFrameHead];
    head[0] = static_cast<char>(kind);
    std::memcpy(head + 1, &value, sizeof value);
    if (!writeAll(fd, head, sizeof head)) return false;
    return bytes == nullptr || writeAll(fd, bytes, value);
}

}  // namespace

void catchStopSignals() {
    if (wakeEnds[0] < 0 && makePipe(wakeEnds)) {
        ::fcntl(wakeEnds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(wakeEnds[1], F_SETFL, O_NONBLOCK);
    }
    noteStopsInstead(wakeEnds[1]);
    installInterruptHandlers();
}

int stopSignal() {
    return stopSignalNoted();
}

bool startWorker(Worker& worker, WorkerStreams streams, const std::function<void()>& body) {
    worker = Worker{};
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    bool wanted[3] = {streams.input, streams.output, streams.errors};
    auto closeAll = [&pipes] {
        int saved = errno;
        for (auto& ends : pipes) {
            closeFd(ends[0]);
            closeFd(ends[1]);
        }
        errno = saved;
    };
    for (int i = 0; i < 3; ++i) {
        if (wanted[i] && !makePipe(pipes[i])) {
            closeAll();
            return false;
        }
    }
    // The child's ends: the read end of its input, the write ends of the others.
    int standard[3] = {pipes[0][0], pipes[1][1], pipes[2][1]};
    pid_t parent = ::getpid();
    pid_t pid = forkHeld([&] {
        endWithParent(parent, parentGoneSignal);
        becomeChild(standard, {pipes[0][1], pipes[1][0], pipes[2][0]});
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        body();
    });
    if (pid < 0) {
        closeAll();
        return false;
    }
    closeFd(pipes[0][0]);
    closeFd(pipes[1][1]);
    closeFd(pipes[2][1]);
    worker.pid = pid;
    for (int* end : {&pipes[0][1], &pipes[1][0], &pipes[2][0]}) {
        if (*end >= 0) keptEnd(*end);
    }
    worker.input = pipes[0][1];
    worker.output = pipes[1][0];
    worker.errors = pipes[2][0];
    return true;
}

void waitForStreams(const std::vector<int>& streams, int timeoutMs, std::vector<bool>& ready) {
    // Only the open descriptors: poll refuses more entries than the process
    // may have descriptors.
    std::vector<pollfd> fds;
    std::vector<std::size_t> whose;
    ready.assign(streams.size(), false);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams[i] < 0) continue;
        fds.push_back(pollfd{streams[i], POLLIN, 0});
        whose.push_back(i);
    }
    if (wakeEnds[0] >= 0) fds.push_back(pollfd{wakeEnds[0], POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;  // a signal: the caller looks at it
    for (std::size_t i = 0; i < whose.size(); ++i) ready[whose[i]] = fds[i].revents != 0;
    if (wakeEnds[0] >= 0 && fds.back().revents) drainWake();
}

bool readStream(int& stream, std::string& into) {
    if (stream < 0) return false;
    char buffer[65536];
    ssize_t n = ::read(stream, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
        closeFd(stream);
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

void closeStream(int& stream) {
    closeFd(stream);
}

int reapWorker(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void exitChild(int status) {
    _exit(status);
}

void endWorker(pid_t pid, int signal) {
    if (pid > 0) ::kill(pid, signal);
}

bool endedBySignal(int status) {
    return WIFSIGNALED(status);
}

int signalOf(int status) {
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

int exitStatusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- Jobs through their starters ----

// A job given to a starter: its number and its place.
struct JobCommand {
    uint64_t number = 0;
    uint64_t place = 0;
};

struct JobStarters::Starter {
    pid_t pid = -1;
    int commands = -1;  // JobCommands to it
    int reports = -1;   // frames from it
    std::vector<JobCommand> jobs;  // the one it runs, then the one it holds
    pid_t jobPid = -1;  // of the one it runs, once said
    std::string pending;  // bytes of a frame not yet whole
};

namespace {

// In a starter: a job at a time, its process started and what it says
// passed on in frames, until the commands end. After the collection's stop
// a job it holds is never begun: it ends as one ended by the stop would.
[[noreturn]] void starterLoop(int commands, int reports, bool output,
                              const std::function<void(std::size_t, std::size_t)>& body) {
    pid_t collection = ::getppid();
    pid_t self = ::getpid();
    int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (;;) {
        JobCommand command;
        if (!readAll(commands, &command, sizeof command)) _exit(0);
        if (int stop = stopSignalNoted()) {
            // Said as ended by the signal, not by an exit status: the one a
            // starter noted first may not be the collection's.
            if (!sendFrame(reports, frameEnded, static_cast<uint32_t>(W_EXITCODE(0, stop)))) _exit(1);
            continue;
        }
        int out[2] = {-1, -1}, err[2] = {-1, -1};
        if ((output && !makePipe(out)) || !makePipe(err)) {
            int error = errno;
            closeFd(out[0]);
            closeFd(out[1]);
            if (!sendFrame(reports, frameRefused, static_cast<uint32_t>(error))) _exit(1);
            continue;
        }
        int standard[3] = {::dup(nothing), output ? out[1] : ::dup(nothing), err[1]};
        pid_t pid = forkHeld([&] {
            endWithParent(self, parentGoneSignal);
            jobsStarter = self;
            becomeChild(standard, {commands, reports, out[0], err[0], nothing});
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            body(static_cast<std::size_t>(command.number), static_cast<std::size_t>(command.place));
        });
        closeFd(standard[0]);
        if (!output) closeFd(standard[1]);
        int forkError = errno;
        closeFd(out[1]);
        closeFd(err[1]);
        if (pid < 0) {
            closeFd(out[0]);
            closeFd(err[0]);
            if (!sendFrame(reports, frameRefused, static_cast<uint32_t>(forkError))) _exit(1);
            continue;
        }
        // The job's pid first, so that the collection can end it.
        bool lost = !sendFrame(reports, frameStarted, static_cast<uint32_t>(pid));
        if (lost) ::kill(pid, SIGTERM);  // the collection is gone
        bool ended = false;
        while (out[0] >= 0 || err[0] >= 0) {
            // The collection's stop, passed on to its job; when the
            // collection itself is gone, the starter goes at once, so
            // that its job names no target.
            if (!ended && stopSignalNoted()) {
                ::kill(pid, stopSignalNoted());
                ended = true;
            }
            if (ended && ::getppid() != collection) _exit(1);
            pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            for (int i = 0; i < 2; ++i) {
                int& fd = i == 0 ? out[0] : err[0];
                if (fd < 0 || !fds[i].revents) continue;
                char buffer[65536];
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) {
                    closeFd(fd);
                    continue;
                }
                if (!lost && !sendFrame(reports, i == 0 ? frameOutput : frameErrors, static_cast<uint32_t>(n), buffer)) {
                    lost = true;
                    ::kill(pid, SIGTERM);  // the collection is gone
                }
            }
        }
        int status = reapWorker(pid);
        if (!sendFrame(reports, frameEnded, static_cast<uint32_t>(status))) _exit(1);
    }
}

}  // namespace

bool JobStarters::collectionIsThere() {
    return jobsStarter < 0 || parentIs(jobsStarter);
}

JobStarters::JobStarters(unsigned starters, bool ahead, bool output,
                         std::function<void(std::size_t, std::size_t)> body)
    : body_(std::move(body)), output_(output), depth_(ahead ? 2 : 1), wanted_(starters == 0 ? 1 : starters) {
    starters_.reserve(wanted_);
}

JobStarters::~JobStarters() {
    for (Starter& s : starters_) closeFd(s.commands);
    for (Starter& s : starters_) {
        std::string ignored;
        while (readStream(s.reports, ignored)) ignored.clear();
        reapWorker(s.pid);
    }
}

unsigned JobStarters::running() const {
    unsigned n = 0;
    for (const Starter& s : starters_) n += static_cast<unsigned>(s.jobs.size());
    return n;
}

bool JobStarters::makeStarter() {
    // Room for every job it may hold, so that giving it one allocates
    // nothing once the job is on its way.
    Starter s;
    s.jobs.reserve(depth_);
    int commands[2], reports[2];
    if (!makePipe(commands)) return false;
    if (!makePipe(reports)) {
        closeFd(commands[0]);
        closeFd(commands[1]);
        return false;
    }
    std::vector<int> others{commands[1], reports[0]};
    int standard[3] = {-1, STDOUT_FILENO, STDERR_FILENO};
    int toStarter = commands[0], fromStarter = reports[1];
    pid_t collection = ::getpid();
    pid_t pid = forkHeld([&] {
        endWithParent(collection, parentGoneSignal);
        becomeChild(standard, others);
        // A starter goes on through a stop: it ends when its job has ended
        // and the commands end.
        noteStopsInstead(-1);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        starterLoop(toStarter, fromStarter, output_, body_);
    });
    closeFd(commands[0]);
    closeFd(reports[1]);
    if (pid < 0) {
        closeFd(commands[1]);
        closeFd(reports[0]);
        return false;
    }
    s.pid = pid;
    s.commands = keptEnd(commands[1]);
    s.reports = keptEnd(reports[0]);
    starters_.push_back(std::move(s));
    return true;
}

int JobStarters::idleStarter(bool queue) {
    for (std::size_t i = 0; i < starters_.size(); ++i) {
        if (starters_[i].jobs.empty() && starters_[i].reports >= 0) return static_cast<int>(i);
    }
    if (starters_.size() < wanted_ && makeStarter()) return static_cast<int>(starters_.size() - 1);
    int error = errno;
    for (std::size_t i = 0; queue && i < starters_.size(); ++i) {
        if (starters_[i].jobs.size() < depth_ && starters_[i].reports >= 0) return static_cast<int>(i);
    }
    errno = error;
    return -1;
}

std::size_t JobStarters::placeFor(int starter) const {
    const Starter& s = starters_[static_cast<std::size_t>(starter)];
    std::size_t first = static_cast<std::size_t>(starter) * depth_;
    if (s.jobs.empty() || depth_ == 1) return first;
    return s.jobs.front().place == first ? first + 1 : first;
}

bool JobStarters::start(int starter, std::size_t number) {
    Starter& s = starters_[static_cast<std::size_t>(starter)];
    JobCommand command{number, placeFor(starter)};
    if (!writeAll(s.commands, &command, sizeof command)) return false;
    s.jobs.push_back(command);
    return true;
}

void JobStarters::wait(int timeoutMs, std::vector<JobEvent>& events) {
    std::vector<int> streams;
    for (const Starter& s : starters_) streams.push_back(s.jobs.empty() ? -1 : s.reports);
    std::vector<bool> ready;
    waitForStreams(streams, timeoutMs, ready);
    for (std::size_t i = 0; i < starters_.size(); ++i) {
        if (ready[i]) readFrom(starters_[i], events);
    }
}

void JobStarters::readFrom(Starter& s, std::vector<JobEvent>& events) {
    if (!readStream(s.reports, s.pending)) {
        // The starter is gone (killed): the job it ran went with it, by the
        // signal a job gets when its starter ends (it may have named its
        // target: the caller's place for it tells), and those it held, never
        // begun, are refused.
        for (std::size_t i = 0; i < s.jobs.size(); ++i) {
            std::size_t job = static_cast<std::size_t>(s.jobs[i].number);
            if (i == 0 && s.jobPid > 0) {
                events.push_back(JobEvent{JobEvent::ended, job, {}, W_EXITCODE(0, parentGoneSignal)});
            } else {
                events.push_back(JobEvent{JobEvent::refused, job, {}, ECHILD});
            }
        }
        s.jobs.clear();
        s.jobPid = -1;
        closeFd(s.commands);
        return;
    }
    std::size_t at = 0;
    while (s.pending.size() - at >= kFrameHead && !s.jobs.empty()) {
        std::size_t job = static_cast<std::size_t>(s.jobs.front().number);
        FrameHead head{static_cast<uint8_t>(s.pending[at]), 0};
        std::memcpy(&head.value, s.pending.data() + at + 1, sizeof head.value);
        std::size_t bytes = head.kind == frameOutput || head.kind == frameErrors ? head.value : 0;
        if (s.pending.size() - at - kFrameHead < bytes) break;
        const char* body = s.pending.data() + at + kFrameHead;
        at += kFrameHead + bytes;
        switch (head.kind) {
        case frameOutput:
        case frameErrors:
            events.push_back(JobEvent{head.kind == frameOutput ? JobEvent::output : JobEvent::errors, job,
                                      std::string(body, bytes), 0});
            break;
        case frameStarted:
            s.jobPid = static_cast<pid_t>(head.value);
            break;
        case frameRefused:
            events.push_back(JobEvent{JobEvent::refused, job, {}, static_cast<int>(head.value)});
            s.jobs.erase(s.jobs.begin());
            s.jobPid = -1;
            break;
        default:
            events.push_back(JobEvent{JobEvent::ended, job, {}, static_cast<int>(head.value)});
            s.jobs.erase(s.jobs.begin());
            s.jobPid = -1;
            break;
        }
    }
    s.pending.erase(0, at);
}

void JobStarters::endAll(int signal) {
    for (const Starter& s : starters_) {
        if (s.jobs.empty()) continue;
        if (s.jobPid > 0) ::kill(s.jobPid, signal);
        // And through its starter, which may not have said its pid yet.
        ::kill(s.pid, signal);
    }
}

}  // namespace pelkon
