// What a program run takes (peak memory, processor and waiting time), for
// tests that bound what a run costs.
#pragma once

#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace pelkon::testing {

struct RunCost {
    int status = -1;         // exit status, or 128 + the signal that ended it
    long peakKilobytes = 0;  // peak resident memory
    double cpuSeconds = 0;   // user and system time: what a busy machine hardly changes
    double wallSeconds = 0;  // as its user waits for it
};

// Runs `program` with `args` in `dir`, its output thrown away.
inline RunCost runCost(const std::string& program, const std::string& dir, const std::vector<std::string>& args) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        FILE* sink = freopen("/dev/null", "w", stdout);
        (void)sink;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int raw = 0;
    rusage usage{};
    wait4(pid, &raw, 0, &usage);
    RunCost cost;
    cost.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    cost.peakKilobytes = usage.ru_maxrss;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    cost.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return cost;
}

// Peak resident memory in kilobytes of `program` run with `args` in `dir`,
// its output thrown away; `status` is its exit status, or 128 + the signal
// that ended it.
inline long peakKilobytes(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                          int& status) {
    RunCost cost = runCost(program, dir, args);
    status = cost.status;
    return cost.peakKilobytes;
}

}  // namespace pelkon::testing
