// The peak memory of a program run, for tests that bound what a run takes.
#pragma once

#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pelkon::testing {

// Peak resident memory in kilobytes of `program` run with `args` in `dir`,
// its output thrown away; `status` is its exit status, or 128 + the signal
// that ended it.
inline long peakKilobytes(const std::string& program, const std::string& dir, const std::vector<std::string>& args,
                          int& status) {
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
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return usage.ru_maxrss;
}

}  // namespace pelkon::testing
