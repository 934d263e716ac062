/*
 * Puts the finished music file together in the target: header, strings, instrument rows, then the
 * music data from the spill file and last from the output buffer. assembleTarget runs these steps
 * in that order and goes no further once one of them returns with jobOk cleared. The header goes
 * out first, so fillHeaderFields works out the offsets from the string lengths and the instrument
 * count alone; the writing functions must keep to the same order and sizes.
 */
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

// One write to the target; errors 6 and 7 as every output step reports them.
void writeTarget(const void* bytes, std::size_t count) {
    std::size_t written = writeFile(job.targetHandle, bytes, count);
    if (services.lastCallFailed) {
        reportFileError(errCannotWrite, job.targetName, job.targetPath, services.lastError);
    } else if (written < count) {
        reportFileError(errDiskFull, "", job.targetPath, services.lastError);
    }
}

// Sets the offset of one string and moves `next` past it. False when the
// layout no longer fits the header's 16-bit offsets.
bool placeString(const std::string& text, uint16_t& offset, uint32_t& next) {
    // Offset 0 can mean "no string" because the header itself fills bytes 0 to 36.
    if (text.empty()) {
        offset = 0;
        return true;
    }
    // The 1 is the closing 0 byte: a three-letter title at 37 moves next to 41.
    offset = static_cast<uint16_t>(next);
    next += static_cast<uint32_t>(text.size()) + 1;
    return next <= 0xFFFF;
}

bool layoutFits = true;

}  // namespace

void fillHeaderFields() {
    std::memcpy(kbxHeader.magic, kKbxMagic, 4);
    kbxHeader.version = kKbxVersion;
    kbxHeader.clockTicksPerSecond = timing.clockRate;
    kbxHeader.ticksPerQuarter = computeTicksPerQuarter(timing.clockRate, timing.tempoBpm);
    kbxHeader.instrumentCount = instruments.instrumentCount;
    uint32_t next = kHeaderSize;
    layoutFits = placeString(job.musicTitle, kbxHeader.titleOffset, next);
    // placeString stands before layoutFits so that it still runs, and sets its offset, after a
    // string that did not fit.
    layoutFits = placeString(job.composerName, kbxHeader.composerOffset, next) && layoutFits;
    layoutFits = placeString(job.musicRemark, kbxHeader.remarkOffset, next) && layoutFits;
    kbxHeader.instrumentBlockOffset = instruments.instrumentCount > 0 ? static_cast<uint16_t>(next) : 0;
    // Without strings and with two instruments the rows start at 37 and the music at 37 + 32 = 69.
    uint32_t music = next + static_cast<uint32_t>(kInstrumentBytes) * instruments.instrumentCount;
    layoutFits = layoutFits && music <= 0xFFFF;
    kbxHeader.musicBlockOffset = static_cast<uint16_t>(music);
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
        // The extra byte is the terminator of c_str(), which placeString has counted.
        if (!text->empty()) writeTarget(text->c_str(), text->size() + 1);
    }
    return jobOk();
}

bool writeInstrumentBlock() {
    for (int n = 0; n < instruments.instrumentCount && jobOk(); ++n) writeTarget(instruments.instrumentTable[n], kInstrumentBytes);
    return jobOk();
}

bool copySpillFile() {
    uint16_t step = source.image.copyChunkSize;
    if (step == 0 || !source.image.storage) return jobOk();  // an empty source spilled nothing
    for (;;) {
        // The source image's storage serves as the copy buffer, so the source bytes are
        // overwritten from here on.
        std::size_t got = readFile(job.spillHandle, source.image.storage, step);
        if (services.lastCallFailed) {
            reportFileError(errCannotRead, job.spillPath, job.spillPath, services.lastError);
            break;
        }
        if (got == 0) break;
        writeTarget(source.image.storage, got);
        if (!jobOk()) break;
    }
    return jobOk();
}

void flushOutputBuffer() {
    // These bytes came after the last full load and never reached the spill file, so they must
    // follow its copy.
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
