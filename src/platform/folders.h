// Folders made for the targets of a collection, and taken away again when
// they stay empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelkon {

// Makes the folders of `path` below `top` that do not exist, adding each one
// made to `made` (when given), the one above first; "" or why not.
std::string makeFoldersFor(const std::string& path, const std::string& top, std::vector<std::string>* made = nullptr);
// Makes the one folder `dir` (its parent must exist): 0 or the errno value.
int makeFolder(const std::string& dir);
// Removes the folder when it is empty; false otherwise.
bool removeEmptyFolder(const std::string& path);

// Whether this process may make files in the folder `dir`: 0, or the errno
// value of why not, with `there` false when `dir` cannot be looked at or is
// no folder (ENOTDIR), true when it is a folder that may not be written.
int folderTakesNewFiles(const std::string& dir, bool& there);

// When what `path` leads to (or, `followLinks` false, the name itself) was
// last changed, and whether it is a regular file; nullopt when it cannot be
// looked at.
struct FileStamp {
    bool regular = false;
    int64_t seconds = 0;
    long nanoseconds = 0;
    bool newerThan(const FileStamp& other) const {
        return seconds != other.seconds ? seconds > other.seconds : nanoseconds > other.nanoseconds;
    }
};
std::optional<FileStamp> fileStamp(const std::string& path, bool followLinks = true);

}  // namespace pelkon
