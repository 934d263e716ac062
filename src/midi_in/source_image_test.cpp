/*
 * Checks the in-memory readers and the loader behind them. The reader half is a table: each case
 * supplies an image, a list of reads made through one cursor, and the cursor and end flag expected
 * afterwards. The loader half writes real files into a test directory and calls loadSource, while
 * the fixture's fake counts reads and allocations, makes a chosen one fail and captures the
 * console text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "app/driver.h"
#include "fixture.h"
#include "job/errors.h"
#include "midi_in/source_image.h"

namespace pelkon::testing {
namespace {

enum class Read { Next, Peek, VarLen, Be16, Be32, ChunkId };

struct ReadStep {
    Read op;
    uint32_t expected;
    uint32_t distance = 0;  // for Peek
};

// The steps run in order on one cursor, so a later step starts where the earlier one stopped.
// cursorAfter and endAfter are checked once, after the last step.
struct ReaderCase {
    const char* name;
    Bytes image;
    std::vector<ReadStep> steps;
    uint32_t cursorAfter;
    bool endAfter;
    bool endBefore = false;  // endOfInput already set (by a last End of Track)
};

// Test names in listings, not the bytes of the case.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

// The readers treat the end differently. A lone 0x83 gives 3, then the missing byte counts as 0
// and sets the flag: 3 * 128 + 0 = 0x180. Be32 tests the flag before each byte, so 0x12, 0x34
// takes in one zero and stops at 0x123400, not 0x12340000. Be16 has no such test and reads two
// bytes even when the flag is set. In VarLenHighBitsLost the leading 0x10 is multiplied by 128
// four times, which makes 2^32 and wraps to 0 in 32 bits.
const ReaderCase kReaderCases[] = {
    {"VarLenTwoBytes", {0x81, 0x00, 0x55}, {{Read::VarLen, 0x80}}, 2, false},
    {"VarLenLargestFourBytes", {0xFF, 0xFF, 0xFF, 0x7F}, {{Read::VarLen, 0x0FFFFFFF}}, 4, false},
    {"VarLenFiveBytes", {0x81, 0x80, 0x80, 0x80, 0x00}, {{Read::VarLen, 0x10000000}}, 5, false},
    {"VarLenHighBitsLost", {0x90, 0x80, 0x80, 0x80, 0x00}, {{Read::VarLen, 0}}, 5, false},
    {"VarLenEndFoldsInAZero", {0x83}, {{Read::VarLen, 0x180}}, 1, true},
    {"VarLenAtEnd", {}, {{Read::VarLen, 0}}, 0, true},
    {"VarLenStopsWhenFlagAlreadySet", {0x81, 0x00}, {{Read::VarLen, 1}}, 1, true, true},
    {"Be32Whole", {0x12, 0x34, 0x56, 0x78}, {{Read::Be32, 0x12345678}}, 4, false},
    {"Be32CutShortThenNothing", {0x12, 0x34}, {{Read::Be32, 0x123400}, {Read::Be32, 0}}, 2, true},
    {"Be32FlagAlreadySet", {0x12, 0x34, 0x56, 0x78}, {{Read::Be32, 0}}, 0, true, true},
    {"Be16Whole", {0xAB, 0xCD}, {{Read::Be16, 0xABCD}}, 2, false},
    {"Be16OneByteLeft", {0x12}, {{Read::Be16, 0x1200}}, 1, true},
    {"Be16IgnoresTheFlag", {0x12, 0x34}, {{Read::Be16, 0x1234}}, 2, true, true},
    {"PeekInsideAndPastEnd", {1, 2}, {{Read::Peek, 1, 0}, {Read::Peek, 2, 1}, {Read::Peek, 0, 2}}, 0, false},
    {"PeekFarPastEnd", {1, 2}, {{Read::Peek, 0, 0xFFFFFFFF}}, 0, false},
    {"NextAtEnd", {7}, {{Read::Next, 7}, {Read::Next, 0}, {Read::Next, 0}}, 1, true},
    {"NextReadsAfterFlagWasSet", {7, 8}, {{Read::Next, 7}, {Read::Next, 8}}, 2, true, true},
    {"ChunkIdEmpty", {}, {{Read::ChunkId, 0}}, 0, true},
    {"ChunkIdHeader", {'M', 'T', 'h', 'd'}, {{Read::ChunkId, 1}}, 4, false},
    {"ChunkIdTrack", {'M', 'T', 'r', 'k', 0}, {{Read::ChunkId, 2}}, 4, false},
    {"ChunkIdCutShort", {'M', 'T', 'h'}, {{Read::ChunkId, 0}}, 3, true},
    {"ChunkIdWithZeroByte", {'M', 'T', 0, 'd'}, {{Read::ChunkId, 0}}, 4, false},
    {"ChunkIdLowerCase", {'m', 't', 'h', 'd'}, {{Read::ChunkId, 0}}, 4, false},
    {"ChunkIdLonger", {'M', 'T', 'h', 'd', 'X'}, {{Read::ChunkId, 1}}, 4, false},
    {"ChunkIdFlagAlreadySet", {'M', 'T', 'h', 'd'}, {{Read::ChunkId, 0}}, 0, true, true},
    {"HeaderThenNextByteEnds", {'M', 'T', 'h', 'd'}, {{Read::ChunkId, 1}, {Read::Next, 0}}, 4, true},
};

class ReaderTest : public PelkonTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderTest, EndRules) {
    const ReaderCase& c = GetParam();
    loadImage(c.image);
    // The flag is global and the readers only ever set it, so each case states its starting value.
    source.endOfInput = c.endBefore;
    ByteCursor cursor = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const ReadStep& s = c.steps[i];
        uint32_t got = 0;
        switch (s.op) {
            case Read::Next: got = nextByte(cursor); break;
            case Read::Peek: got = peekByte(cursor, s.distance); break;
            case Read::VarLen: got = readVarLen(cursor); break;
            case Read::Be16: got = readBe16(cursor); break;
            case Read::Be32: got = readBe32(cursor); break;
            case Read::ChunkId: got = static_cast<uint32_t>(readChunkId(cursor)); break;
        }
        EXPECT_EQ(got, s.expected) << "step " << i;
    }
    // A read past the end must leave the cursor at the image length, and a peek must not move it.
    EXPECT_EQ(cursor, c.cursorAfter);
    EXPECT_EQ(source.endOfInput, c.endAfter);
    // Reaching the end is no error for the readers: they print nothing and leave it to the caller
    // to look at the flag.
    EXPECT_TRUE(fake.output.empty()) << fake.output;
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, ReaderTest, ::testing::ValuesIn(kReaderCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

// The first term repeats every 256 bytes; the second makes neighbouring blocks differ. Data stored
// one load step off therefore shows: byte 0 is 0, but byte 65,280 is 255.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7) ^ (i >> 8));
    return bytes;
}

class LoadSourceTest : public PelkonTest {
protected:
    std::string put(std::size_t size) {
        std::string path = dir.file("song.mid");
        writeBytes(path, pattern(size));
        return path;
    }
    Bytes image() const {
        return Bytes(source.image.storage, source.image.storage + source.image.imageLength);
    }
};

// Reads of at most 65,280 bytes; the copy step is min(length, 65,520).
TEST_F(LoadSourceTest, ReadsInStepsAndSetsTheCopyStep) {
    struct Case {
        std::size_t size;
        int reads;
        uint16_t copyStep;
    };
    // The sizes sit on both sides of each limit. 65,281 needs a second read for its last byte, and
    // 130,561 is two full steps plus 1, so three reads. An empty file needs none, because the loop
    // ends by the length and not by a read that returns 0.
    const Case cases[] = {{0, 0, 0},         {1, 1, 1},         {65280, 1, 65280}, {65281, 2, 65281},
                          {65519, 2, 65519}, {65520, 2, 65520}, {65521, 2, 65520}, {130561, 3, 65520}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        resetProgramState();
        std::string path = put(c.size);
        // Counted as a difference, so the result does not depend on the reads of earlier cases.
        int before = fake.readCalls;
        ASSERT_TRUE(loadSource(path, "SONG.MID"));
        EXPECT_EQ(fake.readCalls - before, c.reads);
        EXPECT_EQ(source.image.imageLength, c.size);
        EXPECT_EQ(source.image.copyChunkSize, c.copyStep);
        EXPECT_EQ(image(), pattern(c.size));
        EXPECT_TRUE(jobOk());
        // The loader fills the block directly and not through nextByte, so loading up to the last
        // byte does not count as reaching the end.
        EXPECT_FALSE(source.endOfInput);
    }
}

TEST_F(LoadSourceTest, EmptyFileReadsAsEnd) {
    ASSERT_TRUE(loadSource(put(0), "SONG.MID"));
    ByteCursor cursor = 0;
    EXPECT_EQ(nextByte(cursor), 0);
    EXPECT_TRUE(source.endOfInput);
    cursor = 0;
    // The flag is still set from nextByte, so readChunkId takes no byte and returns chunkUnknown.
    EXPECT_EQ(readChunkId(cursor), 0);
}

// A failed read reports error 5 and stops reading, but the image exists with
// its full length.
TEST_F(LoadSourceTest, FailedReadStillLoads) {
    // Long enough for three reads: the second fails, and the count of 2 below shows that the third
    // is not tried.
    std::string path = put(65281 + 65280);
    fake.failReadAt = 2;
    EXPECT_TRUE(loadSource(path, "SONG.MID"));
    EXPECT_EQ(fake.output, "\nError XX05 : Cannot read file - SONG.MID\n");
    EXPECT_EQ(fake.readCalls, 2);
    EXPECT_FALSE(jobOk());
    EXPECT_EQ(source.image.imageLength, 65281u + 65280u);
    // The copy step follows from the full length, not from the bytes that were read.
    EXPECT_EQ(source.image.copyChunkSize, 65520);
    Bytes whole = pattern(65281 + 65280);
    // Only the first step came from the file; fillImage has zeroed the rest, so the comparison
    // ends there.
    EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + 65280, source.image.storage));
}

TEST_F(LoadSourceTest, MissingFile) {
    EXPECT_FALSE(loadSource(dir.file("none.mid"), "NONE.MID"));
    EXPECT_EQ(fake.output, "\nError XX04 : Cannot open file - NONE.MID\n");
    EXPECT_EQ(fake.allocationCalls, 0);
    EXPECT_EQ(fake.readCalls, 0);
}

TEST_F(LoadSourceTest, DirectoryIsNoSource) {
    // A directory has to be turned away at the open, with error 4; a failure at the length or the
    // first read would report error 5.
    EXPECT_FALSE(loadSource(dir.path(), "DIR"));
    EXPECT_EQ(fake.output, "\nError XX04 : Cannot open file - DIR\n");
}

// Positions are 32-bit: a source of 4 GiB is refused before anything is
// allocated or read.
TEST_F(LoadSourceTest, FourGibibytesAreRefused) {
    std::string path = dir.file("huge.mid");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // 2^32 is one more than UINT32_MAX and so the smallest length refused. ftruncate sets it
    // without writing any data.
    int sized = ::ftruncate(fd, off_t{1} << 32);
    ::close(fd);
    if (sized != 0) GTEST_SKIP() << "no sparse file of 4 GiB here";
    EXPECT_FALSE(loadSource(path, "HUGE.MID"));
    EXPECT_EQ(fake.output, "\nError XX03 : Memory allocation error -Source buffer\n");
    EXPECT_EQ(fake.allocationCalls, 0);
    EXPECT_EQ(fake.readCalls, 0);
}

TEST_F(LoadSourceTest, MemoryRefused) {
    std::string path = put(100);
    // The source block is the first allocation loadSource asks for, and it comes before the first
    // read, so no read may be counted.
    fake.failAllocationAt = 1;
    EXPECT_FALSE(loadSource(path, "SONG.MID"));
    EXPECT_EQ(fake.output, "\nError XX03 : Memory allocation error -Source buffer\n");
    EXPECT_EQ(fake.readCalls, 0);
    EXPECT_EQ(source.image.storage, nullptr);
}

}  // namespace
}  // namespace pelkon::testing
