// Preloaded into a run of the built programs to bring about what a test
// cannot arrange from outside, each set by an environment variable:
//   PELKON_SHIM_NO_TMPFILE=1        unnamed files refused (EOPNOTSUPP), as on
//                                   a file system without them
//   PELKON_SHIM_RENAME_DELAY_MS=N   each rename() waits N ms once done, so a
//                                   signal can arrive while a file is named
//   PELKON_SHIM_RENAME_WAIT_MS=N    each rename() waits N ms before it is done
//   PELKON_SHIM_TMPFILE_DELAY=K:N   the K-th unnamed file made waits N ms first
//   PELKON_SHIM_MARK=PATH           made (empty) when a wait begins
//   PELKON_SHIM_COUNT_OPENDIR=TEXT:PATH
//                                   the folders opened by opendir() whose path
//                                   holds TEXT are counted, and the count
//                                   written to PATH when the program ends
//   PELKON_SHIM_SYNC_LOG=PATH       each flush and each naming appended to
//                                   PATH as a line, in the order they happen
//                                   across processes: "file INODE" (fsync
//                                   of a file), "folder PATH" (of a folder),
//                                   "name PATH INODE" (link or rename)
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using OpenFn = int (*)(const char*, int, ...);

// The real open function of this name (open or open64).
OpenFn realOpen(const char* name) { return reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, name)); }

long envNumber(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::strtol(v, nullptr, 10) : 0;
}

void pause(long millis) {
    if (const char* mark = std::getenv("PELKON_SHIM_MARK")) {
        static OpenFn real = realOpen("open");
        int fd = real(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    timespec t{millis / 1000, (millis % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int tmpfileCount = 0;

// PELKON_SHIM_COUNT_OPENDIR: what is looked for, where the count goes.
struct FolderCount {
    std::string text, path;
    long count = 0;
    FolderCount() {
        const char* v = std::getenv("PELKON_SHIM_COUNT_OPENDIR");
        const char* colon = v ? std::strchr(v, ':') : nullptr;
        if (!colon) return;
        text.assign(v, static_cast<std::size_t>(colon - v));
        path = colon + 1;
    }
    ~FolderCount() {
        if (path.empty()) return;
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "%ld\n", count);
            std::fclose(f);
        }
    }
};
FolderCount folderCount;

// What an open of `flags` does before the real one: -1 when it is refused.
int beforeOpen(int flags) {
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) != O_TMPFILE) return 0;
    if (envNumber("PELKON_SHIM_NO_TMPFILE") != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (const char* d = std::getenv("PELKON_SHIM_TMPFILE_DELAY")) {
        long which = 0, millis = 0;
        if (std::sscanf(d, "%ld:%ld", &which, &millis) == 2 && ++tmpfileCount == which) pause(millis);
    }
#else
    (void)flags;
#endif
    return 0;
}

mode_t modeOf(int flags, va_list args) {
#ifdef O_TMPFILE
    bool takesMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
#else
    bool takesMode = (flags & O_CREAT) != 0;
#endif
    return takesMode ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// An open through `real` of `path` (the mode, if any, in `args`), refused
// or held first as the environment says.
int openThrough(OpenFn real, const char* path, int flags, va_list args) {
    mode_t mode = modeOf(flags, args);
    if (beforeOpen(flags) != 0) return -1;
    return real(path, flags, mode);
}

// PELKON_SHIM_SYNC_LOG: one line, appended whole.
void logLine(const char* format, ...) {
    const char* path = std::getenv("PELKON_SHIM_SYNC_LOG");
    if (!path) return;
    char line[8192];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) return;
    static OpenFn real = realOpen("open");
    int saved = errno;
    int fd = real(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line, static_cast<std::size_t>(n));
        (void)ignored;
        close(fd);
    }
    errno = saved;
}

// The inode of `path` (a "/proc/self/fd/N" too), 0 when none.
unsigned long long inodeOf(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

}  // namespace

extern "C" {

int fsync(int fd) {
    using FsyncFn = int (*)(int);
    static auto real = reinterpret_cast<FsyncFn>(dlsym(RTLD_NEXT, "fsync"));
    int result = real(fd);
    int saved = errno;
    struct stat st;
    if (result == 0 && fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            char link[64], folder[4096];
            std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t n = readlink(link, folder, sizeof folder - 1);
            if (n > 0) {
                folder[n] = '\0';
                logLine("folder %s\n", folder);
            }
        } else {
            logLine("file %llu\n", static_cast<unsigned long long>(st.st_ino));
        }
    }
    errno = saved;
    return result;
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    using LinkatFn = int (*)(int, const char*, int, const char*, int);
    static auto real = reinterpret_cast<LinkatFn>(dlsym(RTLD_NEXT, "linkat"));
    unsigned long long inode = fromDir == AT_FDCWD ? inodeOf(from) : 0;
    int result = real(fromDir, from, toDir, to, flags);
    int saved = errno;
    if (result == 0 && toDir == AT_FDCWD) logLine("name %s %llu\n", to, inode);
    errno = saved;
    return result;
}

int open(const char* path, int flags, ...) {
    static OpenFn real = realOpen("open");
    va_list args;
    va_start(args, flags);
    int fd = openThrough(real, path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    static OpenFn real = realOpen("open64");
    va_list args;
    va_start(args, flags);
    int fd = openThrough(real, path, flags, args);
    va_end(args);
    return fd;
}

DIR* opendir(const char* path) {
    using OpendirFn = DIR* (*)(const char*);
    static auto real = reinterpret_cast<OpendirFn>(dlsym(RTLD_NEXT, "opendir"));
    if (!folderCount.text.empty() && std::strstr(path, folderCount.text.c_str())) ++folderCount.count;
    return real(path);
}

int rename(const char* from, const char* to) {
    using RenameFn = int (*)(const char*, const char*);
    static auto real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
    if (long millis = envNumber("PELKON_SHIM_RENAME_WAIT_MS"); millis > 0) pause(millis);
    unsigned long long inode = inodeOf(from);
    int result = real(from, to);
    int saved = errno;
    if (result == 0) logLine("name %s %llu\n", to, inode);
    if (long millis = envNumber("PELKON_SHIM_RENAME_DELAY_MS"); millis > 0) pause(millis);
    errno = saved;
    return result;
}

}  // extern "C"
