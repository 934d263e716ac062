// The operating system as the converter sees it: files by descriptor, plain
// memory, the console and the text screen. Everything goes through one
// replaceable object so tests can swap in a fake that fails on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelkon {

// Result of a call that yields a descriptor or a count: error is 0 on success,
// otherwise an errno value.
struct SysResult {
    int64_t value = -1;
    int error = 0;
    bool ok() const { return error == 0; }
};

struct PathInfo {
    enum Kind { missing, regular, directory, special };
    Kind kind = missing;     // what the name itself is, a link not followed (then `special`)
    bool isLink = false;     // the name is a symbolic link
    Kind leadsTo = missing;  // what the name leads to, links followed (missing for a dangling link)
    unsigned mode = 0;       // permission bits of what it leads to
    bool writable = false;   // the caller may write what it leads to
    int writeError = 0;      // why not (EACCES, EROFS), else 0
    bool fifo = false;       // what it leads to is a FIFO
    bool ownLink = false;    // the name is a link, and it and every link it leads on to belong to the user running the program
    // The name is, or leads by links to, a descriptor of this process
    // (/dev/stdout, /dev/fd/N, /proc/self/fd/N): that descriptor, else -1.
    int descriptor = -1;
    // The name's directory lies, links followed, under /dev or /proc, where
    // nothing is ever replaced or made.
    bool systemTree = false;
    int error = 0;           // why the name could not be looked at (not ENOENT), else 0
};

// One entry of a folder, as a listing gives it.
struct FolderEntry {
    std::string name;
    PathInfo::Kind kind = PathInfo::missing;  // what the name itself is (a link: special)
    bool isLink = false;
};

// What a name in a folder is, as the folder walk sees it.
struct NameFacts {
    enum Kind { unknown, regular, folder, link, other };
    Kind kind = unknown;
    uint64_t device = 0;
    uint64_t inode = 0;
    // When it was last changed.
    int64_t changedSeconds = 0;
    long changedNanoseconds = 0;
};

// One name of a folder listing, with what the listing says it is (unknown
// where the file system does not say).
struct ListedName {
    std::string name;
    NameFacts::Kind kind = NameFacts::unknown;
    bool operator<(const ListedName& other) const { return name < other.name; }
};

class Platform {
public:
    virtual ~Platform() = default;

    // Files. Descriptors are plain ints; -1 is never a valid one.
    virtual SysResult openRead(const std::string& path) = 0;
    virtual SysResult createTruncate(const std::string& path) = 0;
    // Exclusive create of a new file named `prefix` (a path, possibly with a
    // directory part) followed by six generated characters, which are
    // appended to `prefix`.
    virtual SysResult createUnique(std::string& prefix) = 0;
    // A new file without a name, readable and writable, in directory `dir`
    // ("" for the current one), with mode 0666 less the umask. EOPNOTSUPP
    // where the file system cannot make one.
    virtual SysResult createUnnamed(const std::string& dir) = 0;
    // Removes the files of directory `dir` ("" for the current one) whose
    // names are one of `prefixes` and six more characters, that belong to
    // the user, and that no process holds (a new file made by createUnique
    // or createUnnamed is held while its descriptor is open). The directory
    // is read once, however many prefixes there are.
    virtual void removeUnheldFiles(const std::string& dir, const std::vector<std::string>& prefixes) = 0;
    // Gives the unnamed file `fd` the new name `path`; 0 or an errno value
    // (EEXIST when the name is taken).
    virtual int linkUnnamed(int fd, const std::string& path) = 0;
    // Moves `from` onto `to` in one step, replacing what `to` named (a link
    // is replaced, never followed); 0 or an errno value.
    virtual int renameFile(const std::string& from, const std::string& to) = 0;
    // Flushes a file's data to the disk; 0 or an errno value.
    virtual int syncFile(int fd) = 0;
    virtual int setFileMode(int fd, unsigned mode) = 0;
    // Flushes a directory's entries ("" for the current one) to the disk,
    // so that a new name survives a crash; 0 or an errno value.
    virtual int syncDirectory(const std::string& dir) = 0;
    // What a path names, and what it leads to when it is a link.
    virtual PathInfo inspectPath(const std::string& path) = 0;
    // An existing file opened for writing as it is (no create, no
    // truncation): a device, or a FIFO, whose reader it waits for.
    virtual SysResult openWrite(const std::string& path) = 0;
    // A new descriptor of the process's open descriptor `fd`, for writing
    // where it stands (the same file, position and mode); EBADF when `fd`
    // is not open for writing.
    virtual SysResult duplicateForWriting(int fd) = 0;
    // Any readable file but a directory (also a pipe or a device), blocking.
    virtual SysResult openStream(const std::string& path) = 0;
    // The permission bits a newly created file gets (0666 less the umask).
    virtual unsigned newFileMode() = 0;
    // Copies up to `count` bytes from `from` to `to` inside the kernel, each
    // at its own position: the count copied (0 at the end of `from`), or
    // ENOSYS where the kernel cannot copy between these two files.
    virtual SysResult copyRange(int from, int to, std::size_t count) = 0;
    // Starts writing a file's changed data to the disk, without waiting.
    virtual void startWriteback(int fd) = 0;
    virtual int close(int fd) = 0;
    virtual SysResult read(int fd, void* buf, std::size_t count) = 0;
    virtual SysResult write(int fd, const void* buf, std::size_t count) = 0;
    virtual SysResult seek(int fd, int64_t offset, int whence) = 0;
    virtual bool removeFile(const std::string& path) = 0;
    // True when a non-directory entry of that path exists.
    virtual bool fileExists(const std::string& path) = 0;
    // The entry of `dir` whose name equals `name` ignoring letter case.
    virtual std::optional<std::string> findNameIgnoringCase(const std::string& dir,
                                                            const std::string& name) = 0;
    // The names of the entries of `dir` ("" for the current one), "." and
    // ".." left out, in no particular order; nullopt when it cannot be read.
    virtual std::optional<std::vector<std::string>> folderNames(const std::string& dir) = 0;
    // True when both paths name one existing file (same device and inode).
    virtual bool sameFile(const std::string& a, const std::string& b) = 0;
    virtual std::string currentDirectory() = 0;
    virtual std::optional<std::string> environment(const std::string& name) = 0;

    // Folders built under a hidden name and put in their place whole (a
    // report). Each returns 0 or an errno value.
    // A new folder named `prefix`, the process's id, '-' and six generated
    // characters (appended to `prefix`), open to the user alone until its
    // mode is set. The id tells a later run whether its maker still runs
    // (processRuns).
    virtual int makeHiddenFolder(std::string& prefix) = 0;
    // The new file `path`, where nothing had that name (never over a file,
    // never through a link): `size` bytes, on their way to the disk and
    // closed; flushFile waits until they are there. On failure nothing is
    // left at `path`.
    virtual int writeNewFile(const std::string& path, const void* bytes, std::size_t size) = 0;
    // Waits until the file `path` is on the disk. Threads that flush files
    // side by side share the disk's commits.
    virtual int flushFile(const std::string& path) = 0;
    // The entries of folder `dir` ("." and ".." left out), in no order;
    // `error` is 0 or why it could not be read.
    virtual std::vector<FolderEntry> folderEntries(const std::string& dir, int& error) = 0;
    // The folder walk's reads, by descriptor. `at` is an open folder, or -1
    // for the current one.
    // Opens the folder `name` under `at` for reading (`followLink` false: a
    // link at `name` is refused with ELOOP or ENOTDIR): a descriptor, closed
    // by close.
    virtual SysResult openFolderAt(int at, const std::string& name, bool followLink) = 0;
    // Lists the open folder `fd` (which stays open), "." and ".." left out,
    // into `names` in no order: 0, or the errno value of a failure, with the
    // names read before it kept.
    virtual int listFolder(int fd, std::vector<ListedName>& names) = 0;
    // What `name` under `at` is ("" for `at` itself), its kind, device,
    // inode and time: 0 or an errno value (ENOENT when it went away). With
    // `at` -1 a path is examined as it is, and "" names nothing (ENOENT).
    virtual int examineAt(int at, const std::string& name, bool followLink, NameFacts& facts) = 0;
    // Whether this process may make files in the folder `dir`: 0 or the
    // errno value of why not (EACCES, EROFS).
    virtual int mayMakeFilesIn(const std::string& dir) = 0;
    // Makes the one folder `dir` (0777 less the umask; its parent must
    // exist): 0 or an errno value.
    virtual int createFolder(const std::string& dir) = 0;
    // Removes the folder `dir` if it is empty: 0 or an errno value.
    virtual int deleteEmptyFolder(const std::string& dir) = 0;
    // Gives `path` (a link not followed) the permission bits `mode`.
    virtual int setPathMode(const std::string& path, unsigned mode) = 0;
    // The permission bits a newly made folder gets (0777 less the umask).
    virtual unsigned newFolderMode() = 0;
    // Puts the folder `built` at `place`. When `replacing`, the folder at
    // `place` and `built` change names in one step (where the file system
    // cannot, the old one moves aside first: for an instant nothing is at
    // `place`, never half of either), so the old one is left at `built`;
    // otherwise `built` takes `place` only where nothing has that name
    // (EEXIST).
    virtual int putFolderInPlace(const std::string& built, const std::string& place, bool replacing) = 0;
    // Removes a folder and all it holds, links removed and never followed.
    virtual void removeTree(const std::string& dir) = 0;
    // Whether process `pid` may still run (also one of another user's).
    virtual bool processRuns(long pid) = 0;

    // Memory blocks; nullptr when refused.
    virtual void* allocate(std::size_t bytes) = 0;
    virtual void release(void* block) = 0;

    // Console: text out (in order), one line in.
    virtual void consoleWrite(const char* text, std::size_t length) = 0;
    // Reads one line without its line end (LF or CR LF). False at the end of
    // input with nothing read.
    virtual bool consoleReadLine(std::string& line) = 0;
    virtual void consoleFlush() = 0;
    // True when the console is a live terminal that takes control sequences.
    virtual bool consoleIsTerminal() = 0;
    // Whether standard input and standard output are terminals at all
    // (whatever TERM says).
    virtual bool inputIsTerminal() = 0;
    virtual bool outputIsTerminal() = 0;
    // Whether descriptor `fd` is a terminal, and how many columns its window
    // has (0 when it has no size).
    virtual bool streamIsTerminal(int fd) = 0;
    virtual unsigned terminalColumns(int fd) = 0;
    // Standard error, for messages to the person beside the fixed console.
    virtual void errorWrite(const char* text, std::size_t length) = 0;
    // True when standard error and standard output are one file (the same
    // terminal, or `> log 2>&1`), as their status says.
    virtual bool errorSharesOutput() = 0;

    // The status line at the bottom of a live terminal: `full`, or `brief`
    // where the window is too narrow for it. Nothing elsewhere.
    virtual void showStatus(const char* full, std::size_t fullLength, const char* brief, std::size_t briefLength) = 0;

    // Text screen: mode, cursor as row * 256 + column, page 0 only.
    virtual void setVideoMode(int mode) = 0;
    virtual uint16_t getCursor(int page) = 0;
    virtual void setCursor(uint16_t position, int page) = 0;
};

// Hands every call on to another platform (the real one by default), so a
// stand-in for tests, fuzzing or benchmarks overrides only what it changes.
class ForwardingPlatform : public Platform {
public:
    explicit ForwardingPlatform(Platform& target);
    ForwardingPlatform();

    SysResult openRead(const std::string& path) override { return target_.openRead(path); }
    SysResult createTruncate(const std::string& path) override { return target_.createTruncate(path); }
    SysResult createUnique(std::string& prefix) override { return target_.createUnique(prefix); }
    SysResult createUnnamed(const std::string& dir) override { return target_.createUnnamed(dir); }
    int linkUnnamed(int fd, const std::string& path) override { return target_.linkUnnamed(fd, path); }
    void removeUnheldFiles(const std::string& dir, const std::vector<std::string>& prefixes) override {
        target_.removeUnheldFiles(dir, prefixes);
    }
    int renameFile(const std::string& from, const std::string& to) override { return target_.renameFile(from, to); }
    int syncFile(int fd) override { return target_.syncFile(fd); }
    int setFileMode(int fd, unsigned mode) override { return target_.setFileMode(fd, mode); }
    int syncDirectory(const std::string& dir) override { return target_.syncDirectory(dir); }
    PathInfo inspectPath(const std::string& path) override { return target_.inspectPath(path); }
    SysResult openWrite(const std::string& path) override { return target_.openWrite(path); }
    SysResult duplicateForWriting(int fd) override { return target_.duplicateForWriting(fd); }
    SysResult openStream(const std::string& path) override { return target_.openStream(path); }
    unsigned newFileMode() override { return target_.newFileMode(); }
    SysResult copyRange(int from, int to, std::size_t count) override { return target_.copyRange(from, to, count); }
    void startWriteback(int fd) override { target_.startWriteback(fd); }
    int close(int fd) override { return target_.close(fd); }
    SysResult read(int fd, void* buf, std::size_t count) override { return target_.read(fd, buf, count); }
    SysResult write(int fd, const void* buf, std::size_t count) override { return target_.write(fd, buf, count); }
    SysResult seek(int fd, int64_t offset, int whence) override { return target_.seek(fd, offset, whence); }
    bool removeFile(const std::string& path) override { return target_.removeFile(path); }
    bool fileExists(const std::string& path) override { return target_.fileExists(path); }
    std::optional<std::string> findNameIgnoringCase(const std::string& dir, const std::string& name) override {
        return target_.findNameIgnoringCase(dir, name);
    }
    std::optional<std::vector<std::string>> folderNames(const std::string& dir) override {
        return target_.folderNames(dir);
    }
    bool sameFile(const std::string& a, const std::string& b) override { return target_.sameFile(a, b); }
    std::string currentDirectory() override { return target_.currentDirectory(); }
    std::optional<std::string> environment(const std::string& name) override { return target_.environment(name); }
    int makeHiddenFolder(std::string& prefix) override { return target_.makeHiddenFolder(prefix); }
    int writeNewFile(const std::string& path, const void* bytes, std::size_t size) override {
        return target_.writeNewFile(path, bytes, size);
    }
    int flushFile(const std::string& path) override { return target_.flushFile(path); }
    std::vector<FolderEntry> folderEntries(const std::string& dir, int& error) override {
        return target_.folderEntries(dir, error);
    }
    SysResult openFolderAt(int at, const std::string& name, bool followLink) override {
        return target_.openFolderAt(at, name, followLink);
    }
    int listFolder(int fd, std::vector<ListedName>& names) override { return target_.listFolder(fd, names); }
    int examineAt(int at, const std::string& name, bool followLink, NameFacts& facts) override {
        return target_.examineAt(at, name, followLink, facts);
    }
    int mayMakeFilesIn(const std::string& dir) override { return target_.mayMakeFilesIn(dir); }
    int createFolder(const std::string& dir) override { return target_.createFolder(dir); }
    int deleteEmptyFolder(const std::string& dir) override { return target_.deleteEmptyFolder(dir); }
    int setPathMode(const std::string& path, unsigned mode) override { return target_.setPathMode(path, mode); }
    unsigned newFolderMode() override { return target_.newFolderMode(); }
    int putFolderInPlace(const std::string& built, const std::string& place, bool replacing) override {
        return target_.putFolderInPlace(built, place, replacing);
    }
    void removeTree(const std::string& dir) override { target_.removeTree(dir); }
    bool processRuns(long pid) override { return target_.processRuns(pid); }
    void* allocate(std::size_t bytes) override { return target_.allocate(bytes); }
    void release(void* block) override { target_.release(block); }
    void consoleWrite(const char* text, std::size_t length) override { target_.consoleWrite(text, length); }
    bool consoleReadLine(std::string& line) override { return target_.consoleReadLine(line); }
    void consoleFlush() override { target_.consoleFlush(); }
    bool consoleIsTerminal() override { return target_.consoleIsTerminal(); }
    bool inputIsTerminal() override { return target_.inputIsTerminal(); }
    bool streamIsTerminal(int fd) override { return target_.streamIsTerminal(fd); }
    unsigned terminalColumns(int fd) override { return target_.terminalColumns(fd); }
    bool outputIsTerminal() override { return target_.outputIsTerminal(); }
    void errorWrite(const char* text, std::size_t length) override { target_.errorWrite(text, length); }
    bool errorSharesOutput() override { return target_.errorSharesOutput(); }
    void showStatus(const char* full, std::size_t fullLength, const char* brief, std::size_t briefLength) override {
        target_.showStatus(full, fullLength, brief, briefLength);
    }
    void setVideoMode(int mode) override { target_.setVideoMode(mode); }
    uint16_t getCursor(int page) override { return target_.getCursor(page); }
    void setCursor(uint16_t position, int page) override { target_.setCursor(position, page); }

protected:
    Platform& target() { return target_; }

private:
    Platform& target_;
};

// The platform in use; the real one unless a test installed another.
Platform& platform();
// Installs `p` (nullptr restores the real platform). Returns the previous one.
Platform* installPlatform(Platform* p);

// The real POSIX platform, one per process.
Platform& posixPlatform();

// Looks up the character set of the user's locale now, for this process and
// the processes it starts afterwards (each would read the locale's files
// again for its console).
void learnCharacterSet();

}  // namespace pelkon
