/*
 * Walks a folder tree depth first and hands files, failures and left-out folders to a callback. A
 * stack of frames replaces recursion: each step takes one name of the innermost folder, which may
 * push a subfolder, or pops a folder that has run out of names. Names are looked up relative to an
 * open folder descriptor, not by their full path. At most 32 frames keep a descriptor; a frame
 * closed on the way down is opened again on the way back, and its identity is compared before the
 * walk goes on.
 */
#include "platform/folder_walk.h"

#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace pelkon {

const char* const kMidiExtensions[] = {".mid", ".midi", ".kar", ".smf"};
const std::size_t kMidiExtensionCount = sizeof kMidiExtensions / sizeof kMidiExtensions[0];

namespace {

// Folders held open at once on the way down; above them the walk closes
// descriptors and comes back by "..".
constexpr std::size_t kOpenFolders = 32;

std::size_t lastComponentAt(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// The lengths are compared first, so ".mid" does not match ".midi". Only ASCII letters are folded,
// whatever the locale; `lower` must already be in lower case.
bool sameLetters(const std::string& text, std::size_t at, const char* lower) {
    std::size_t n = std::strlen(lower);
    if (text.size() - at != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

std::string because(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

void closeQuietly(int fd) {
    if (fd >= 0) platform().close(fd);
}

FileIdentity identity(const NameFacts& facts) {
    return FileIdentity{static_cast<dev_t>(facts.device), static_cast<ino_t>(facts.inode)};
}

using Name = ListedName;

// One folder on the way down.
struct Frame {
    int fd = -1;  // -1 while closed to spare descriptors
    FileIdentity id;
    std::string relative;
    std::vector<Name> names;
    // Keeps the place in `names` while the walk is in a subfolder, even when the descriptor is
    // closed meanwhile.
    std::size_t next = 0;
};

class Walk {
public:
    Walk(const WalkSettings& settings, const std::function<void(const WalkEntry&)>& take)
        : settings_(settings), take_(take) {}

    // A finished walk leaves no frames; those still stacked when the callback throws give their
    // descriptors back here.
    ~Walk() {
        for (Frame& f : stack_) closeQuietly(f.fd);
    }

    void run(const std::string& root) {
        SysResult opened = platform().openFolderAt(-1, root.empty() ? "." : root, true);
        if (!opened.ok()) {
            int error = opened.error;
            // The root's own failures carry an empty relative path.
            if (!((error == ENOENT || error == ENOTDIR) && settings_.missingRootIsEmpty)) fail("", because("cannot read the folder", error));
            return;
        }
        if (!push(static_cast<int>(opened.value), "")) return;
        while (!stack_.empty()) step();
    }

private:
    void fail(const std::string& relative, const std::string& reason) {
        take_(WalkEntry{WalkEntry::failure, relative, reason});
    }

    static std::string below(const std::string& folder, const std::string& name) {
        return folder.empty() ? name : folder + "/" + name;
    }

    // Reads the names of the folder open on `fd` (which it keeps) and puts
    // it on the stack; false (after its failure) when it cannot be read or
    // entered.
    bool push(int fd, const std::string& relative) {
        Frame frame;
        frame.fd = fd;
        frame.relative = relative;
        NameFacts st;
        // Examines the open descriptor and not a path, so the identity surely belongs to the
        // folder whose names are read next.
        if (int error = platform().examineAt(fd, "", true, st); error != 0) {
            fail(relative, because("cannot read the folder", error));
            closeQuietly(fd);
            return false;
        }
        frame.id = identity(st);
        int readError = platform().listFolder(fd, frame.names);
        if (readError != 0) {
            fail(relative, because("cannot read the folder", readError));
            closeQuietly(fd);
            return false;
        }
        // Names it may read but not look up (a folder of mode 444).
        NameFacts self;
        // An empty folder skips the test, as it has no name to look up.
        int enterError = frame.names.empty() ? 0 : platform().examineAt(fd, ".", true, self);
        if (enterError != 0) {
            fail(relative, because("cannot enter the folder", enterError));
            closeQuietly(fd);
            return false;
        }
        // Makes the order of the reports independent of the order in which the system lists the
        // names.
        std::sort(frame.names.begin(), frame.names.end());
        // With 32 frames stacked, the next push closes frame 0, with 33 frame 1, and so on: the
        // open descriptors are always those of the innermost folders.
        if (stack_.size() >= kOpenFolders) {
            Frame& far = stack_[stack_.size() - kOpenFolders];
            closeQuietly(far.fd);
            far.fd = -1;
        }
        stack_.push_back(std::move(frame));
        return true;
    }

    // The next name of the innermost folder, or back up when it has none.
    void step() {
        Frame& top = stack_.back();
        if (top.next == top.names.size()) {
            pop();
            return;
        }
        // The name is copied and the place advanced before take(), which may push a frame and so
        // move the one `top` refers to.
        const Name name = top.names[top.next++];
        take(top, name);
    }

    void pop() {
        // Moved out before the pop, because its descriptor is still needed to open ".." and may be
        // closed only after that.
        Frame done = std::move(stack_.back());
        stack_.pop_back();
        if (!stack_.empty() && stack_.back().fd < 0) comeBackUp(done);
        closeQuietly(done.fd);
    }

    // The folder above `from` opened again by "..": the walk goes on there
    // only if it is still the folder it came down from.
    void comeBackUp(const Frame& from) {
        Frame& up = stack_.back();
        SysResult opened = platform().openFolderAt(from.fd, "..", true);
        int fd = opened.ok() ? static_cast<int>(opened.value) : -1;
        NameFacts st;
        if (fd >= 0 && platform().examineAt(fd, "", true, st) == 0 && identity(st) == up.id) {
            up.fd = fd;
            return;
        }
        int error = opened.error;
        closeQuietly(fd);
        std::string reason = error ? because("cannot go back to the folder", error)
                                   : std::string("cannot go back to the folder: it was moved during the walk");
        fail(up.relative, reason);
        // Whatever is left of it, and of the folders above it, is lost.
        while (!stack_.empty()) {
            // The folders further up were closed before this one, so none of them offers another
            // way back. Emptying the stack also ends the loop in run().
            closeQuietly(stack_.back().fd);
            stack_.pop_back();
        }
    }

    void take(const Frame& folder, const Name& name) {
        // The kind from the listing serves only to skip names cheaply; what is reported or entered
        // depends on the kind examined below, which may have changed since.
        const bool wanted = isFileOfKind(name.name, settings_.kind);
        // Names that cannot matter are not looked at.
        if (name.kind == NameFacts::regular && !wanted) return;
        if (name.kind == NameFacts::link && !wanted) return;
        if (name.kind == NameFacts::other) return;
        if (name.kind == NameFacts::folder && !settings_.recursive) return;
        std::string relative = below(folder.relative, name.name);
        NameFacts own;
        if (int error = platform().examineAt(folder.fd, name.name, false, own); error != 0) {
            if (error != ENOENT) fail(relative, because("cannot examine the name", error));
            return;  // gone meanwhile
        }
        if (own.kind == NameFacts::folder) {
            if (settings_.recursive) enter(folder, name.name, relative);
            return;
        }
        // Still needed here: a name listed as a folder passes the tests above whatever its
        // extension, and may have become a file since.
        if (!wanted) return;
        if (own.kind == NameFacts::link) {
            if (int error = platform().examineAt(folder.fd, name.name, true, own); error != 0) {
                // A dangling link or a loop leads nowhere; anything else is a failure.
                if (error != ENOENT && error != ELOOP) fail(relative, because("cannot examine the name", error));
                return;
            }
        }
        // A link with a wanted name that leads to a folder is dropped here and not entered, so
        // links cannot send the walk in circles.
        if (own.kind == NameFacts::regular) take_(WalkEntry{WalkEntry::file, relative, ""});
    }

    void enter(const Frame& folder, const std::string& name, const std::string& relative) {
        SysResult opened = platform().openFolderAt(folder.fd, name, false);
        if (!opened.ok()) {
            if (opened.error != ENOENT) fail(relative, because("cannot read the folder", opened.error));
            return;
        }
        int fd = static_cast<int>(opened.value);
        NameFacts st;
        // Compared by identity, so the folder is recognised however its path is spelled. If it
        // cannot be examined, push() meets it next and reports its own failure.
        if (settings_.leaveOut && platform().examineAt(fd, "", true, st) == 0 && identity(st) == *settings_.leaveOut) {
            closeQuietly(fd);
            take_(WalkEntry{WalkEntry::leftOut, relative, ""});
            return;
        }
        // push() may move the frame `folder` refers to, so nothing may use that reference
        // afterwards.
        push(fd, relative);
    }

    // Both references must outlive the walk; walkFolder holds them for the whole of run().
    const WalkSettings& settings_;
    const std::function<void(const WalkEntry&)>& take_;
    std::vector<Frame> stack_;
};

}  // namespace

std::size_t extensionAt(const std::string& path) {
    std::size_t start = lastComponentAt(path);
    std::size_t dot = path.rfind('.');
    // A dot in a folder's name or at the start of the file's name is no extension: in "a.b/song"
    // the dot is at 1 and the name at 4, in "dir/.mid" both are at 4.
    if (dot == std::string::npos || dot <= start) return std::string::npos;
    return dot;
}

bool isMidiFileName(const std::string& path) {
    std::size_t dot = extensionAt(path);
    if (dot == std::string::npos) return false;
    for (std::size_t i = 0; i < kMidiExtensionCount; ++i) {
        if (sameLetters(path, dot, kMidiExtensions[i])) return true;
    }
    return false;
}

bool isKbxFileName(const std::string& path) {
    std::size_t dot = extensionAt(path);
    return dot != std::string::npos && sameLetters(path, dot, ".kbx");
}

bool isFileOfKind(const std::string& path, FileKind kind) {
    return kind == FileKind::midi ? isMidiFileName(path) : isKbxFileName(path);
}

// Links are followed, so a link and its target give the same identity. A failure of any kind gives
// nullopt.
std::optional<FileIdentity> identityOf(const std::string& path) {
    NameFacts facts;
    if (platform().examineAt(-1, path, true, facts) != 0) return std::nullopt;
    return identity(facts);
}

bool isFolderPath(const std::string& path) {
    NameFacts facts;
    return platform().examineAt(-1, path, true, facts) == 0 && facts.kind == NameFacts::folder;
}

// Works entirely within the call: `take` is called as entries are found, and not after the return.
void walkFolder(const std::string& root, const WalkSettings& settings, const std::function<void(const WalkEntry&)>& take) {
    Walk walk(settings, take);
    walk.run(root);
}

// An empty part adds no slash, so "" and "a" stay the relative "a"; "/" and "a" give "/a", not
// "//a".
std::string joinPath(const std::string& dir, const std::string& below) {
    if (below.empty()) return dir;
    if (dir.empty()) return below;
    if (dir.back() == '/') return dir + below;
    return dir + "/" + below;
}

}  // namespace pelkon
