// Meta and system-exclusive events: listed on the console, never written to
// the music data (but for the final End of Track).
#pragma once

#include <cstdint>

#include "midi_in/source_image.h"

namespace pelkon {

using MetaPrinter = void (*)(ByteCursor& cursor, uint32_t length, int track);

struct MetaEntry {
    uint8_t type;
    const char* name;
    MetaPrinter printer;
};
constexpr int kMetaTableSize = 15;
extern const MetaEntry metaTable[kMetaTableSize];

void handleSystemEvent(ByteCursor& cursor, int track, uint8_t channel, uint8_t status);

void printText(ByteCursor& cursor, uint32_t length, int track);
void printHex(ByteCursor& cursor, uint32_t length, int track);
void printWord(ByteCursor& cursor, uint32_t length, int track);
void printByte(ByteCursor& cursor, uint32_t length, int track);
void printSmpte(ByteCursor& cursor, uint32_t length, int track);
void printTimeSignature(ByteCursor& cursor, uint32_t length, int track);
void printKeySignature(ByteCursor& cursor, uint32_t length, int track);

}  // namespace pelkon
