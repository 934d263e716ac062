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

class Platform {
public:
    virtual ~Platform() = default;

    // Files. Descriptors are plain ints; -1 is never a valid one.
    virtual SysResult openRead(const std::string& path) = 0;
    virtual SysResult createTruncate(const std::string& path) = 0;
    // Exclusive create of a new file with a generated name in the directory
    // that `dirPath` holds (ends with '/', or is empty for the current
    // directory); appends the generated name to `dirPath`.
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
    SysResult createUnique(std::string& dirPath) override { return target_.createUnique(dirPath); }
    int close(int fd) override { return target_.close(fd); }
    SysResult read(int fd, void* buf, std::size_t count) override { return target_.read(fd, buf, count); }
    SysResult write(int fd, const void* buf, std::size_t count) override { return target_.write(fd, buf, count); }
    SysResult seek(int fd, int64_t offset, int whence) override { return target_.seek(fd, offset, whence); }
    bool removeFile(const std::string& path) override { return target_.removeFile(path); }
    bool fileExists(const std::string& path) override { return target_.fileExists(path); }
    std::optional<std::string> findNameIgnoringCase(const std::string& dir, const std::string& name) override {
        return target_.findNameIgnoringCase(dir, name);
    }
    bool sameFile(const std::string& a, const std::string& b) override { return target_.sameFile(a, b); }
    std::string currentDirectory() override { return target_.currentDirectory(); }
    std::optional<std::string> environment(const std::string& name) override { return target_.environment(name); }
    void* allocate(std::size_t bytes) override { return target_.allocate(bytes); }
    void release(void* block) override { target_.release(block); }
    void consoleWrite(const char* text, std::size_t length) override { target_.consoleWrite(text, length); }
    bool consoleReadLine(std::string& line) override { return target_.consoleReadLine(line); }
    void consoleFlush() override { target_.consoleFlush(); }
    bool consoleIsTerminal() override { return target_.consoleIsTerminal(); }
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

}  // namespace pelkon
