// The header chunk and the rule that finds each track chunk.
#pragma once

#include <cstdint>

#include "midi_in/source_image.h"

namespace pelkon {

struct HeaderState {
    uint16_t smfFormat = 0;
    uint16_t trackCount = 0;
    uint16_t tracksRemaining = 0;
};
extern HeaderState header;

constexpr ByteCursor kFirstTrackChunk = 14;

void readHeaderChunk(ByteCursor& cursor);
// True with the chunk's length, the cursor on its first data byte; false
// after reporting error 9.
bool openTrackChunk(ByteCursor& cursor, uint32_t& length);

}  // namespace pelkon
