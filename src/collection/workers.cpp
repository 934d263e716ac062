#include "collection/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/driver.h"
#include "collection/messages.h"
#include "collection/progress.h"
#include "collection/target_facts.h"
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

// Memory the job processes write their facts into, one slot a file.
class SharedFacts {
public:
    explicit SharedFacts(std::size_t count) : bytes_(count * sizeof(JobFacts)) {
        if (bytes_ == 0) return;
        void* block = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (block != MAP_FAILED) slots_ = static_cast<JobFacts*>(block);
    }
    ~SharedFacts() {
        if (slots_) munmap(slots_, bytes_);
    }
    SharedFacts(const SharedFacts&) = delete;
    SharedFacts& operator=(const SharedFacts&) = delete;
    JobFacts* slot(std::size_t i) { return slots_ ? slots_ + i : nullptr; }

private:
    std::size_t bytes_;
    JobFacts* slots_ = nullptr;
};

struct Worker {
    std::size_t index = 0;
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::unique_ptr<ConsoleScan> console;
    std::string errorText;
    // The target as it was when the job started (existed: it was there).
    bool existed = false;
    struct stat before {};
};

// Whether the file at `path` is another one than `before` was, or is new.
bool replacedSince(const std::string& path, bool existed, const struct stat& before) {
    struct stat now {};
    if (stat(path.c_str(), &now) != 0) return false;
    return !existed || now.st_ino != before.st_ino || now.st_dev != before.st_dev ||
           now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A job's console and standard error are pipes of their own, but what it
// says reaches the collection's streams: it leaves out what it would leave
// out were they one file, as the person sees them.
class SharedStreamsPlatform : public ForwardingPlatform {
public:
    explicit SharedStreamsPlatform(bool shared) : shared_(shared) {}
    bool errorSharesOutput() override { return shared_; }

private:
    bool shared_;
};

[[noreturn]] void runConversion(const CollectionFile& file, const RunSettings& settings, JobFacts* facts) {
    static SharedStreamsPlatform streams(settings.outputsShared);
    installPlatform(&streams);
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
    if (facts && status == kExitOk) *facts = kbxFileFacts(file.target);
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
          listings_(settings.verbose ? files.size() : 0), madeFolders_(files.size()), facts_(files.size()),
          progress_(countToRun(files), errorIsLiveTerminal()) {}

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
            if (problem.empty()) problem = makeFoldersFor(file.target, std::string(), &madeFolders_[next_]);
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
        int out[2], err[2];
        if (pipe(out) != 0) return false;
        if (pipe(err) != 0) {
            int saved = errno;
            close(out[0]);
            close(out[1]);
            errno = saved;
            return false;
        }
        std::vector<int> others{wake_[0], wake_[1], out[0], err[0]};
        for (const Worker& other : workers_) others.insert(others.end(), {other.out, other.err});
        const CollectionFile& file = files_[index];
        JobFacts* facts = facts_.slot(index);
        struct stat before {};
        bool existed = stat(file.target.c_str(), &before) == 0;
        pid_t pid = startWorkerProcess(-1, out[1], err[1], others, [&] { runConversion(file, settings_, facts); });
        int forkError = errno;
        close(out[1]);
        close(err[1]);
        if (pid < 0) {
            close(out[0]);
            close(err[0]);
            errno = forkError;
            return false;
        }
        Worker worker;
        worker.index = index;
        worker.pid = pid;
        worker.out = out[0];
        worker.err = err[0];
        worker.console = std::make_unique<ConsoleScan>(settings_.verbose);
        worker.existed = existed;
        worker.before = before;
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
        if (&fd == &w.out) {
            w.console->take(buffer, static_cast<std::size_t>(n));
        } else {
            w.errorText.append(buffer, static_cast<std::size_t>(n));
        }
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
            w.console->finish();
            if (settings_.verbose) listings_[w.index] = w.console->text();
            const CollectionFile& file = files_[w.index];
            if (stopSignal && endedByTheStop(status) && replacedSince(file.target, w.existed, w.before)) {
                // The stop came after its target was in place: it converted.
                finish(w.index, judgeJob(file, 0, *w.console, w.errorText, kbxFileFacts(file.target)));
            } else if (stopSignal && endedByTheStop(status)) {
                // nothing to report for it: its old target is as it was
                removeMadeFolders(w.index);
            } else {
                JobFacts none;
                const JobFacts* facts = facts_.slot(w.index);
                finish(w.index, judgeJob(files_[w.index], status, *w.console, w.errorText, facts ? *facts : none));
            }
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

    void finish(std::size_t index, FileResult result) {
        if (result.kind != FileResult::skipped) ++done_;
        if (result.kind == FileResult::failed) {
            ++failed_;
            removeMadeFolders(index);
        }
        results_[index] = std::move(result);
    }

    // The folders made for a file that got no target go again, deepest
    // first, unless they hold something by now or a job under way may put
    // its target there.
    void removeMadeFolders(std::size_t index) {
        std::vector<std::string>& made = madeFolders_[index];
        for (auto folder = made.rbegin(); folder != made.rend(); ++folder) {
            const std::string below = *folder + "/";
            for (const Worker& w : workers_) {
                if (w.index != index && files_[w.index].target.compare(0, below.size(), below) == 0) return;
            }
            if (rmdir(folder->c_str()) != 0) break;
        }
        std::vector<std::string>().swap(made);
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
            writeOutput("==> " + escapeText(file.source) + " -> " + escapeText(file.target) + " <==\n" + listing);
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
    std::vector<std::vector<std::string>> madeFolders_;  // by file: the folders made for its target
    SharedFacts facts_;
    ProgressLine progress_;
    std::vector<Worker> workers_;
    std::size_t next_ = 0;
    std::size_t printed_ = 0;
    unsigned done_ = 0;
    unsigned failed_ = 0;
    int wake_[2] = {-1, -1};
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
    pid_t pid = fork();
    if (pid == 0) {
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
