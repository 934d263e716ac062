#include "collection/survey_pool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "collection/messages.h"
#include "collection/survey_record.h"
#include "collection/workers.h"
#include "platform/child_process.h"

namespace pelkon {

namespace {

const char kRecordEnd[] = "end\n";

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
            exitChild(1);  // its state is not to be trusted for the next file
        }
    }
}

struct SurveyWorker {
    pid_t pid = -1;
    int command = -1;  // file numbers to it
    int record = -1;   // records from it
    long current = -1;  // the file it surveys, -1 for none
    std::string text;
};

bool recordComplete(const std::string& text) {
    std::size_t n = sizeof kRecordEnd - 1;
    if (text.size() < n || text.compare(text.size() - n, n, kRecordEnd) != 0) return false;
    return text.size() == n || text[text.size() - n - 1] == '\n';
}

class SurveyPool {
public:
    SurveyPool(const std::vector<CollectionFile>& files, unsigned jobs, const SurveyRequest& request, bool checkTargets,
               std::vector<SourceSurvey>& surveys)
        : files_(files), jobs_(jobs), request_(request), checkTargets_(checkTargets), surveys_(surveys) {}

    int run() {
        for (;;) {
            if (stopSignal()) break;
            // A new worker takes a file at once: never more workers than files.
            while (workers_.size() < jobs_ && hasWork() && startWorker()) giveWork(workers_.back());
            for (SurveyWorker& w : workers_) {
                if (w.current < 0 && w.command >= 0) giveWork(w);
            }
            if (workers_.empty()) break;
            wait();
        }
        for (SurveyWorker& w : workers_) {
            closeStream(w.command);
            closeStream(w.record);
            if (stopSignal()) endWorker(w.pid, stopSignal());
            reapWorker(w.pid);
        }
        workers_.clear();
        return stopSignal();
    }

private:
    bool hasWork() {
        while (next_ < files_.size() && (files_[next_].skipped || !files_[next_].problem.empty())) ++next_;
        return next_ < files_.size();
    }

    bool startWorker() {
        Worker w;
        if (!pelkon::startWorker(w, WorkerStreams{true, true, false}, [&] { surveyLoop(files_, request_, checkTargets_); })) return false;
        workers_.push_back(SurveyWorker{w.pid, w.input, w.output, -1, {}});
        return true;
    }

    void giveWork(SurveyWorker& w) {
        if (!hasWork()) {
            closeStream(w.command);  // no more: the worker ends
            return;
        }
        w.current = static_cast<long>(next_++);
        writeAll(w.command, std::to_string(w.current) + "\n");
    }

    void wait() {
        std::vector<int> records;
        for (const SurveyWorker& w : workers_) records.push_back(w.record);
        std::vector<bool> ready;
        waitForStreams(records, 100, ready);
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
        if (!readStream(w.record, w.text)) return;
        if (w.current < 0 || !recordComplete(w.text)) return;
        if (!decodeSurvey(w.text, surveys_[static_cast<std::size_t>(w.current)])) {
            surveys_[static_cast<std::size_t>(w.current)] = SourceSurvey{};
            surveys_[static_cast<std::size_t>(w.current)].error = "the survey gave no result";
        }
        w.text.clear();
        w.current = -1;
    }

    // A worker whose output ended: its file unfinished, if any, failed.
    void ended(SurveyWorker& w) {
        closeStream(w.command);
        int status = reapWorker(w.pid);
        if (w.current < 0 || stopSignal()) return;
        SourceSurvey& survey = surveys_[static_cast<std::size_t>(w.current)];
        survey = SourceSurvey{};
        survey.error = endedBySignal(status) ? "the survey ended by signal " + std::to_string(signalOf(status))
                                             : "the survey gave no result";
    }

    const std::vector<CollectionFile>& files_;
    unsigned jobs_;
    const SurveyRequest& request_;
    bool checkTargets_;
    std::vector<SourceSurvey>& surveys_;
    std::vector<SurveyWorker> workers_;
    std::size_t next_ = 0;
};

}  // namespace

int surveyFiles(const std::vector<CollectionFile>& files, unsigned jobs, const SurveyRequest& request, bool checkTargets,
                std::vector<SourceSurvey>& surveys) {
    surveys.assign(files.size(), SourceSurvey{});
    SurveyPool pool(files, jobs, request, checkTargets, surveys);
    return pool.run();
}

}  // namespace pelkon
