#include "kbx_out/output_stream.h"

#include "app/errors.h"
#include "app/job.h"
#include "platform/services.h"

namespace pelkon {

OutputBuffer outputBuffer;

void spillOutputBuffer() {
    std::size_t written = writeFile(job.spillHandle, outputBuffer.bytes, kOutputBufferSize);
    if (services.lastCallFailed) {
        reportError(errCannotWrite, job.targetName);
    } else if (written < kOutputBufferSize) {
        reportError(errDiskFull);
    }
    outputBuffer.writePos = 0;
    outputBuffer.freeCount = kOutputBufferSize;
}

}  // namespace pelkon
