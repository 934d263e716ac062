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
// A source cut off inside a track: the music read so far is closed with an
// End of Track, and standard error says where the file ends and where the
// music stops. Nothing when every track ended or the job failed.
void endCutOffMusic();
void refuseFormat2(ByteCursor& cursor);

void initTracksFormat0(ByteCursor& cursor);
void initTracksFormat1(ByteCursor& cursor);
bool isNoteRelease(int track);
void handleEndOfTrack(ByteCursor& cursor, uint32_t length, int track);

}  // namespace pelkon
