// The header of the music file being made: the converter marks channelInUse
// as it writes events; the other fields are filled when the target is
// assembled.
#pragma once

#include "kbx_out/kbx_format.h"

namespace pelkon {

extern KbxHeader kbxHeader;

}  // namespace pelkon
