#include "convert/time_base.h"

#include "job/errors.h"
#include "kbx_out/output_stream.h"
#include "platform/console.h"

namespace pelkon {

TimeBase timing;

uint64_t outputTimeOfWide(uint64_t sourceTicks) {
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
    timing.tickRatio = (static_cast<uint64_t>(micros) * timing.clockRate) / (static_cast<uint64_t>(timing.division) * 1000u);
    timing.emittedTime = outputTimeOf(timing.elapsedTicks);
}

}  // namespace pelkon
