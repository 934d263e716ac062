// The one walk of folders, for pelkon's collection and for kbxdump: which
// names are MIDI files and KBX files, in which order a tree is met, what
// becomes of links, hidden names and what cannot be read.
//
// - Order: the names of each folder in byte order, a folder's contents right
//   after its own name (so "a/z.mid" comes before "a.b" and "b.mid").
// - A file is taken by its extension, the part after the last '.' of its
//   name in any letter case; a name whose only '.' is its first character
//   (".mid", ".KAR") has none: it is a hidden name, not a MIDI file.
//   Hidden folders and hidden names with an extension (".x.mid") are walked
//   and taken like any other.
// - Links: a link to a file is taken when it leads to a regular file; a
//   dangling link, a link loop, a FIFO, a device or a socket is left alone
//   without a word (named on a command line, such a file fails on its own).
//   A link to a folder is never followed (it could lead back up).
// - Failures: a name that cannot be examined, a folder that cannot be
//   opened, read or entered (mode 444: readable, not searchable) is an entry
//   of its own, with the reason; the walk goes on beside it. A name that
//   went away meanwhile is no failure.
// - Depth: the walk goes down by descriptors (openat, fstatat), so the depth
//   of a tree is not bounded by PATH_MAX; it keeps only a few folders open
//   at once and finds its way back up by "..", checked against the folder it
//   left.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace pelkon {

// The kinds of file a walk takes.
enum class FileKind { midi, kbx };

// Where the extension of the last component of `path` begins (its '.'), or
// std::string::npos for a name without one (".mid" included).
std::size_t extensionAt(const std::string& path);
// A name ending .mid, .midi, .kar or .smf, in any letter case.
bool isMidiFileName(const std::string& path);
// A name ending .kbx, in any letter case.
bool isKbxFileName(const std::string& path);
bool isFileOfKind(const std::string& path, FileKind kind);
// The MIDI extensions in the order of preference where one base name has
// several: ".mid", ".midi", ".kar", ".smf" (lower case); their count.
extern const char* const kMidiExtensions[];
extern const std::size_t kMidiExtensionCount;

// A file or folder as the system knows it (device and inode).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};
// What `path` leads to, links followed; nothing when it cannot be looked at.
std::optional<FileIdentity> identityOf(const std::string& path);
// Whether `path` leads to a folder, links followed.
bool isFolderPath(const std::string& path);

struct WalkEntry {
    enum Kind {
        file,     // a file of the kind asked for
        failure,  // something that could not be examined or read; `reason` says why
        leftOut,  // the folder asked to be left out, met below the root
    };
    Kind kind = file;
    std::string relative;  // below the root, '/'-separated ("" for the root itself)
    std::string reason;    // "cannot read the folder: Permission denied"
};

struct WalkSettings {
    FileKind kind = FileKind::midi;
    bool recursive = true;  // false: the root's own names only
    // A folder below the root that is not walked (a collection's target
    // folder inside its source): met, it is a `leftOut` entry.
    std::optional<FileIdentity> leaveOut;
    // The root missing, or no folder (ENOENT, ENOTDIR), is no failure: the
    // walk finds nothing.
    bool missingRootIsEmpty = false;
};

// Walks the folder `root` (a link to a folder is followed for the root
// itself), calling `take` for every entry in walk order.
void walkFolder(const std::string& root, const WalkSettings& settings, const std::function<void(const WalkEntry&)>& take);

// `dir` + "/" + `below`, without doubling a '/' ("" below: `dir` itself).
std::string joinPath(const std::string& dir, const std::string& below);

}  // namespace pelkon
