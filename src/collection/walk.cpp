/*
 * Turns the sources named by the user into a list of files, each with the target it will be
 * written to, and then finds targets that cannot exist side by side. Walker goes through folders
 * in sorted order and repeats their subfolders under the target folder. A folder that cannot be
 * read becomes an entry with a problem and no target, so it can be reported while the walk goes
 * on. findClashes works on the finished list, dropping repeats of the same file and describing
 * real conflicts.
 */
#include "collection/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace pelkon {

namespace {

// Device and inode together identify a file whatever path leads to it; an inode number alone is
// unique only within one device.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator<(const FileId& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Gives 4 for "lib/bass" and 0 for a name without a slash.
std::size_t lastComponentAt(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

std::string stripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

class Walker {
public:
    Walker(const std::string& targetDir, std::vector<CollectionFile>& out) : out_(out) {
        struct stat st {};
        // A target folder that does not exist yet has no identity to compare, and then no folder
        // is left out of the walk.
        if (stat(targetDir.c_str(), &st) == 0) {
            target_ = FileId{st.st_dev, st.st_ino};
            haveTarget_ = true;
        }
        targetDir_ = targetDir;
    }

    void takeSource(const std::string& source) {
        struct stat st {};
        std::string root = stripTrailingSlashes(source);
        // stat follows links, so a link to a folder is walked when it is named as a source, unlike
        // one met inside a folder.
        if (stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            walkFolder(root, "");
            return;
        }
        // A named file, whatever its name (a missing one fails in its job).
        std::string bare = root.substr(lastComponentAt(root));
        // Only the last component goes into the target: "a/x.mid" and "b/x.mid" both become x.kbx
        // in the target folder, a conflict findClashes reports.
        out_.push_back(CollectionFile{source, joinPath(targetDir_, kbxNameFor(bare)), "", false, false});
    }

private:
    // `below` is the path under the named folder and is kept apart from it because the target
    // repeats it: "sub/x.mid" becomes "sub/x.kbx" in the target folder.
    void walkFolder(const std::string& folder, const std::string& below) {
        std::string here = below.empty() ? folder : joinPath(folder, below);
        DIR* dir = opendir(here.c_str());
        if (!dir) {
            out_.push_back(CollectionFile{here, "", std::string("cannot read the folder: ") + std::strerror(errno), false, false});
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
        }
        closedir(dir);
        // readdir gives no fixed order; sorting makes the list the same on each run. The folder is
        // closed before going deeper, so nesting does not pile up open folders.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) takeEntry(folder, below.empty() ? name : below + "/" + name);
    }

    void takeEntry(const std::string& folder, const std::string& below) {
        std::string path = joinPath(folder, below);
        struct stat own {};
        // lstat looks at the entry itself, so a link to a folder does not pass the test below.
        if (lstat(path.c_str(), &own) != 0) return;  // gone meanwhile
        if (S_ISDIR(own.st_mode)) {
            // Folders are walked as they are: a link to a folder is not
            // followed (it could lead back up), and the target folder is left
            // out, so its KBX files are never taken.
            if (!(haveTarget_ && FileId{own.st_dev, own.st_ino} == target_)) walkFolder(folder, below);
            return;
        }
        if (!isMidiFileName(below)) return;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // a dangling link, a FIFO, a device
        out_.push_back(CollectionFile{path, joinPath(targetDir_, kbxNameFor(below)), "", false, false});
    }

    std::vector<CollectionFile>& out_;
    std::string targetDir_;
    FileId target_;
    bool haveTarget_ = false;
};

// False when either path cannot be examined, so a missing file matches nothing here.
bool sameFileId(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// The dot must lie in the last component, so "a.mid/x" does not match. Case is ignored, and a file
// named just ".mid" matches.
bool isMidiFileName(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < lastComponentAt(name)) return false;
    std::string ext = lowerCase(name.substr(dot + 1));
    return ext == "mid" || ext == "midi" || ext == "kar" || ext == "smf";
}

std::string kbxNameFor(const std::string& relative) {
    std::size_t start = lastComponentAt(relative);
    std::size_t dot = relative.rfind('.');
    // A dot that starts the name is no extension: ".mid" becomes ".mid.kbx". "song.v2.mid" loses
    // only its last part and becomes "song.v2.kbx".
    if (dot == std::string::npos || dot <= start) return relative + ".kbx";
    return relative.substr(0, dot) + ".kbx";
}

std::string joinPath(const std::string& dir, const std::string& below) {
    if (dir.empty()) return below;
    if (dir.back() == '/') return dir + below;
    return dir + "/" + below;
}

std::vector<CollectionFile> walkSources(const std::vector<std::string>& sources, const std::string& targetDir) {
    std::vector<CollectionFile> files;
    Walker walker(stripTrailingSlashes(targetDir), files);
    for (const std::string& source : sources) walker.takeSource(source);
    return files;
}

// Replaces `files` with the list less its repeats and returns one message for each conflict. Files
// in conflict stay in the list, so the caller has to act on the messages.
std::vector<std::string> findClashes(std::vector<CollectionFile>& files) {
    std::vector<std::string> clashes;
    std::map<std::string, std::vector<std::string>> sourcesOf;  // by target
    std::vector<CollectionFile> kept;
    for (CollectionFile& file : files) {
        if (file.target.empty()) {
            kept.push_back(std::move(file));
            continue;
        }
        std::vector<std::string>& sources = sourcesOf[file.target];
        bool again = false;
        // The same file can be reached twice, by being named and by lying in a walked folder, or
        // through a link. With an equal target that is a repeat, not a conflict.
        for (const std::string& earlier : sources) again = again || earlier == file.source || sameFileId(earlier, file.source);
        if (again) continue;
        if (!sources.empty()) clashes.push_back(sources.front() + " and " + file.source + " would both become " + file.target);
        sources.push_back(file.source);
        kept.push_back(std::move(file));
    }
    // A target that another one needs as its folder: whichever job came
    // first would make the other fail.
    for (const auto& [target, sources] : sourcesOf) {
        const std::string folder = target + "/";
        // Keys are sorted, so if any target lies under this one as a folder, the first key not
        // less than "out/a.kbx/" is such a target, for instance "out/a.kbx/b.kbx".
        auto below = sourcesOf.lower_bound(folder);
        if (sources.empty() || below == sourcesOf.end() || below->first.compare(0, folder.size(), folder) != 0) continue;
        clashes.push_back(sources.front() + " and " + below->second.front() + " would both need " + target +
                          ", as a file and as a folder");
    }
    files = std::move(kept);
    return clashes;
}

}  // namespace pelkon
