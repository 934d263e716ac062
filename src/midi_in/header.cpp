#include "midi_in/header.h"

#include "job/errors.h"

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
    if (header.division > 0x7FFF) {
        reportError(errDivisionFormat);
        return false;
    }
    return true;
}

bool openTrackChunk(ByteCursor& cursor, uint32_t& length) {
    if (readChunkId(cursor) != chunkTrack) {
        reportError(errFileFormat);
        return false;
    }
    length = readBe32(cursor);
    return true;
}

}  // namespace pelkon
