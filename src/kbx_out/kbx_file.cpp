#include "kbx_out/kbx_file.h"

#include <cstring>
#include <string>

#include "app/errors.h"
#include "app/job.h"
#include "convert/time_base.h"
#include "instruments/instruments.h"
#include "kbx_out/output_stream.h"
#include "midi_in/source_image.h"
#include "platform/services.h"

namespace pelkon {

KbxHeader kbxHeader;

namespace {

void putLe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>(value >> 8);
}

// One write to the target; errors 6 and 7 as every output step reports them.
void writeTarget(const void* bytes, std::size_t count) {
    std::size_t written = writeFile(job.targetHandle, bytes, count);
    if (services.lastCallFailed) {
        reportError(errCannotWrite, job.targetName);
    } else if (written < count) {
        reportError(errDiskFull);
    }
}

// Sets the offset of one string and moves `next` past it. False when the
// layout no longer fits the header's 16-bit offsets.
bool placeString(const std::string& text, uint16_t& offset, uint32_t& next) {
    if (text.empty()) {
        offset = 0;
        return true;
    }
    offset = static_cast<uint16_t>(next);
    next += static_cast<uint32_t>(text.size()) + 1;
    return next <= 0xFFFF;
}

bool layoutFits = true;

}  // namespace

uint16_t computeTicksPerQuarter(uint16_t clockRate, uint16_t tempoBpm) {
    if (tempoBpm == 0) return 0xFFFF;
    uint32_t ticks = (60u * clockRate) / tempoBpm;
    return static_cast<uint16_t>(ticks > 0xFFFF ? 0xFFFF : ticks);
}

void fillHeaderFields() {
    std::memcpy(kbxHeader.magic, "KWAZ", 4);
    kbxHeader.version = 0x0100;
    kbxHeader.clockTicksPerSecond = timing.clockRate;
    kbxHeader.ticksPerQuarter = computeTicksPerQuarter(timing.clockRate, timing.tempoBpm);
    kbxHeader.instrumentCount = instruments.instrumentCount;
    uint32_t next = kHeaderSize;
    layoutFits = placeString(job.musicTitle, kbxHeader.titleOffset, next);
    layoutFits = placeString(job.composerName, kbxHeader.composerOffset, next) && layoutFits;
    layoutFits = placeString(job.musicRemark, kbxHeader.remarkOffset, next) && layoutFits;
    kbxHeader.instrumentBlockOffset = instruments.instrumentCount > 0 ? static_cast<uint16_t>(next) : 0;
    uint32_t music = next + 16u * instruments.instrumentCount;
    layoutFits = layoutFits && music <= 0xFFFF;
    kbxHeader.musicBlockOffset = static_cast<uint16_t>(music);
}

void encodeHeader(const KbxHeader& h, uint8_t out[kHeaderSize]) {
    std::memcpy(out, h.magic, 4);
    putLe16(out + 4, h.version);
    putLe16(out + 6, h.instrumentBlockOffset);
    putLe16(out + 8, h.musicBlockOffset);
    putLe16(out + 10, h.ticksPerQuarter);
    putLe16(out + 12, h.clockTicksPerSecond);
    putLe16(out + 14, h.titleOffset);
    putLe16(out + 16, h.composerOffset);
    putLe16(out + 18, h.remarkOffset);
    std::memcpy(out + 20, h.channelInUse, kChannelCount);
    out[36] = h.instrumentCount;
}

bool writeHeaderAndStrings() {
    fillHeaderFields();
    if (!layoutFits) {
        reportError(errStringsTooLong);
        return jobOk();
    }
    uint8_t bytes[kHeaderSize];
    encodeHeader(kbxHeader, bytes);
    writeTarget(bytes, kHeaderSize);
    for (const std::string* text : {&job.musicTitle, &job.composerName, &job.musicRemark}) {
        if (!text->empty()) writeTarget(text->c_str(), text->size() + 1);
    }
    return jobOk();
}

bool writeInstrumentBlock() {
    for (int n = 0; n < instruments.instrumentCount && jobOk(); ++n) writeTarget(instruments.instrumentTable[n], 16);
    return jobOk();
}

bool copySpillFile() {
    uint16_t step = source.image.copyChunkSize;
    if (step == 0 || !source.image.storage) return jobOk();  // an empty source spilled nothing
    for (;;) {
        std::size_t got = readFile(job.spillHandle, source.image.storage, step);
        if (services.lastCallFailed) {
            reportError(errCannotRead, job.spillPath);
            break;
        }
        if (got == 0) break;
        writeTarget(source.image.storage, got);
        if (!jobOk()) break;
    }
    return jobOk();
}

void flushOutputBuffer() {
    uint16_t held = heldBytes();
    if (held > 0) writeTarget(outputBuffer.bytes, held);
}

void assembleTarget() {
    if (!writeHeaderAndStrings()) return;
    if (!writeInstrumentBlock()) return;
    seekFile(job.spillHandle, 0);
    if (!copySpillFile()) return;
    flushOutputBuffer();
}

}  // namespace pelkon
