#include "midi_in/header.h"

#include "app/errors.h"
#include "convert/time_base.h"

namespace pelkon {

HeaderState header;

void readHeaderChunk(ByteCursor& cursor) {
    if (readChunkId(cursor) != chunkHeader) {
        reportError(errFileFormat);
        return;
    }
    readBe32(cursor);  // the header length: read, not used
    header.smfFormat = readBe16(cursor);
    if (header.smfFormat > 2) {
        reportError(errFileFormat);
        return;
    }
    header.trackCount = readBe16(cursor);
    header.tracksRemaining = header.trackCount;
    timing.division = readBe16(cursor);
    if (timing.division > 0x7FFF) {
        reportError(errDivisionFormat);
        return;
    }
    initTickRatio();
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
