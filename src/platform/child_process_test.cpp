#include "platform/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "sanitizers.h"

#ifndef PELKON_UNDER_ASAN
// While set, every allocation of this process fails: its memory has run
// short. (Under AddressSanitizer the sanitizer's allocator stays its own.)
namespace {
bool allocationsFail = false;
}  // namespace

void* operator new(std::size_t size) {
    void* memory = allocationsFail ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (!memory) throw std::bad_alloc();
    return memory;
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#endif

namespace pelkon::testing {
namespace {

struct Heard {
    std::string output, errors;
    int status = -1;
    int refused = 0;
    bool ended = false;
    std::size_t place = 0;
};

// Runs jobs 0 to count-1 on `starters` starters, as a collection does
// (with `queue`, a job held ahead by a starter that runs one), and gathers
// what each said.
// `onEnd` is called as each end comes.
std::map<std::size_t, Heard> runJobs(JobStarters& jobs, std::size_t count, bool queue,
                                     const std::function<void(std::map<std::size_t, Heard>&)>& whileRunning = {},
                                     const std::function<void(std::size_t, const Heard&)>& onEnd = {}) {
    std::map<std::size_t, Heard> heard;
    std::size_t next = 0;
    std::size_t ended = 0;
    bool stopped = false;
    while (ended < count) {
        if (stopSignal() && !stopped) {
            jobs.endAll(stopSignal());
            stopped = true;
            count = next;  // nothing more is started
        }
        for (int starter; !stopped && next < count && (starter = jobs.idleStarter(queue)) >= 0; ++next) {
            heard[next].place = jobs.placeFor(starter);
            EXPECT_TRUE(jobs.start(starter, next));
        }
        if (whileRunning) whileRunning(heard);
        std::vector<JobEvent> events;
        jobs.wait(10000, events);
        for (JobEvent& e : events) {
            Heard& h = heard[e.job];
            switch (e.kind) {
            case JobEvent::output: h.output += e.bytes; break;
            case JobEvent::errors: h.errors += e.bytes; break;
            case JobEvent::ended:
                h.status = e.status;
                h.ended = true;
                ++ended;
                if (onEnd) onEnd(e.job, h);
                break;
            case JobEvent::refused:
                h.refused = e.status;
                ++ended;
                break;
            }
        }
    }
    EXPECT_EQ(jobs.running(), 0u);
    return heard;
}

// Each job in its own process, its two streams kept apart and whole, its
// exit status its own; more jobs than starters, one at a time each, with
// and without a job held ahead; no two jobs under way share a place.
TEST(JobStartersTest, EachJobRunsInItsOwnProcessWithItsStreamsAndStatus) {
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "held ahead" : "one at a time");
        struct Shared {
            pid_t pids[40];
            std::size_t owner[6];  // the job that last wrote each place
        };
        auto* shared = static_cast<Shared*>(mapShared(sizeof(Shared)));
        ASSERT_NE(shared, nullptr);
        const std::size_t places = JobStarters::places(3, ahead);
        EXPECT_EQ(places, ahead ? 6u : 3u);
        JobStarters jobs(3, ahead, true, [shared, places](std::size_t n, std::size_t place) {
            if (place >= places) _exit(99);
            shared->owner[place] = n;
            shared->pids[n] = getpid();
            std::string out = "job " + std::to_string(n) + "\n" + std::string(n * 5000, 'o');
            std::string err = "err " + std::to_string(n) + "\n";
            writeStream(STDOUT_FILENO, out);
            writeStream(STDERR_FILENO, err);
            _exit(static_cast<int>(n % 7));
        });
        // A job's place is still its own when its end comes (a job held
        // behind it has a place of its own).
        int clashes = 0;
        std::map<std::size_t, Heard> heard = runJobs(jobs, 40, ahead, {}, [&](std::size_t n, const Heard& h) {
            clashes += shared->owner[h.place] != n;
        });
        std::set<pid_t> seen;
        for (std::size_t n = 0; n < 40; ++n) {
            SCOPED_TRACE(n);
            const Heard& h = heard[n];
            ASSERT_TRUE(h.ended);
            EXPECT_EQ(h.output, "job " + std::to_string(n) + "\n" + std::string(n * 5000, 'o'));
            EXPECT_EQ(h.errors, "err " + std::to_string(n) + "\n");
            EXPECT_EQ(exitStatusOf(h.status), static_cast<int>(n % 7));
            pid_t pid = shared->pids[n];
            EXPECT_NE(pid, getpid());
            seen.insert(pid);
        }
        EXPECT_EQ(seen.size(), 40u);
        EXPECT_EQ(clashes, 0);
        unmapShared(shared, sizeof(Shared));
    }
}

// A crash, or an ending signal (its handler inherited as a single
// conversion sets it), ends that job alone; the others and the starters
// go on.
TEST(JobStartersTest, ACrashOrAnEndingSignalEndsThatJobOnly) {
    catchStopSignals();
    JobStarters jobs(2, true, true, [](std::size_t n, std::size_t) {
        if (n == 1) raise(SIGSEGV);
        if (n == 2) raise(SIGUSR1);
        if (n == 3) abort();
        writeStream(STDOUT_FILENO, "fine\n");
        _exit(0);
    });
    std::map<std::size_t, Heard> heard = runJobs(jobs, 6, true);
#ifdef PELKON_UNDER_ASAN
    EXPECT_NE(heard[1].status, 0);  // the sanitizer reports the fault and exits
#else
    EXPECT_EQ(signalOf(heard[1].status), SIGSEGV);
#endif
    EXPECT_EQ(signalOf(heard[2].status), SIGUSR1);
    EXPECT_EQ(signalOf(heard[3].status), SIGABRT);
    for (std::size_t n : {0u, 4u, 5u}) {
        EXPECT_EQ(exitStatusOf(heard[n].status), 0) << n;
        EXPECT_EQ(heard[n].output, "fine\n") << n;
    }
    EXPECT_EQ(stopSignal(), 0);  // none reached this process
}

// The stop: a signal to this process is noted and wakes the wait; the jobs
// under way are ended by it and their ends still come. A job held ahead is
// never begun, and ends as one the stop ended.
TEST(JobStartersTest, AStopIsNotedAndEndsTheJobsUnderWay) {
    catchStopSignals();
    auto* begun = static_cast<int*>(mapShared(6 * sizeof(int)));
    ASSERT_NE(begun, nullptr);
    JobStarters jobs(3, true, true, [begun](std::size_t n, std::size_t) {
        begun[n] = 1;
        writeStream(STDOUT_FILENO, "waiting\n");
        for (;;) pause();
    });
    bool sent = false;
    std::map<std::size_t, Heard> heard = runJobs(jobs, 6, true, [&](std::map<std::size_t, Heard>& sofar) {
        if (sent) return;
        for (std::size_t n = 0; n < 3; ++n) {
            if (sofar[n].output.empty()) return;
        }
        sent = true;
        kill(getpid(), SIGTERM);
    });
    EXPECT_EQ(stopSignal(), SIGTERM);
    for (std::size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(heard[n].output, "waiting\n") << n;
        EXPECT_EQ(signalOf(heard[n].status), SIGTERM) << n;
    }
    for (std::size_t n = 3; n < 6; ++n) {
        EXPECT_EQ(begun[n], 0) << n;
        EXPECT_TRUE(heard[n].ended) << n;
        EXPECT_EQ(signalOf(heard[n].status), SIGTERM) << n;
    }
    unmapShared(begun, 6 * sizeof(int));
}

// A stop that reaches the starters by another signal than the one the
// collection noted first (a SIGTERM to it, then the terminal's Ctrl-C to the
// whole group): a held job still ends as the stop ends a job, by a signal,
// and is never begun.
TEST(JobStartersTest, AHeldJobEndsAsTheStopEndsAJobWhateverSignalReachedItsStarter) {
    endByEndingSignalsAgain();  // no stop noted yet, whatever a test before did
    catchStopSignals();
    auto* begun = static_cast<int*>(mapShared(4 * sizeof(int)));
    ASSERT_NE(begun, nullptr);
    JobStarters jobs(2, true, true, [begun](std::size_t n, std::size_t) {
        begun[n] = 1;
        writeStream(STDOUT_FILENO, "waiting\n");
        for (;;) pause();
    });
    bool sent = false;
    std::map<std::size_t, Heard> heard = runJobs(jobs, 4, true, [&](std::map<std::size_t, Heard>& sofar) {
        if (sent || sofar[0].output.empty() || sofar[1].output.empty()) return;
        sent = true;
        kill(getpid(), SIGTERM);
        jobs.endAll(SIGINT);
    });
    for (std::size_t n = 0; n < 2; ++n) EXPECT_EQ(signalOf(heard[n].status), SIGINT) << n;
    for (std::size_t n = 2; n < 4; ++n) {
        EXPECT_EQ(begun[n], 0) << n;
        EXPECT_TRUE(heard[n].ended) << n;
        EXPECT_TRUE(endedBySignal(heard[n].status)) << n << ": " << heard[n].status;
    }
    unmapShared(begun, 4 * sizeof(int));
}

// A starter killed while its job runs: the job goes with it, and its end
// still comes, as an end by a signal (what the job wrote in the memory it
// shares tells whether it had named its target); the job it held was never
// begun and is refused.
TEST(JobStartersTest, AStarterKilledUnderItsJobEndsTheJobAndRefusesTheOneItHeld) {
    endByEndingSignalsAgain();  // no stop noted, whatever a test before did
    catchStopSignals();
    auto* begun = static_cast<volatile int*>(mapShared(3 * sizeof(int)));
    ASSERT_NE(begun, nullptr);
    JobStarters jobs(1, true, false, [begun](std::size_t n, std::size_t) {
        begun[n] = 1;
        while (n == 0 && !begun[2]) usleep(1000);  // until the second job is held
        if (n == 0) kill(getppid(), SIGKILL);  // its starter
        for (;;) pause();
    });
    std::map<std::size_t, Heard> heard = runJobs(jobs, 2, true, [begun](std::map<std::size_t, Heard>&) { begun[2] = 1; });
    EXPECT_EQ(begun[0], 1);
    EXPECT_TRUE(heard[0].ended);
    EXPECT_EQ(heard[0].refused, 0);
    EXPECT_TRUE(endedBySignal(heard[0].status)) << heard[0].status;
    EXPECT_EQ(begun[1], 0);
    EXPECT_FALSE(heard[1].ended);
    EXPECT_EQ(heard[1].refused, ECHILD);
    unmapShared(const_cast<int*>(begun), 3 * sizeof(int));
}

// The collection's own memory runs short as it gives its starter jobs (the
// one it runs and the one it holds): each job is either not given at all or
// heard of to its end, never one that runs unheard (its target named while
// the collection reports the file as not converted).
TEST(JobStartersTest, AJobGivenAsMemoryRunsShortIsHeardToItsEnd) {
#ifdef PELKON_UNDER_ASAN
    GTEST_SKIP() << "allocations are the sanitizer's to fail";
#else
    auto* begun = static_cast<int*>(mapShared(2 * sizeof(int)));
    ASSERT_NE(begun, nullptr);
    std::set<std::size_t> given, ended;
    {
        JobStarters jobs(1, true, false, [begun](std::size_t n, std::size_t) {
            begun[n] = 1;
            _exit(0);
        });
        for (std::size_t n = 0; n < 2; ++n) {
            int starter = jobs.idleStarter(true);
            ASSERT_EQ(starter, 0) << n;
            allocationsFail = true;
            bool started = false;
            try {
                started = jobs.start(starter, n);
            } catch (const std::bad_alloc&) {
            }
            allocationsFail = false;
            if (started) given.insert(n);
        }
        while (jobs.running() > 0) {
            std::vector<JobEvent> events;
            jobs.wait(-1, events);
            for (const JobEvent& e : events) {
                if (e.kind == JobEvent::ended) ended.insert(e.job);
            }
        }
    }  // the starter gone: whatever it was given has run by now
    EXPECT_EQ(ended, given);
    for (std::size_t n = 0; n < 2; ++n) EXPECT_EQ(begun[n], static_cast<int>(given.count(n))) << n;
    unmapShared(begun, 2 * sizeof(int));
#endif
}

TEST(WorkerTest, AWorkerReadsItsInputAndWritesItsOutput) {
    Worker w;
    ASSERT_TRUE(startWorker(w, WorkerStreams{true, true, false}, [] {
        std::string in;
        int fd = STDIN_FILENO;
        while (readStream(fd, in)) {
        }
        writeStream(STDOUT_FILENO, "got " + in);
        _exit(3);
    }));
    ASSERT_TRUE(writeStream(w.input, "abc"));
    closeStream(w.input);
    std::string out;
    while (readStream(w.output, out)) {
    }
    EXPECT_EQ(out, "got abc");
    EXPECT_EQ(w.output, -1);
    EXPECT_EQ(exitStatusOf(reapWorker(w.pid)), 3);
}

}  // namespace
}  // namespace pelkon::testing
