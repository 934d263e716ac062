#include "platform/folders.h"

#include "platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelkon {

std::string makeFoldersFor(const std::string& path, const std::string& top, std::vector<std::string>* made) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "";
    std::string folder = path.substr(0, slash);
    if (folder == top) return "";
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) return "";
    std::string above = makeFoldersFor(folder, top, made);
    if (!above.empty()) return above;
    if (int error = platform().createFolder(folder); error != 0) {
        if (error == EEXIST) return "";
        return "cannot make the folder " + folder + ": " + std::strerror(error);
    }
    if (made) made->push_back(folder);
    return "";
}

int makeFolder(const std::string& dir) {
    return platform().createFolder(dir);
}

bool removeEmptyFolder(const std::string& path) {
    return platform().deleteEmptyFolder(path) == 0;
}

int folderTakesNewFiles(const std::string& dir, bool& there) {
    struct stat st {};
    there = false;
    if (stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    there = true;
    return access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

std::optional<FileStamp> fileStamp(const std::string& path, bool followLinks) {
    struct stat st {};
    if ((followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return std::nullopt;
    return FileStamp{S_ISREG(st.st_mode), static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

}  // namespace pelkon
