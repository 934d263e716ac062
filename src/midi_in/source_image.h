// The source file held in memory and the readers over it. Reading past the
// end never fails: it yields 0 bytes and sets endOfInput.
#pragma once

#include <cstdint>
#include <string>

namespace pelkon {

using ByteCursor = uint32_t;

struct SourceImage {
    uint8_t* storage = nullptr;
    uint32_t imageLength = 0;
    uint16_t copyChunkSize = 0;
};

struct SourceState {
    SourceImage image;
    bool endOfInput = false;
};
extern SourceState source;

constexpr std::size_t kLoadStep = 65280;
constexpr uint32_t kCopyStepLimit = 65520;

// Loads the whole file; true when the image exists (also after a read error).
bool loadSource(const std::string& path, const std::string& name);
// Loads a stream of unknown length (standard input, a pipe) to its end from
// the open `handle`, which stays open; `path` names it in messages. False
// after error 3 (4 GiB or more, or no memory) or error 5.
bool loadSourceStream(int handle, const std::string& path, const std::string& name);
void releaseSource();

inline uint8_t nextByte(ByteCursor& cursor) {
    if (cursor >= source.image.imageLength) {
        source.endOfInput = true;
        return 0;
    }
    return source.image.storage[cursor++];
}

inline uint8_t peekByte(ByteCursor cursor, uint32_t distance) {
    uint64_t at = static_cast<uint64_t>(cursor) + distance;
    return at < source.image.imageLength ? source.image.storage[at] : 0;
}

[[gnu::always_inline]] inline uint32_t readVarLen(ByteCursor& cursor) {
    // Most quantities are one byte.
    if (cursor < source.image.imageLength && source.image.storage[cursor] < 0x80) return source.image.storage[cursor++];
    uint32_t value = 0;
    uint8_t b;
    do {
        b = nextByte(cursor);
        value = value * 128 + (b & 0x7F);
    } while (b > 0x7F && !source.endOfInput);
    return value;
}

inline uint32_t readBe32(ByteCursor& cursor) {
    uint32_t value = 0;
    for (int i = 0; i < 4 && !source.endOfInput; ++i) value = value * 256 + nextByte(cursor);
    return value;
}

inline uint16_t readBe16(ByteCursor& cursor) {
    uint16_t first = nextByte(cursor);
    uint16_t second = nextByte(cursor);
    return static_cast<uint16_t>(first * 256 + second);
}

enum ChunkKind : int { chunkUnknown = 0, chunkHeader = 1, chunkTrack = 2 };
int readChunkId(ByteCursor& cursor);

// Bytes left from the cursor to the end of the image.
inline uint32_t bytesLeft(ByteCursor cursor) {
    return cursor < source.image.imageLength ? source.image.imageLength - cursor : 0;
}

}  // namespace pelkon
