// The music data of a KBX music file as a format 0 Standard MIDI File, one
// MIDI tick for each clock tick.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kbxdump/kbx/kbx_reader.h"
#include "kbxdump/source/source_check.h"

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
// channel event and an End of Track at the end. Without `source` each event
// keeps its output channel and a program change carries the instrument
// number as its program; with it, each paired channel's events go back to
// their source channel and program changes carry the source's programs
// (unpaired channels stay as they are). False, with `error`, when the track
// would not fit a track chunk.
bool buildMidi(const KbxDocument& doc, const MidiTiming& timing, std::vector<uint8_t>& out, std::string& error,
               const SourceChannels* source = nullptr);

}  // namespace pelkon::kbxdump
