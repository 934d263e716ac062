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

#include "kbxdump/common/streams.h"

namespace pelkon::kbxdump {

// A read position in a buffer for the header and the chunk heads. Reading
// past the end never fails: it yields 0 bytes and sets `ended`, which stays
// set.
class SmfCursor {
public:
    SmfCursor(std::span<const uint8_t> bytes, uint64_t at) : bytes_(bytes), at_(at) {}

    uint64_t at() const { return at_; }
    void moveTo(uint64_t at) { at_ = at; }
    bool ended() const { return ended_; }

    uint8_t next() {
        if (at_ >= bytes_.size()) {
            ended_ = true;
            return 0;
        }
        return bytes_[static_cast<std::size_t>(at_++)];
    }
    // Most significant byte first; stops once the end was met.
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

// What a Standard MIDI File begins with (kMidiFileMagic), for input refused
// by its first bytes ("not a Standard MIDI File"); read to its end
// otherwise.
const InputShape& midiShape();

}  // namespace pelkon::kbxdump
