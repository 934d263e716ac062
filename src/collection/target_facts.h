// What a finished target holds, for its result line: the output channels in
// use, the clock and the music's length, read from the bytes the job wrote
// into it, as it writes them (so a device or a FIFO has its facts too, and
// nothing is read back by name).
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/music_clock.h"
#include "kbx_out/kbx_format.h"

namespace pelkon {

struct JobFacts {
    uint32_t valid = 0;  // 1 once the header was there whole
    uint32_t channels = 0;
    uint64_t clockTicks = 0;
    uint32_t clockRate = 0;
};

// The KBX bytes of a target as they are written, from its first byte on.
class WrittenKbx {
public:
    void feed(const uint8_t* bytes, std::size_t count);
    JobFacts facts() const;
    // Bytes past the header that could not be seen (a copy not read back):
    // the length is unknown from then on.
    void lose() { lost_ = true; }
    bool lost() const { return lost_; }

private:
    uint8_t header_[kHeaderSize] = {};
    uint64_t seen_ = 0;
    uint16_t musicAt_ = 0;
    MusicClock clock_;
    bool lost_ = false;
};

// The facts of the whole KBX bytes `data`; `valid` stays 0 when the header
// is cut short.
JobFacts kbxFacts(const uint8_t* data, std::size_t size);

}  // namespace pelkon
