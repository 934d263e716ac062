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
    if (source.endOfInput) {  // cut off before its tracks begin: nothing to convert
        reportErrorWithWords(errFileFormat, std::string(), "the file ends inside its header");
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
    // A file cut short says where; another chunk in the place of a track's
    // is error 9 in its own words.
    if (source.endOfInput) {
        reportErrorWithWords(errFileFormat, std::string(),
                             "the file ends before track chunk " + std::to_string(number) + " of " +
                                 std::to_string(announced));
    } else {
        reportError(errFileFormat);
    }
    return false;
}

void sayAboutSource(const std::string& words) {
    printDiagnostic(job.sourcePath + ": " + words);
}

}  // namespace pelkon
