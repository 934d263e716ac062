#include "collection/survey_pool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>

#include "collection/messages.h"
#include "collection/survey_record.h"
#include "collection/workers.h"
#include "platform/child_process.h"

namespace pelkon {

namespace {

const char kRecordEnd[] = "end\n";
const int kLeftAfterMemoryFailure = 3;

// In the worker: a file number a line on standard input, its survey record
// on standard output, until the input ends.
[[noreturn]] void surveyLoop(const std::vector<CollectionFile>& files, SurveyRequest request, bool checkTargets) {
    std::string input;
    int commands = STDIN_FILENO;
    for (;;) {
        std::size_t end = input.find('\n');
        if (end == std::string::npos) {
            if (!readStream(commands, input)) exitChild(0);
            continue;
        }
        std::size_t index = std::strtoul(input.c_str(), nullptr, 10);
        input.erase(0, end + 1);
        if (index >= files.size()) exitChild(1);
        try {
            request.sourcePath = files[index].source;
            if (checkTargets) request.targetPath = files[index].target;
            writeAll(STDOUT_FILENO, encodeSurvey(surveySource(request)));
        } catch (const std::bad_alloc&) {
            SourceSurvey failed;
            failed.error = "Error XX03 : Memory allocation error -WORK MEMORY";
            writeAll(STDOUT_FILENO, encodeSurvey(failed));
            exitChild(kLeftAfterMemoryFailure);  // its state is not to be trusted for the next file
        }
    }
}

// Files handed to a worker ahead of the one it surveys, so that it never
// waits for this process between two files (on a loaded machine one file
// at a time left the workers idle most of the pass). Fewer towards the end,
// so that the last files still go to whichever worker is free.
const std::size_t kFilesAhead = 16;

struct SurveyWorker {
    pid_t pid = -1;
    int command = -1;  // file numbers to it
    int record = -1;   // records from it
    std::deque<std::size_t> queued;  // the files given to it, in order; the first one under way
    // What has arrived so far of the current file's record, emptied once the record is decoded.
    std::string text;
};

// The length of the first whole record at the start of `text`, 0 for none.
std::size_t recordLength(const std::string& text) {
    std::size_t n = sizeof kRecordEnd - 1;
    if (text.compare(0, n, kRecordEnd) == 0) return n;
    std::size_t at = text.find(std::string("\n") + kRecordEnd);
    return at == std::string::npos ? 0 : at + 1 + n;
}

class SurveyPool {
public:
    SurveyPool(const std::vector<CollectionFile>& files, unsigned jobs, const SurveyRequest& request, bool checkTargets,
               std::vector<SourceSurvey>& surveys, WorkerService& processes)
        : files_(files), jobs_(jobs), request_(request), checkTargets_(checkTargets), surveys_(surveys),
          processes_(processes) {
        for (const CollectionFile& file : files_) left_ += !file.skipped && file.problem.empty();
    }

    int run() {
        for (;;) {
            if (processes_.stopSignal()) break;
            // A new worker takes a file at once: never more workers than files.
            while (workers_.size() < jobs_ && hasWork() && startWorker()) giveWork(workers_.back());
            // Then more to each in turn, up to kFilesAhead.
            std::size_t most = workers_.empty() ? 0 : std::clamp<std::size_t>(left_ / workers_.size(), 1, kFilesAhead);
            for (std::size_t ahead = 1; ahead <= most; ++ahead) {
                for (SurveyWorker& w : workers_) {
                    if (w.queued.size() < ahead && w.command >= 0) giveWork(w);
                }
            }
            if (workers_.empty()) break;
            wait();
        }
        for (SurveyWorker& w : workers_) {
            processes_.closeStream(w.command);
            processes_.closeStream(w.record);
            if (processes_.stopSignal()) processes_.endWorker(w.pid, processes_.stopSignal());
            processes_.reapWorker(w.pid);
        }
        workers_.clear();
        return processes_.stopSignal();
    }

private:
    bool hasWork() {
        if (!again_.empty()) return true;
        while (next_ < files_.size() && (files_[next_].skipped || !files_[next_].problem.empty())) ++next_;
        return next_ < files_.size();
    }

    bool startWorker() {
        Worker w;
        if (!processes_.startWorker(w, WorkerStreams{true, true, false}, [&] { surveyLoop(files_, request_, checkTargets_); })) {
            return false;
        }
        workers_.push_back(SurveyWorker{w.pid, w.input, w.output, {}, {}});
        return true;
    }

    void giveWork(SurveyWorker& w) {
        if (!hasWork()) {
            processes_.closeStream(w.command);  // no more: the worker ends
            return;
        }
        std::size_t file = next_;
        if (!again_.empty()) {
            file = again_.front();
            again_.pop_front();
        } else {
            ++next_;
        }
        --left_;
        w.queued.push_back(file);
        processes_.writeStream(w.command, std::to_string(file) + "\n");
    }

    void wait() {
        std::vector<int> records;
        for (const SurveyWorker& w : workers_) records.push_back(w.record);
        std::vector<bool> ready;
        processes_.waitForStreams(records, 100, ready);
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            if (ready[i]) readFrom(workers_[i]);
        }
        for (std::size_t i = 0; i < workers_.size();) {
            if (workers_[i].record >= 0) {
                ++i;
                continue;
            }
            ended(workers_[i]);
            workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    void readFrom(SurveyWorker& w) {
        if (!processes_.readStream(w.record, w.text)) return;
        std::size_t length;
        while (!w.queued.empty() && (length = recordLength(w.text)) != 0) {
            SourceSurvey& survey = surveys_[w.queued.front()];
            if (!decodeSurvey(w.text.substr(0, length), survey)) {
                survey = SourceSurvey{};
                survey.error = "the survey gave no result";
            }
            w.text.erase(0, length);
            w.queued.pop_front();
        }
    }

    // A worker whose output ended: the file it was surveying, if any,
    // failed; the ones it had not begun go to another. A worker that left
    // after a memory failure (its record said it) had begun none.
    void ended(SurveyWorker& w) {
        processes_.closeStream(w.command);
        int status = processes_.reapWorker(w.pid);
        if (w.queued.empty() || processes_.stopSignal()) return;
        if (endedBySignal(status) || exitStatusOf(status) != kLeftAfterMemoryFailure) {
            SourceSurvey& survey = surveys_[w.queued.front()];
            survey = SourceSurvey{};
            survey.error = endedBySignal(status) ? "the survey ended by signal " + std::to_string(signalOf(status))
                                                 : "the survey gave no result";
            w.queued.pop_front();
        }
        again_.insert(again_.begin(), w.queued.begin(), w.queued.end());
        left_ += w.queued.size();
    }

    const std::vector<CollectionFile>& files_;
    unsigned jobs_;
    const SurveyRequest& request_;
    bool checkTargets_;
    std::vector<SourceSurvey>& surveys_;
    WorkerService& processes_;
    std::vector<SurveyWorker> workers_;
    std::size_t next_ = 0;
    std::size_t left_ = 0;  // files not given to a worker yet
    std::deque<std::size_t> again_;  // given to a worker that ended before it began them
};

}  // namespace

int surveyFiles(const std::vector<CollectionFile>& files, unsigned jobs, const SurveyRequest& request, bool checkTargets,
                std::vector<SourceSurvey>& surveys) {
    WorkerProcesses processes;
    return surveyFiles(files, jobs, request, checkTargets, surveys, processes);
}

int surveyFiles(const std::vector<CollectionFile>& files, unsigned jobs, const SurveyRequest& request, bool checkTargets,
                std::vector<SourceSurvey>& surveys, WorkerService& processes) {
    surveys.assign(files.size(), SourceSurvey{});
    SurveyPool pool(files, jobs, request, checkTargets, surveys, processes);
    return pool.run();
}

}  // namespace pelkon
