// A Standard MIDI File read the way the converter reads it: the header
// chunk at the start, the track chunks one after another from byte 14
// (whatever the header's length says), each track read only up to its
// chunk's end. Plain values over a buffer the caller keeps; every read stays
// inside the buffer, a read past its end yields 0 and notes the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelkon::kbxdump {

// A read position in a buffer. Reading past the end never fails: it yields
// 0 bytes and sets `ended`, which stays set.
class SmfCursor {
public:
    SmfCursor(std::span<const uint8_t> bytes, uint64_t at) : bytes_(bytes), at_(at) {}

    uint64_t at() const { return at_; }
    void moveTo(uint64_t at) { at_ = at; }
    bool ended() const { return ended_; }
    void markEnded() { ended_ = true; }

    uint8_t next() {
        if (at_ >= bytes_.size()) {
            ended_ = true;
            return 0;
        }
        return bytes_[static_cast<std::size_t>(at_++)];
    }
    // The byte `distance` ahead, 0 past the end; changes nothing.
    uint8_t peek(uint64_t distance = 0) const {
        uint64_t where = at_ + distance;
        return where < bytes_.size() ? bytes_[static_cast<std::size_t>(where)] : 0;
    }
    uint64_t left() const { return at_ < bytes_.size() ? bytes_.size() - at_ : 0; }
    // Seven bits a byte, most significant first, kept to 32 bits; stops at
    // a byte below 0x80 or at the end of the buffer.
    uint32_t varLen() {
        uint32_t value = 0;
        uint8_t b;
        do {
            b = next();
            value = value * 128 + (b & 0x7Fu);
        } while (b > 0x7F && !ended_);
        return value;
    }
    uint32_t be32() {
        uint32_t value = 0;
        for (int i = 0; i < 4 && !ended_; ++i) value = value * 256 + next();
        return value;
    }
    uint16_t be16() {
        uint16_t first = next();
        uint16_t second = next();
        return static_cast<uint16_t>(first * 256 + second);
    }
    // Skips `count` bytes, or up to the end of the buffer (which it notes).
    void skip(uint64_t count) {
        if (count > left()) {
            at_ = at_ < bytes_.size() ? bytes_.size() : at_;
            ended_ = true;
            return;
        }
        at_ += count;
    }

private:
    std::span<const uint8_t> bytes_;
    uint64_t at_;
    bool ended_ = false;
};

struct SmfTrackChunk {
    uint64_t start = 0;  // first data byte
    uint64_t end = 0;    // first byte past the chunk; may lie past the file
};

struct SmfFile {
    std::span<const uint8_t> bytes;  // not owned
    uint16_t format = 0;
    uint16_t trackCount = 0;  // as the header says
    uint16_t division = 0;    // ticks per quarter note
    // The chunks that are read: one for format 0, trackCount for format 1.
    std::vector<SmfTrackChunk> tracks;
    // Why the converter would make nothing of the file; empty when it would
    // convert it. `problemAt` is the byte offset.
    std::string problem;
    uint64_t problemAt = 0;
    // The file ends inside the header or a chunk head: nothing is converted,
    // though the converter makes an empty music file of it.
    bool cutShort = false;
};

// Reads the header and finds the track chunks.
SmfFile readSmf(std::span<const uint8_t> bytes);

}  // namespace pelkon::kbxdump
