// The operating system as the converter sees it: files by descriptor, plain
// memory, the console and the text screen. Everything goes through one
// replaceable object so tests can swap in a fake that fails on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pelkon {

// Result of a call that yields a descriptor or a count: error is 0 on success,
// otherwise an errno value.
struct SysResult {
    int64_t value = -1;
    int error = 0;
    bool ok() const { return error == 0; }
};

inline constexpr char kSpillNameForm[] = "pelkon-XXXXXX";

class Platform {
public:
    virtual ~Platform() = default;

    // Files. Descriptors are plain ints; -1 is never a valid one.
    virtual SysResult openRead(const std::string& path) = 0;
    virtual SysResult createTruncate(const std::string& path) = 0;
    // Exclusive create of a new file with a generated name in the directory
    // that `dirPath` holds (ends with '/', or is empty for the current
    // directory); appends the generated name (of kSpillNameForm, each X
    // replaced) to `dirPath`.
    virtual SysResult createUnique(std::string& dirPath) = 0;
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
    // True when both paths name one existing file (same device and inode).
    virtual bool sameFile(const std::string& a, const std::string& b) = 0;
    virtual std::string currentDirectory() = 0;
    virtual std::optional<std::string> environment(const std::string& name) = 0;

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
    // Standard error, for messages to the person beside the fixed console.
    virtual void errorWrite(const char* text, std::size_t length) = 0;

    // Text screen: mode, cursor as row * 256 + column, page 0 only.
    virtual void setVideoMode(int mode) = 0;
    virtual uint16_t getCursor(int page) = 0;
    virtual void setCursor(uint16_t position, int page) = 0;
};

// The platform in use; the real one unless a test installed another.
Platform& platform();
// Installs `p` (nullptr restores the real platform). Returns the previous one.
Platform* installPlatform(Platform* p);

// The real POSIX platform, one per process.
Platform& posixPlatform();

}  // namespace pelkon
