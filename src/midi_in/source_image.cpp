/*
 * Loads a whole source file into one block of memory held in the global source, and recognises the
 * four-byte ids of its chunks. loadSource opens and measures the file, allocates the block, has
 * fillImage read it and closes the handle; after that the inline readers in the header work on the
 * block alone, through a cursor the caller keeps. They share source.endOfInput, which loading and
 * releasing leave as it was.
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

// The order matters: readChunkId returns the index plus 1, which has to equal chunkHeader and
// chunkTrack.
const char* const chunkIds[] = {"MThd", "MTrk"};

// Reads the file into the block; a failed read reports error 5 and stops.
void fillImage(int handle, const std::string& path, const std::string& name) {
    uint32_t filled = 0;
    uint32_t length = source.image.imageLength;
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
    // Bytes that were not read become zero: if the second read of a 130,561-byte file fails, the
    // last 65,281 are cleared.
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
    // Counted in units of 16 bytes, with one extra for the remainder: 100 bytes ask for 7, an
    // empty file for 1.
    source.image.storage = static_cast<uint8_t*>(allocateParagraphs(source.image.imageLength / 16 + 1));
    if (!source.image.storage) {
        // With a length of 0 the readers see an empty image and do not touch the null pointer.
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

void releaseSource() {
    freeParagraphs(source.image.storage);
    source.image.storage = nullptr;
}

int readChunkId(ByteCursor& cursor) {
    char id[5] = {0, 0, 0, 0, 0};
    int stored = 0;
    for (int i = 0; i < 4 && !source.endOfInput; ++i) id[stored++] = static_cast<char>(nextByte(cursor));
    id[stored] = '\0';
    if (source.endOfInput) return chunkUnknown;
    for (int k = 0; k < 2; ++k) {
        // strcmp stops at a zero byte, so M, T, 0, d compares as MT and matches neither id.
        if (std::strcmp(id, chunkIds[k]) == 0) return k + 1;
    }
    return chunkUnknown;
}

}  // namespace pelkon
