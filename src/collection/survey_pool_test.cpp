#include "collection/survey_pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "collection/survey_record.h"
#include "platform/child_process.h"

namespace pelkon {
namespace {

// What the worker surveying a file does with it.
enum class Survey {
    done,      // its record: it converts, with as many channels as its number
    crashes,   // the worker dies by SIGSEGV, nothing said
    memory,    // the record of a memory failure, then the worker leaves (exit 3)
};

// Workers that run nowhere. Each reads the numbers it is given and, at
// every wait, answers the first one it has not answered as `surveys` says
// (done when not named). Its streams are made-up numbers.
class FakeWorkers : public WorkerService {
public:
    explicit FakeWorkers(std::map<std::size_t, Survey> surveys) : surveys_(std::move(surveys)) {}

    int stopAfterWaits = 0;  // the stop (SIGTERM) comes after that wait; 0: none
    unsigned mostAtOnce = 0;
    std::vector<std::vector<std::size_t>> given;  // the files given to each worker started, in order
    std::vector<int> endedBy;                     // the signal each worker was ended by (0: none)
    unsigned reaped = 0;

    bool startWorker(Worker& worker, WorkerStreams, const std::function<void()>&) override {
        int n = static_cast<int>(workers_.size());
        workers_.push_back(State{});
        given.emplace_back();
        endedBy.push_back(0);
        worker = Worker{1000 + n, 100 + 2 * n, 101 + 2 * n, -1};
        unsigned live = static_cast<unsigned>(std::count_if(workers_.begin(), workers_.end(), [](const State& s) { return !s.reaped; }));
        mostAtOnce = std::max(mostAtOnce, live);
        return true;
    }
    bool writeStream(int stream, const std::string& text) override {
        State& w = workers_.at(static_cast<std::size_t>((stream - 100) / 2));
        EXPECT_FALSE(w.commandsClosed);
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            std::size_t file = std::strtoul(text.c_str() + at, nullptr, 10);
            w.toAnswer.push_back(file);
            given[static_cast<std::size_t>((stream - 100) / 2)].push_back(file);
            at = end + 1;
        }
        return true;
    }
    void waitForStreams(const std::vector<int>& streams, int, std::vector<bool>& ready) override {
        ready.assign(streams.size(), false);
        for (std::size_t i = 0; i < streams.size(); ++i) ready[i] = streams[i] >= 0;
        if (stopAfterWaits != 0 && ++waits_ >= stopAfterWaits) stop_ = SIGTERM;
    }
    bool readStream(int& stream, std::string& into) override {
        State& w = workers_.at(static_cast<std::size_t>((stream - 101) / 2));
        if (w.leaving || (w.toAnswer.empty() && w.commandsClosed)) {
            stream = -1;
            return false;
        }
        if (w.toAnswer.empty()) return true;  // nothing yet
        std::size_t file = w.toAnswer.front();
        w.toAnswer.erase(w.toAnswer.begin());
        SourceSurvey survey;
        switch (surveys_[file]) {
        case Survey::done:
            survey.converts = true;
            survey.outputChannels = static_cast<unsigned>(file);
            break;
        case Survey::crashes:
            w.status = SIGSEGV;
            stream = -1;
            return false;
        case Survey::memory:
            survey.error = "Error XX03 : Memory allocation error -WORK MEMORY";
            w.status = 3 << 8;
            w.leaving = true;
            break;
        }
        into += encodeSurvey(survey);
        return true;
    }
    void closeStream(int& stream) override {
        if (stream >= 0 && stream % 2 == 0) workers_.at(static_cast<std::size_t>((stream - 100) / 2)).commandsClosed = true;
        stream = -1;
    }
    int reapWorker(pid_t pid) override {
        State& w = workers_.at(static_cast<std::size_t>(pid - 1000));
        EXPECT_FALSE(w.reaped);
        w.reaped = true;
        ++reaped;
        return w.status;
    }
    void endWorker(pid_t pid, int signal) override {
        endedBy.at(static_cast<std::size_t>(pid - 1000)) = signal;
        workers_.at(static_cast<std::size_t>(pid - 1000)).status = signal;
    }
    int stopSignal() const override { return stop_; }

private:
    struct State {
        std::vector<std::size_t> toAnswer;
        bool commandsClosed = false;
        bool leaving = false;  // its last record said
        bool reaped = false;
        int status = 0;
    };
    std::map<std::size_t, Survey> surveys_;
    std::vector<State> workers_;
    int waits_ = 0;
    int stop_ = 0;
};

std::vector<CollectionFile> filesNamed(std::size_t count) {
    std::vector<CollectionFile> files;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = "s" + std::to_string(i);
        files.push_back(CollectionFile{"src/" + name + ".mid", "out/" + name + ".kbx", "", false, false, name + ".mid"});
    }
    return files;
}

// A worker that dies fails the survey of the file it was on, and only that
// one: the files it had been given ahead go to another. One that leaves
// after a memory failure (its record says so) had begun no other. Skipped
// files and files with a problem are never given to a worker.
TEST(CollectionSurveyPool, AWorkerThatDiesFailsItsFileOnly) {
    std::vector<CollectionFile> files = filesNamed(40);
    files[5].skipped = true;
    files[6].problem = "cannot examine the name: Input/output error";
    FakeWorkers workers({{1, Survey::crashes}, {3, Survey::memory}});
    std::vector<SourceSurvey> surveys;
    EXPECT_EQ(surveyFiles(files, 2, SurveyRequest{}, false, surveys, workers), 0);
    ASSERT_EQ(surveys.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        const SourceSurvey& s = surveys[i];
        if (i == 1) {
            EXPECT_EQ(s.error, "the survey ended by signal 11");
        } else if (i == 3) {
            EXPECT_EQ(s.error, "Error XX03 : Memory allocation error -WORK MEMORY");
        } else if (i == 5 || i == 6) {
            EXPECT_FALSE(s.converts);
            EXPECT_EQ(s.error, "");
        } else {
            EXPECT_TRUE(s.converts);
            EXPECT_EQ(s.outputChannels, i);
        }
    }
    // The two that ended had files queued behind the one they were on
    // (worker 1 those behind file 1, worker 2 those behind file 3), and
    // each took another's place.
    ASSERT_EQ(workers.given.size(), 4u);
    EXPECT_EQ(workers.given[1].front(), 1u);
    EXPECT_GT(workers.given[1].size(), 1u);
    EXPECT_EQ(workers.given[2].front(), 3u);
    EXPECT_GT(workers.given[2].size(), 1u);
    EXPECT_EQ(workers.mostAtOnce, 2u);
    EXPECT_EQ(workers.reaped, 4u);
    for (const auto& list : workers.given) {
        EXPECT_EQ(std::count(list.begin(), list.end(), 5u), 0);
        EXPECT_EQ(std::count(list.begin(), list.end(), 6u), 0);
    }
}

// The stop: every worker is ended by its signal and waited for, and the
// pass says which signal stopped it.
TEST(CollectionSurveyPool, TheStopEndsEveryWorker) {
    std::vector<CollectionFile> files = filesNamed(100);
    FakeWorkers workers({});
    workers.stopAfterWaits = 2;
    std::vector<SourceSurvey> surveys;
    EXPECT_EQ(surveyFiles(files, 3, SurveyRequest{}, false, surveys, workers), SIGTERM);
    EXPECT_EQ(workers.endedBy, (std::vector<int>{SIGTERM, SIGTERM, SIGTERM}));
    EXPECT_EQ(workers.reaped, 3u);
    EXPECT_FALSE(surveys[99].converts);
}

}  // namespace
}  // namespace pelkon
