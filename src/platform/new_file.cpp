#include "platform/new_file.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "platform/process.h"

namespace pelkon {

namespace {

constexpr int kNameAttempts = 64;

// The stand-ins of one target begin alike: ".pelkon-", then two characters
// drawn from the target's own name, so that a later run over the same
// target finds those that a SIGKILL left and removes them (see
// removeUnheldFiles), and only those.
std::string standInPrefix(const std::string& path) {
    unsigned long long hash = 1469598103934665603ull;
    for (std::size_t i = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1; i < path.size(); ++i) {
        hash = (hash ^ static_cast<unsigned char>(path[i])) * 1099511628211ull;
    }
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string prefix = ".pelkon-";
    prefix.push_back(letters[hash % 62]);
    prefix.push_back(letters[hash / 62 % 62]);
    return prefix;
}

// A name for the stand-in that no other run picks at the same moment.
std::string standInName(const std::string& dir, const std::string& path, int attempt) {
    static unsigned serial = 0;
    auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    unsigned long long mix = now * 0x9E3779B97F4A7C15ull ^ (static_cast<unsigned long long>(::getpid()) << 20) ^
                             (++serial * 7919u) ^ static_cast<unsigned>(attempt);
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = dir + standInPrefix(path);
    for (int i = 0; i < 6; ++i) {
        name.push_back(letters[mix % 62]);
        mix /= 62;
    }
    return name;
}

// The folders whose stand-ins left by a SIGKILL were looked for already in
// this process or in the one that started it (a collection, before its
// jobs): not again.
std::set<std::string>& sweptFolders() {
    static std::set<std::string> folders;
    return folders;
}

// The hidden stand-in for a file system without unnamed files.
int createStandIn(NewFile& file, const std::string& dir) {
    InterruptsHeld held;  // its removal is armed before any signal can end the run
    std::string name = dir + standInPrefix(file.path);
    SysResult r = platform().createUnique(name);
    if (!r.ok()) return r.error;
    file.handle = static_cast<int>(r.value);
    file.standIn.swap(name);  // no allocation between the name on disk and its record
    removeOnInterrupt(file.standIn);
    return 0;
}

// Names the unnamed file `file.handle`: at its final name when nothing has
// it, otherwise at a stand-in that the rename then moves.
int nameUnnamed(NewFile& file) {
    Platform& p = platform();
    if (!file.replacing) {
        int error = p.linkUnnamed(file.handle, file.path);
        if (error != EEXIST) return error;  // done, or failed
        file.replacing = true;               // the name was taken meanwhile
    }
    std::string dir = directoryOf(file.path);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = standInName(dir, file.path, attempt);
        int error = p.linkUnnamed(file.handle, name);
        if (error == EEXIST) continue;
        if (error != 0) return error;
        file.standIn.swap(name);  // no allocation between the name on disk and its record
        removeOnInterrupt(file.standIn);
        return 0;
    }
    return EEXIST;
}

void removeStandIn(NewFile& file) {
    if (file.standIn.empty()) return;
    forgetOnInterrupt(file.standIn);
    platform().removeFile(file.standIn);
    file.standIn.clear();
}

}  // namespace

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int createNewFile(NewFile& file, const std::string& path) {
    // (See new_file.h for what is written through and what is refused.)
    file = NewFile{};
    file.path = path;
    Platform& p = platform();
    if (path.empty()) return ENOENT;
    if (path.back() == '/') return EISDIR;
    PathInfo info = p.inspectPath(path);
    if (info.error != 0) return info.error;
    // A name for one of the process's descriptors: written where it stands,
    // as a shell's redirection made it.
    if (info.descriptor >= 0) {
        SysResult r = p.duplicateForWriting(info.descriptor);
        if (!r.ok()) return r.error;
        file.handle = static_cast<int>(r.value);
        file.writeThrough = true;
        return 0;
    }
    // A link is replaced only where it leads to a file or nowhere: through a
    // link to a device or a FIFO the output is written as it is, and a link
    // to a directory is a directory.
    if (info.leadsTo == PathInfo::directory) return EISDIR;
    if (info.leadsTo == PathInfo::special) {
        // A link planted by someone else (in a directory all may write to)
        // must not lead the output onto a device.
        if (info.isLink && !info.ownLink) {
            file.refusal = "the name is another user's link to a device or FIFO";
            return EPERM;
        }
        SysResult r = p.openWrite(path);
        if (!r.ok()) return r.error;
        file.handle = static_cast<int>(r.value);
        file.writeThrough = true;
        return 0;
    }
    if (info.systemTree) {
        file.refusal = "nothing under /dev or /proc is replaced or made";
        return EPERM;
    }
    // A file its owner keeps from being written is not replaced behind its back.
    if (info.kind == PathInfo::regular && !info.writable) return info.writeError ? info.writeError : EACCES;
    file.replacing = info.kind != PathInfo::missing;
    std::string dir = directoryOf(path);
    // Never the setuid, setgid or sticky bit of the file it replaces.
    unsigned mode = info.kind == PathInfo::regular ? (info.mode & 0777u) : p.newFileMode();
    SysResult r = p.createUnnamed(dir);
    // A stand-in with a name exists only where unnamed files cannot be made,
    // or for the instant in which a replacement is moved onto its name: only
    // there can a SIGKILL have left one of an earlier run over this target,
    // and it goes now.
    if ((r.error == EOPNOTSUPP || file.replacing) && !sweptFolders().count(dir)) {
        p.removeUnheldFiles(dir, {standInPrefix(path)});
    }
    if (r.ok()) {
        file.handle = static_cast<int>(r.value);
    } else if (r.error != EOPNOTSUPP) {
        return r.error;
    } else if (int error = createStandIn(file, dir); error != 0) {
        return error;
    }
    if (int error = p.setFileMode(file.handle, mode); error != 0) {
        abandonNewFile(file);
        return error;
    }
    return 0;
}

namespace {

// Closes the finished file; on failure it is removed (under its stand-in's
// name, or under its own when it took a free one).
int closeFinished(NewFile& file, bool tookItsName) {
    int fd = file.handle;
    file.handle = -1;
    if (platform().close(fd) == 0) return 0;
    int error = errno ? errno : EIO;
    if (tookItsName) platform().removeFile(file.path);
    removeStandIn(file);
    return error;
}

}  // namespace

int finishNewFile(NewFile& file) {
    Platform& p = platform();
    if (file.writeThrough) {
        int fd = file.handle;
        file.handle = -1;
        return p.close(fd) == 0 ? 0 : (errno ? errno : EIO);
    }
    if (int error = p.syncFile(file.handle); error != 0) {
        abandonNewFile(file);
        return error;
    }
    std::string dir = directoryOf(file.path);
    if (file.standIn.empty() && !file.replacing) {
        // Nothing has the name: giving the file its name is the whole naming.
        InterruptsHeld held;
        int error = nameUnnamed(file);
        if (error != 0) {
            abandonNewFile(file);
            return error;
        }
        if (file.standIn.empty()) {
            if (int closing = closeFinished(file, true); closing != 0) return closing;
            p.syncDirectory(dir);
            return 0;
        }
        // The name was taken meanwhile: moved onto it below, as a replacement.
    } else if (file.standIn.empty()) {
        InterruptsHeld held;  // the stand-in's name and its removal armed together
        if (int error = nameUnnamed(file); error != 0) {
            abandonNewFile(file);
            return error;
        }
    }
    // Closed before the naming, so that the few instants in which a signal
    // is held are the rename's alone. A second descriptor keeps the
    // stand-in's lock until it is on the name: unheld, another run over
    // this target would take it for one a SIGKILL left and remove it.
    SysResult lock = p.duplicateForWriting(file.handle);
    if (int error = closeFinished(file, false); error != 0) {
        if (lock.ok()) p.close(static_cast<int>(lock.value));
        return error;
    }
    InterruptsHeld held;  // moved onto the name and the move flushed in one go
    int renamed = p.renameFile(file.standIn, file.path);
    if (lock.ok()) p.close(static_cast<int>(lock.value));
    if (renamed != 0) {
        removeStandIn(file);
        return renamed;
    }
    forgetOnInterrupt(file.standIn);
    file.standIn.clear();
    p.syncDirectory(dir);
    return 0;
}

void abandonNewFile(NewFile& file) {
    if (file.handle >= 0) platform().close(file.handle);
    file.handle = -1;
    removeStandIn(file);
}

void removeLeftStandIns(const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<std::string>> byFolder;
    for (const std::string& path : paths) byFolder[directoryOf(path)].push_back(standInPrefix(path));
    for (const auto& [dir, prefixes] : byFolder) {
        if (!sweptFolders().insert(dir).second) continue;
        platform().removeUnheldFiles(dir, prefixes);
    }
}

SysResult createScratchFile(const std::string& dir) {
    Platform& p = platform();
    std::string tmp = p.environment("TMPDIR").value_or("");
    if (tmp.empty()) tmp = "/tmp";
    if (tmp.back() != '/') tmp.push_back('/');
    int firstError = 0;
    for (const std::string& where : {dir, tmp}) {
        SysResult r = p.createUnnamed(where);
        if (r.error == EOPNOTSUPP) {
            InterruptsHeld held;  // made and removed before any signal is taken
            std::string name = where + "pelkon-";
            r = p.createUnique(name);
            if (r.ok()) p.removeFile(name);
        }
        if (r.ok()) return r;
        if (firstError == 0) firstError = r.error;
    }
    return SysResult{-1, firstError};
}

}  // namespace pelkon
