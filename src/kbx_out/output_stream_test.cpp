/*
 * Tests that the output buffer goes to the spill file just when its last byte is stored, and what
 * a failed or a short write leaves behind. The fixture opens an actual file for the spill, so
 * spill() and held() together show where the emitted bytes went. The fake counts the writes, makes
 * a chosen one fail and collects the console and error text.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_text.h"
#include "fixture.h"
#include "job/errors.h"
#include "job/job.h"
#include "kbx_out/output_stream.h"
#include "platform/services.h"

namespace pelkon::testing {
namespace {

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    // i * 13 alone repeats every 256 bytes; the shifted part makes the loads differ, so byte 0 is
    // 0 but byte 8192 is 32.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 13) ^ (i >> 8));
    return bytes;
}

class OutputStreamTest : public PelkonTest {
protected:
    void SetUp() override {
        PelkonTest::SetUp();
        // createUniqueFile is given the folder here, and spillPath is read back afterwards as the
        // path of the file.
        job.spillPath = dir.path() + "/";
        job.spillHandle = createUniqueFile(job.spillPath);
        ASSERT_GE(job.spillHandle, 0);
        job.spillWhere = job.spillPath;
        job.targetName = "OUT.KBX";
    }
    void TearDown() override {
        closeFile(job.spillHandle);
        PelkonTest::TearDown();
    }
    int emptySpill() {
        if (::ftruncate(job.spillHandle, 0) != 0) return -1;
        // Truncating does not move the file position; without the seek the next write would leave
        // a gap of zeros.
        return seekFile(job.spillHandle, 0) == 0 ? 0 : -1;
    }
    Bytes spill() const { return readBytes(job.spillPath); }
    Bytes held() const { return Bytes(outputBuffer.bytes, outputBuffer.bytes + heldBytes()); }
    void emitAll(const Bytes& bytes) {
        for (uint8_t b : bytes) emitByte(b);
    }
};

// A full buffer goes out as soon as its last byte is stored, in one write.
TEST_F(OutputStreamTest, BufferBoundaries) {
    struct Case {
        std::size_t emitted;
        std::size_t spilled;
    };
    // The sizes lie just below, at and just above one and two full loads.
    const Case cases[] = {{0, 0}, {1, 0}, {8191, 0}, {8192, 8192}, {8193, 8192}, {16383, 8192}, {16384, 16384},
                          {16385, 16384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.emitted);
        outputBuffer = OutputBuffer{};
        ASSERT_EQ(emptySpill(), 0);
        int writesBefore = fake.writeCalls;
        Bytes bytes = pattern(c.emitted);
        emitAll(bytes);
        EXPECT_EQ(fake.writeCalls - writesBefore, static_cast<int>(c.spilled / 8192));
        EXPECT_EQ(spill(), Bytes(bytes.begin(), bytes.begin() + static_cast<long>(c.spilled)));
        EXPECT_EQ(held(), Bytes(bytes.begin() + static_cast<long>(c.spilled), bytes.end()));
        EXPECT_EQ(outputBuffer.writePos + outputBuffer.freeCount, 8192);
        EXPECT_TRUE(jobOk());
    }
    EXPECT_TRUE(fake.output.empty());
}

// A failed spill write names the target; the buffer starts again empty and a
// buffer that fills again is written again.
TEST_F(OutputStreamTest, FailedSpillWrite) {
    fake.failWriteAt = 1;
    Bytes bytes = pattern(3 * 8192);
    emitAll(Bytes(bytes.begin(), bytes.begin() + 8192));
    EXPECT_EQ(fake.output, "\nError XX06 : Cannot write file - OUT.KBX\n");
    // The reason names the file that failed: the spill file.
    EXPECT_EQ(fake.errors, "pelkon: cannot write " + job.spillWhere + ": Input/output error\n");
    EXPECT_FALSE(jobOk());
    EXPECT_EQ(outputBuffer.freeCount, 8192);
    emitByte(0xA5);
    EXPECT_EQ(outputBuffer.writePos, 1);
    EXPECT_EQ(outputBuffer.bytes[0], 0xA5);
    // Drops the A5 byte, so that the next 8192 bytes make exactly one load.
    outputBuffer = OutputBuffer{};
    emitAll(Bytes(bytes.begin() + 8192, bytes.begin() + 2 * 8192));
    EXPECT_EQ(fake.writeCalls, 2);
    // The refused first load is not tried again, so the spill file holds the second load alone.
    EXPECT_EQ(spill(), Bytes(bytes.begin() + 8192, bytes.begin() + 2 * 8192));
    EXPECT_EQ(countOf(fake.output, "Error"), 1);
}

TEST_F(OutputStreamTest, ShortSpillWrite) {
    fake.shortWriteAt = 1;
    Bytes bytes = pattern(8192 + 2);
    emitAll(bytes);
    EXPECT_EQ(fake.output, "\nError XX07 : Disk full\n");
    EXPECT_FALSE(jobOk());
    EXPECT_EQ(spill(), Bytes(bytes.begin(), bytes.begin() + 4096));  // what the disk took
    // The half that was not written is lost too: the buffer goes on from byte 8192.
    EXPECT_EQ(held(), Bytes(bytes.begin() + 8192, bytes.end()));
}

}  // namespace
}  // namespace pelkon::testing
