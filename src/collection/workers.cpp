#include "collection/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/driver.h"
#include "collection/job_slot.h"
#include "collection/messages.h"
#include "collection/progress.h"
#include "collection/target_facts.h"
#include "instruments/instruments.h"
#include "job/errors.h"
#include "job/job.h"
#include "platform/console.h"
#include "platform/escape.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace pelkon {

namespace {

// Every signal that ends a run stops the collection, its jobs ended by it.
template <typename Visit>
void forEachStopSignal(Visit visit) {
    sigset_t ending = endingSignals();
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&ending, s) == 1) visit(s);
    }
}
volatile std::sig_atomic_t stopSignal = 0;
int wakeWriteEnd = -1;
bool ignoredAtStart[NSIG] = {};

extern "C" void onStopSignal(int signal) {
    int saved = errno;
    if (!stopSignal) stopSignal = signal;
    if (wakeWriteEnd >= 0 && write(wakeWriteEnd, "!", 1) < 0) {
        // the pipe is full: a wake-up is waiting already
    }
    errno = saved;
}

struct Worker {
    std::size_t index = 0;
    pid_t pid = -1;
    int out = -1;  // its console (-v only)
    int err = -1;
    JobSlot* slot = nullptr;
    std::string listing;     // -v: its console
    std::string otherErrors;  // what reached its standard error past the slot
};

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The platform of a job in its own process. What it says reaches the
// collection's streams: it leaves out what it would leave out were they one
// file, as the person sees them. It keeps the facts of the job in its slot:
// each message it would write to standard error, and the facts of the
// target from the bytes written into it, kept just before the target takes
// its name; and it names no target once the collection has ended.
class JobPlatform : public ForwardingPlatform {
public:
    JobPlatform(bool shared, JobSlot* slot) : shared_(shared), slot_(slot) {}
    bool errorSharesOutput() override { return shared_; }

    SysResult write(int fd, const void* bytes, std::size_t count) override {
        SysResult r = target().write(fd, bytes, count);
        if (isTarget(fd) && r.ok() && r.value > 0) {
            written_.feed(static_cast<const uint8_t*>(bytes), static_cast<std::size_t>(r.value));
            targetHandle_ = fd;
        }
        return r;
    }

    // The kernel's copy into the target is read back from where it came.
    SysResult copyRange(int from, int to, std::size_t count) override {
        if (!isTarget(to)) return target().copyRange(from, to, count);
        SysResult at = target().seek(from, 0, SEEK_CUR);
        SysResult r = target().copyRange(from, to, count);
        if (r.ok() && r.value > 0) {
            targetHandle_ = to;
            if (!at.ok() || !readBack(from, at.value, static_cast<std::size_t>(r.value))) written_.lose();
        }
        return r;
    }

    int linkUnnamed(int fd, const std::string& path) override {
        if (path != job.target.path) return target().linkUnnamed(fd, path);  // a stand-in's name
        return name([&] { return target().linkUnnamed(fd, path); });
    }
    int renameFile(const std::string& from, const std::string& to) override {
        if (to != job.target.path) return target().renameFile(from, to);
        return name([&] { return target().renameFile(from, to); });
    }

    // A device or a FIFO has taken the target whole once it is closed after
    // the last byte (a close while the handle is still the job's abandons it).
    int close(int fd) override {
        bool finishing = fd == targetHandle_ && job.target.writeThrough && job.target.handle < 0;
        if (finishing) keepTargetFacts();
        int error = target().close(fd);
        if (finishing && error == 0) slot_->targetNamed = 1;
        return error;
    }

private:
    bool isTarget(int fd) const { return fd >= 0 && fd == job.target.handle; }

    bool readBack(int from, int64_t at, std::size_t count) {
        if (!target().seek(from, at, SEEK_SET).ok()) return false;
        uint8_t buffer[16384];
        while (count > 0) {
            SysResult r = target().read(from, buffer, std::min(count, sizeof buffer));
            if (!r.ok() || r.value <= 0) return false;
            written_.feed(buffer, static_cast<std::size_t>(r.value));
            count -= static_cast<std::size_t>(r.value);
        }
        return true;
    }

    template <typename Naming>
    int name(Naming naming) {
        if (!parentIs(slot_->collection)) return ECANCELED;  // the collection is gone: its run is over
        keepTargetFacts();
        int error = naming();
        if (error == 0) slot_->targetNamed = 1;
        return error;
    }

    // Written into the slot without allocating: the instruments in the
    // order of their numbers.
    void keepTargetFacts() {
        JobFacts facts = written_.facts();
        slot_->factsValid = facts.valid && !written_.lost();
        slot_->channels = facts.channels;
        slot_->clockRate = facts.clockRate;
        slot_->clockTicks = facts.clockTicks;
        slot_->instruments.clear();
        for (int number = 0; number < instruments.instrumentCount; ++number) {
            for (const InstrumentNode* node = instruments.instrumentList; node; node = node->next) {
                if (node->number != number) continue;
                slot_->instruments.add(node->name);
                break;
            }
        }
    }

    bool shared_;
    JobSlot* slot_;
    WrittenKbx written_;
    int targetHandle_ = -1;
};

JobSlot* messageSlot = nullptr;

// Every message of the job goes into its slot, none to its standard error.
bool keepMessage(const std::string& message) {
    ++messageSlot->warnings;
    messageSlot->messages.add(message);
    return true;
}

[[noreturn]] void runConversion(const CollectionFile& file, const RunSettings& settings, JobSlot* slot) {
    static JobPlatform platform(settings.outputsShared, slot);
    installPlatform(&platform);
    messageSlot = slot;
    setDiagnosticTaker(keepMessage);
    keepFileTextSafe(true);  // its console is shown line by line (-v)
    std::vector<std::string> args{"pelkon"};
    args.insert(args.end(), settings.passedOn.begin(), settings.passedOn.end());
    args.insert(args.end(), {"--", file.source, file.target});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The map as --instruments would have given it, with the collection's
    // answers added.
    int argc = static_cast<int>(args.size());
    int status = settings.map ? runProgramWithMap(argc, argv.data(), *settings.map, settings.mapFile) : runProgram(argc, argv.data());
    const FailureFacts& failure = reports.failure;
    if (failure.kept) {
        slot->failureNumber = failure.number;
        slot->failure.add(failure.consoleWords);
        slot->failure.add(failure.words);
    }
    slot->exitStatus = status;
    slot->ended = 1;
    _exit(status);
}

void becomeStandard(int fd, int standard, int flags) {
    if (fd < 0) fd = open("/dev/null", flags);
    if (fd >= 0 && fd != standard) {
        dup2(fd, standard);
        close(fd);
    }
}

class Runner {
public:
    Runner(const std::vector<CollectionFile>& files, const RunSettings& settings, Tally& tally)
        : files_(files), settings_(settings), tally_(tally), results_(files.size()),
          listings_(settings.verbose ? files.size() : 0),
          slots_(std::min<std::size_t>(settings.jobs, std::max(countToRun(files), 1u))),
          progress_(countToRun(files), errorIsLiveTerminal()) {
        workers_.reserve(slots_.size());
    }

    int run() {
        if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
        if (wake_[1] >= 0) fcntl(wake_[1], F_SETFL, O_NONBLOCK);
        wakeWriteEnd = wake_[1];
        while (!stopSignal) {
            startWhatMay();
            if (workers_.empty()) break;
            waitForOutput();
            printWhatIsDue();
        }
        if (stopSignal) abandonWorkers();
        printWhatIsDue(true);
        progress_.erase();
        wakeWriteEnd = -1;
        closeFd(wake_[0]);
        closeFd(wake_[1]);
        return stopSignal;
    }

private:
    static unsigned countToRun(const std::vector<CollectionFile>& files) {
        unsigned count = 0;
        for (const CollectionFile& file : files) count += file.skipped ? 0 : 1;
        return count;
    }

    void startWhatMay() {
        while (!stopSignal && next_ < files_.size() && workers_.size() < settings_.jobs) {
            const CollectionFile& file = files_[next_];
            if (file.skipped) {
                finish(next_++, FileResult{FileResult::skipped, "", {}, {}, 0, 0});
                continue;
            }
            std::string problem = file.problem;
            if (problem.empty()) problem = makeFoldersFor(file.target, std::string(), &madeFolders_);
            if (!problem.empty()) {
                fail(next_++, problem, file.reported);
                continue;
            }
            if (!startWorker(next_)) {
                if (!workers_.empty()) return;  // out of processes or descriptors: wait for one to end
                fail(next_++, std::string("cannot start its conversion: ") + std::strerror(errno));
                continue;
            }
            ++next_;
        }
    }

    bool startWorker(std::size_t index) {
        JobSlot* slot = slots_.take();
        if (!slot) {
            errno = ENOMEM;
            return false;
        }
        slot->collection = ownPid_;
        int out[2] = {-1, -1}, err[2];
        if ((settings_.verbose && pipe(out) != 0) || pipe(err) != 0) {
            int saved = errno;
            closeFd(out[0]);
            closeFd(out[1]);
            slots_.give(slot);
            errno = saved;
            return false;
        }
        std::vector<int> others{wake_[0], wake_[1], out[0], err[0]};
        for (const Worker& other : workers_) others.insert(others.end(), {other.out, other.err});
        const CollectionFile& file = files_[index];
        pid_t pid = startWorkerProcess(-1, out[1], err[1], others, [&] { runConversion(file, settings_, slot); });
        int forkError = errno;
        closeFd(out[1]);
        close(err[1]);
        if (pid < 0) {
            closeFd(out[0]);
            close(err[0]);
            slots_.give(slot);
            errno = forkError;
            return false;
        }
        Worker worker;
        worker.index = index;
        worker.pid = pid;
        worker.out = out[0];
        worker.err = err[0];
        worker.slot = slot;
        workers_.push_back(std::move(worker));
        return true;
    }

    // Reads what the workers wrote; a worker whose pipes are both closed has
    // ended, and its result is taken.
    void waitForOutput() {
        // Only the open descriptors: poll refuses more entries than the
        // process may have descriptors.
        std::vector<pollfd> fds;
        std::vector<std::pair<Worker*, int*>> owners;
        auto watch = [&](Worker* w, int* fd) {
            if (*fd < 0) return;
            fds.push_back(pollfd{*fd, POLLIN, 0});
            owners.emplace_back(w, fd);
        };
        watch(nullptr, &wake_[0]);
        for (Worker& w : workers_) {
            watch(&w, &w.out);
            watch(&w, &w.err);
        }
        int ready = poll(fds.data(), fds.size(), progress_.live() ? 500 : -1);
        if (ready < 0) return;  // a signal: the loop looks at it
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            if (owners[i].first) {
                readFrom(*owners[i].first, *owners[i].second);
            } else {
                drainWake();
            }
        }
        reapEnded();
    }

    void drainWake() {
        char bytes[64];
        while (read(wake_[0], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
        }
    }

    void readFrom(Worker& w, int& fd) {
        if (fd < 0) return;
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            closeFd(fd);
            return;
        }
        (&fd == &w.out ? w.listing : w.otherErrors).append(buffer, static_cast<std::size_t>(n));
    }

    void reapEnded() {
        for (std::size_t i = 0; i < workers_.size();) {
            Worker& w = workers_[i];
            if (w.out >= 0 || w.err >= 0) {
                ++i;
                continue;
            }
            int status = 0;
            while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (settings_.verbose) listings_[w.index].swap(w.listing);
            bool stopped = stopSignal && endedByTheStop(status);
            if (stopped && !w.slot->targetNamed) {
                // nothing to report for it: its old target is as it was
                removeMadeFolders(w.index, w.pid);
            } else {
                // A target in place when the stop came: it converted.
                finish(w.index, judgeJob(files_[w.index], status, *w.slot, w.otherErrors, stopped), w.pid);
            }
            slots_.give(w.slot);
            workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    // A job ended by the stop dies by the signal or, in its handler, exits
    // with 128 + the signal.
    static bool endedByTheStop(int status) {
        return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + stopSignal);
    }

    // The stop: every job under way is ended by the same signal (those of
    // the terminal's process group have it already) and waited for; a job
    // that finished meanwhile still counts.
    void abandonWorkers() {
        for (const Worker& w : workers_) kill(w.pid, stopSignal);
        for (Worker& w : workers_) {
            while (w.out >= 0) readFrom(w, w.out);
            while (w.err >= 0) readFrom(w, w.err);
        }
        reapEnded();
    }

    void fail(std::size_t index, const std::string& reason, bool reported = false) {
        FileResult result;
        result.kind = FileResult::failed;
        result.reason = reason;
        if (!reported) result.errors.push_back(reason);
        finish(index, std::move(result));
    }

    // `pid`: the job that ended, no longer under way (-1 for a file that
    // had none).
    void finish(std::size_t index, FileResult result, pid_t pid = -1) {
        if (result.kind != FileResult::skipped) ++done_;
        if (result.kind == FileResult::failed) {
            ++failed_;
            removeMadeFolders(index, pid);
        }
        results_[index] = std::move(result);
    }

    // The folders the collection made that lead to a file that got no
    // target go again, deepest first, unless a job still under way puts
    // its target below one of them; rmdir leaves a folder that holds
    // anything. So the last job of a folder to fail takes it away, in
    // whatever order the jobs end.
    void removeMadeFolders(std::size_t index, pid_t pid) {
        const std::string& target = files_[index].target;
        for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder) {
            const std::string below = *folder + "/";
            if (target.compare(0, below.size(), below) != 0) continue;
            bool inUse = false;
            for (const Worker& w : workers_) {
                inUse = inUse || (w.pid != pid && files_[w.index].target.compare(0, below.size(), below) == 0);
            }
            if (!inUse) rmdir(folder->c_str());
        }
    }

    // The results due in order: those after the last one printed that have
    // ended. At the stop, every ended one.
    void printWhatIsDue(bool all = false) {
        bool printed = false;
        for (; printed_ < files_.size(); ++printed_) {
            if (!results_[printed_]) {
                if (!all) break;
                continue;
            }
            if (!printed) progress_.erase();
            printed = true;
            printResult(printed_);
        }
        progress_.show(done_, failed_);
    }

    void printResult(std::size_t index) {
        const CollectionFile& file = files_[index];
        const FileResult& result = *results_[index];
        tally_.add(result);
        if (settings_.verbose && !listings_[index].empty()) {
            std::string listing = listings_[index];
            if (listing.back() != '\n') listing += "\n";
            writeListing("==> " + escapeText(file.source) + " -> " + escapeText(file.target) + " <==\n" + listing);
            std::string().swap(listings_[index]);
        }
        std::string errors;
        for (const std::string& words : result.errors) {
            // One file for both: the result line says it already.
            if (settings_.outputsShared && result.kind == FileResult::failed && words == result.reason) continue;
            errors += errorLine(file, words);
        }
        writeAll(STDERR_FILENO, errors);
        writeAll(STDOUT_FILENO, resultLine(file, result));
    }

    const std::vector<CollectionFile>& files_;
    const RunSettings& settings_;
    Tally& tally_;
    std::vector<std::optional<FileResult>> results_;
    std::vector<std::string> listings_;  // -v: each job's console
    std::vector<std::string> madeFolders_;  // the folders made for targets, each after the one above it
    JobSlots slots_;
    ProgressLine progress_;
    std::vector<Worker> workers_;
    std::size_t next_ = 0;
    std::size_t printed_ = 0;
    unsigned done_ = 0;
    unsigned failed_ = 0;
    int wake_[2] = {-1, -1};
    pid_t ownPid_ = getpid();
};

}  // namespace

bool stopRequested() {
    return stopSignal != 0;
}

int stopSignalNumber() {
    return stopSignal;
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_mask = endingSignals();
    forEachStopSignal([&action](int s) {
        struct sigaction inherited {};
        if (sigaction(s, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            ignoredAtStart[s] = true;
            return;
        }
        sigaction(s, &action, nullptr);
    });
}

std::string makeFoldersFor(const std::string& path, const std::string& top, std::vector<std::string>* made) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "";
    std::string folder = path.substr(0, slash);
    if (folder == top) return "";
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) return "";
    std::string above = makeFoldersFor(folder, top, made);
    if (!above.empty()) return above;
    if (mkdir(folder.c_str(), 0777) != 0) {
        if (errno == EEXIST) return "";
        return "cannot make the folder " + folder + ": " + std::strerror(errno);
    }
    if (made) made->push_back(folder);
    return "";
}

bool outputsShareAFile() {
    struct stat out {}, err {};
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
    return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

int runFiles(const std::vector<CollectionFile>& files, const RunSettings& settings, Tally& tally) {
    Runner runner(files, settings, tally);
    return runner.run();
}

pid_t startWorkerProcess(int in, int out, int err, const std::vector<int>& others, const std::function<void()>& body) {
    sigset_t held = endingSignals(), saved;
    sigprocmask(SIG_BLOCK, &held, &saved);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Ended with the collection, however it ends: by the signal its
        // handlers clean up after, unless that one was ignored at the start.
        endWithParent(parent, ignoredAtStart[SIGTERM] ? SIGKILL : SIGTERM);
        for (int fd : others) {
            if (fd > STDERR_FILENO && fd != in && fd != out && fd != err) close(fd);
        }
        becomeStandard(in, STDIN_FILENO, O_RDONLY);
        becomeStandard(out, STDOUT_FILENO, O_WRONLY);
        becomeStandard(err, STDERR_FILENO, O_WRONLY);
        forEachStopSignal([](int s) {
            if (!ignoredAtStart[s]) signal(s, SIG_DFL);
        });
        setLastWords("\nError XX03 : Memory allocation error -WORK MEMORY\n", STDOUT_FILENO);
        installInterruptHandlers();
        sigprocmask(SIG_UNBLOCK, &held, nullptr);
        body();
        _exit(kExitFailure);
    }
    int forkError = errno;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    errno = forkError;
    return pid;
}

}  // namespace pelkon
