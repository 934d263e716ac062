// The General MIDI names: the 128 melodic programs, numbered from 0 as the
// listing numbers them (0 = Acoustic Grand Piano, 33 = Electric Bass
// (finger)), and the percussion keys 35 to 81 of the drum channel (channel
// 09 as the listing numbers channels; 38 = Acoustic Snare). The one table
// that pelkon's messages and kbxdump's pictures and report read.
#pragma once

#include <string_view>

namespace pelkon {

constexpr int kDrumChannel = 9;

// The name of program 0 to 127; empty outside that range.
std::string_view gmProgramName(int program);

// The name of percussion key 35 to 81; empty for any other key.
std::string_view gmPercussionName(int key);

} // namespace pelkon
