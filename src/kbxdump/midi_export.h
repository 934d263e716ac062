// The music data of a KBX music file as a format 0 Standard MIDI File, one
// MIDI tick for each clock tick.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kbxdump/kbx_reader.h"

namespace pelkon::kbxdump {

struct MidiTiming {
    uint16_t division = 0;        // MIDI ticks per quarter note
    uint32_t microsPerQuarter = 0;
    std::string note;             // why the clock rate could not be used as it is; empty when it could
};

// A division equal to the clock rate and one second per quarter note. A rate
// of 0 has no time base, and one above 0x7FFF is no valid division: each gets
// a replacement, explained in `note`.
MidiTiming chooseTiming(uint16_t clockRate);

// The whole file: header chunk, then one track with the Set Tempo, every
// channel event on its output channel (a program change carrying the
// instrument number as its program) and an End of Track at the end. False,
// with `error`, when the track would not fit a track chunk.
bool buildMidi(const KbxDocument& doc, const MidiTiming& timing, std::vector<uint8_t>& out, std::string& error);

// Writes `bytes` to a temporary file beside `path` and renames it over
// `path`, so that `path` is never left half-written. False, with `error`.
bool writeFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace pelkon::kbxdump
