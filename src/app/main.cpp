#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "app/driver.h"
#include "app/interrupt.h"

namespace {

// Descriptors 0 to 2 are always open, so no file of the run can take the
// place of the console.
void guardStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) close(opened);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    guardStandardDescriptors();
    // A closed pipe on the console must not end the run half-way.
    signal(SIGPIPE, SIG_IGN);
    pelkon::installInterruptHandlers();
    return pelkon::runProgram(argc, argv);
}
