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
// The four steps in order, each only after the one before succeeded; then
// the new target takes the target's name.
void assembleTarget();
// Whether title, composer and remark leave room for the music data within
// the header's 16-bit offsets.
bool stringsFitTheHeader();

}  // namespace pelkon
