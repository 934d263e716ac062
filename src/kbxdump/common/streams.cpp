/*
 * Loads whole inputs into one memory block and writes whole outputs, retrying interrupted calls
 * and carrying on after short ones. readInput opens and measures a named input, then hands its
 * descriptor to a Reader, whose loop fills InputBytes and applies the shape and the limit as bytes
 * arrive. File replacement and the buffered StandardOutput both write through writeAll. A broken
 * pipe on standard output leads to endByBrokenPipe, which runs the function held in cleanUpAtEnd,
 * so setCleanUp must come before any output that relies on it.
 */
#include "kbxdump/common/streams.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/new_file.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/standard_output.h"

namespace pelkon::kbxdump {

namespace {

constexpr std::size_t kChunk = 1 << 16;
void (*cleanUpAtEnd)() = nullptr;

std::string sizeText(uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
    std::string digits = text;
    // Goes from right to left, so an insertion doesn't shift the places still to come: 1234567
    // gets a comma at 4, then at 1, giving 1,234,567. Three digits start at 0 and get none.
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

std::string tooLong(uint64_t limit) {
    return "longer than " + sizeText(limit) + " bytes, the most kbxdump reads";
}

std::string beyondContent() {
    return "it goes on more than " + sizeText(kBeyondContent) + " bytes past what its header and music hold; nothing more is read";
}

// Reads `fd` to its end, or until it passes `limit`; with a shape, only
// until its first bytes show another kind of file, and a stream (`sized`
// false) only a little past where its content ends.
class Reader {
public:
    Reader(InputBytes& bytes, InputFailure& failure, const InputShape* shape, uint64_t limit, bool sized)
        : bytes_(bytes), failure_(failure), shape_(shape), limit_(limit), sized_(sized) {}

    bool readAll(int fd) {
        for (;;) {
            if (!bytes_.reserveMore(kChunk)) return fail(std::strerror(ENOMEM));
            SysResult r = platform().read(fd, bytes_.end(), kChunk);
            if (r.error == EINTR) continue;
            if (!r.ok()) return fail(std::strerror(r.error));
            // An input that ends before kMagicBytes have come is judged here on what it has; one
            // judged earlier simply succeeds.
            if (r.value == 0) return judgeFirstBytes();
            bytes_.grow(static_cast<std::size_t>(r.value));
            // A read may return fewer bytes than asked, so the judgement waits until four are
            // held.
            if (bytes_.size() >= kMagicBytes && !judgeFirstBytes()) return false;
            // Checked after the bytes are added: an input of exactly `limit_` bytes passes, and
            // the block can exceed the limit by at most one chunk before it is freed.
            if (bytes_.size() > limit_) {
                bytes_.clear();
                return fail(tooLong(limit_) + "; nothing more is read");
            }
            if (!sized_ && !withinContent()) return false;
        }
    }

private:
    // Leaves `bytes_` alone. Refusals clear it before they call this, but a failed read keeps what
    // had already arrived, so false doesn't mean the block is empty.
    bool fail(std::string reason, bool refused = false) {
        failure_.reason = std::move(reason);
        failure_.refused = refused;
        return false;
    }

    // The first bytes, judged once: true when they may begin the kind asked for.
    bool judgeFirstBytes() {
        if (!shape_ || judged_) return true;
        judged_ = true;
        std::size_t first = std::min(bytes_.size(), kMagicBytes);
        std::string refusal = shape_->refusal(bytes_.span().first(first));
        if (refusal.empty()) return true;
        bytes_.clear();
        return fail(refusal, true);
    }

    // Whether a stream is still within its content and what may follow it.
    // The content's end is looked for each time the bytes held double, so
    // the looks cost about as much as one pass.
    bool withinContent() {
        if (!shape_) return true;
        // Starts at 0, so the first read is looked at. After a look at 65,536 bytes the next waits
        // for 131,072, and once the end is known there are no more.
        if (!end_ && bytes_.size() >= nextLook_) {
            end_ = shape_->contentEnd(bytes_.span());
            nextLook_ = bytes_.size() * 2;
        }
        // The subtraction is unsigned, so contentEnd must not give more than the bytes held. With
        // content ending at 100,000, a stream passes up to 165,536 bytes and is refused beyond
        // that.
        if (!end_ || bytes_.size() - *end_ <= kBeyondContent) return true;
        bytes_.clear();
        return fail(beyondContent());
    }

    InputBytes& bytes_;
    InputFailure& failure_;
    const InputShape* shape_;
    uint64_t limit_;
    bool sized_;
    bool judged_ = false;
    std::size_t nextLook_ = 0;
    std::optional<std::size_t> end_;
};

}  // namespace

InputBytes::~InputBytes() {
    std::free(data_);
}

bool InputBytes::reserveMore(std::size_t more) {
    if (capacity_ - size_ >= more) return true;
    // Growing by at least half keeps the number of reallocations low. With chunks of 65,536, a
    // full block of 131,072 grows to 196,608 and that one to 294,912. Pointers and spans taken
    // earlier are invalid afterwards.
    std::size_t wanted = std::max(size_ + more, capacity_ + capacity_ / 2);
    // realloc moves a large block by remapping its pages, not by copying.
    void* grown = std::realloc(data_, wanted);
    // A failed realloc leaves the old block valid, so the members stay as they are and the
    // destructor still frees it.
    if (!grown) return false;
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = wanted;
    return true;
}

void InputBytes::clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}

bool readInput(const std::string& name, InputBytes& bytes, InputFailure& failure, const InputShape* shape, uint64_t limit) {
    failure = InputFailure{};
    // Standard input counts as unsized even when it is redirected from a file, and descriptor 0 is
    // left open.
    if (name == "-") return Reader(bytes, failure, shape, limit, false).readAll(0);
    Platform& p = platform();
    SysResult opened = p.openStream(name);
    if (!opened.ok()) {
        failure.reason = std::strerror(opened.error);
        return false;
    }
    int fd = static_cast<int>(opened.value);
    // A file's size, where it has one: one block of that size.
    SysResult end = p.seek(fd, 0, SEEK_END);
    // Measuring moved the position to the end, so it must go back before reading. Where either
    // seek fails, as on a pipe, the input is read as a stream.
    bool sized = end.ok() && p.seek(fd, 0, SEEK_SET).ok();
    if (sized && static_cast<uint64_t>(end.value) > limit) {
        p.close(fd);
        failure.reason = tooLong(limit);
        return false;
    }
    Reader reader(bytes, failure, shape, limit, sized);
    if (sized && !bytes.reserveMore(static_cast<std::size_t>(end.value) + 1)) {
        p.close(fd);
        failure.reason = std::strerror(ENOMEM);
        return false;
    }
    bool read = reader.readAll(fd);
    p.close(fd);
    return read;
}

bool writeAll(int fd, const void* data, std::size_t size, std::string& error, int* failure) {
    const auto* at = static_cast<const uint8_t*>(data);
    while (size > 0) {
        SysResult r = platform().write(fd, at, size);
        if (r.error == EINTR) continue;
        // A write that takes nothing without an error is reported as a full disk; retrying it
        // could loop forever.
        if (!r.ok() || r.value <= 0) {
            int why = r.ok() ? ENOSPC : r.error;
            error = std::strerror(why);
            if (failure) *failure = why;
            return false;
        }
        at += r.value;
        size -= static_cast<std::size_t>(r.value);
    }
    return true;
}

bool sameFile(const std::string& a, const std::string& b) {
    return platform().sameFile(a, b);
}

std::string firstBytes(const std::string& path, std::size_t count) {
    Platform& p = platform();
    SysResult opened = p.openStream(path);
    if (!opened.ok()) return {};
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        SysResult r = p.read(static_cast<int>(opened.value), out.data() + got, count - got);
        if (r.error == EINTR) continue;
        // An error partway ends the loop like the end of the file does, and the bytes that did
        // arrive are returned.
        if (!r.ok() || r.value <= 0) break;
        got += static_cast<std::size_t>(r.value);
    }
    p.close(static_cast<int>(opened.value));
    out.resize(got);
    return out;
}

bool writeFileReplacing(const std::string& path, const void* bytes, std::size_t size, std::string& error) {
    NewFile file;
    if (int failure = createNewFile(file, path); failure != 0) {
        error = "cannot write " + path + ": " + (file.refusal ? file.refusal : std::strerror(failure));
        return false;
    }
    std::string why;
    if (!writeAll(file.handle, bytes, size, why)) {
        abandonNewFile(file);
        error = "cannot write " + path + ": " + why;
        return false;
    }
    if (int failure = finishNewFile(file); failure != 0) {
        error = "cannot write " + path + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

bool writeOutput(const std::string& name, const void* bytes, std::size_t size, std::string& error) {
    if (name != "-") return writeFileReplacing(name, bytes, size, error);
    int failure = 0;
    if (writeAll(STDOUT_FILENO, bytes, size, error, &failure)) return true;
    // Decided by the error number, not the text. EPIPE is returned only where SIGPIPE doesn't kill
    // the process at the write itself.
    if (failure == EPIPE) endByBrokenPipe();
    error = "cannot write to standard output: " + error;
    return false;
}

void setCleanUp(void (*cleanUp)()) {
    cleanUpAtEnd = cleanUp;
}

void endByBrokenPipe() {
    if (auto cleanUp = cleanUpAtEnd) {
        // Emptied before the call, so a clean-up that itself meets a broken pipe doesn't run
        // again.
        cleanUpAtEnd = nullptr;
        cleanUp();
    }
    dieBySignal(SIGPIPE);
}

StandardOutput::int_type StandardOutput::overflow(int_type c) {
    // The flush empties the buffer, which makes room for `c`. An eof argument carries no
    // character, so success is then reported with a value other than eof.
    if (!flushBuffer()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

bool StandardOutput::flushBuffer() {
    std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    // Resets only the pointers, so `pending` has to be taken first; the bytes stay in `buffer_`
    // for the write below. If that fails they are dropped, and the destructor's flush doesn't try
    // them again.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    if (pending == 0) return failure_.empty();
    // After one failure later output is discarded unwritten, so nothing follows a gap and
    // `failure_` keeps the first reason.
    if (!failure_.empty()) return false;
    std::string error;
    int failure = 0;
    if (writeAll(STDOUT_FILENO, buffer_.data(), pending, error, &failure)) return true;
    if (failure == EPIPE) endByBrokenPipe();
    noteStandardOutputFailure(failure);
    failure_ = error;
    return false;
}

}  // namespace pelkon::kbxdump
