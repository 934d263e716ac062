// Child processes for a collection: workers that run a function with their
// standard streams on pipes, and jobs, each run in a process of its own (so
// a crash or a memory failure ends that job only) and started by a few
// long-lived starter processes, several at once, so that the cost of a job's
// process never grows with the one that runs the collection. The stop by an
// ending signal, and the memory the jobs write their facts into.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/standard_streams.h"

namespace pelkon {

// The ending signals (the platform's one list, with its one handler) stop
// this process and the children it starts instead of ending it at once:
// stopSignal() says which came. A signal ignored when the program started
// stays ignored, in the children too. Once per process.
void catchStopSignals();
int stopSignal();  // 0 while none came

// A worker: `body` runs in a child process (it must not return) with its
// standard input from `input` and its standard output and error into
// `output` and `errors` (each a pipe to this process, or /dev/null).
struct Worker {
    pid_t pid = -1;
    int input = -1;   // this process's end, or -1
    int output = -1;
    int errors = -1;
};
struct WorkerStreams {
    bool input = false, output = true, errors = false;
};
// False (errno set) when no process or pipe could be made.
bool startWorker(Worker& worker, WorkerStreams streams, const std::function<void()>& body);

// Waits until one of `streams` has something to read (or has ended), a
// stop signal came or `timeoutMs` passed (-1: no limit); `ready` tells which.
void waitForStreams(const std::vector<int>& streams, int timeoutMs, std::vector<bool>& ready);
// What a stream said: appended to `into`; false once it has ended (and it
// is closed, `stream` set to -1), true also when nothing was there yet.
bool readStream(int& stream, std::string& into);
void closeStream(int& stream);  // writeStream (standard_streams.h) writes to one
// Waits for the worker's end: its wait status.
int reapWorker(pid_t pid);
void endWorker(pid_t pid, int signal);
// In a worker or a job: ends its process at once with `status`, leaving
// what belongs to the process that started it (its files, its streams'
// buffers) to that one.
[[noreturn]] void exitChild(int status);

// What a pool of workers needs of their processes: the calls above, or a
// stand-in for tests. WorkerProcesses is the real one.
class WorkerService {
public:
    virtual ~WorkerService() = default;
    virtual bool startWorker(Worker& worker, WorkerStreams streams, const std::function<void()>& body) = 0;
    // All of `text` to the stream (standard_streams.h); false when it ended.
    virtual bool writeStream(int stream, const std::string& text) = 0;
    virtual void waitForStreams(const std::vector<int>& streams, int timeoutMs, std::vector<bool>& ready) = 0;
    virtual bool readStream(int& stream, std::string& into) = 0;
    virtual void closeStream(int& stream) = 0;
    virtual int reapWorker(pid_t pid) = 0;
    virtual void endWorker(pid_t pid, int signal) = 0;
    virtual int stopSignal() const = 0;
};

class WorkerProcesses : public WorkerService {
public:
    bool startWorker(Worker& worker, WorkerStreams streams, const std::function<void()>& body) override {
        return pelkon::startWorker(worker, streams, body);
    }
    bool writeStream(int stream, const std::string& text) override { return pelkon::writeStream(stream, text); }
    void waitForStreams(const std::vector<int>& streams, int timeoutMs, std::vector<bool>& ready) override {
        pelkon::waitForStreams(streams, timeoutMs, ready);
    }
    bool readStream(int& stream, std::string& into) override { return pelkon::readStream(stream, into); }
    void closeStream(int& stream) override { pelkon::closeStream(stream); }
    int reapWorker(pid_t pid) override { return pelkon::reapWorker(pid); }
    void endWorker(pid_t pid, int signal) override { pelkon::endWorker(pid, signal); }
    int stopSignal() const override { return pelkon::stopSignal(); }
};

// How a job or worker ended, from its wait status.
bool endedBySignal(int status);
int signalOf(int status);      // 0 when not ended by a signal
int exitStatusOf(int status);  // -1 when ended by a signal

// Jobs numbered by the caller, each `body(number, place)` run in a process
// of its own whose standard input is /dev/null and whose standard error (and
// output, when asked for; /dev/null otherwise) reach this process as events.
// Up to `starters` long-lived processes, copies of this one as they are made
// (when a job first needs them), start them, one job at a time each; a
// starter may hold one more job, begun the moment the one before it ends.
// `place` is the caller's for that job alone while it is under way (a slot
// of memory shared with it): placeFor names it before the job is given. A
// starter ends with this process, and a job with its starter.
struct JobEvent {
    enum Kind {
        output,   // bytes of its standard output
        errors,   // bytes of its standard error
        ended,    // `status` is its wait status; nothing more comes
        refused,  // its process could not be made; `status` is errno
    };
    Kind kind = ended;
    std::size_t job = 0;
    std::string bytes;
    int status = 0;
};

// What a collection needs of the processes its jobs run in: JobStarters
// below, or a stand-in for tests.
class JobService {
public:
    virtual ~JobService() = default;

    virtual unsigned running() const = 0;  // jobs given and not ended
    // A starter that can take a job: one without a job (made if need be)
    // or, with `queue`, one that can hold it behind its own; -1 when none
    // is free (or none could be made, errno set).
    virtual int idleStarter(bool queue) = 0;
    // The place the next job given to `starter` gets.
    virtual std::size_t placeFor(int starter) const = 0;
    // Gives job `number` to `starter` at placeFor(starter); false (errno
    // set) when the starter is gone.
    virtual bool start(int starter, std::size_t number) = 0;
    // Waits until a job has something to say, ends, or a stop signal came
    // (or `timeoutMs` passed, -1: no limit), and appends what came.
    virtual void wait(int timeoutMs, std::vector<JobEvent>& events) = 0;
    // Ends every job under way by `signal`, and those held are never begun;
    // their ends still come as events.
    virtual void endAll(int signal) = 0;
    // The ending signal that stopped the run, 0 while none came.
    virtual int stopSignal() const = 0;
};

class JobStarters : public JobService {
public:
    // `ahead`: whether a starter may hold a job behind the one it runs.
    JobStarters(unsigned starters, bool ahead, bool output, std::function<void(std::size_t, std::size_t)> body);
    ~JobStarters() override;  // waits for the jobs under way and ends the starters
    JobStarters(const JobStarters&) = delete;
    JobStarters& operator=(const JobStarters&) = delete;

    // The places of the jobs: two a starter when they may be held ahead.
    static std::size_t places(unsigned starters, bool ahead) { return ahead ? 2 * std::size_t{starters} : starters; }
    unsigned running() const override;
    int idleStarter(bool queue) override;
    std::size_t placeFor(int starter) const override;
    bool start(int starter, std::size_t number) override;
    void wait(int timeoutMs, std::vector<JobEvent>& events) override;
    void endAll(int signal) override;
    int stopSignal() const override { return pelkon::stopSignal(); }

    // In a job: false once the collection that started it has ended (its
    // run is over: it names no target).
    static bool collectionIsThere();

private:
    struct Starter;
    bool makeStarter();
    void readFrom(Starter& starter, std::vector<JobEvent>& events);

    std::function<void(std::size_t, std::size_t)> body_;
    bool output_;
    unsigned depth_;  // jobs a starter holds at most
    std::vector<Starter> starters_;
    unsigned wanted_;
};

}  // namespace pelkon
