#include "convert/time_base.h"

#include "job/errors.h"
#include "kbx_out/kbx_format.h"
#include "kbx_out/output_stream.h"
#include "platform/console.h"

namespace pelkon {

TimeBase timing;

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;

// Before the first Set Tempo a quarter note lasts 60,000,000 / tempoBpm
// microseconds: a scale of division x 1,000,000 x tempoBpm makes that rate
// and the rate of every Set Tempo whole numbers of units per source tick.
void startExactTiming() {
    timing.exactScale = static_cast<uint64_t>(timing.division) * kMicrosPerSecond * timing.tempoBpm;
    timing.exactRate = 60 * static_cast<uint64_t>(timing.clockRate) * kMicrosPerSecond;
    timing.tickRatio = kExactRatio;
}

// A tempo change at the source time of the event that brings it: the time
// up to there is kept exactly, later ticks go at the new rate.
void changeExactTempo(uint32_t micros) {
    uint64_t at = timing.elapsedTicks + timing.pendingDelta;
    timing.exactOrigin += static_cast<unsigned __int128>(at - timing.exactOriginTicks) * timing.exactRate;
    timing.exactOriginTicks = at;
    uint64_t startBpm = timing.exactScale / (static_cast<uint64_t>(timing.division) * kMicrosPerSecond);
    timing.exactRate = static_cast<uint64_t>(micros) * timing.clockRate * startBpm;
    timing.lastTempoMicros = micros;
}

uint64_t saturated(unsigned __int128 value) {
    return value > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(value);
}

}  // namespace

uint64_t exactOutputTimeOf(uint64_t sourceTicks) {
    if (timing.exactScale == 0) return 0;  // no time base: nothing converts
    unsigned __int128 units =
        timing.exactOrigin + static_cast<unsigned __int128>(sourceTicks - timing.exactOriginTicks) * timing.exactRate;
    // The scale holds a factor 1,000,000, so half of it is whole.
    return saturated((units + timing.exactScale / 2) / timing.exactScale);
}

uint16_t headerTicksPerQuarter() {
    if (!timing.exactTiming) return computeTicksPerQuarter(timing.clockRate, timing.tempoBpm);
    // clock x microseconds per quarter / 1,000,000 as numerator / denominator.
    uint64_t numerator = static_cast<uint64_t>(timing.clockRate) * timing.lastTempoMicros;
    uint64_t denominator = kMicrosPerSecond;
    if (timing.lastTempoMicros == 0) {
        if (timing.tempoBpm == 0) return 0xFFFF;
        numerator = 60 * static_cast<uint64_t>(timing.clockRate);
        denominator = timing.tempoBpm;
    }
    uint64_t ticks = (2 * numerator + denominator) / (2 * denominator);
    return static_cast<uint16_t>(ticks > 0xFFFF ? 0xFFFF : ticks);
}

uint64_t outputTimeOfWide(uint64_t sourceTicks) {
    if (timing.exactTiming) return exactOutputTimeOf(sourceTicks);
    unsigned __int128 product = static_cast<unsigned __int128>(sourceTicks) * timing.tickRatio + 500;
    product /= 1000;
    return product > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(product);
}

void initTickRatio() {
    // A header cut short converts nothing, so it needs no time base and is
    // not refused for lacking one.
    if (timing.tempoBpm == 0) {
        if (!source.endOfInput) reportError(errTempoZero);
        return;
    }
    uint32_t perSecond = (static_cast<uint32_t>(timing.division) * timing.tempoBpm) / 60;
    if (perSecond == 0) {
        if (!source.endOfInput) reportError(errTimeBase);
        return;
    }
    timing.tickRatio = (static_cast<uint32_t>(timing.clockRate) * 1000u) / perSecond;
    if (timing.exactTiming) startExactTiming();
}

void emitLongDelta(uint64_t delta) {
    if (delta > kMaxVarLen) {
        reportError(errDeltaTooLarge);
        return;
    }
    writeVarLen(static_cast<uint32_t>(delta));
}

void handleSetTempo(ByteCursor& cursor, uint32_t, int) {
    uint32_t micros = static_cast<uint32_t>(nextByte(cursor)) << 16;
    micros |= static_cast<uint32_t>(nextByte(cursor)) << 8;
    micros |= nextByte(cursor);
    if (source.endOfInput) {  // cut short by the end of the file: the conversion ends here
        consolePrint("\n");
        return;
    }
    if (micros == 0 || timing.division == 0) {
        reportError(micros == 0 ? errSetTempoZero : errTimeBase);
        return;
    }
    timing.tempoBpm = static_cast<uint16_t>(60000000u / micros);
    consolePrint("%d\n", static_cast<int16_t>(timing.tempoBpm));
    if (timing.exactTiming) {
        changeExactTempo(micros);
        return;
    }
    timing.tickRatio = (static_cast<uint64_t>(micros) * timing.clockRate) / (static_cast<uint64_t>(timing.division) * 1000u);
    timing.emittedTime = outputTimeOf(timing.elapsedTicks);
}

}  // namespace pelkon
