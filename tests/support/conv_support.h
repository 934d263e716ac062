// Helpers for the conversion, listing and instrument tests: instrument
// files, a scoped working directory, a platform that refuses chosen files,
// and readers for the target's header fields and the console text.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/driver.h"
#include "fake_platform.h"
#include "files.h"
#include "fixture.h"
#include "midi_builder.h"

namespace pelkon::testing {

// The 16 instrument bytes that instrumentFile(seed) holds at offsets 36 to 51.
inline Bytes instrumentRow(uint8_t seed) {
    Bytes row;
    for (int i = 0; i < 16; ++i) row.push_back(static_cast<uint8_t>(seed + 7 * i + 1));
    return row;
}

// An instrument file of `length` bytes: filler everywhere, the row of `seed`
// from offset 36 on (as far as the file reaches).
inline Bytes instrumentFile(uint8_t seed, std::size_t length = 64) {
    Bytes file(length, 0xEE);
    Bytes row = instrumentRow(seed);
    for (std::size_t i = 0; i < 16 && 36 + i < length; ++i) file[36 + i] = row[i];
    return file;
}

// The instrument block of a target file (empty when it has none).
inline Bytes instrumentBlock(const Bytes& target) {
    if (target.size() < 37) return {};
    std::size_t offset = le16(target, 6);
    std::size_t count = target[36];
    if (count == 0 || offset + 16 * count > target.size()) return {};
    return Bytes(target.begin() + static_cast<long>(offset), target.begin() + static_cast<long>(offset + 16 * count));
}

// The music data of a target file.
inline Bytes musicOf(const Bytes& target) {
    if (target.size() < 37) return {};
    std::size_t offset = le16(target, 8);
    if (offset > target.size()) return {};
    return Bytes(target.begin() + static_cast<long>(offset), target.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

// The fixture, with a way to convert again within one test.
class ConvTest : public PelkonTest {
protected:
    // Every subsystem back to its start, and the recorded console emptied.
    void freshRun() {
        resetProgramState();
        fake.output.clear();
        fake.screenCalls.clear();
    }
};

// Console text split at its line ends (a last line without one is kept).
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The listing lines: those that begin with a meta or sysex line head.
inline std::vector<std::string> listingLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : linesOf(text)) {
        if (line.rfind(" Meta event", 0) == 0 || line.rfind(" Sysex event", 0) == 0) out.push_back(line);
    }
    return out;
}

inline std::size_t countIn(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Output time of a source time at the default clock and tempo, division 96.
inline uint32_t outTime96(uint32_t sourceTicks) {
    return static_cast<uint32_t>((static_cast<uint64_t>(sourceTicks) * 333 + 500) / 1000);
}

// The process's working directory, changed for one scope.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& dir) {
        char buffer[4096];
        if (!::getcwd(buffer, sizeof buffer)) throw std::runtime_error("getcwd failed");
        saved_ = buffer;
        if (::chdir(dir.c_str()) != 0) throw std::runtime_error("chdir failed: " + dir);
    }
    ~ScopedWorkingDirectory() {
        if (::chdir(saved_.c_str()) != 0) {
            // the next test would start elsewhere; nothing better to do here
        }
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

private:
    std::string saved_;
};

// A fake whose open or reads fail for files whose path ends in a given text.
// Installed over the fixture's fake for its lifetime.
class RefusingPlatform : public FakePlatform {
public:
    std::string refuseOpenOf;  // paths ending so cannot be opened
    std::string failReadsOf;   // paths ending so open, but every read fails

    SysResult openRead(const std::string& path) override {
        if (!refuseOpenOf.empty() && endsWith(path, refuseOpenOf)) return SysResult{-1, EACCES};
        SysResult r = FakePlatform::openRead(path);
        if (r.ok() && !failReadsOf.empty() && endsWith(path, failReadsOf)) failing_.insert(static_cast<int>(r.value));
        return r;
    }
    SysResult read(int fd, void* buf, std::size_t count) override {
        if (failing_.count(fd)) return SysResult{-1, EIO};
        return FakePlatform::read(fd, buf, count);
    }
    int close(int fd) override {
        if (failing_.erase(fd)) ++closedFailing;
        return FakePlatform::close(fd);
    }
    int closedFailing = 0;  // closes of files whose reads failed

private:
    static bool endsWith(const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    }
    std::set<int> failing_;
};

// A Unix socket at `path`: it exists and is no directory, yet no one can
// open it as a file, not even root.
inline void makeSocketFile(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
    if (bound != 0) throw std::runtime_error("bind failed: " + path);
}

}  // namespace pelkon::testing
