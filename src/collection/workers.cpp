#include "collection/workers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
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
#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/escape.h"
#include "platform/file_times.h"
#include "platform/folders.h"
#include "platform/new_file.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace pelkon {

namespace {

// The platform of a job in its own process. What it says reaches the
// collection's streams: it leaves out what it would leave out were they one
// file, as the person sees them. It keeps the facts of the job in its slot:
// each message it would write to standard error, and the facts of the
// target from the bytes written into it, kept just before the target takes
// its name; and it names no target once the collection has ended. It
// leaves the flush of its target's folder to the collection, which flushes
// each folder once its jobs are done (the target's bytes are flushed before
// it takes its name, so a name that survives a crash names the whole file).
class JobPlatform : public ForwardingPlatform {
public:
    JobPlatform(bool shared, JobSlot* slot, std::optional<FileTime> targetTime)
        : shared_(shared), slot_(slot), targetTime_(targetTime) {}
    bool errorSharesOutput() override { return shared_; }

    // A new target takes the time the run began before it is flushed and
    // named (-u: a source changed since is newer than it); a device or a
    // FIFO written through keeps its own.
    int syncFile(int fd) override {
        if (isTarget(fd) && !job.target.writeThrough && targetTime_) setFileTime(fd, *targetTime_);
        return target().syncFile(fd);
    }
    int syncDirectory(const std::string&) override { return 0; }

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

    // A name that stands for one of the job's own descriptors (/dev/stdout)
    // is not the user's: the job's console is the collection's pipe. The
    // new target's own handle is (it holds the stand-in's lock).
    SysResult duplicateForWriting(int fd) override {
        return isTarget(fd) ? target().duplicateForWriting(fd) : SysResult{-1, EPERM};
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
        if (!JobStarters::collectionIsThere()) return ECANCELED;  // the collection is gone: its run is over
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
    std::optional<FileTime> targetTime_;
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
    setLastWords("\nError XX03 : Memory allocation error -WORK MEMORY\n", STDOUT_FILENO);
    static JobPlatform platform(settings.outputsShared, slot, settings.targetTime);
    installPlatform(&platform);
    messageSlot = slot;
    setDiagnosticTaker(keepMessage);
    keepFileTextSafe(true);  // its console is shown line by line (-v)
    discardConsoleText(!settings.verbose);  // or goes to /dev/null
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
    exitChild(status);
}

// ---- The results in order ----

// What each file's job gave, printed in the order of the files whatever
// order the jobs end in, with the progress line between.
class ResultsInOrder {
public:
    ResultsInOrder(const std::vector<CollectionFile>& files, const RunSettings& settings, Tally& tally, unsigned toRun)
        : files_(files), settings_(settings), tally_(tally), results_(files.size()),
          listings_(settings.verbose ? files.size() : 0), progress_(toRun, errorIsLiveTerminal()) {}

    bool progressLive() const { return progress_.live(); }

    void finish(std::size_t index, FileResult result, std::string listing = {}) {
        if (result.kind != FileResult::skipped) ++done_;
        if (result.kind == FileResult::failed) ++failed_;
        if (settings_.verbose) listings_[index].swap(listing);
        results_[index] = std::move(result);
    }

    // The results due: those after the last one printed that have ended.
    // At the stop, every ended one.
    void printWhatIsDue(bool all = false) {
        bool printed = false;
        for (; printed_ < files_.size(); ++printed_) {
            if (!results_[printed_]) {
                if (!all) break;
                continue;
            }
            if (!printed) progress_.erase();
            printed = true;
            print(printed_);
        }
        progress_.show(done_, failed_);
    }

    void end() { progress_.erase(); }

private:
    void print(std::size_t index) {
        const CollectionFile& file = files_[index];
        const FileResult& result = *results_[index];
        tally_.add(result);
        if (settings_.verbose && !listings_[index].empty()) {
            std::string& listing = listings_[index];
            if (listing.back() != '\n') listing += "\n";
            writeListing("==> " + escapeText(file.source) + " -> " + escapeText(file.target) + " <==\n" + listing);
            std::string().swap(listing);
        }
        std::string errors;
        for (const std::string& words : result.errors) {
            // One file for both: the result line says it already.
            if (settings_.outputsShared && result.kind == FileResult::failed && words == result.reason) continue;
            errors += errorLine(file, words);
        }
        writeAll(STDERR_FILENO, errors);
        writeResult(settings_.json ? resultJson(file, result) : resultLine(file, result));
    }

    const std::vector<CollectionFile>& files_;
    const RunSettings& settings_;
    Tally& tally_;
    std::vector<std::optional<FileResult>> results_;
    std::vector<std::string> listings_;  // -v: each job's console
    ProgressLine progress_;
    std::size_t printed_ = 0;
    unsigned done_ = 0;
    unsigned failed_ = 0;
};

// ---- Starting jobs ----

// A job under way: its file, its place (the slot it writes), what it said
// past the slot.
struct JobUnderWay {
    std::size_t index = 0;
    std::size_t place = 0;
    std::string listing;      // -v: its console
    std::string otherErrors;  // what reached its standard error past the slot
};

// The files taken in order: a skipped one or one with a problem has its
// result at once; for the others the folders of the target are made and the
// job given to a starter, at the place (the slot) the starter names for it,
// as many at once as there are places.
class JobStart {
public:
    JobStart(const std::vector<CollectionFile>& files, ResultsInOrder& results, JobSlots& slots, JobService& jobs)
        : files_(files), results_(results), slots_(slots), jobs_(jobs) {
        underWay_.reserve(slots_.size());
    }

    JobService& jobs() { return jobs_; }
    std::vector<JobUnderWay>& underWay() { return underWay_; }
    JobSlot* slotOf(const JobUnderWay& job) { return slots_.at(job.place); }

    void startWhatMay() {
        while (!jobs_.stopSignal() && next_ < files_.size()) {
            const CollectionFile& file = files_[next_];
            if (file.skipped) {
                results_.finish(next_++, FileResult{FileResult::skipped, "", {}, {}, 0, 0});
                continue;
            }
            std::string problem = file.problem;
            if (problem.empty() && slots_.size() == 0) problem = "cannot start its conversion: " + std::string(std::strerror(ENOMEM));
            if (!problem.empty()) {
                fail(next_++, problem, file.reported);
                continue;
            }
            // Held ahead while more files are left than jobs run at once,
            // so that the last ones go to the starters that are free.
            int starter = jobs_.idleStarter(files_.size() - next_ > slots_.size() / 2);
            if (starter < 0) {
                if (!underWay_.empty()) return;  // every starter busy, or no more to be made: wait for one
                fail(next_++, std::string("cannot start its conversion: ") + std::strerror(errno));
                continue;
            }
            if (std::string made = makeFoldersFor(file.target, std::string(), &madeFolders_); !made.empty()) {
                fail(next_++, made, false);
                continue;
            }
            std::size_t place = jobs_.placeFor(starter);
            slots_.clear(place);
            if (!jobs_.start(starter, next_)) {
                fail(next_++, std::string("cannot start its conversion: ") + std::strerror(errno));
                continue;
            }
            underWay_.push_back(JobUnderWay{next_++, place, {}, {}});
        }
    }

    // The files no job was started for, once the collection's own memory
    // ran short.
    void failTheRest(const std::string& reason) {
        for (; next_ < files_.size(); ++next_) {
            if (files_[next_].skipped) {
                results_.finish(next_, FileResult{FileResult::skipped, "", {}, {}, 0, 0});
            } else {
                fail(next_, reason);
            }
        }
    }

    void fail(std::size_t index, const std::string& reason, bool reported = false) {
        FileResult result;
        result.kind = FileResult::failed;
        result.reason = reason;
        if (!reported) result.errors.push_back(reason);
        results_.finish(index, std::move(result));
        removeMadeFolders(index);
    }

    // The folders the collection made that lead to a file that got no
    // target go again, deepest first, unless a job still under way puts
    // its target below one of them; only an empty folder goes. So the last
    // job of a folder to fail takes it away, in whatever order the jobs end.
    void removeMadeFolders(std::size_t index) {
        const std::string& target = files_[index].target;
        for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder) {
            const std::string below = *folder + "/";
            if (target.compare(0, below.size(), below) != 0) continue;
            bool inUse = false;
            for (const JobUnderWay& job : underWay_) {
                inUse = inUse || (job.index != index && files_[job.index].target.compare(0, below.size(), below) == 0);
            }
            if (!inUse) removeEmptyFolder(*folder);
        }
    }

private:
    const std::vector<CollectionFile>& files_;
    ResultsInOrder& results_;
    std::vector<std::string> madeFolders_;  // the folders made for targets, each after the one above it
    JobSlots& slots_;
    std::vector<JobUnderWay> underWay_;
    JobService& jobs_;
    std::size_t next_ = 0;
};

// ---- What a job said ----

// Takes what the jobs under way said: their console (-v) and standard
// error as it comes; at a job's end, its result from its slot.
class JobListener {
public:
    JobListener(const std::vector<CollectionFile>& files, JobStart& start, ResultsInOrder& results)
        : files_(files), start_(start), results_(results) {}

    void wait(int timeoutMs) {
        std::vector<JobEvent> events;
        start_.jobs().wait(timeoutMs, events);
        for (JobEvent& event : events) take(event);
    }

    // The stop: every job under way ended by the same signal (those of the
    // terminal's process group have it already) and waited for; a job that
    // finished meanwhile still counts.
    void abandonAll() {
        start_.jobs().endAll(start_.jobs().stopSignal());
        while (!start_.underWay().empty()) wait(-1);
    }

    // The folders the jobs named targets in, each flushed once.
    void flushFolders() {
        for (const std::string& folder : namedIn_) platform().syncDirectory(folder);
        namedIn_.clear();
    }

private:
    void take(JobEvent& event) {
        std::vector<JobUnderWay>& underWay = start_.underWay();
        auto job = std::find_if(underWay.begin(), underWay.end(), [&](const JobUnderWay& j) { return j.index == event.job; });
        if (job == underWay.end()) return;
        switch (event.kind) {
        case JobEvent::output: job->listing += event.bytes; return;
        case JobEvent::errors: job->otherErrors += event.bytes; return;
        case JobEvent::refused: {
            std::size_t index = job->index;
            underWay.erase(job);
            start_.fail(index, std::string("cannot start its conversion: ") + std::strerror(event.status), false);
            return;
        }
        case JobEvent::ended: ended(job, event.status); return;
        }
    }

    void ended(std::vector<JobUnderWay>::iterator job, int status) {
        std::vector<JobUnderWay>& underWay = start_.underWay();
        JobUnderWay done = std::move(*job);
        underWay.erase(job);
        const JobSlot& slot = *start_.slotOf(done);
        bool stopped = start_.jobs().stopSignal() && endedByTheStop(status);
        if (stopped && !slot.targetNamed) {
            // nothing to report for it: its old target is as it was
            start_.removeMadeFolders(done.index);
            return;
        }
        if (slot.targetNamed) namedIn_.insert(directoryOf(files_[done.index].target));
        // A target in place when the stop came: it converted.
        FileResult result = judgeJob(files_[done.index], status, slot, done.otherErrors, stopped);
        bool failed = result.kind == FileResult::failed;
        results_.finish(done.index, std::move(result), std::move(done.listing));
        if (failed) start_.removeMadeFolders(done.index);
    }

    // A job ended by the stop dies by the signal or, in its handler, exits
    // with 128 + the signal.
    bool endedByTheStop(int status) {
        return endedBySignal(status) || exitStatusOf(status) == 128 + start_.jobs().stopSignal();
    }

    const std::vector<CollectionFile>& files_;
    JobStart& start_;
    ResultsInOrder& results_;
    std::set<std::string> namedIn_;
};

constexpr std::size_t kReserveBytes = 64 * 1024;

unsigned countToRun(const std::vector<CollectionFile>& files) {
    unsigned count = 0;
    for (const CollectionFile& file : files) count += file.skipped ? 0 : 1;
    return count;
}

}  // namespace

int runFiles(const std::vector<CollectionFile>& files, const RunSettings& settings, Tally& tally) {
    unsigned toRun = countToRun(files);
    auto starters = static_cast<unsigned>(std::min<std::size_t>(settings.jobs, std::max(toRun, 1u)));
    // A starter holds a job ahead where there are slots for two a starter
    // (as many as memory allows: fewer slots, fewer jobs at once).
    JobSlots slots(JobStarters::places(starters, true));
    bool ahead = slots.size() >= JobStarters::places(starters, true);
    JobStarters jobs(ahead ? starters : static_cast<unsigned>(slots.size()), ahead, settings.verbose,
                     [&files, &settings, &slots](std::size_t index, std::size_t place) {
                         runConversion(files[index], settings, slots.at(place));
                     });
    return runJobs(files, settings, tally, slots, jobs);
}

int runJobs(const std::vector<CollectionFile>& files, const RunSettings& settings, Tally& tally, JobSlots& slots,
            JobService& jobs) {
    ResultsInOrder results(files, settings, tally, countToRun(files));
    JobStart start(files, results, slots, jobs);
    JobListener listener(files, start, results);
    // Held back for the results and the summary should the collection's own
    // memory run short; let go then.
    std::unique_ptr<char[]> reserve(new (std::nothrow) char[kReserveBytes]);
    bool memoryShort = false;
    while (!jobs.stopSignal()) {
        try {
            if (!memoryShort) start.startWhatMay();
            if (start.underWay().empty()) break;
            listener.wait(results.progressLive() ? 500 : -1);
            results.printWhatIsDue();
        } catch (const std::bad_alloc&) {
            // The jobs under way go on to their ends, no other starts; short
            // again, the caller's own catch ends the run with its summary.
            if (memoryShort) throw;
            memoryShort = true;
            reserve.reset();
        }
    }
    if (jobs.stopSignal()) listener.abandonAll();
    listener.flushFolders();
    if (memoryShort) start.failTheRest("not converted: the collection is out of memory");
    results.printWhatIsDue(true);
    results.end();
    return jobs.stopSignal();
}

}  // namespace pelkon
