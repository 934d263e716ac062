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
    // Output ticks per source tick, in thousandths; kExactRatio in exact
    // timing.
    uint64_t tickRatio = 0;
    // 64-bit totals: the specified 32-bit sums and products, without wrapping.
    uint64_t elapsedTicks = 0;
    uint64_t emittedTime = 0;
    uint64_t pendingDelta = 0;

    // Exact timing (--exact-timing): output times from the source's own
    // tempo map, counted in units of 1/exactScale output tick, each rounded
    // once. `exactOrigin` is the exact time of source time
    // `exactOriginTicks`, the last tempo change; `exactRate` the units per
    // source tick since then.
    bool exactTiming = false;
    uint64_t exactScale = 0;
    uint64_t exactRate = 0;
    uint64_t exactOriginTicks = 0;
    unsigned __int128 exactOrigin = 0;
    // Microseconds per quarter note of the last Set Tempo; 0 before the
    // first, when the tempo is tempoBpm.
    uint32_t lastTempoMicros = 0;
};
extern TimeBase timing;

// The ratio of exact timing: no product with it passes for narrow, so every
// output time goes through outputTimeOfWide, which reckons it exactly.
constexpr uint64_t kExactRatio = UINT64_MAX;

// Reports errors 13 and 14 when tempo and division give no time base.
void initTickRatio();
void handleSetTempo(ByteCursor& cursor, uint32_t length, int track);

// Output times beyond the narrow product, and all of exact timing.
uint64_t outputTimeOfWide(uint64_t sourceTicks);
// The exact output time of a source time no earlier than the last tempo
// change, halves rounded up.
uint64_t exactOutputTimeOf(uint64_t sourceTicks);
// The header's clock ticks per quarter note at the last tempo: classic
// (60 x clock / tempoBpm, truncated) or, in exact timing, the exact tempo
// rounded; both saturate at 65535.
uint16_t headerTicksPerQuarter();
// A delta of more than one byte, or error 16 when it is too large.
void emitLongDelta(uint64_t delta);

// The common case: source time and ratio whose product fits 64 bits.
inline bool fitsNarrowProduct(uint64_t sourceTicks) {
    return ((sourceTicks >> 32) | (timing.tickRatio >> 31)) == 0;
}

// Output time of a source time at the current ratio, halves rounded up.
[[gnu::always_inline]] inline uint64_t outputTimeOf(uint64_t sourceTicks) {
    // The wide product only for extreme times.
    if (fitsNarrowProduct(sourceTicks)) [[likely]] return (sourceTicks * timing.tickRatio + 500) / 1000;
    return outputTimeOfWide(sourceTicks);
}

// Output ticks from the time last written to output time `t` (0 when it
// lies before).
inline uint64_t outputTicksUntil(uint64_t t) {
    return t > timing.emittedTime ? t - timing.emittedTime : 0;
}

// Takes `ticks` more source ticks into the time written so far: the output
// time is reckoned from the whole source time, so no rounding adds up.
// `t` is outputTimeOf the new source time.
inline void takeSourceTicks(uint64_t ticks, uint64_t t) {
    timing.elapsedTicks += ticks;
    if (t > timing.emittedTime) timing.emittedTime = t;
}

// The output time after `ticks` more source ticks, and the delta it makes,
// where the common reckoning holds and the delta fits one byte; false
// otherwise. Changes nothing.
[[gnu::always_inline]] inline bool peekShortDelta(uint64_t ticks, uint64_t& time, uint8_t& delta) {
    uint64_t elapsed = timing.elapsedTicks + ticks;
    if (!fitsNarrowProduct(elapsed)) return false;
    time = outputTimeOf(elapsed);
    uint64_t gap = outputTicksUntil(time);
    delta = static_cast<uint8_t>(gap);
    return gap < 0x80;
}

// Writes the output ticks that `ticks` more source ticks bring as one delta
// time.
inline void emitDelta(uint64_t ticks) {
    uint64_t t = outputTimeOf(timing.elapsedTicks + ticks);
    uint64_t delta = outputTicksUntil(t);
    takeSourceTicks(ticks, t);
    if (delta < 0x80) [[likely]] {
        emitByte(static_cast<unsigned>(delta));  // the usual one-byte delta
        return;
    }
    emitLongDelta(delta);
}

}  // namespace pelkon
