/*
 * Hands each full load of the output buffer to the spill file and empties the buffer even when
 * that write fails, so that later bytes still have room.
 */
#include "kbx_out/output_stream.h"

#include "job/errors.h"
#include "job/job.h"
#include "platform/services.h"

namespace pelkon {

OutputBuffer outputBuffer;

void writeOutput(int handle, const void* bytes, std::size_t count, const std::string& path) {
    std::size_t written = writeFile(handle, bytes, count);
    // The console names the target; the reason names the file that failed.
    if (services.lastCallFailed) {
        reportFileError(errCannotWrite, job.targetName, path, services.lastError);
    } else if (written < count) {
        reportFileError(errDiskFull, "", path, services.lastError);
    }
}

void spillOutputBuffer() {
    writeOutput(job.spillHandle, outputBuffer.bytes, kOutputBufferSize, job.spillWhere);
    outputBuffer.writePos = 0;
    outputBuffer.freeCount = kOutputBufferSize;
}

void writeVarLen(uint32_t value) {
    // The lowest 7 bits go in first and are pushed up by each further group, which gets the 0x80
    // flag. 128 becomes 0x0081, sent low byte first as 81 00.
    uint32_t holder = value & 0x7F;
    while ((value >>= 7) != 0) {
        holder <<= 8;
        holder |= 0x80;
        holder += value & 0x7F;
    }
    for (;;) {
        emitByte(holder & 0xFF);
        if (!(holder & 0x80)) break;
        holder >>= 8;
    }
}


}  // namespace pelkon
