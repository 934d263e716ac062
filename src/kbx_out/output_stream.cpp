#include "kbx_out/output_stream.h"

#include "app/errors.h"
#include "app/job.h"
#include "platform/services.h"

namespace pelkon {

OutputBuffer outputBuffer;

void spillOutputBuffer() {
    std::size_t written = writeFile(job.spillHandle, outputBuffer.bytes, kOutputBufferSize);
    if (services.lastCallFailed) {
        // The console names the target; the reason names the file that failed.
        reportFileError(errCannotWrite, job.targetName, job.spillPath, services.lastError);
    } else if (written < kOutputBufferSize) {
        reportFileError(errDiskFull, "", job.spillPath, services.lastError);
    }
    outputBuffer.writePos = 0;
    outputBuffer.freeCount = kOutputBufferSize;
}

}  // namespace pelkon
