/*
 * Makes, removes and examines folders through platform(), turning its errno values into a message,
 * a bool or an empty optional as each caller needs. Paths go to examineAt with -1 in place of a
 * folder's descriptor.
 */
#include "platform/folders.h"

#include "platform/platform.h"

#include <cerrno>
#include <cstring>

namespace pelkon {

std::string makeFoldersFor(const std::string& path, const std::string& top, std::vector<std::string>* made) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "";
    std::string folder = path.substr(0, slash);
    // `top` ends the climb without being examined or made.
    if (folder == top) return "";
    NameFacts facts;
    if (platform().examineAt(-1, folder, true, facts) == 0) return "";
    // Goes up until a folder exists, then makes the missing ones on the way back, so for
    // a/b/c/x.kbx `made` gets a, a/b, a/b/c.
    std::string above = makeFoldersFor(folder, top, made);
    if (!above.empty()) return above;
    if (int error = platform().createFolder(folder); error != 0) {
        // Someone else made it meanwhile; it stays out of `made`, which lists only our own.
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
    NameFacts facts;
    there = false;
    if (int error = platform().examineAt(-1, dir, true, facts); error != 0) return error;
    if (facts.kind != NameFacts::folder) return ENOTDIR;
    there = true;
    return platform().mayMakeFilesIn(dir);
}

std::optional<FileStamp> fileStamp(const std::string& path, bool followLinks) {
    NameFacts facts;
    if (platform().examineAt(-1, path, followLinks, facts) != 0) return std::nullopt;
    return FileStamp{facts.kind == NameFacts::regular, facts.changedSeconds, facts.changedNanoseconds};
}

}  // namespace pelkon
