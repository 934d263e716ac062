// Source ticks (quarter-note based) to output clock ticks.
#pragma once

#include <cstdint>

#include "kbx_out/output_stream.h"
#include "midi_in/source_image.h"

namespace pelkon {

constexpr uint32_t kMaxVarLen = 0x0FFFFFFF;

struct TimeBase {
    uint16_t clockRate = 64;
    uint16_t tempoBpm = 120;
    uint16_t division = 0;
    // Output ticks per source tick, in thousandths.
    uint64_t tickRatio = 0;
    // 64-bit totals: the specified 32-bit sums and products, without wrapping.
    uint64_t elapsedTicks = 0;
    uint64_t emittedTime = 0;
    uint64_t pendingDelta = 0;
};
extern TimeBase timing;

// Reports errors 13 and 14 when tempo and division give no time base.
void initTickRatio();
void writeVarLen(uint32_t value);
void handleSetTempo(ByteCursor& cursor, uint32_t length, int track);

uint64_t outputTimeOfWide(uint64_t sourceTicks);
// A delta of more than one byte, or error 16 when it is too large.
void emitLongDelta(uint64_t delta);

// Output time of a source time at the current ratio, halves rounded up.
inline uint64_t outputTimeOf(uint64_t sourceTicks) {
    // The common case fits 64 bits; the wide product only for extreme times.
    if (sourceTicks < (uint64_t{1} << 32) && timing.tickRatio < (uint64_t{1} << 31)) [[likely]] {
        return (sourceTicks * timing.tickRatio + 500) / 1000;
    }
    return outputTimeOfWide(sourceTicks);
}

// Writes the output ticks that `ticks` more source ticks bring as one delta
// time: the output time is reckoned from the whole source time, so no
// rounding adds up.
inline void emitDelta(uint64_t ticks) {
    timing.elapsedTicks += ticks;
    uint64_t t = outputTimeOf(timing.elapsedTicks);
    uint64_t delta = 0;
    if (t > timing.emittedTime) {
        delta = t - timing.emittedTime;
        timing.emittedTime = t;
    }
    if (delta < 0x80) [[likely]] {
        emitByte(static_cast<unsigned>(delta));  // the usual one-byte delta
        return;
    }
    emitLongDelta(delta);
}

}  // namespace pelkon
