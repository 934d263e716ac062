// The readable listing of a decoded KBX music file.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "kbxdump/kbx/kbx_reader.h"

namespace pelkon::kbxdump {

// `ticks` of a clock of `clockRate` ticks per second as m:ss.mmm, the
// milliseconds rounded to nearest; "-" when the rate is 0.
std::string clockTime(uint64_t ticks, uint16_t clockRate);

// The event's kind in words, with its data ("Note On", "key 60 velocity 100").
std::string describeKind(const MusicEvent& event);
std::string describeData(const MusicEvent& event);

// Header, strings, instrument rows, one line per event and a summary.
void writeDump(std::ostream& out, const KbxDocument& doc, const std::string& fileName);

}  // namespace pelkon::kbxdump
