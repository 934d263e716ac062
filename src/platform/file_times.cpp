/*
 * Reads the clock for file stamps and sets a file's modification time through its open descriptor.
 */
#include "platform/file_times.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

namespace pelkon {

FileTime fileClockNow() {
    struct timespec now {};
#ifdef CLOCK_REALTIME_COARSE
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) ::clock_gettime(CLOCK_REALTIME, &now);
#else
    ::clock_gettime(CLOCK_REALTIME, &now);
#endif
    return FileTime{static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
}

int setFileTime(int fd, FileTime time) {
    struct timespec times[2] {};
    // futimens takes the access time first; UTIME_OMIT leaves that one alone, whatever its seconds
    // say.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(time.seconds);
    times[1].tv_nsec = static_cast<long>(time.nanoseconds);
    return ::futimens(fd, times) == 0 ? 0 : errno;
}

}  // namespace pelkon
