// The header chunk and the rule that finds each track chunk.
#pragma once

#include <cstdint>
#include <string>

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
// after reporting error 9 (also when the file ends inside the chunk's own
// eight bytes). `number` counts the chunks from 1, for the words on
// standard error when the file ends before the chunk's events.
bool openTrackChunk(ByteCursor& cursor, uint32_t& length, uint32_t number, uint32_t announced);
// "pelkon: SOURCE: WORDS" on standard error: what is wrong with the source,
// beside the numbered error or warning.
void sayAboutSource(const std::string& words);

}  // namespace pelkon
