// The channel events of a Standard MIDI File in the order, and with the
// output channels, that the converter gives them: a format 1 file's tracks
// merged by time (at each time the leading note releases of the due tracks
// first, then their other events, track by track), running status per
// track (after a program change the track's running status is the output
// status, after a meta or system-exclusive event that event's status),
// meta events consuming the bytes the converter's listing consumes, and
// every (track, channel) pair given the next output channel when first met.
// Also the tempo map, for the exact time of every event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kbxdump/source/smf_reader.h"

namespace pelkon::kbxdump {

struct SourceEvent {
    uint64_t offset = 0;  // where the event starts (its status byte, or its first data byte)
    uint64_t tick = 0;    // source ticks since the start
    uint32_t track = 0;   // the track chunk's position, from 0
    uint8_t status = 0;   // as decoded: kind and source channel
    uint8_t outputChannel = 0;
    uint8_t dataCount = 0;
    uint8_t data[2] = {0, 0};

    uint8_t channel() const { return static_cast<uint8_t>(status & 0x0F); }
};

class SourceVisitor {
public:
    virtual ~SourceVisitor() = default;
    virtual void channelEvent(const SourceEvent& event) = 0;
    // A Set Tempo met at `tick`; every later event is timed by it.
    virtual void tempoChange(uint64_t tick, uint32_t microsPerQuarter) {
        (void)tick;
        (void)microsPerQuarter;
    }
    // A Time Signature met at `tick`: `numerator` beats of a 1/2^`power` note.
    virtual void timeSignature(uint64_t tick, uint8_t numerator, uint8_t power) {
        (void)tick;
        (void)numerator;
        (void)power;
    }
};

struct PlayOutcome {
    bool endOfTrack = false;  // the last track ended: the music closes with End of Track
    uint64_t endTick = 0;     // the time of that End of Track, or where reading stopped
    // Why the converter would stop with an error (and make no music file);
    // empty when it would not.
    std::string problem;
    uint64_t problemAt = 0;
};

// Plays the file's channel events to `visitor`, in output order.
PlayOutcome playSmf(const SmfFile& file, SourceVisitor& visitor);

// The exact time of source ticks from the tempo map: microseconds per
// quarter note over the division, summed without rounding (as microseconds
// times the division, in 128 bits). 500,000 microseconds per quarter note
// until the first Set Tempo. Tempo changes come in time order; a time is
// asked for at or after the last one.
class ExactClock {
public:
    explicit ExactClock(uint16_t division) : division_(division ? division : 1) {}

    void tempoChange(uint64_t tick, uint32_t microsPerQuarter) {
        base_ = scaledAt(tick);
        lastTick_ = tick;
        micros_ = microsPerQuarter;
    }
    double microsAt(uint64_t tick) const {
        unsigned __int128 scaled = scaledAt(tick);
        return static_cast<double>(scaled / division_) + static_cast<double>(scaled % division_) / division_;
    }

private:
    unsigned __int128 scaledAt(uint64_t tick) const {
        uint64_t since = tick > lastTick_ ? tick - lastTick_ : 0;
        return base_ + static_cast<unsigned __int128>(since) * micros_;
    }

    uint32_t division_;
    unsigned __int128 base_ = 0;  // microseconds times the division, at lastTick_
    uint64_t lastTick_ = 0;
    uint32_t micros_ = 500000;
};

}  // namespace pelkon::kbxdump
