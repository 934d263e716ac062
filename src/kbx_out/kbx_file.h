// The KBX music file: a 37-byte little-endian header, the optional strings,
// the instrument block and the music data.
#pragma once

#include <cstdint>

#include "kbx_out/kbx_format.h"

namespace pelkon {

extern KbxHeader kbxHeader;

// Fills the fields known only at the end (offsets, clock, ticks).
void fillHeaderFields();

bool writeHeaderAndStrings();
bool writeInstrumentBlock();
bool copySpillFile();
void flushOutputBuffer();
// The four steps in order, each only after the one before succeeded.
void assembleTarget();

}  // namespace pelkon
