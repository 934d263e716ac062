// The target's assembly, which joins what every stage made: the header
// (clock and tempo, channels, instruments, strings), the strings, the
// instrument block, the spilled music data and the bytes still in the buffer.
#pragma once

namespace pelkon {

// Fills the fields known only at the end (offsets, clock, ticks).
void fillHeaderFields();

bool writeHeaderAndStrings();
bool writeInstrumentBlock();
bool copySpillFile();
void flushOutputBuffer();
// The four steps in order, each only after the one before succeeded.
void assembleTarget();

}  // namespace pelkon
