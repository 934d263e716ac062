#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "app/assembly.h"
#include "cli_text.h"
#include "convert/time_base.h"
#include "fixture.h"
#include "instruments/instruments.h"
#include "job/errors.h"
#include "job/job.h"
#include "kbx_out/kbx_file.h"
#include "kbx_out/output_stream.h"
#include "platform/new_file.h"
#include "platform/services.h"

namespace pelkon::testing {
namespace {

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 11) ^ (i >> 8));
    return bytes;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t count) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

// Target and spill file open as job setup leaves them, over an old target
// that only a finished assembly replaces; the source image is there to serve
// as the copy buffer.
class AssemblyTest : public PelkonTest {
protected:
    void SetUp() override {
        PelkonTest::SetUp();
        writeBytes(dir.file("out.kbx"), kOldTarget);
        job.targetName = "OUT.KBX";
        ASSERT_EQ(createNewFile(job.target, dir.file("out.kbx")), 0);
        job.spillHandle = static_cast<int>(createScratchFile(dir.path() + "/").value);
        ASSERT_GE(job.spillHandle, 0);
        loadImage(Bytes(20000, 0x77));
    }
    void TearDown() override {
        abandonNewFile(job.target);
        closeFile(job.spillHandle);
        PelkonTest::TearDown();
    }
    const Bytes kOldTarget = {'o', 'l', 'd'};
    void setStrings(const std::string& title, const std::string& composer, const std::string& remark) {
        job.musicTitle = title;
        job.composerName = composer;
        job.musicRemark = remark;
    }
    void setInstruments(int count) {
        instruments.instrumentCount = static_cast<uint8_t>(count);
        for (int n = 0; n < count; ++n) {
            for (int k = 0; k < 16; ++k) instruments.instrumentTable[n][k] = static_cast<uint8_t>(0x40 + n * 16 + k);
        }
    }
    Bytes instrumentBlock() const {
        Bytes out;
        for (int n = 0; n < instruments.instrumentCount; ++n) {
            out.insert(out.end(), instruments.instrumentTable[n], instruments.instrumentTable[n] + 16);
        }
        return out;
    }
    void emitAll(const Bytes& bytes) {
        for (uint8_t b : bytes) emitByte(b);
    }
    // The four steps as the driver runs them; the target's name then holds
    // the new file, or still the old one.
    Bytes assemble() {
        assembleTarget();
        return target();
    }
};

struct LayoutCase {
    const char* name;
    std::string title, composer, remark;
    int instrumentCount;
    uint16_t clockRate, tempoBpm;
    uint16_t titleOffset, composerOffset, remarkOffset, instrumentOffset, musicOffset;
    uint16_t ticksPerQuarter;
};

// Test names in listings, not the bytes of the case.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

const LayoutCase kLayoutCases[] = {
    {"Nothing", "", "", "", 0, 64, 120, 0, 0, 0, 0, 37, 32},
    {"AllStringsTwoInstruments", "T", "CC", "RRR", 2, 64, 120, 37, 39, 42, 46, 78, 32},
    {"ComposerOnly", "", "CC", "", 0, 64, 120, 0, 37, 0, 0, 40, 32},
    {"RemarkOnly", "", "", "R", 0, 64, 120, 0, 0, 37, 0, 39, 32},
    {"TitleAndOneInstrument", "Title", "", "", 1, 64, 120, 37, 0, 0, 43, 59, 32},
    {"InstrumentsOnly", "", "", "", 3, 64, 120, 0, 0, 0, 37, 85, 32},
    {"Tempo100", "", "", "", 0, 64, 100, 0, 0, 0, 0, 37, 38},
    {"Clock2000NotCut", "", "", "", 0, 2000, 120, 0, 0, 0, 0, 37, 1000},
    {"SaturatedTicks", "", "", "", 0, 65535, 1, 0, 0, 0, 0, 37, 65535},
    {"ClockZero", "", "", "", 0, 0, 120, 0, 0, 0, 0, 37, 0},
    {"FastTempo", "", "", "", 0, 64, 65535, 0, 0, 0, 0, 37, 0},
};

class LayoutTest : public AssemblyTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, HeaderOffsetsAndBlocks) {
    const LayoutCase& c = GetParam();
    setStrings(c.title, c.composer, c.remark);
    setInstruments(c.instrumentCount);
    timing.clockRate = c.clockRate;
    timing.tempoBpm = c.tempoBpm;
    kbxHeader.channelInUse[3] = 1;
    kbxHeader.channelInUse[15] = 1;
    Bytes music = pattern(10);
    emitAll(music);

    Bytes out = assemble();

    EXPECT_TRUE(fake.output.empty()) << fake.output;
    ASSERT_GE(out.size(), 37u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "KWAZ");
    EXPECT_EQ(out[4], 0x00);
    EXPECT_EQ(out[5], 0x01);
    EXPECT_EQ(le16(out, 6), c.instrumentOffset);
    EXPECT_EQ(le16(out, 8), c.musicOffset);
    EXPECT_EQ(le16(out, 10), c.ticksPerQuarter);
    EXPECT_EQ(le16(out, 12), c.clockRate);
    EXPECT_EQ(le16(out, 14), c.titleOffset);
    EXPECT_EQ(le16(out, 16), c.composerOffset);
    EXPECT_EQ(le16(out, 18), c.remarkOffset);
    Bytes channels(16, 0);
    channels[3] = channels[15] = 1;
    EXPECT_EQ(slice(out, 20, 16), channels);
    EXPECT_EQ(out[36], c.instrumentCount);

    Bytes expected = slice(out, 0, 37);
    for (const std::string* s : {&c.title, &c.composer, &c.remark}) {
        if (!s->empty()) {
            append(expected, Bytes(s->begin(), s->end()));
            expected.push_back(0);
        }
    }
    append(expected, instrumentBlock());
    ASSERT_EQ(expected.size(), c.musicOffset);
    append(expected, music);
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, LayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// The spill file's blocks and the held bytes land behind the header in
// order, copied in steps of at most the copy step.
TEST_F(AssemblyTest, CopyAndFlush) {
    struct Case {
        std::size_t imageSize;  // sets the copy step
        std::size_t musicSize;
        int assemblyWrites;     // header, copy steps, flush
    };
    const Case cases[] = {
        {20000, 100, 1 + 0 + 1},      // nothing spilled: the flush writes it all
        {8192, 16384, 1 + 2 + 0},     // two spill blocks, nothing left to flush
        {20000, 16384, 1 + 1 + 0},
        {1000, 16389, 1 + 17 + 1},
        {37, 8192, 1 + 222 + 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.musicSize);
        SCOPED_TRACE(c.imageSize);
        SetUp();
        loadImage(Bytes(c.imageSize, 0x77));
        Bytes music = pattern(c.musicSize);
        emitAll(music);
        EXPECT_EQ(heldBytes(), c.musicSize % 8192);
        int before = fake.writeCalls;
        Bytes out = assemble();
        EXPECT_EQ(fake.writeCalls - before, c.assemblyWrites);
        ASSERT_EQ(out.size(), 37 + c.musicSize);
        EXPECT_EQ(slice(out, 37, c.musicSize), music);
        EXPECT_TRUE(jobOk());
        closeFile(job.spillHandle);
        job.spillHandle = -1;
    }
}

// Faults in each step of the assembly, and in the flush and close that end
// it: the message, which steps still ran, and the old target untouched.
enum class Fault { FailWrite, ShortWrite, FailRead, FailSync, SyncDiskFull, FailClose };

struct FaultCase {
    const char* name;
    Fault fault;
    int call;          // the write or read call of the assembly, from 1
    std::string line;  // the error line
    int writes = 0;    // write calls the assembly made in all
};

// Test names in listings, not the bytes of the case.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Write calls: header, three strings, two instruments, the 8192 spilled
// bytes in steps of 5000 and 3192, the 100 held bytes.
const std::string kWrite6 = "\nError XX06 : Cannot write file - OUT.KBX\n";
const std::string kFull7 = "\nError XX07 : Disk full\n";
const std::string kRead5 = "\nError XX05 : Cannot read file - TEMP FILE\n";

const FaultCase kFaultCases[] = {
    {"HeaderFails", Fault::FailWrite, 1, kWrite6, 4},
    {"HeaderShort", Fault::ShortWrite, 1, kFull7, 4},
    {"TitleFails", Fault::FailWrite, 2, kWrite6, 4},
    {"RemarkShort", Fault::ShortWrite, 4, kFull7, 4},
    {"FirstInstrumentFails", Fault::FailWrite, 5, kWrite6, 5},
    {"SecondInstrumentShort", Fault::ShortWrite, 6, kFull7, 6},
    {"SpillReadFails", Fault::FailRead, 1, kRead5, 6},
    {"SecondSpillReadFails", Fault::FailRead, 2, kRead5, 7},
    {"CopyWriteFails", Fault::FailWrite, 7, kWrite6, 7},
    {"CopyWriteShort", Fault::ShortWrite, 8, kFull7, 8},
    {"FlushFails", Fault::FailWrite, 9, kWrite6, 9},
    {"FlushShort", Fault::ShortWrite, 9, kFull7, 9},
    {"SyncFails", Fault::FailSync, 1, kWrite6, 9},
    {"SyncFindsTheDiskFull", Fault::SyncDiskFull, 1, kFull7, 9},
    {"CloseFails", Fault::FailClose, 1, kWrite6, 9},
};

class AssemblyFaultTest : public AssemblyTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(AssemblyFaultTest, LeavesTheOldTarget) {
    const FaultCase& c = GetParam();
    loadImage(Bytes(5000, 0x77));
    setStrings("T", "CC", "RRR");
    setInstruments(2);
    emitAll(pattern(8192 + 100));
    ASSERT_EQ(fake.writeCalls, 1);  // the spilled block
    int writesBefore = fake.writeCalls;
    int readsBefore = fake.readCalls;
    switch (c.fault) {
        case Fault::FailWrite: fake.failWriteAt = writesBefore + c.call; break;
        case Fault::ShortWrite: fake.shortWriteAt = writesBefore + c.call; break;
        case Fault::FailRead: fake.failReadAt = readsBefore + c.call; break;
        case Fault::FailSync: fake.syncError = EIO; break;
        case Fault::SyncDiskFull: fake.syncError = ENOSPC; break;
        case Fault::FailClose: fake.failCloseOf = job.target.handle; break;
    }

    Bytes out = assemble();

    EXPECT_EQ(fake.output, c.line);
    EXPECT_FALSE(jobOk());
    EXPECT_EQ(fake.writeCalls - writesBefore, c.writes);
    EXPECT_EQ(out, kOldTarget);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"out.kbx"}));
}

INSTANTIATE_TEST_SUITE_P(Table, AssemblyFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// Strings whose offsets no longer fit the header's 16-bit fields.
TEST_F(AssemblyTest, LayoutBeyond16BitOffsetsIsRefused) {
    // One byte more than the largest layout that fits.
    setStrings(std::string(65000, 't'), "", std::string(497, 'r'));
    Bytes out = assemble();
    EXPECT_EQ(fake.output, "\nError XX19 : Title, composer and remark too long for the music file\n");
    EXPECT_EQ(out, kOldTarget);
}

TEST_F(AssemblyTest, LargestLayoutThatFits) {
    // 37 + 65,497 + 1 = 65,535: the music starts at the last 16-bit offset.
    setStrings(std::string(65497, 't'), "", "");
    emitAll({1, 2, 3});
    Bytes out = assemble();
    EXPECT_TRUE(fake.output.empty()) << fake.output.substr(0, 200);
    ASSERT_EQ(out.size(), 65535u + 3);
    EXPECT_EQ(le16(out, 8), 65535);
    EXPECT_EQ(slice(out, 65535, 3), (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace pelkon::testing
