// The music data on its way out: an 8192-byte buffer whose full loads go to
// the spill file at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelkon {

constexpr uint16_t kOutputBufferSize = 8192;

struct OutputBuffer {
    uint8_t bytes[kOutputBufferSize] = {};
    uint16_t writePos = 0;
    uint16_t freeCount = kOutputBufferSize;
};
extern OutputBuffer outputBuffer;

// One write to an output file (the spill file or the target). A refused
// write is error 6 naming the target, a short one error 7; the reason on
// standard error names `path`, the file that failed.
void writeOutput(int handle, const void* bytes, std::size_t count, const std::string& path);
// Writes the full buffer to the spill file and empties it.
void spillOutputBuffer();
// A MIDI variable-length quantity, most significant group first, through
// emitByte: 0 is 00, 128 is 81 00; at most four bytes (2^28 - 1).
void writeVarLen(uint32_t value);

inline void emitByte(unsigned value) {
    // Both counters follow from one position: no load waits on the other.
    unsigned pos = outputBuffer.writePos;
    outputBuffer.bytes[pos] = static_cast<uint8_t>(value);
    ++pos;
    outputBuffer.writePos = static_cast<uint16_t>(pos);
    outputBuffer.freeCount = static_cast<uint16_t>(kOutputBufferSize - pos);
    if (pos == kOutputBufferSize) spillOutputBuffer();
}

// Two bytes at once while they do not fill the buffer.
inline void emitTwoBytes(unsigned first, unsigned second) {
    unsigned pos = outputBuffer.writePos;
    if (pos + 2 >= kOutputBufferSize) {
        emitByte(first);
        emitByte(second);
        return;
    }
    outputBuffer.bytes[pos] = static_cast<uint8_t>(first);
    outputBuffer.bytes[pos + 1] = static_cast<uint8_t>(second);
    pos += 2;
    outputBuffer.writePos = static_cast<uint16_t>(pos);
    outputBuffer.freeCount = static_cast<uint16_t>(kOutputBufferSize - pos);
}

inline uint16_t heldBytes() {
    return static_cast<uint16_t>(kOutputBufferSize - outputBuffer.freeCount);
}

}  // namespace pelkon
