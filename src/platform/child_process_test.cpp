#include "platform/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"
#include "sanitizers.h"

namespace pelkon::testing {
namespace {

struct Heard {
    std::string output, errors;
    int status = -1;
    int refused = 0;
    bool ended = false;
};

// Runs jobs 0 to count-1 on `starters` starters, as a collection does, and
// gathers what each said.
std::map<std::size_t, Heard> runJobs(JobStarters& jobs, std::size_t count,
                                     const std::function<void(std::map<std::size_t, Heard>&)>& whileRunning = {}) {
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
        for (int starter; !stopped && next < count && (starter = jobs.idleStarter()) >= 0; ++next) {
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
// exit status its own; more jobs than starters, one at a time each.
TEST(JobStartersTest, EachJobRunsInItsOwnProcessWithItsStreamsAndStatus) {
    auto* pids = static_cast<pid_t*>(mapShared(40 * sizeof(pid_t)));
    ASSERT_NE(pids, nullptr);
    JobStarters jobs(3, true, [pids](std::size_t n, std::size_t starter) {
        if (starter >= 3) _exit(99);
        pids[n] = getpid();
        std::string out = "job " + std::to_string(n) + "\n" + std::string(n * 5000, 'o');
        std::string err = "err " + std::to_string(n) + "\n";
        writeStream(STDOUT_FILENO, out);
        writeStream(STDERR_FILENO, err);
        _exit(static_cast<int>(n % 7));
    });
    std::map<std::size_t, Heard> heard = runJobs(jobs, 40);
    std::set<pid_t> seen;
    for (std::size_t n = 0; n < 40; ++n) {
        SCOPED_TRACE(n);
        const Heard& h = heard[n];
        ASSERT_TRUE(h.ended);
        EXPECT_EQ(h.output, "job " + std::to_string(n) + "\n" + std::string(n * 5000, 'o'));
        EXPECT_EQ(h.errors, "err " + std::to_string(n) + "\n");
        EXPECT_EQ(exitStatusOf(h.status), static_cast<int>(n % 7));
        pid_t pid = pids[n];
        EXPECT_NE(pid, getpid());
        seen.insert(pid);
    }
    EXPECT_EQ(seen.size(), 40u);
    unmapShared(pids, 40 * sizeof(pid_t));
}

// A crash, or an ending signal (its handler inherited as a single
// conversion sets it), ends that job alone; the others and the starters
// go on.
TEST(JobStartersTest, ACrashOrAnEndingSignalEndsThatJobOnly) {
    catchStopSignals();
    JobStarters jobs(2, true, [](std::size_t n, std::size_t) {
        if (n == 1) raise(SIGSEGV);
        if (n == 2) raise(SIGUSR1);
        if (n == 3) abort();
        writeStream(STDOUT_FILENO, "fine\n");
        _exit(0);
    });
    std::map<std::size_t, Heard> heard = runJobs(jobs, 6);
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
// under way are ended by it and their ends still come.
TEST(JobStartersTest, AStopIsNotedAndEndsTheJobsUnderWay) {
    catchStopSignals();
    JobStarters jobs(3, true, [](std::size_t, std::size_t) {
        writeStream(STDOUT_FILENO, "waiting\n");
        for (;;) pause();
    });
    bool sent = false;
    std::map<std::size_t, Heard> heard = runJobs(jobs, 3, [&](std::map<std::size_t, Heard>& sofar) {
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
