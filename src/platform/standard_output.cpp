/*
 * Remembers the first failure on standard output, which finishStandardOutput turns into a message
 * and a failing exit status.
 */
#include "platform/standard_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace pelkon {

namespace {
int firstFailure = 0;
}

void noteStandardOutputFailure(int error) {
    if (firstFailure == 0) firstFailure = error != 0 ? error : EIO;
}

int checkStandardOutput() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) noteStandardOutputFailure(errno);
    // Closing a duplicate brings out an error that the system reports only at close, while
    // descriptor 1 stays open.
    int copy = ::dup(STDOUT_FILENO);
    if (copy >= 0 && ::close(copy) != 0 && errno != EINTR) noteStandardOutputFailure(errno);
    return firstFailure;
}

SysResult moveStandardOutputAside() {
    // From 3 up, so the copy never takes the place of a closed standard descriptor.
    int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return {-1, errno};
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        int error = errno;
        ::close(saved);
        return {-1, error};
    }
    return {saved, 0};
}

int finishStandardOutput(const std::string& program, int status) {
    int error = checkStandardOutput();
    if (error == 0) return status;
    std::string line = program + ": write error on standard output: " + std::strerror(error) + "\n";
    platform().errorWrite(line.data(), line.size());
    // An earlier failure keeps its own status: 0 becomes 1, 2 stays 2.
    return status == 0 ? 1 : status;
}

}  // namespace pelkon
