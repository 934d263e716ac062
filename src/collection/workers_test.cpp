#include "collection/workers.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "collection/job_slot.h"
#include "collection/results.h"
#include "fake_platform.h"
#include "files.h"
#include "platform/child_process.h"

namespace pelkon {
namespace {

int exited(int status) { return status << 8; }  // as waitpid reports an exit

// How a job of the fake ends.
struct Ending {
    enum How {
        converts,     // its target named, exit 0
        fails,        // "unknown file format (error 9)", exit 1
        crashes,      // SIGSEGV before its target has its name
        refused,      // no process could be made for it (EAGAIN)
        hangs,        // until it is ended
        hangsNamed,   // until it is ended, its target named already
    };
    How how = converts;
    std::string errors;  // what it says on standard error past its slot
};

// Jobs that run nowhere: each ends as its file's Ending says, filling its
// slot as a job would, the last one started first (so that ends come out of
// the files' order). The stop comes after the wait `stopAfterWaits`.
class FakeJobs : public JobService {
public:
    FakeJobs(JobSlots& slots, std::map<std::size_t, Ending> endings)
        : slots_(slots), endings_(std::move(endings)), busy_(slots.size(), false), jobOf_(slots.size(), 0) {}

    int stopAfterWaits = 0;  // 0: no stop
    int noStarterError = 0;    // no starter can be made, for this errno value
    int startError = 0;        // every start fails with this errno value
    int memoryShortAtCall = 0;  // that call of idleStarter (from 1) meets the collection's memory failure
    bool oneEndAtATime = false;  // each wait ends one job at most
    // A job that converts writes its target as it ends (its folder must be there).
    const std::vector<CollectionFile>* writesTargets = nullptr;
    std::vector<std::size_t> started;
    int endedBy = 0;  // the signal of endAll

    unsigned running() const override {
        return static_cast<unsigned>(std::count(busy_.begin(), busy_.end(), true));
    }
    // One job a starter, each starter's place its own number.
    int idleStarter(bool) override {
        if (++idleCalls_ == memoryShortAtCall) throw std::bad_alloc();
        if (noStarterError != 0) {
            errno = noStarterError;
            return -1;
        }
        for (std::size_t i = 0; i < busy_.size(); ++i) {
            if (!busy_[i]) return static_cast<int>(i);
        }
        errno = EAGAIN;
        return -1;
    }
    std::size_t placeFor(int starter) const override { return static_cast<std::size_t>(starter); }
    bool start(int starter, std::size_t number) override {
        if (startError != 0) {
            errno = startError;
            return false;
        }
        auto s = static_cast<std::size_t>(starter);
        busy_[s] = true;
        jobOf_[s] = number;
        started.push_back(number);
        if (endings_[number].how == Ending::hangsNamed) name(*slots_.at(s));
        return true;
    }
    void wait(int, std::vector<JobEvent>& events) override {
        // A runner that waits for ever on a job it never ended.
        if (++waits_ == 100) {
            ADD_FAILURE() << "still waiting after 99 waits";
            endedBy = SIGKILL;
        }
        for (std::size_t i = started.size(); i-- > 0;) {
            std::size_t number = started[i];
            auto starter = std::find(jobOf_.begin(), jobOf_.end(), number) - jobOf_.begin();
            if (!busy_[static_cast<std::size_t>(starter)]) continue;
            if (end(*slots_.at(static_cast<std::size_t>(starter)), number, events)) {
                busy_[static_cast<std::size_t>(starter)] = false;
                if (oneEndAtATime) break;
            }
        }
        if (stopAfterWaits != 0 && waits_ >= stopAfterWaits) stop_ = SIGTERM;
    }
    void endAll(int signal) override { endedBy = signal; }
    int stopSignal() const override { return stop_; }

private:
    static void name(JobSlot& slot) {
        slot.instruments.add("PIANO");
        slot.factsValid = 1;
        slot.channels = 2;
        slot.clockRate = 64;
        slot.clockTicks = 128;
        slot.targetNamed = 1;
    }

    // True once the job has ended.
    bool end(JobSlot& slot, std::size_t number, std::vector<JobEvent>& events) {
        const Ending& ending = endings_[number];
        if (!ending.errors.empty()) events.push_back(JobEvent{JobEvent::errors, number, ending.errors, 0});
        int status = 0;
        switch (ending.how) {
        case Ending::converts:
            if (writesTargets) {
                EXPECT_TRUE(std::ofstream((*writesTargets)[number].target) << "kbx") << number;
            }
            name(slot);
            slot.ended = 1;
            break;
        case Ending::fails:
            slot.failureNumber = 9;
            slot.failure.add("Unknown file format");
            slot.failure.add("unknown file format (error 9)");
            slot.exitStatus = 1;
            slot.ended = 1;
            status = exited(1);
            break;
        case Ending::crashes: status = SIGSEGV; break;
        case Ending::refused: events.push_back(JobEvent{JobEvent::refused, number, {}, EAGAIN}); return true;
        case Ending::hangs:
        case Ending::hangsNamed:
            if (endedBy == 0) return false;
            status = endedBy;
            break;
        }
        events.push_back(JobEvent{JobEvent::ended, number, {}, status});
        return true;
    }

    JobSlots& slots_;
    std::map<std::size_t, Ending> endings_;
    std::vector<bool> busy_;
    std::vector<std::size_t> jobOf_;
    int waits_ = 0;
    int stop_ = 0;
    int idleCalls_ = 0;
};

class CollectionRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { fake_.keepStandardStreams = true; }
    CollectionFile file(const std::string& name) { return CollectionFile{"src/" + name + ".mid", top_ + "/out/" + name + ".kbx", "", false, false, name}; }
    std::string line(const std::string& kind, const std::string& name, const std::string& rest) {
        return kind + "\tsrc/" + name + ".mid\t" + top_ + "/out/" + name + ".kbx\t" + rest + "\n";
    }
    testing::TempDir dir_;
    const std::string top_ = dir_.path();
    testing::FakePlatform fake_;
};

// Each file's result in the files' order whatever order its job ends in: a
// crashed job's file and one whose process could not be made fail with the
// reason, what a job said on standard error is its file's line there, and
// the files that need no job (up to date, or stopped by the walk) take
// their place among them.
TEST_F(CollectionRunnerTest, ResultsInTheFilesOrderWhateverTheJobsDo) {
    std::vector<CollectionFile> files = {file("a"), file("b"), file("c"), file("d"), file("e"), file("f")};
    files[4].skipped = true;
    files[5].target.clear();
    files[5].problem = "cannot read the folder: Permission denied";
    JobSlots slots(2);
    ASSERT_EQ(slots.size(), 2u);
    FakeJobs jobs(slots, {{0, {Ending::converts, "a note\n"}}, {1, {Ending::crashes, ""}}, {2, {Ending::refused, ""}},
                          {3, {Ending::fails, ""}}});
    RunSettings settings;
    settings.jobs = 2;
    Tally tally;
    EXPECT_EQ(runJobs(files, settings, tally, slots, jobs), 0);
    EXPECT_EQ(jobs.started, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(fake_.standardOutput,
              line("converted", "a", "instruments=PIANO\tchannels=2\tduration=2.000s\twarnings=1") +
                  line("failed", "b", "ended by signal 11 (Segmentation fault)") +
                  line("failed", "c", "cannot start its conversion: Resource temporarily unavailable") +
                  line("failed", "d", "unknown file format (error 9)") + line("skipped", "e", "up to date") +
                  "failed\tsrc/f.mid\t-\tcannot read the folder: Permission denied\n");
    EXPECT_EQ(fake_.standardError,
              "pelkon: src/a.mid: a note\n"
              "pelkon: src/b.mid: ended by signal 11 (Segmentation fault)\n"
              "pelkon: src/c.mid: cannot start its conversion: Resource temporarily unavailable\n"
              "pelkon: src/d.mid: unknown file format (error 9)\n"
              "pelkon: src/f.mid: cannot read the folder: Permission denied\n");
    EXPECT_EQ(summaryLine(tally), "1 converted, 4 failed, 1 skipped, 1 with warnings\n");
}

// The stop: no job starts after it, every job under way is ended by its
// signal and waited for; one that had named its target converted (nothing
// said of the signal), one that had not has no result line.
TEST_F(CollectionRunnerTest, TheStopEndsTheJobsUnderWay) {
    std::vector<CollectionFile> files = {file("a"), file("b"), file("c"), file("d")};
    JobSlots slots(3);
    ASSERT_EQ(slots.size(), 3u);
    FakeJobs jobs(slots, {{0, {Ending::converts, ""}}, {1, {Ending::hangs, ""}}, {2, {Ending::hangsNamed, ""}}});
    jobs.stopAfterWaits = 1;
    RunSettings settings;
    settings.jobs = 3;
    Tally tally;
    EXPECT_EQ(runJobs(files, settings, tally, slots, jobs), SIGTERM);
    EXPECT_EQ(jobs.endedBy, SIGTERM);
    EXPECT_EQ(jobs.started, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(jobs.running(), 0u);
    EXPECT_EQ(fake_.standardOutput, line("converted", "a", "instruments=PIANO\tchannels=2\tduration=2.000s") +
                                        line("converted", "c", "instruments=PIANO\tchannels=2\tduration=2.000s"));
    EXPECT_EQ(fake_.standardError, "");
    EXPECT_EQ(summaryLine(tally), "2 converted, 0 failed, 0 skipped, 0 with warnings\n");
}

// Files that get no job: the folder of its target cannot be made, no
// starter can be made, or the starter is gone; each fails with why.
TEST_F(CollectionRunnerTest, AFileThatGetsNoJobFailsWithWhy) {
    struct Case {
        const char* what;
        bool folder;
        int noStarter, startError;
        std::string reason;
    } cases[] = {
        {"folder", true, 0, 0, "cannot make the folder " + top_ + "/out/m: Permission denied"},
        {"no starter", false, EAGAIN, 0, "cannot start its conversion: Resource temporarily unavailable"},
        {"starter gone", false, 0, EPIPE, "cannot start its conversion: Broken pipe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake_.standardOutput.clear();
        fake_.standardError.clear();
        fake_.failFolderMake = c.folder ? top_ + "/out/m" : "";
        std::vector<CollectionFile> files = {file("m/a")};
        JobSlots slots(1);
        FakeJobs jobs(slots, {});
        jobs.noStarterError = c.noStarter;
        jobs.startError = c.startError;
        Tally tally;
        EXPECT_EQ(runJobs(files, RunSettings{}, tally, slots, jobs), 0);
        EXPECT_EQ(jobs.started, std::vector<std::size_t>{});
        EXPECT_EQ(fake_.standardOutput, line("failed", "m/a", c.reason));
        EXPECT_EQ(fake_.standardError, "pelkon: src/m/a.mid: " + c.reason + "\n");
    }
}

// The collection's own memory runs short: the job under way ends as it
// would, no other starts, and every file left fails with that reason.
TEST_F(CollectionRunnerTest, TheCollectionsMemoryRunsShort) {
    std::vector<CollectionFile> files = {file("a"), file("b"), file("c")};
    files[2].skipped = true;
    JobSlots slots(1);
    FakeJobs jobs(slots, {});
    jobs.memoryShortAtCall = 2;
    RunSettings settings;
    Tally tally;
    EXPECT_EQ(runJobs(files, settings, tally, slots, jobs), 0);
    EXPECT_EQ(jobs.started, std::vector<std::size_t>{0});
    EXPECT_EQ(fake_.standardOutput, line("converted", "a", "instruments=PIANO\tchannels=2\tduration=2.000s") +
                                        line("failed", "b", "not converted: the collection is out of memory") +
                                        line("skipped", "c", "up to date"));
    EXPECT_EQ(fake_.standardError, "pelkon: src/b.mid: not converted: the collection is out of memory\n");
}

// A folder made for targets goes again with the last file below it to
// fail, never while a job below it is under way (whatever order they end
// in); a folder that holds a target stays.
TEST_F(CollectionRunnerTest, AFolderMadeForTargetsGoesWithItsLastFailure) {
    std::vector<CollectionFile> files = {file("y/b"), file("y/c"), file("z/d")};
    JobSlots slots(3);
    FakeJobs jobs(slots, {{1, {Ending::fails, ""}}, {2, {Ending::crashes, ""}}});
    jobs.oneEndAtATime = true;  // d, then c, then b
    jobs.writesTargets = &files;
    RunSettings settings;
    settings.jobs = 3;
    Tally tally;
    EXPECT_EQ(runJobs(files, settings, tally, slots, jobs), 0);
    EXPECT_EQ(summaryLine(tally), "1 converted, 2 failed, 0 skipped, 0 with warnings\n");
    EXPECT_EQ(fake_.foldersRemoved, std::vector<std::string>{top_ + "/out/z"});
    EXPECT_TRUE(std::ifstream(top_ + "/out/y/b.kbx").good());
}

}  // namespace
}  // namespace pelkon
