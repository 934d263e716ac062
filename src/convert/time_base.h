// Source ticks (quarter-note based) to output clock ticks.
#pragma once

#include <cstdint>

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
void emitDelta(uint64_t ticks);
void writeVarLen(uint32_t value);
void handleSetTempo(ByteCursor& cursor, uint32_t length, int track);

// Output time of a source time at the current ratio, halves rounded up.
uint64_t outputTimeOf(uint64_t sourceTicks);

}  // namespace pelkon
