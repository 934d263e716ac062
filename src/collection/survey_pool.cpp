/*
 * Surveys a list of files in several worker processes and gathers the answers by file index. Each
 * worker has two pipes: the parent writes a file number to one and reads a text record from the
 * other. A worker holds at most one file at a time, so a record needs no file number of its own:
 * `current` tells where it belongs. The parent's loop refills the pool, hands out work and polls,
 * until no worker is left or a stop signal is seen. Closing a worker's command pipe is how it is
 * told to finish.
 */
#include "collection/survey_pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "collection/messages.h"
#include "collection/survey_record.h"
#include "collection/workers.h"

namespace pelkon {

namespace {

// Must match the last line encodeSurvey writes. The parent looks for it to know that a record has
// arrived in full.
const char kRecordEnd[] = "end\n";

// In the worker: a file number a line on standard input, its survey record
// on standard output, until the input ends.
[[noreturn]] void surveyLoop(const std::vector<CollectionFile>& files, SurveyRequest request) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // The parent closed the pipe, or reading failed. _exit leaves without running exit
        // handlers or flushing stdio buffers.
        if (n <= 0) _exit(0);
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        std::size_t index = std::strtoul(line.c_str(), nullptr, 10);
        line.clear();
        if (index >= files.size()) _exit(1);
        try {
            request.sourcePath = files[index].source;
            writeAll(STDOUT_FILENO, encodeSurvey(surveySource(request)));
        } catch (const std::bad_alloc&) {
            SourceSurvey failed;
            // The record is sent before the exit, so the file gets this error text rather than the
            // general one endWorker would give.
            failed.error = "Error XX03 : Memory allocation error -WORK MEMORY";
            writeAll(STDOUT_FILENO, encodeSurvey(failed));
            _exit(1);  // its state is not to be trusted for the next file
        }
    }
}

struct SurveyWorker {
    pid_t pid = -1;
    int command = -1;  // file numbers to it
    int record = -1;   // records from it
    long current = -1;  // the file it surveys, -1 for none
    // What has arrived so far of the current file's record, emptied once the record is decoded.
    std::string text;
};

// The end line must stand alone: a text ending in "legend\n" also ends in "end\n", but the byte
// before it is not a line end. Line ends inside fields are escaped, so no field can look like this
// line.
bool recordComplete(const std::string& text) {
    std::size_t n = sizeof kRecordEnd - 1;
    if (text.size() < n || text.compare(text.size() - n, n, kRecordEnd) != 0) return false;
    return text.size() == n || text[text.size() - n - 1] == '\n';
}

class SurveyPool {
public:
    SurveyPool(const std::vector<CollectionFile>& files, unsigned jobs, const SurveyRequest& request,
               std::vector<SourceSurvey>& surveys)
        : files_(files), jobs_(jobs), request_(request), surveys_(surveys) {}

    // Returns the stop signal's number, or 0. The pool is topped up on each turn, which is how a
    // dead worker is replaced while files remain. With 4 jobs and 1 file, 4 workers start, and
    // three of them find no work in giveWork and end.
    int run() {
        for (;;) {
            if (stopRequested()) break;
            while (workers_.size() < jobs_ && hasWork() && startWorker()) {
            }
            for (SurveyWorker& w : workers_) {
                if (w.current < 0 && w.command >= 0) giveWork(w);
            }
            if (workers_.empty()) break;
            wait();
        }
        // Workers are left here only after a stop request. They are signalled and then waited for,
        // so none remains as a zombie.
        for (SurveyWorker& w : workers_) {
            if (w.command >= 0) close(w.command);
            if (w.record >= 0) close(w.record);
            if (stopRequested()) kill(w.pid, stopSignalNumber());
            while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        workers_.clear();
        return stopRequested() ? stopSignalNumber() : 0;
    }

private:
    // Moves next_ past files that are not to be surveyed. It stops on a file it accepts, so
    // repeated calls change nothing until giveWork takes that file.
    bool hasWork() {
        while (next_ < files_.size() && (files_[next_].skipped || !files_[next_].problem.empty())) ++next_;
        return next_ < files_.size();
    }

    bool startWorker() {
        int command[2], record[2];
        if (pipe(command) != 0) return false;
        if (pipe(record) != 0) {
            close(command[0]);
            close(command[1]);
            return false;
        }
        // The parent's ends of this worker's pipes and of the others'. A copy of a command pipe's
        // write end held by another process would keep that worker from seeing the end of its
        // input.
        std::vector<int> others{command[1], record[0]};
        for (const SurveyWorker& w : workers_) others.insert(others.end(), {w.command, w.record});
        pid_t pid = startWorkerProcess(command[0], record[1], -1, others, [&] { surveyLoop(files_, request_); });
        // The parent must drop the worker's ends. While it held record[1] itself, reading the
        // record pipe would not report an end when the worker dies.
        close(command[0]);
        close(record[1]);
        if (pid < 0) {
            close(command[1]);
            close(record[0]);
            return false;
        }
        workers_.push_back(SurveyWorker{pid, command[1], record[0], -1, {}});
        return true;
    }

    void giveWork(SurveyWorker& w) {
        if (!hasWork()) {
            close(w.command);  // no more: the worker ends
            w.command = -1;
            return;
        }
        w.current = static_cast<long>(next_++);
        writeAll(w.command, std::to_string(w.current) + "\n");
    }

    void wait() {
        std::vector<pollfd> fds;
        for (const SurveyWorker& w : workers_) fds.push_back(pollfd{w.record, POLLIN, 0});
        // The timeout of 100 ms brings control back to run(), so a stop request is noticed even
        // when no worker writes.
        if (poll(fds.data(), fds.size(), 100) <= 0) return;
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            // Any event counts, not just POLLIN: a hang-up is also learnt through read(), which
            // then returns 0.
            if (fds[i].revents) readFrom(workers_[i]);
        }
        // Removal waits for a second pass because fds[i] and workers_[i] must match during the
        // first.
        for (std::size_t i = 0; i < workers_.size();) {
            if (workers_[i].record >= 0) {
                ++i;
                continue;
            }
            endWorker(workers_[i]);
            workers_.erase(workers_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    void readFrom(SurveyWorker& w) {
        char buffer[65536];
        ssize_t n = read(w.record, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) {
            close(w.record);
            w.record = -1;
            return;
        }
        w.text.append(buffer, static_cast<std::size_t>(n));
        if (w.current < 0 || !recordComplete(w.text)) return;
        if (!decodeSurvey(w.text, surveys_[static_cast<std::size_t>(w.current)])) {
            // decodeSurvey may have filled part of the entry before it failed, so the entry is
            // reset first.
            surveys_[static_cast<std::size_t>(w.current)] = SourceSurvey{};
            surveys_[static_cast<std::size_t>(w.current)].error = "the survey gave no result";
        }
        w.text.clear();
        w.current = -1;
    }

    // A worker whose output ended: its file unfinished, if any, failed.
    void endWorker(SurveyWorker& w) {
        if (w.command >= 0) close(w.command);
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A worker that ended while idle owes no result. After a stop request the entry is left as
        // it is, since the pass is given up.
        if (w.current < 0 || stopRequested()) return;
        SourceSurvey& survey = surveys_[static_cast<std::size_t>(w.current)];
        survey = SourceSurvey{};
        survey.error = WIFSIGNALED(status) ? "the survey ended by signal " + std::to_string(WTERMSIG(status))
                                           : "the survey gave no result";
    }

    const std::vector<CollectionFile>& files_;
    unsigned jobs_;
    const SurveyRequest& request_;
    std::vector<SourceSurvey>& surveys_;
    std::vector<SurveyWorker> workers_;
    std::size_t next_ = 0;
};

}  // namespace

int surveyFiles(const std::vector<CollectionFile>& files, unsigned jobs, const SurveyRequest& request,
                std::vector<SourceSurvey>& surveys) {
    // Gives each file its entry, so that a file's number is a valid index here, and leaves the
    // default in place for files that are passed over.
    surveys.assign(files.size(), SourceSurvey{});
    SurveyPool pool(files, jobs, request, surveys);
    return pool.run();
}

}  // namespace pelkon
