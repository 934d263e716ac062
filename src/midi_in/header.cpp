/*
 * Reads the header chunk into the shared header state, then opens track chunks one by one by their
 * identifier. Fields are stored before they are checked, so a refused file leaves behind the
 * values read up to that point.
 */
#include "midi_in/header.h"

#include "job/errors.h"
#include "job/job.h"
#include "platform/console.h"

namespace pelkon {

HeaderState header;

bool readHeaderChunk(ByteCursor& cursor) {
    if (readChunkId(cursor) != chunkHeader) {
        reportError(errFileFormat);
        return false;
    }
    readBe32(cursor);  // the header length: read, not used
    header.smfFormat = readBe16(cursor);
    if (header.smfFormat > 2) {
        reportError(errFileFormat);
        return false;
    }
    header.trackCount = readBe16(cursor);
    header.tracksRemaining = header.trackCount;
    header.division = readBe16(cursor);
    // This must come before the division check: a file cut after the division's first byte, 80,
    // reads as 0x8000 and would otherwise be reported as a wrong division format instead of a file
    // that ends early.
    if (source.endOfInput) {  // cut off before its tracks begin: nothing to convert
        reportError(errFileFormat);
        sayAboutSource("the file ends inside its header");
        return false;
    }
    if (header.division > 0x7FFF) {
        reportError(errDivisionFormat);
        return false;
    }
    return true;
}

bool openTrackChunk(ByteCursor& cursor, uint32_t& length, uint32_t number, uint32_t announced) {
    bool found = readChunkId(cursor) == chunkTrack;
    if (found) length = readBe32(cursor);
    if (found && !source.endOfInput) return true;
    reportError(errFileFormat);
    if (source.endOfInput) {
        sayAboutSource("the file ends before track chunk " + std::to_string(number) + " of " +
                       std::to_string(announced));
    }
    return false;
}

void sayAboutSource(const std::string& words) {
    printDiagnostic(job.sourcePath + ": " + words);
}

}  // namespace pelkon
