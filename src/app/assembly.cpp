#include "app/assembly.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "convert/time_base.h"
#include "instruments/instruments.h"
#include "job/errors.h"
#include "job/job.h"
#include "kbx_out/kbx_file.h"
#include "kbx_out/output_stream.h"
#include "midi_in/source_image.h"
#include "platform/platform.h"
#include "platform/services.h"

namespace pelkon {

namespace {

void writeTarget(const void* bytes, std::size_t count) {
    writeOutput(job.target.handle, bytes, count, job.targetPath);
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

// Flushed, closed and moved onto the target's name; a failure of any step
// leaves the old target as it was.
void finishTarget() {
    // What can go before the naming does, so that its window is as short as can be.
    closeFile(job.spillHandle);
    job.spillHandle = -1;
    releaseSource();
    int error = finishNewFile(job.target);
    if (error != 0) reportFileError(isDiskFull(error) ? errDiskFull : errCannotWrite, job.targetName, job.targetPath, error);
}

}  // namespace

bool stringsFitTheHeader() {
    uint16_t offset = 0;
    uint32_t next = kHeaderSize;
    bool fits = true;
    for (const std::string* text : {&job.musicTitle, &job.composerName, &job.musicRemark}) {
        fits = placeString(*text, offset, next) && fits;
    }
    return fits;
}

void fillHeaderFields() {
    std::memcpy(kbxHeader.magic, kKbxMagic, 4);
    kbxHeader.version = kKbxVersion;
    kbxHeader.clockTicksPerSecond = timing.clockRate;
    kbxHeader.ticksPerQuarter = headerTicksPerQuarter();
    kbxHeader.instrumentCount = instruments.instrumentCount;
    uint32_t next = kHeaderSize;
    layoutFits = placeString(job.musicTitle, kbxHeader.titleOffset, next);
    layoutFits = placeString(job.composerName, kbxHeader.composerOffset, next) && layoutFits;
    layoutFits = placeString(job.musicRemark, kbxHeader.remarkOffset, next) && layoutFits;
    kbxHeader.instrumentBlockOffset = instruments.instrumentCount > 0 ? static_cast<uint16_t>(next) : 0;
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
        if (!text->empty()) writeTarget(text->c_str(), text->size() + 1);
    }
    return jobOk();
}

bool writeInstrumentBlock() {
    for (int n = 0; n < instruments.instrumentCount && jobOk(); ++n) writeTarget(instruments.instrumentTable[n], kInstrumentBytes);
    return jobOk();
}

namespace {

constexpr std::size_t kKernelCopyStep = std::size_t{1} << 20;

// The spill file copied by the kernel, a step at a time, each step's data
// on its way to the disk while the next is copied (the flush at the end
// then has less to wait for). False when nothing was spilled, or when the
// kernel cannot copy these files and nothing was copied.
bool copySpillInKernel() {
    if (fileLength(job.spillHandle) == 0) return false;  // nothing spilled: the loop's one read finds the end
    bool copied = false;
    for (;;) {
        SysResult r = platform().copyRange(job.spillHandle, job.target.handle, kKernelCopyStep);
        if (r.error == ENOSYS && !copied) return false;
        if (!r.ok()) {
            reportFileError(isDiskFull(r.error) ? errDiskFull : errCannotWrite, job.targetName, job.targetPath, r.error);
            return true;
        }
        if (r.value == 0) return true;
        copied = true;
        platform().startWriteback(job.target.handle);
    }
}

}  // namespace

bool copySpillFile() {
    if (copySpillInKernel()) return jobOk();
    uint16_t step = source.image.copyChunkSize;
    if (step == 0 || !source.image.storage) return jobOk();  // an empty source spilled nothing
    for (;;) {
        std::size_t got = readFile(job.spillHandle, source.image.storage, step);
        if (services.lastCallFailed) {
            reportFileError(errCannotRead, job.spillPath, job.spillWhere, services.lastError);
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
    if (jobOk()) finishTarget();
}

}  // namespace pelkon
