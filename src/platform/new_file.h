// Output files that appear whole or not at all. A new file is made beside
// the name it will take, without a name of its own where the file system
// allows (so nothing is left behind, whatever ends the process), otherwise
// as a hidden stand-in ".pelkon-XXXXXX" that every ending but SIGKILL
// removes. Only when it is finished is it flushed, closed and moved onto its
// name in one step: whatever had that name (a file, or a link, which is
// replaced and never followed) stays as it was until then.
#pragma once

#include <string>

#include "platform/platform.h"

namespace pelkon {

struct NewFile {
    std::string path;     // the name it takes when finished
    std::string standIn;  // its own name until then; empty while it has none
    int handle = -1;
    // The name is a device or a FIFO: written as it is, nothing replaced.
    bool writeThrough = false;
    bool replacing = false;  // a file or a link has the name now
};

// The directory part of a path, with its '/' ("" for none).
std::string directoryOf(const std::string& path);

// Makes the new file for `path`: mode 0666 less the umask, or the mode of
// the file it replaces. 0, or the errno value of the failure (EISDIR when
// `path` is a directory, EACCES when it is a file the caller may not write).
int createNewFile(NewFile& file, const std::string& path);
// Flushes the data to the disk, closes the file and gives it its name. 0,
// or the errno value of the step that failed; the file is gone then and
// whatever had the name is untouched.
int finishNewFile(NewFile& file);
// Closes and removes an unfinished file.
void abandonNewFile(NewFile& file);

// A scratch file that no one sees by name (the spill file): unnamed, or
// removed right after it is made; in `dir`, else in the system's temporary
// directory. Its handle, or the errno value of the attempt in `dir`.
SysResult createScratchFile(const std::string& dir);

}  // namespace pelkon
