/*
 * Carries out the platform interface with POSIX and Linux system calls: files, folders, memory
 * blocks and the console. Failures come back as errno values, mostly packed into a SysResult by
 * fromCall or returned as an int where 0 means success. Files made under a unique name or no name
 * are locked with flock while open, and removeUnheldFiles relies on that lock to tell leftovers
 * from files in use. The console methods share one ScreenWriter, made on first use, and one input
 * buffer that lives on between lines. Callers get the platform from platform(), which prefers an
 * installed replacement over the single PosixPlatform object.
 */
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/terminal.h"

namespace pelkon {

namespace {

// A block as large as the source image of a big file is read in one go and
// then walked by every track at once: large pages, where the system has
// them, spare it thousands of page faults and page-table walks. Only whole
// large pages inside the block are asked for, so no memory is added; a
// refusal changes nothing.
constexpr std::size_t kLargeBlock = std::size_t{4} << 20;

void preferLargePages(void* block, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kLargePage = uintptr_t{1} << 21;
    // Rounds the start up and the end down to 2 MiB borders. A 4 MiB block at 0x7f0000100000 gives
    // 0x7f0000200000 to 0x7f0000400000, one whole large page. A block of kLargeBlock bytes or more
    // holds at least one such page wherever it begins.
    uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kLargePage - 1) & ~(kLargePage - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kLargePage - 1);
    // A small block may round to an end at or before its start; the unsigned difference would then
    // be zero or wrap to a huge length.
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// Reads errno, so it has to follow the failed call before anything else can change it. A negative
// value with errno at 0 becomes EIO, so a failure does not pass for error 0, which means success.
SysResult fromCall(int64_t value) {
    SysResult r;
    if (value < 0) {
        r.error = errno ? errno : EIO;
    } else {
        r.value = value;
    }
    return r;
}

bool consoleWantsTerminal() {
    if (!isatty(STDOUT_FILENO)) return false;
    const char* term = std::getenv("TERM");
    // An unset TERM counts as a capable terminal; only the exact value "dumb" rules it out.
    return !(term && std::strcmp(term, "dumb") == 0);
}

// Whether the terminal shows what is typed on standard input (only then does
// the typed line move the cursor).
bool inputEchoes() {
    termios mode{};
    return isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}


// The descriptor a name of the kernel's stands for: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, /proc/thread-self/fd/N and
// /proc/PID/fd/N of this process; -1 for any other name.
int descriptorNamed(const std::string& path) {
    auto number = [](const std::string& text) {
        // Nine digits at most keep n within an int, as 999999999 is below 2147483647. Empty text,
        // signs and further path parts give -1, so "/dev/fd/12" is 12 but "/dev/fd/12/x" is no
        // descriptor.
        if (text.empty() || text.size() > 9) return -1;
        int n = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return -1;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    if (path == "/dev/stdin") return 0;
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    if (path.rfind("/dev/fd/", 0) == 0) return number(path.substr(8));
    for (std::string self : {std::string("/proc/self/fd/"), std::string("/proc/thread-self/fd/"),
                             "/proc/" + std::to_string(::getpid()) + "/fd/"}) {
        if (path.rfind(self, 0) == 0) return number(path.substr(self.size()));
    }
    return -1;
}

// Follows the links from `path`, each by its own text, until one names a
// descriptor of this process; -1 when none does.
int descriptorBehind(std::string path) {
    // The limit of 40 hops ends a loop of links. Each name is tested before its link is read,
    // because an entry such as /proc/self/fd/1 is itself a link and reading it would lead on to
    // the open file's name, losing the descriptor number.
    for (int hop = 0; hop < 40; ++hop) {
        if (int fd = descriptorNamed(path); fd >= 0) return fd;
        char text[4096];
        ssize_t n = ::readlink(path.c_str(), text, sizeof text - 1);
        if (n <= 0) return -1;
        // readlink adds no terminating null, so the string is built from the returned length.
        std::string next(text, static_cast<std::size_t>(n));
        // A relative link counts from the folder that holds the link: "out/log" with the text
        // "a.txt" leads to "out/a.txt".
        if (next[0] != '/') {
            std::size_t slash = path.rfind('/');
            next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
        }
        path = next;
    }
    return -1;
}

// Whether every link on the way from `path` to what it leads to belongs to
// the user running the program (a link of one's own may lead on to a link
// that someone else planted).
bool linksAllOwn(std::string path) {
    // A path that is no link at all passes at once. Ownership is checked before each link is
    // followed, and a chain longer than 40 hops is refused.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        if (st.st_uid != ::geteuid()) return false;
        char text[4096];
        ssize_t n = ::readlink(path.c_str(), text, sizeof text - 1);
        if (n <= 0) return false;
        std::string next(text, static_cast<std::size_t>(n));
        if (next[0] != '/') {
            std::size_t slash = path.rfind('/');
            next = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
        }
        path = next;
    }
    return false;
}

// Whether the directory of `path`, links followed, is /dev or /proc or below.
bool inSystemTree(const std::string& path) {
    std::size_t slash = path.rfind('/');
    // Only the folder is resolved, so the file itself need not exist. "name" gives ".", "/name"
    // gives "/", and "a/name" gives "a".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // With a null buffer realpath allocates the result, which is why it is freed once copied.
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real) return false;
    std::string resolved = real;
    std::free(real);
    for (const char* top : {"/dev", "/proc"}) {
        std::size_t n = std::strlen(top);
        // The character after the match must end the name or be a slash: "/dev/shm" is inside,
        // "/developer" is not.
        if (resolved.compare(0, n, top) == 0 && (resolved.size() == n || resolved[n] == '/')) return true;
    }
    return false;
}

// A name for the *at() calls: the path itself, or, when it is too long for
// the kernel (a stand-in's name beside a target near the path limit), its
// last component relative to its directory, opened on its own.
class AtName {
public:
    explicit AtName(const std::string& path) {
        // PATH_MAX counts the terminating null, so a path of exactly that many characters is
        // already too long.
        if (path.size() < PATH_MAX) {
            name_ = path;
            return;
        }
        std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            name_ = path;
            return;
        }
        std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        // O_PATH is enough for a descriptor that only serves as the starting point of another
        // call, and needs no read permission on the folder.
        dir_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        name_ = path.substr(slash + 1);
    }
    ~AtName() {
        if (dir_ >= 0) ::close(dir_);
    }
    // The destructor closes dir_, so a copy would close the same descriptor twice. For the same
    // reason the object must outlive the call that uses dir() and name().
    AtName(const AtName&) = delete;
    AtName& operator=(const AtName&) = delete;
    int dir() const { return dir_ >= 0 ? dir_ : AT_FDCWD; }
    const char* name() const { return name_.c_str(); }

private:
    int dir_ = -1;
    std::string name_;
};

// Links, FIFOs, devices and sockets all come out as special. A link does so only when the mode is
// from lstat, since stat reports what it leads to.
PathInfo::Kind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return PathInfo::regular;
    if (S_ISDIR(mode)) return PathInfo::directory;
    return PathInfo::special;
}

class PosixPlatform final : public Platform {
    // Takes O_NONBLOCK off again after an open that used it only to avoid waiting, so that later
    // reads and writes wait as usual. The other status flags are kept.
    static SysResult blocking(int fd) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return SysResult{fd, 0};
    }

    // createUnique for a name too long for the kernel: made exclusively
    // relative to its directory, under six characters of its own.
    static SysResult createUniqueAt(std::string& prefix) {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        static unsigned serial = 0;
        for (int attempt = 0; attempt < 100; ++attempt) {
            // The counter moves on at every attempt, so tries made within the same second by the
            // same process still start from different numbers.
            unsigned long long mix = (static_cast<unsigned long long>(::getpid()) << 24) ^ (++serial * 2654435761u) ^
                                     static_cast<unsigned long long>(::time(nullptr)) * 0x9E3779B97F4A7C15ull;
            std::string name = prefix;
            // Takes six base-62 digits, lowest first: a mix of 63 would give 1, 1, 0, 0, 0, 0 and
            // so "bbaaaa". The count must stay six, as removeUnheldFiles cuts that many characters
            // off a name to find its prefix.
            for (int i = 0; i < 6; ++i) {
                name.push_back(letters[mix % 62]);
                mix /= 62;
            }
            AtName at(name);
            // O_EXCL refuses a name that is taken, so an existing file is neither opened nor
            // changed.
            int fd = ::openat(at.dir(), at.name(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::flock(fd, LOCK_EX | LOCK_NB);
                prefix = name;
                return SysResult{fd, 0};
            }
            // Only a taken name is worth another try; any other error would come back for the next
            // name too.
            if (errno != EEXIST) return fromCall(-1);
        }
        return SysResult{-1, EEXIST};
    }

public:
    // Opened without waiting: a FIFO must not hang the run in open().
    // Only regular files are read.
    SysResult openRead(const std::string& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return fromCall(-1);
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            // A folder gets its own error code. Other kinds of file give EINVAL, and so does a
            // failed fstat, since st is still all zero then.
            int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            ::close(fd);
            return SysResult{-1, error};
        }
        return blocking(fd);
    }

    SysResult createTruncate(const std::string& path) override {
        // With O_NONBLOCK, opening a FIFO that has no reader fails with ENXIO instead of waiting
        // for one.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd < 0) return fromCall(-1);
        return blocking(fd);
    }

    // On success prefix is replaced by the full name of the new file; on failure it stays as it
    // was. The caller owns the descriptor, and closing it also gives up the lock.
    SysResult createUnique(std::string& prefix) override {
        // The six added characters and the terminating null must fit: with a PATH_MAX of 4096, a
        // prefix of 4089 characters still goes to mkostemp and one of 4090 does not.
        if (prefix.size() + 6 >= PATH_MAX) return createUniqueAt(prefix);
        std::string pattern = prefix + "XXXXXX";
        // mkostemp writes the chosen characters over the six X in place, so it needs a writable
        // buffer that ends in a null.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        int fd = mkostemp(buffer.data(), O_CLOEXEC);
        if (fd < 0) return fromCall(-1);
        ::flock(fd, LOCK_EX | LOCK_NB);  // held while it is open: see removeUnheldFiles
        prefix.assign(buffer.data());
        return fromCall(fd);
    }

    SysResult createUnnamed(const std::string& dir) override {
#ifdef O_TMPFILE
        // An unnamed file is named through /proc; without it, there is no way.
        if (::access("/proc/self/fd", X_OK) != 0) return SysResult{-1, EOPNOTSUPP};
        int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX | LOCK_NB);  // held while it is open, also once it has a name
            return SysResult{fd, 0};
        }
        // Kernels and file systems without unnamed files say so in several ways.
        if (errno == EISDIR || errno == EOPNOTSUPP || errno == EINVAL) return SysResult{-1, EOPNOTSUPP};
        return fromCall(-1);
#else
        (void)dir;
        return SysResult{-1, EOPNOTSUPP};
#endif
    }

    int linkUnnamed(int fd, const std::string& path) override {
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        AtName to(path);
        // AT_SYMLINK_FOLLOW makes linkat go through the /proc entry to the open file; without it
        // the entry itself would be linked. An existing target gives EEXIST and is not replaced.
        if (::linkat(AT_FDCWD, self.c_str(), to.dir(), to.name(), AT_SYMLINK_FOLLOW) == 0) return 0;
        return errno ? errno : EIO;
    }

    // The dir argument must be empty or end in a slash, because names are appended to it directly.
    // Prefixes are bare file names, compared with the entries of that folder.
    void removeUnheldFiles(const std::string& dir, const std::vector<std::string>& prefixes) override {
        if (prefixes.empty()) return;
        std::set<std::string> wanted(prefixes.begin(), prefixes.end());
        std::set<std::size_t> lengths;
        // A candidate is a prefix plus six characters, so an 8-character prefix fits only names of
        // 14. Testing the length first also keeps name.size() - 6 from wrapping for names shorter
        // than six.
        for (const std::string& prefix : wanted) lengths.insert(prefix.size() + 6);
        DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
        if (!d) return;
        // Names are gathered and the folder closed before anything is removed, so the listing is
        // not changed while it is being read.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (lengths.count(name.size()) && wanted.count(name.substr(0, name.size() - 6))) names.push_back(name);
        }
        ::closedir(d);
        for (const std::string& name : names) {
            std::string path = dir + name;
            // O_NOFOLLOW turns away a link placed under such a name, and O_NONBLOCK keeps a FIFO
            // from holding up the scan.
            int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) continue;
            struct stat held {}, now {};
            // The user's own regular file that no running process holds, and
            // still the file of that name when it is removed.
            if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
                ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &now) == 0 &&
                now.st_ino == held.st_ino && now.st_dev == held.st_dev) {
                ::unlink(path.c_str());
            }
            ::close(fd);
        }
    }

    int renameFile(const std::string& from, const std::string& to) override {
        if (from.size() < PATH_MAX && to.size() < PATH_MAX) {
            return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : (errno ? errno : EIO);
        }
        // If either path is too long, both go through AtName; the shorter one simply keeps its
        // full path.
        AtName a(from), b(to);
        return ::renameat(a.dir(), a.name(), b.dir(), b.name()) == 0 ? 0 : (errno ? errno : EIO);
    }

    int syncFile(int fd) override {
        for (;;) {
            if (::fsync(fd) == 0) return 0;
            if (errno != EINTR) return errno ? errno : EIO;
        }
    }

    int setFileMode(int fd, unsigned mode) override {
        return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : (errno ? errno : EIO);
    }

    // A new or renamed entry belongs to the folder, so syncing the file alone does not make its
    // name lasting. An empty dir means the current folder.
    int syncDirectory(const std::string& dir) override {
        int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno ? errno : EIO;
        int error = 0;
        while (::fsync(fd) != 0) {
            if (errno == EINTR) continue;
            error = errno ? errno : EIO;
            break;
        }
        ::close(fd);
        return error;
    }

    // Describes first the name itself and then what it leads to. kind, isLink and ownLink come
    // from lstat and must be set before stat overwrites st; leadsTo, fifo, mode and writable hold
    // for the target.
    PathInfo inspectPath(const std::string& path) override {
        PathInfo info;
        info.systemTree = inSystemTree(path);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // A missing name is an ordinary answer and not an error; systemTree has already been
            // filled in for it.
            if (errno != ENOENT) info.error = errno ? errno : EIO;
            return info;
        }
        info.isLink = S_ISLNK(st.st_mode);
        info.kind = kindOf(st.st_mode);
        info.ownLink = info.isLink && linksAllOwn(path);
        info.descriptor = descriptorBehind(path);
        if (info.isLink && ::stat(path.c_str(), &st) != 0) return info;  // leads nowhere
        info.leadsTo = kindOf(st.st_mode);
        info.fifo = S_ISFIFO(st.st_mode);
        // Keeps the permission bits together with the set-user, set-group and sticky bits, and
        // drops the file type.
        info.mode = st.st_mode & 07777;
        info.writable = ::access(path.c_str(), W_OK) == 0;
        if (!info.writable) info.writeError = errno ? errno : EACCES;
        return info;
    }

    // Opens only what already exists and leaves its contents alone, as neither O_CREAT nor O_TRUNC
    // is given.
    SysResult openWrite(const std::string& path) override {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 && errno == ENXIO) {
            // A FIFO without a reader yet: waited for, as `cat > fifo` does.
            struct stat st {};
            // ENXIO can also come from something other than a FIFO, so the kind is checked before
            // an open that may wait without limit.
            if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
                do {
                    // This open leaves O_NONBLOCK out from the start, so its descriptor does not
                    // need to pass through blocking().
                    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
                } while (fd < 0 && errno == EINTR);
                return fromCall(fd);
            }
        }
        if (fd < 0) return fromCall(-1);
        return blocking(fd);
    }

    // Refuses a descriptor that is closed or read-only. The copy gets number 3 or higher, which
    // keeps it off the standard streams, and it can be closed without closing fd, though both
    // share one file position.
    SysResult duplicateForWriting(int fd) override {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return SysResult{-1, EBADF};
        return fromCall(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }

    // Unlike openRead, this takes FIFOs and devices and may wait in open() until a FIFO has a
    // writer. Only folders are refused.
    SysResult openStream(const std::string& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return fromCall(-1);
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            return SysResult{-1, EISDIR};
        }
        return SysResult{fd, 0};
    }

    unsigned newFileMode() override {
        // The mask can only be read by setting another, so it is put back at once. A mask of 022
        // gives 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        return 0666u & ~static_cast<unsigned>(mask);
    }

    SysResult copyRange(int from, int to, std::size_t count) override {
        for (;;) {
            // Null offsets make the call use and advance the position of both descriptors. It may
            // copy less than count, and 0 means the source is at its end, so the caller has to go
            // on from the returned amount.
            ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, count, 0);
            if (n >= 0) return SysResult{n, 0};
            if (errno == EINTR) continue;
            // Kernels and file systems that cannot copy these files say so
            // in several ways; the caller copies by hand then.
            if (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) {
                return SysResult{-1, ENOSYS};
            }
            return fromCall(-1);
        }
    }

    // Offset 0 with length 0 covers the whole file. This only starts the writing and does not wait
    // for it, so it cannot stand in for syncFile.
    void startWriteback(int fd) override {
#ifdef SYNC_FILE_RANGE_WRITE
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
        (void)fd;
#endif
    }

    int close(int fd) override { return ::close(fd); }

    SysResult read(int fd, void* buf, std::size_t count) override {
        return fromCall(::read(fd, buf, count));
    }

    SysResult write(int fd, const void* buf, std::size_t count) override {
        return fromCall(::write(fd, buf, count));
    }

    SysResult seek(int fd, int64_t offset, int whence) override {
        return fromCall(::lseek(fd, static_cast<off_t>(offset), whence));
    }

    // Removes a link itself and not its target; with flags of 0, folders are refused.
    bool removeFile(const std::string& path) override {
        AtName at(path);
        return ::unlinkat(at.dir(), at.name(), 0) == 0;
    }

    // Links are followed, so a link that leads nowhere does not exist here, while a device or FIFO
    // does.
    bool fileExists(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    }

    std::optional<std::string> findNameIgnoringCase(const std::string& dir, const std::string& name) override {
        DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
        if (!d) return std::nullopt;
        std::optional<std::string> best;
        while (dirent* e = ::readdir(d)) {
            if (strcasecmp(e->d_name, name.c_str()) != 0) continue;
            // readdir promises no order, so the smallest name by bytes is kept to make the answer
            // repeatable: of "Readme" and "README" it is "README".
            if (!best || std::strcmp(e->d_name, best->c_str()) < 0) best = e->d_name;
        }
        ::closedir(d);
        return best;
    }

    std::optional<std::vector<std::string>> folderNames(const std::string& dir) override {
        DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
        if (!d) return std::nullopt;
        std::vector<std::string> names;
        bool complete = true;
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno, cleared
            // beforehand, tells them apart. A listing cut short is given up as a whole instead of
            // being returned as complete.
            errno = 0;
            dirent* e = ::readdir(d);
            if (!e) {
                complete = errno == 0;
                break;
            }
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        }
        ::closedir(d);
        if (!complete) return std::nullopt;
        return names;
    }

    // Compares device and inode after following links, so two hard links to one file are the same.
    // If either path cannot be examined the answer is false.
    bool sameFile(const std::string& a, const std::string& b) override {
        struct stat sa {}, sb {};
        if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }

    std::string currentDirectory() override {
        std::vector<char> buffer(256);
        // ERANGE means the buffer is too small, so it grows from 256 to 512 and on. Any other
        // failure falls back to ".".
        while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
            if (errno != ERANGE) return ".";
            buffer.resize(buffer.size() * 2);
        }
        return buffer.data();
    }

    std::optional<std::string> environment(const std::string& name) override {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    }

    int makeHiddenFolder(std::string& prefix) override {
        // With process 4321 the prefix ".x" becomes ".x4321-" plus six characters chosen by
        // mkdtemp. The caller's prefix takes the full name only on success.
        std::string name = prefix + std::to_string(::getpid()) + "-XXXXXX";
        std::vector<char> pattern(name.begin(), name.end());
        pattern.push_back('\0');
        if (!::mkdtemp(pattern.data())) return errno ? errno : EIO;
        prefix.assign(pattern.data());
        return 0;
    }

    // O_EXCL makes the call fail on a name that exists. That is also why the unlink after a failed
    // write can only concern the file created here.
    int writeNewFile(const std::string& path, const void* bytes, std::size_t size) override {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0) return errno ? errno : EIO;
        int error = 0;
        const auto* at = static_cast<const char*>(bytes);
        while (size > 0) {
            ssize_t n = ::write(fd, at, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that returns 0 sets no errno, so it is reported as a full disk;
                // otherwise the loop would never end.
                error = n < 0 && errno ? errno : ENOSPC;
                break;
            }
            at += n;
            size -= static_cast<std::size_t>(n);
        }
        if (error == 0) startWriteback(fd);
        // close can report a late write error, which counts as a failure too, but an earlier error
        // is not overwritten.
        if (::close(fd) != 0 && error == 0) error = errno ? errno : EIO;
        if (error != 0) ::unlink(path.c_str());
        return error;
    }

    int flushFile(const std::string& path) override {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return errno ? errno : EIO;
        // fsync works on the file and not just on this descriptor, so it also covers what was
        // written earlier through one that is now closed.
        int error = syncFile(fd);
        ::close(fd);
        return error;
    }

    SysResult openFolderAt(int at, const std::string& name, bool followLink) override {
        // O_NOFOLLOW concerns only the last part of name; links in earlier parts are still
        // followed. A negative at means the current folder.
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
        int fd = ::openat(at < 0 ? AT_FDCWD : at, name.c_str(), flags);
        if (fd < 0) return SysResult{-1, errno ? errno : EIO};
        return SysResult{fd, 0};
    }

    int listFolder(int fd, std::vector<ListedName>& names) override {
        // fdopendir takes over its descriptor and closedir closes it, so a duplicate is handed
        // over and fd stays open for the caller.
        int reading = ::dup(fd);
        DIR* dir = reading < 0 ? nullptr : ::fdopendir(reading);
        if (!dir) {
            // The error is saved before close, which may change errno. The duplicate is closed by
            // hand here because fdopendir did not take it over.
            int error = errno ? errno : EIO;
            if (reading >= 0) ::close(reading);
            return error;
        }
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(dir);
            if (!entry) break;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            // Some file systems do not report the type of an entry; unknown is passed on as it is,
            // and examineAt can settle it.
            NameFacts::Kind kind = entry->d_type == DT_REG   ? NameFacts::regular
                                   : entry->d_type == DT_DIR ? NameFacts::folder
                                   : entry->d_type == DT_LNK ? NameFacts::link
                                   : entry->d_type == DT_UNKNOWN ? NameFacts::unknown
                                                                 : NameFacts::other;
            names.push_back(ListedName{entry->d_name, kind});
        }
        // Still 0 if the listing ended normally, because errno was cleared before the last
        // readdir. It is saved before closedir can change it, and names found before an error stay
        // in the list.
        int error = errno;
        ::closedir(dir);
        return error;
    }

    int examineAt(int at, const std::string& name, bool followLink, NameFacts& facts) override {
        struct stat st {};
        // An empty name stands for the open folder or file at itself, so it needs a descriptor. On
        // failure facts is left untouched.
        if (name.empty() && at < 0) return ENOENT;
        int result = name.empty() ? ::fstat(at, &st)
                                  : ::fstatat(at < 0 ? AT_FDCWD : at, name.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW);
        if (result != 0) return errno ? errno : EIO;
        facts.kind = S_ISREG(st.st_mode)   ? NameFacts::regular
                     : S_ISDIR(st.st_mode) ? NameFacts::folder
                     : S_ISLNK(st.st_mode) ? NameFacts::link
                                           : NameFacts::other;
        facts.device = static_cast<uint64_t>(st.st_dev);
        facts.inode = static_cast<uint64_t>(st.st_ino);
        // The time is that of the last change to the contents (mtime), not of the last change to
        // the inode.
        facts.changedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
        facts.changedNanoseconds = st.st_mtim.tv_nsec;
        return 0;
    }

    int mayMakeFilesIn(const std::string& dir) override {
        // Making an entry in a folder takes both write and search permission on it.
        return ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : (errno ? errno : EIO);
    }

    int createFolder(const std::string& dir) override { return ::mkdir(dir.c_str(), 0777) == 0 ? 0 : errno; }
    int deleteEmptyFolder(const std::string& dir) override { return ::rmdir(dir.c_str()) == 0 ? 0 : errno; }

    // Unlike folderNames, this returns the entries read so far together with the error, so the
    // caller must check error before taking the list as complete.
    std::vector<FolderEntry> folderEntries(const std::string& dir, int& error) override {
        std::vector<FolderEntry> entries;
        error = 0;
        DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
        if (!d) {
            error = errno ? errno : EIO;
            return entries;
        }
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            FolderEntry entry;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                    // DT_FIFO merely stands for everything that is neither file, folder nor link;
                    // it ends up as special below.
                    type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
                }
            }
            entry.kind = type == DT_REG ? PathInfo::regular : type == DT_DIR ? PathInfo::directory : PathInfo::special;
            entry.isLink = type == DT_LNK;
            entry.name = std::move(name);
            entries.push_back(std::move(entry));
            // fstatat may have set errno, so it is cleared again; after the loop it can then only
            // come from readdir.
            errno = 0;
        }
        if (errno != 0) error = errno;
        ::closedir(d);
        return entries;
    }

    int setPathMode(const std::string& path, unsigned mode) override {
        return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : (errno ? errno : EIO);
    }

    unsigned newFolderMode() override {
        // Read by setting and restoring, as in newFileMode; a mask of 022 gives 0755.
        mode_t mask = ::umask(0);
        ::umask(mask);
        return 0777u & ~static_cast<unsigned>(mask);
    }

    int putFolderInPlace(const std::string& built, const std::string& place, bool replacing) override {
        // With replacing, both names must exist and the old folder ends up under built, where the
        // caller can remove it. Without it, an existing place gives EEXIST and stays as it is.
        unsigned flags = replacing ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, place.c_str(), flags) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno ? errno : EIO;
        // A file system that cannot swap two names, or keep one, in one step.
        if (!replacing) {
            struct stat st {};
            // A plain rename would silently take the place of an empty folder, so the name is
            // checked first.
            if (::lstat(place.c_str(), &st) == 0) return EEXIST;
            return ::rename(built.c_str(), place.c_str()) == 0 ? 0 : (errno ? errno : EIO);
        }
        // Swaps in three renames: with built "new" and place "site", "site" becomes "new-old",
        // "new" becomes "site", and "new-old" becomes "new". The result is laid out as after an
        // exchange. If the second rename fails, the old folder goes back to its place.
        std::string aside = built + "-old";
        if (::rename(place.c_str(), aside.c_str()) != 0) return errno ? errno : EIO;
        if (::rename(built.c_str(), place.c_str()) != 0) {
            int error = errno ? errno : EIO;
            ::rename(aside.c_str(), place.c_str());
            return error;
        }
        ::rename(aside.c_str(), built.c_str());
        return 0;
    }

    void removeTree(const std::string& dir) override {
        std::error_code ec;
        // The overload with an error code reports failure without throwing. The code is dropped,
        // so whatever could not be removed stays. Links inside the tree are removed, not followed.
        std::filesystem::remove_all(dir, ec);
    }

    bool processRuns(long pid) override {
        // Signal 0 only checks and sends nothing. A failure other than ESRCH, such as EPERM for
        // another user's process, still means it exists. Zero and negative numbers would address
        // process groups, so they are ruled out first.
        return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
    }

    void* allocate(std::size_t bytes) override {
        // malloc may return null for 0 bytes; asking for at least one leaves null to mean that
        // memory ran out.
        void* block = std::malloc(bytes ? bytes : 1);
        if (block && bytes >= kLargeBlock) preferLargePages(block, bytes);
        return block;
    }
    void release(void* block) override { std::free(block); }

    void consoleWrite(const char* text, std::size_t length) override { screen().write(text, length); }
    void consoleFlush() override { screen().flush(); }
    bool consoleIsTerminal() override { return screen().live(); }
    bool inputIsTerminal() override { return streamIsTerminal(STDIN_FILENO); }
    bool outputIsTerminal() override { return streamIsTerminal(STDOUT_FILENO); }
    bool streamIsTerminal(int fd) override { return ::isatty(fd) == 1; }
    // Returns 0 when fd is no terminal, so the caller can tell an unknown width from a real one.
    unsigned terminalColumns(int fd) override {
        winsize ws{};
        if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
        return ws.ws_col;
    }

    void errorWrite(const char* text, std::size_t length) override {
        while (length > 0) {
            ssize_t n = ::write(STDERR_FILENO, text, length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // nowhere else to say it
            text += n;
            length -= static_cast<std::size_t>(n);
        }
    }

    bool errorSharesOutput() override {
        struct stat out {}, err {};
        if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0) return false;
        // True when both streams lead to the same file or terminal, as after 2>&1.
        return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    }

    // Returns the next line without its line end, or false once input has ended with nothing more
    // to give. A last line without a newline still counts. Pending output is flushed first, so
    // that a prompt is on screen before the wait.
    bool consoleReadLine(std::string& line) override {
        screen().flush();
        line.clear();
        bool echoes = inputEchoes();
        bool any = false;
        for (;;) {
            // One read may bring several lines. With "a\nb\n" the first call returns "a" and the
            // next takes "b" from the buffer without reading again.
            if (inPos_ == inLen_) {
                if (!waitForInput()) continue;
                ssize_t n = ::read(STDIN_FILENO, inBuf_, sizeof inBuf_);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                inPos_ = 0;
                inLen_ = static_cast<std::size_t>(n);
            }
            char c = inBuf_[inPos_++];
            any = true;
            if (c == '\n') {
                // The screen writer is told of the line before a carriage return is cut off, so it
                // gets the line as it was read.
                if (echoes) screen().noteEcho(line, true);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            line.push_back(c);
        }
        if (any && echoes) screen().noteEcho(line, false);
        return any;
    }

    void showStatus(const char* full, std::size_t fullLength, const char* brief, std::size_t briefLength) override {
        screen().setStatus(full, fullLength, brief, briefLength);
    }
    // The screen is not cleared: what the user had there stays, and the
    // counter has a status line of its own.
    void setVideoMode(int) override {}
    uint16_t getCursor(int) override { return screen().cursor(); }
    void setCursor(uint16_t position, int) override { screen().moveCursor(position); }

private:
    // While a status line stands, the wait for an answer ends for a changed
    // window size, which is taken up then; false after such a change.
    bool waitForInput() {
        // Without a status line there is nothing to redraw on a new window size, so the read
        // itself may do the waiting.
        if (!screen().statusShown()) return true;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // Only a wait broken off by a signal counts as a window change. Any other poll error also
        // returns true and leaves it to the read to meet the problem.
        if (::poll(&p, 1, -1) >= 0 || errno != EINTR) return true;
        screen().takeWindowChange();
        return false;
    }

    // Makes the ScreenWriter on first use, so whether the output is live is decided once. The size
    // stays at 80 by 25 unless a live terminal reports one above zero, as some report 0 columns or
    // rows.
    ScreenWriter& screen() {
        if (!screen_) {
            bool live = consoleWantsTerminal();
            int columns = 80, rows = 25;
            winsize ws{};
            if (live && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
                columns = ws.ws_col;
                rows = ws.ws_row;
            }
            screen_ = std::make_unique<ScreenWriter>(STDOUT_FILENO, live, columns, rows);
            // A terminal that takes no control sequences still must not get
            // any from the file's text.
            if (!live && isatty(STDOUT_FILENO)) screen_->keepTextSafe(true);
            screen_->markUtf8(localeIsUtf8());
        }
        return *screen_;
    }

    std::unique_ptr<ScreenWriter> screen_;
    char inBuf_[4096];
    // The bytes from inPos_ up to inLen_ have been read but not yet handed out. Equal values mean
    // the buffer is empty, so the uninitialised inBuf_ is not looked at before the first read.
    std::size_t inPos_ = 0;
    std::size_t inLen_ = 0;
};

}  // namespace

void learnCharacterSet() {
    localeIsUtf8();
}

Platform& posixPlatform() {
    // Built on the first call, so it can also be used while other static objects are still being
    // set up.
    static PosixPlatform real;
    return real;
}

ForwardingPlatform::ForwardingPlatform(Platform& target) : target_(target) {}
// Forwards to the real platform and not to platform(), so the target does not depend on what is
// installed at the time.
ForwardingPlatform::ForwardingPlatform() : target_(posixPlatform()) {}

namespace {
// Null stands for the real platform. The object is not owned, so it has to live for as long as it
// is installed.
Platform* installed = nullptr;
}

Platform& platform() {
    return installed ? *installed : posixPlatform();
}

// Hands back the former pointer so that a caller can restore it later. That may be null, and
// installing null brings back the real platform.
Platform* installPlatform(Platform* p) {
    Platform* previous = installed;
    installed = p;
    return previous;
}

}  // namespace pelkon
