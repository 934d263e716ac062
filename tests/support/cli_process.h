// A program run in the background with pipes on its standard input and
// output, for tests that act while it runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace pelkon::testing {

class ChildProcess {
public:
    // `fileSizeLimit` (bytes, 0 for none) caps every file the child writes;
    // SIGXFSZ is left at its default action, as a shell leaves it. `argv0`
    // replaces argument 0 (the program path by default); `environment`
    // holds "NAME=value" entries set for the child.
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                 rlim_t fileSizeLimit = 0, const std::string& argv0 = "",
                 const std::vector<std::string>& environment = {}) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            for (const std::string& entry : environment) {
                std::size_t equals = entry.find('=');
                if (equals == std::string::npos) continue;
                setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
            }
            signal(SIGXFSZ, SIG_DFL);
            if (fileSizeLimit != 0) {
                rlimit limit{fileSizeLimit, fileSizeLimit};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
            }
            std::vector<char*> argv{const_cast<char*>(argv0.empty() ? program.c_str() : argv0.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~ChildProcess() {
        closeInput();
        if (fromChild_ >= 0) ::close(fromChild_);
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Reads the child's output until `needle` has appeared or `millis` passed
    // without new output; true when it appeared.
    bool readUntil(const std::string& needle, int millis = 5000) {
        while (output_.find(needle) == std::string::npos) {
            pollfd p{fromChild_, POLLIN, 0};
            if (poll(&p, 1, millis) <= 0) return false;
            char buffer[4096];
            ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    void write(const std::string& text) {
        if (::write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) closeInput();
    }
    void closeInput() {
        if (toChild_ >= 0) ::close(toChild_);
        toChild_ = -1;
    }

    // Reads the rest of the output and waits for the exit status.
    int wait() {
        closeInput();
        readUntil(std::string(1, '\0'), 10000);  // to the end of the output
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0) {
        }
        raw_ = status;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    // After wait(): the signal that ended the child, 0 when it exited.
    int endingSignal() const { return WIFSIGNALED(raw_) ? WTERMSIG(raw_) : 0; }

    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    int status_ = -1;
    int raw_ = 0;
    std::string output_;
};

}  // namespace pelkon::testing
