// Output files that appear whole or not at all. A new file is made beside
// the name it will take, without a name of its own where the file system
// allows (so nothing is left behind, whatever ends the process), otherwise
// as a hidden stand-in ".pelkon-TTXXXXXX" (TT drawn from the target's name)
// that every ending but SIGKILL removes, and that a later run over the same
// target removes when SIGKILL left it (it looks where named stand-ins are
// made: on such a file system, or to replace a file). Only when it is
// finished is it flushed, closed and moved onto its name in one step:
// whatever had that name (a file, or a link, which is replaced and never
// followed) stays as it was until then.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace pelkon {

struct NewFile {
    std::string path;     // the name it takes when finished
    std::string standIn;  // its own name until then; empty while it has none
    int handle = -1;
    // The name is a device or a FIFO: written as it is, nothing replaced.
    bool writeThrough = false;
    bool replacing = false;  // a file or a link has the name now
    // Why the name was refused, in words, when no errno value says it
    // (createNewFile then returns EPERM); nullptr otherwise.
    const char* refusal = nullptr;
};

// The directory part of a path, with its '/' ("" for none).
std::string directoryOf(const std::string& path);

// Makes the new file for `path`: mode 0666 less the umask, or the
// permission bits of the file it replaces (never its setuid, setgid or
// sticky bit). 0, or the errno value of the failure (EISDIR when `path` is a
// directory, EACCES or EROFS when it is a file the caller may not write).
// Written through, nothing replaced: a name that stands for a descriptor
// of the process (/dev/stdout, /dev/fd/N, a link to /proc/self/fd/N: that
// descriptor, where it stands), a device or a FIFO (waited for), the latter
// two behind a link only when the link is the user's own. Nothing under
// /dev or /proc is ever replaced or made (EPERM with `refusal`).
int createNewFile(NewFile& file, const std::string& path);
// Flushes the data to the disk, closes the file and gives it its name. 0,
// or the errno value of the step that failed; the file is gone then and
// whatever had the name is untouched.
int finishNewFile(NewFile& file);
// Closes and removes an unfinished file.
void abandonNewFile(NewFile& file);

// What a SIGKILL left of earlier runs over the targets `paths` goes, each
// folder read once for all its targets; createNewFile then looks no more in
// those folders, in this process and in the processes it starts (a
// collection does this before its jobs, which would each read the folder).
void removeLeftStandIns(const std::vector<std::string>& paths);

// A scratch file that no one sees by name (the spill file): unnamed, or
// removed right after it is made; in `dir`, else in the system's temporary
// directory. Its handle, or the errno value of the attempt in `dir`.
SysResult createScratchFile(const std::string& dir);

}  // namespace pelkon
