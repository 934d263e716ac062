// The header chunk and the rule that finds each track chunk.
#pragma once

#include <cstdint>

#include "midi_in/source_image.h"

namespace pelkon {

struct HeaderState {
    uint16_t smfFormat = 0;
    uint16_t trackCount = 0;
    uint16_t tracksRemaining = 0;
    uint16_t division = 0;  // source ticks per quarter note, at most 0x7FFF
};
extern HeaderState header;

constexpr ByteCursor kFirstTrackChunk = 14;

// Reads the "MThd" chunk up to its division. True when the division was
// read and accepted (the time base can be set up from it); false after
// reporting error 9 or 8.
bool readHeaderChunk(ByteCursor& cursor);
// True with the chunk's length, the cursor on its first data byte; false
// after reporting error 9.
bool openTrackChunk(ByteCursor& cursor, uint32_t& length);

}  // namespace pelkon
