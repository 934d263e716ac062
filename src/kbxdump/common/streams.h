// kbxdump's files and standard streams, all through the platform layer:
// inputs read whole (a file, or standard input for "-") up to the largest
// size they can have, outputs written whole (standard output, or a file that
// appears complete or not at all), and standard output as a stream that
// ends the program quietly when its reader goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <vector>

namespace pelkon::kbxdump {

// The largest input read. The converter refuses a source of 4 GiB or more
// (its positions are 32-bit) and writes a KBX file of about its source's
// size; the KBX layout itself sets no bound (the music runs to the end of
// the file), so a bound below this would refuse files the converter writes.
constexpr uint64_t kLargestInput = 0xFFFFFFFFull;

// The bytes of one input in one block that grows in place, so that reading
// a stream of unknown length never holds two copies.
class InputBytes {
public:
    InputBytes() = default;
    ~InputBytes();
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;

    const uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<const uint8_t> span() const { return {data_, size_}; }

    // Room for `more` bytes past the end; false when memory is refused.
    bool reserveMore(std::size_t more);
    uint8_t* end() { return data_ + size_; }
    void grow(std::size_t count) { size_ += count; }
    void clear();

private:
    uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// What an input of one kind of file begins with and, for a stream, how far
// its own bytes say it goes: an input is refused as soon as its first
// bytes show it is of another kind, and a stream (a pipe, a device: no size
// known beforehand) is read only a little past where its content ends.
class InputShape {
public:
    virtual ~InputShape() = default;
    // Why an input that begins with `first` (its first kMagicBytes bytes;
    // fewer only when it holds no more) is not of this kind; empty when it
    // may be.
    virtual std::string refusal(std::span<const uint8_t> first) const = 0;
    // How many of the bytes read so far (`held`) the content runs to, once
    // they tell; nothing while more bytes could belong to it.
    virtual std::optional<std::size_t> contentEnd(std::span<const uint8_t> held) const = 0;
};
constexpr std::size_t kMagicBytes = 4;
// What a stream may hold past where its content ends: an anomaly of the
// file, read and told; a stream that goes on past that is refused.
constexpr std::size_t kBeyondContent = 65536;

// Why an input was not read.
struct InputFailure {
    std::string reason;
    // Its first bytes show another kind of file ("NAME: reason"), rather
    // than a read that failed ("cannot read NAME: reason").
    bool refused = false;
};

// The whole input `name` ("-": standard input, descriptor 0), of the kind
// `shape` describes when given. Refused once it passes `limit` bytes (a
// device or a pipe that never ends too). False, with the reason in
// `failure`.
bool readInput(const std::string& name, InputBytes& bytes, InputFailure& failure, const InputShape* shape = nullptr,
               uint64_t limit = kLargestInput);

// Writes every byte to `fd`. False, with `error` and the system's number in
// `failure` when given.
bool writeAll(int fd, const void* data, std::size_t size, std::string& error, int* failure = nullptr);

// Whether both paths name one existing file.
bool sameFile(const std::string& a, const std::string& b);

// The first bytes of the file at `path`, up to `count`; empty when it cannot
// be read.
std::string firstBytes(const std::string& path, std::size_t count);

// Puts `bytes` in place of the file at `path` in one step, once they are all
// written and flushed (a link there is replaced, not followed); on failure
// nothing at `path` changes and nothing is left behind. False, with `error`.
bool writeFileReplacing(const std::string& path, const void* bytes, std::size_t size, std::string& error);
inline bool writeFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    return writeFileReplacing(path, bytes.data(), bytes.size(), error);
}

// Writes to standard output, or to the file `name`; "-" is standard output,
// whose reader going away ends the program (endByBrokenPipe).
bool writeOutput(const std::string& name, const void* bytes, std::size_t size, std::string& error);

// What is undone when the program ends early: set once, called at most once.
void setCleanUp(void (*cleanUp)());

// Standard output's reader went away: the clean-up, then the end that cat
// and grep meet, by SIGPIPE, without a message.
[[noreturn]] void endByBrokenPipe();

// Standard output as a buffered stream (std::cout's place): a write that
// finds no reader ends the program by endByBrokenPipe; any other failure
// is kept, and the stream goes bad.
class StandardOutput : public std::streambuf {
public:
    StandardOutput() : buffer_(1 << 16) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
    ~StandardOutput() override { flushBuffer(); }

    // The reason of the first failed write; empty while none failed.
    const std::string& failure() const { return failure_; }

protected:
    int_type overflow(int_type c) override;
    int sync() override { return flushBuffer() ? 0 : -1; }

private:
    bool flushBuffer();

    std::vector<char> buffer_;
    std::string failure_;
};

}  // namespace pelkon::kbxdump
