/*
 * Loads the source into one block of memory and recognises chunk identifiers in it. loadSource
 * sizes the block from the file's length, while loadSourceStream doubles its block until the
 * stream ends; both fill the global source that the inline readers of the header use. A load comes
 * first, then the reads, then releaseSource. Neither loader clears endOfInput, so a further source
 * needs that state reset beforehand.
 */
#include "midi_in/source_image.h"

#include <cerrno>
#include <cstring>

#include "job/errors.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/services.h"

namespace pelkon {

SourceState source;

namespace {

// The order is that of ChunkKind: readChunkId returns the index plus 1, so "MTrk" at 1 becomes
// chunkTrack, 2.
const char* const chunkIds[] = {"MThd", "MTrk"};

// Reads the file into the block; a failed read reports error 5 and stops.
void fillImage(int handle, const std::string& path, const std::string& name) {
    uint32_t filled = 0;
    uint32_t length = source.image.imageLength;
    // A length of 100,000 is asked for as 65,280 and then 34,720; a shorter answer just leads to
    // another round.
    while (filled < length && jobOk()) {
        uint32_t ask = length - filled;
        if (ask > kLoadStep) ask = kLoadStep;
        std::size_t got = readFile(handle, source.image.storage + filled, ask);
        if (services.lastCallFailed) {
            reportFileError(errCannotRead, name, path, services.lastError);
            break;
        }
        if (got == 0) {  // the file shrank while it was read
            reportFileError(errCannotRead, name, path, 0);
            break;
        }
        filled += static_cast<uint32_t>(got);
    }
    // After a failed read the image keeps its full length, so the part that never arrived is made
    // zero.
    std::memset(source.image.storage + filled, 0, length - filled);
}

}  // namespace

bool loadSource(const std::string& path, const std::string& name) {
    int handle = openForReading(path);
    if (services.lastCallFailed) {
        if (services.lastError == EINVAL && platform().inspectPath(path).fifo) {
            // Only a regular file is read: say what this one is.
            reportError(errCannotOpen, name);
            printDiagnostic("cannot open " + path + ": a FIFO (named pipe), not a regular file");
            return false;
        }
        reportFileError(errCannotOpen, name, path, services.lastError);
        return false;
    }
    int64_t length = fileLength(handle);
    if (length < 0) {
        reportFileError(errCannotRead, name, path, services.lastError);
        closeFile(handle);
        return false;
    }
    // Positions are 32-bit: a larger source cannot be held.
    if (length > static_cast<int64_t>(UINT32_MAX)) {
        reportError(errMemory, std::string("Source buffer"));
        closeFile(handle);
        return false;
    }
    source.image.imageLength = static_cast<uint32_t>(length);
    // The added paragraph covers the remainder and gives an empty file a block too: 100 bytes take
    // 7 paragraphs, 112 bytes.
    source.image.storage = static_cast<uint8_t*>(allocateParagraphs(source.image.imageLength / 16 + 1));
    if (!source.image.storage) {
        // The readers test the length and not the pointer, so a length of 0 keeps them off the
        // null storage.
        source.image.imageLength = 0;
        reportError(errMemory, std::string("Source buffer"));
        closeFile(handle);
        return false;
    }
    fillImage(handle, path, name);
    source.image.copyChunkSize =
        static_cast<uint16_t>(source.image.imageLength < kCopyStepLimit ? source.image.imageLength : kCopyStepLimit);
    closeFile(handle);
    return true;
}

namespace {

// A block of `paragraphs` holding the first `keep` bytes of `old`, which is
// given back; nullptr when refused (`old` is kept then).
uint8_t* regrow(uint8_t* old, uint64_t paragraphs, uint32_t keep) {
    auto* block = static_cast<uint8_t*>(allocateParagraphs(paragraphs));
    if (!block) return nullptr;
    // Copied before the old block is given back, so both exist for a moment.
    if (keep > 0) std::memcpy(block, old, keep);
    freeParagraphs(old);
    return block;
}

}  // namespace

// Works on local variables and stores into source only on success, so a failed load leaves the
// image fields as they were.
bool loadSourceStream(int handle, const std::string& path, const std::string& name) {
    uint64_t capacity = 64 * 1024;  // bytes, a whole number of paragraphs
    uint8_t* block = static_cast<uint8_t*>(allocateParagraphs(capacity / 16));
    uint64_t filled = 0;
    // If the first block is refused the loop is skipped, and the test after it reports the memory
    // error.
    for (bool more = block != nullptr; more;) {
        // Growing before the read keeps `room` above 0, so a read of 0 bytes can only mean the
        // end. A stream of exactly 65,536 bytes grows once just to find that out.
        if (filled == capacity) {
            // Positions are 32-bit: a larger source cannot be held.
            uint64_t next = capacity * 2;
            // Capacities are powers of two, so the last one is 4 GiB. A stream that fills it has
            // passed the 32-bit limit and is refused; below that, the cast of `filled` loses
            // nothing.
            uint8_t* grown = filled > UINT32_MAX ? nullptr : regrow(block, next / 16, static_cast<uint32_t>(filled));
            if (!grown) {
                freeParagraphs(block);
                block = nullptr;
                break;
            }
            block = grown;
            capacity = next;
        }
        uint64_t room = capacity - filled;
        std::size_t got = readFile(handle, block + filled, room < kLoadStep ? room : kLoadStep);
        if (services.lastCallFailed) {
            freeParagraphs(block);
            reportFileError(errCannotRead, name, path, services.lastError);
            return false;
        }
        filled += got;
        more = got > 0;
    }
    if (!block || filled > UINT32_MAX) {
        freeParagraphs(block);
        reportError(errMemory, std::string("Source buffer"));
        return false;
    }
    source.image.storage = block;
    source.image.imageLength = static_cast<uint32_t>(filled);
    source.image.copyChunkSize = static_cast<uint16_t>(filled < kCopyStepLimit ? filled : kCopyStepLimit);
    return true;
}

void releaseSource() {
    freeParagraphs(source.image.storage);
    // Cleared so that a second call does not give the same block back again. Reads have to wait
    // for another load, as imageLength is not reset.
    source.image.storage = nullptr;
}

int readChunkId(ByteCursor& cursor) {
    char id[5] = {0, 0, 0, 0, 0};
    int stored = 0;
    // A file ending in "MTr" sets endOfInput on the fourth read and is unknown. One ending right
    // after "MTrk" is still recognised, as the flag is set only by reading past the end.
    for (int i = 0; i < 4 && !source.endOfInput; ++i) id[stored++] = static_cast<char>(nextByte(cursor));
    id[stored] = '\0';
    if (source.endOfInput) return chunkUnknown;
    for (int k = 0; k < 2; ++k) {
        if (std::strcmp(id, chunkIds[k]) == 0) return k + 1;
    }
    return chunkUnknown;
}

}  // namespace pelkon
