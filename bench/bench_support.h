// What the micro-benchmarks beside the sources share: a quiet platform, a
// small deterministic generator, and scopes that point the source image at
// bytes a benchmark owns and set up the spill file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "job/job.h"
#include "kbx_out/output_stream.h"
#include "midi_in/source_image.h"
#include "platform/platform.h"

namespace pelkon::bench {

// The real platform with the console silenced and no answers to read.
class QuietPlatform final : public ForwardingPlatform {
public:
    void consoleWrite(const char*, std::size_t) override {}
    bool consoleReadLine(std::string& line) override {
        line.clear();
        return false;
    }
    void consoleFlush() override {}
    bool consoleIsTerminal() override { return false; }
    bool inputIsTerminal() override { return false; }
    bool outputIsTerminal() override { return false; }
    void errorWrite(const char*, std::size_t) override {}
    void showStatus(const char*, std::size_t, const char*, std::size_t) override {}
    void setVideoMode(int) override {}
    uint16_t getCursor(int) override { return 0; }
    void setCursor(uint16_t, int) override {}
};

// The quiet platform installed for a scope, the previous one put back after.
class QuietScope {
public:
    QuietScope() : previous_(installPlatform(&quiet())) {}
    ~QuietScope() { installPlatform(previous_); }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

private:
    static QuietPlatform& quiet() {
        static QuietPlatform platform;
        return platform;
    }
    Platform* previous_;
};

// A small deterministic generator (the same bytes on every platform).
class Lcg {
public:
    explicit Lcg(uint64_t seed) : state_(seed) {}
    uint32_t next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(state_ >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }

private:
    uint64_t state_;
};

// Points the source image at bytes the benchmark owns, for its lifetime.
class ImageScope {
public:
    explicit ImageScope(std::vector<uint8_t>& bytes) {
        source.image.storage = bytes.data();
        source.image.imageLength = static_cast<uint32_t>(bytes.size());
        source.endOfInput = false;
    }
    ~ImageScope() {
        source.image.storage = nullptr;
        source.image.imageLength = 0;
        source.endOfInput = false;
    }
    ImageScope(const ImageScope&) = delete;
    ImageScope& operator=(const ImageScope&) = delete;
};

// The spill file, /dev/null or an unlinked temporary file, with the quiet
// platform installed and the output buffer empty.
class SpillScope {
public:
    explicit SpillScope(bool realFile) {
        if (realFile) {
            char name[] = "/tmp/pelkon-bench-spill-XXXXXX";
            fd_ = mkstemp(name);
            if (fd_ >= 0) unlink(name);
        } else {
            fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
        }
        job.spillHandle = fd_;
        outputBuffer = OutputBuffer{};
    }
    ~SpillScope() {
        if (fd_ >= 0) ::close(fd_);
        job.spillHandle = -1;
    }
    SpillScope(const SpillScope&) = delete;
    SpillScope& operator=(const SpillScope&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Empties a real spill file so that it does not grow without bound.
    void rewind() const {
        if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    }
    uint64_t fileBytes() const {
        struct stat st {};
        return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

private:
    QuietScope quiet_;
    int fd_ = -1;
};

}  // namespace pelkon::bench
