// Meta and system-exclusive events in words on the console: the names of the
// meta types and the printers of their payloads. Nothing here changes the
// conversion; what End of Track and Set Tempo do to it belongs there.
#pragma once

#include <cstdint>

#include "midi_in/source_image.h"

namespace pelkon {

using MetaPrinter = void (*)(ByteCursor& cursor, uint32_t length, int track);

struct MetaEntry {
    uint8_t type;
    const char* name;
    // nullptr where the conversion reads the payload and ends the line.
    MetaPrinter printer;
};
constexpr int kMetaTableSize = 15;
extern const MetaEntry metaTable[kMetaTableSize];

// The row of a meta type, nullptr for a type without a name.
const MetaEntry* findMeta(uint8_t type);
// " Meta event         NAME Track #NN ", the payload still to come.
void printMetaHeading(const MetaEntry& entry, int track);
// A meta type without a name, or a system-exclusive event: heading and
// payload in hex.
void printUnnamedMeta(ByteCursor& cursor, uint8_t type, uint32_t length);
void printSysex(ByteCursor& cursor, uint32_t length);

void printText(ByteCursor& cursor, uint32_t length, int track);
void printHex(ByteCursor& cursor, uint32_t length, int track);
void printWord(ByteCursor& cursor, uint32_t length, int track);
void printByte(ByteCursor& cursor, uint32_t length, int track);
void printSmpte(ByteCursor& cursor, uint32_t length, int track);
void printTimeSignature(ByteCursor& cursor, uint32_t length, int track);
void printKeySignature(ByteCursor& cursor, uint32_t length, int track);

}  // namespace pelkon
