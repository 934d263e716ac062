// The time a collection gives the targets it writes (-u compares them with
// fileStamp, platform/folders.h): the clock the system stamps files with,
// and a new file's time set by its descriptor.
#pragma once

#include <cstdint>

namespace pelkon {

struct FileTime {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
};

// Now, as the system stamps a file changed now (its coarse clock, which may
// lag the fine one by a tick): a file changed after this reads no older.
FileTime fileClockNow();
// Gives the open file `fd` the modification time `time` (its access time
// stays); 0 or an errno value.
int setFileTime(int fd, FileTime time);

}  // namespace pelkon
