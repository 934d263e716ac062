#include "platform/folders.h"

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
    if (mkdir(folder.c_str(), 0777) != 0) {
        if (errno == EEXIST) return "";
        return "cannot make the folder " + folder + ": " + std::strerror(errno);
    }
    if (made) made->push_back(folder);
    return "";
}

bool removeEmptyFolder(const std::string& path) {
    return rmdir(path.c_str()) == 0;
}

}  // namespace pelkon
