// The format drivers: format 0 in file order, format 1 merged by time with
// the leading note releases of every due track first.
#pragma once

#include <cstdint>

#include "midi_in/source_image.h"

namespace pelkon {

using FormatHandler = void (*)(ByteCursor& cursor);
extern const FormatHandler formatHandlers[3];

void convertFormat0(ByteCursor& cursor);
void convertFormat1(ByteCursor& cursor);
void refuseFormat2(ByteCursor& cursor);

void initTracksFormat0(ByteCursor& cursor);
void initTracksFormat1(ByteCursor& cursor);
bool isNoteRelease(int track);
void handleEndOfTrack(ByteCursor& cursor, uint32_t length, int track);

}  // namespace pelkon
