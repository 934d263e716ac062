/*
 * Tests how the header chunk is read and how track chunks are found. A table drives the header
 * stage over small images and compares the console output with the global header, source and
 * timing state left behind. Further tests call readHeaderChunk and openTrackChunk directly on a
 * loaded image, and the last group converts whole files and checks the exit value, the messages
 * and what is left in the target directory.
 */
#include <ostream>
#include <string>
#include <vector>

#include "app/driver.h"
#include "cli_text.h"
#include "convert/time_base.h"
#include "fixture.h"
#include "job/errors.h"
#include "midi_in/header.h"

namespace pelkon::testing {
namespace {

// Takes `bytes` by value, so the caller's image stays as it was.
Bytes withBytes(Bytes bytes, const Bytes& more) {
    append(bytes, more);
    return bytes;
}

// Header with any length field and raw format/tracks/division bytes.
Bytes rawHeader(uint32_t length, const Bytes& fields) {
    Bytes out{'M', 'T', 'h', 'd'};
    append(out, be32(length));
    append(out, fields);
    return out;
}

// The full console text of each error with its line ends, since the tests compare the whole output
// and not a part of it.
const std::string kError8 = "\nError XX08 : Not recognized second format of DIVISION\n";
const std::string kError9 = "\nError XX09 : Unknown file format\n";
const std::string kError13 = "\nError XX13 : Music tempo of 0 gives no time base\n";
const std::string kError14 = "\nError XX14 : Division and tempo give less than one tick per second\n";

// One image and the state expected after the header stage. An empty `output` also means that the
// job must still be good. Fields the reader never reached are expected to be 0.
struct HeaderCase {
    const char* name;
    Bytes image;
    std::string output;  // error lines, exactly
    uint16_t format, tracks, division;
    uint32_t cursorAfter;
    bool endAfter;
    uint64_t tickRatio;  // 0: not computed
    // Last and with a default, so that only the rows about tempo need to name it.
    uint16_t tempoBpm = 120;
};

// Test names in listings, not the bytes of the case.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// Refused rows show how far reading got. Format 3 is stored before it is checked, so it stays in
// the state with the cursor at 4 + 4 + 2 = 10. A division cut after 0x01 reads as 0x0100, the
// absent byte counting as 0. Cut after 0x80 it reads as 0x8000, yet gives error 9 and not 8,
// because the end of input is tested before the division's range. The ratios fit 64000 * 60 /
// (division * tempo) rounded down: 3840000 / (96 * 120) gives 333.
const HeaderCase kHeaderCases[] = {
    {"Format1TwoTracks", headerChunk(1, 2, 96), "", 1, 2, 96, 14, false, 333},
    {"Format0", headerChunk(0, 1, 480), "", 0, 1, 480, 14, false, 66},
    {"Format2Passes", headerChunk(2, 3, 96), "", 2, 3, 96, 14, false, 333},
    {"Format3Refused", headerChunk(3, 2, 96), kError9, 3, 0, 0, 10, false, 0},
    {"TrackChunkFirst", withBytes(trackChunk({0x00, 0xFF, 0x2F, 0x00}), headerChunk(0, 1, 96)), kError9, 0, 0, 0, 4,
     false, 0},
    {"TimeCodeDivision", rawHeader(6, {0, 1, 0, 1, 0xE7, 0x28}), kError8, 1, 1, 0xE728, 14, false, 0},
    {"EmptyFile", {}, kError9, 0, 0, 0, 0, true, 0},
    {"ShorterThanAnId", {'M', 'T', 'h'}, kError9, 0, 0, 0, 3, true, 0},
    {"LengthNotUsed", withBytes(rawHeader(8, {0, 0, 0, 1, 0, 96}), {0, 0}), "", 0, 1, 96, 14, false, 333},
    // Cut off inside the header: refused, whatever the bytes that are there say.
    {"EndsInsideDivision", rawHeader(6, {0, 0, 0, 1, 0x01}), kError9, 0, 1, 0x100, 13, true, 0},
    {"EndsInsideDivisionHighBit", rawHeader(6, {0, 0, 0, 1, 0x80}), kError9, 0, 1, 0x8000, 13, true, 0},
    {"EndsBeforeDivision", rawHeader(6, {0, 0, 0, 1}), kError9, 0, 1, 0, 12, true, 0},
    {"DivisionZero", headerChunk(0, 1, 0), kError14, 0, 1, 0, 14, false, 0},
    {"DivisionTimesTempoBelow60", headerChunk(0, 1, 1), kError14, 0, 1, 1, 14, false, 0, 59},
    {"DivisionTimesTempoExactly60", headerChunk(0, 1, 1), "", 0, 1, 1, 14, false, 64000, 60},
    {"TempoZero", headerChunk(0, 1, 96), kError13, 0, 1, 96, 14, false, 0, 0},
};

// WithParamInterface adds the parameter to a fixture that already has its own base class.
class HeaderStageTest : public PelkonTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderStageTest, ReadsAndChecks) {
    const HeaderCase& c = GetParam();
    loadImage(c.image);
    // Set before the stage runs, since the expected ratio depends on the tempo as well as on the
    // division.
    timing.tempoBpm = c.tempoBpm;
    ByteCursor cursor = 0;
    runHeaderStage(cursor);
    EXPECT_EQ(fake.output, c.output);
    EXPECT_EQ(jobOk(), c.output.empty());
    EXPECT_EQ(header.smfFormat, c.format);
    EXPECT_EQ(header.trackCount, c.tracks);
    // No track has been opened yet, so the remaining count still equals the announced one.
    EXPECT_EQ(header.tracksRemaining, c.tracks);
    EXPECT_EQ(header.division, c.division);
    EXPECT_EQ(cursor, c.cursorAfter);
    EXPECT_EQ(source.endOfInput, c.endAfter);
    EXPECT_EQ(timing.tickRatio, c.tickRatio);
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, HeaderStageTest, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

class TrackChunkTest : public PelkonTest {};

// The extra header bytes sit where the first track identifier is expected.
TEST_F(TrackChunkTest, LongHeaderPutsExtraBytesBeforeTheTrack) {
    // The reader stops at 14 whatever the length field says. The next four bytes are therefore 0,
    // 0, 'M', 'T', which match no identifier.
    Bytes file = withBytes(rawHeader(8, {0, 0, 0, 1, 0, 96, 0, 0}), trackChunk({0x00, 0xFF, 0x2F, 0x00}));
    loadImage(file);
    ByteCursor cursor = 0;
    readHeaderChunk(cursor);
    ASSERT_TRUE(jobOk());
    uint32_t length = 0;
    EXPECT_FALSE(openTrackChunk(cursor, length, 1, 1));
    EXPECT_EQ(fake.output, kError9);
    EXPECT_EQ(cursor, 18u);  // past the four bytes the identifier read took
}

TEST_F(TrackChunkTest, LengthIsAFull32BitValue) {
    // The top byte is above 0x7F to show that the length is unsigned. No data follow: opening a
    // chunk reads its eight bytes and does not check that the announced data exist.
    Bytes file{'M', 'T', 'r', 'k', 0x81, 0x02, 0x03, 0x04};
    loadImage(file);
    ByteCursor cursor = 0;
    uint32_t length = 0;
    EXPECT_TRUE(openTrackChunk(cursor, length, 1, 1));
    EXPECT_EQ(length, 0x81020304u);
    EXPECT_EQ(cursor, 8u);
    EXPECT_TRUE(fake.output.empty());
}

// Whole files: how the track walk meets missing and foreign chunks.
class TrackWalkTest : public PelkonTest {};

// The failure shows up only after two good tracks, and the target from before must survive it.
TEST_F(TrackWalkTest, ThreeAnnouncedTwoPresentReportsOnce) {
    Track a, b;
    a.event(0, {0x90, 60, 100}).end(10);
    b.event(5, {0x90, 62, 100}).end(10);
    Bytes file = headerChunk(1, 3, 96);
    append(file, trackChunk(a.data()));
    append(file, trackChunk(b.data()));
    placeOldTarget();
    EXPECT_EQ(convert(file), 1);
    // Counts errors of any number, so a second, different one would fail the test too.
    EXPECT_EQ(countOf(fake.output, "Error XX"), 1) << fake.output;
    EXPECT_EQ(countOf(fake.output, kError9), 1);
    EXPECT_EQ(target(), kOldTarget);
}

TEST_F(TrackWalkTest, ForeignChunkStopsTheWalk) {
    Track a, c;
    a.event(0, {0x90, 60, 100}).end(10);
    c.event(0, {0x90, 62, 100}).end(10);
    Bytes file = headerChunk(1, 3, 96);
    append(file, trackChunk(a.data()));
    // A well-formed chunk with a correct length of 2: it could be stepped over, but the walk must
    // stop here instead.
    append(file, {'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 0xAA, 0xBB});
    append(file, trackChunk(c.data()));
    EXPECT_EQ(convert(file), 1);
    // Track 1 meets "XYZW": the one error, and no track after it is looked for.
    EXPECT_EQ(countOf(fake.output, kError9), 1) << fake.output;
    // Not a file cut off: the words of error 9 alone.
    EXPECT_EQ(fake.errors, "pelkon: " + dir.file("in.mid") + ": unknown file format (error 9)\n");
    EXPECT_FALSE(exists(dir.file("out.kbx")));
}

TEST_F(TrackWalkTest, LongChunkIsSkippedByItsWholeLength) {
    // Track 0: one system-exclusive event whose data fill 70,000 chunk bytes.
    Bytes sysexData(70000 - 1 - 1 - 3 - 4, 0x11);
    sysexData.back() = 0xF7;
    Track a;
    a.raw({0x00, 0xF0});
    a.raw(varLen(static_cast<uint32_t>(sysexData.size())));
    a.raw(sysexData);
    a.end();
    // Delta 1, status 1, length 3, data 69,991 and the end event 4 make 70,000. That is more than
    // 16 bits hold, so a length cut to 16 bits would look for track 1 inside the data.
    ASSERT_EQ(a.data().size(), 70000u);
    Track b;
    b.event(0, {0x90, 62, 100}).end(96);
    EXPECT_EQ(convert(midiFile(1, 96, {a, b})), 0) << fake.output.substr(0, 400);
    // Track 1's note on output channel 0; closing delta 32 at 333.
    Bytes expected{0x00, 0x90, 62, 100, 0x20, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(music(), expected);
}

// A file that ends inside its header, or before an announced track chunk,
// is refused with words on standard error: no target.
TEST_F(TrackWalkTest, FileEndingBeforeItsMusicIsRefused) {
    struct Case {
        const char* name;
        Bytes file;
        const char* words;
    };
    Bytes twoOfThree = headerChunk(1, 3, 96);
    append(twoOfThree, trackChunk(Track().event(0, {0x90, 60, 100}).end(10).data()));
    append(twoOfThree, trackChunk(Track().event(0, {0x90, 62, 100}).end(10).data()));
    // The identifier is whole but only two of the four length bytes exist, so the chunk is
    // recognised and still refused.
    Bytes chunkHeadCut = headerChunk(0, 1, 96);
    append(chunkHeadCut, {'M', 'T', 'r', 'k', 0, 0});
    const Case cases[] = {
        {"inside the division", rawHeader(6, {0, 0, 0, 1, 0x01}), "the file ends inside its header"},
        {"after the header", headerChunk(0, 1, 96), "the file ends before track chunk 1 of 1"},
        {"inside a chunk's length", chunkHeadCut, "the file ends before track chunk 1 of 1"},
        {"before the third chunk", twoOfThree, "the file ends before track chunk 3 of 3"},
    };
    for (const Case& c : cases) {
        // The cases share one test, and the program's state is global: an endOfInput left by one
        // case would spoil the next.
        resetProgramState();
        fake.output.clear();
        fake.errors.clear();
        EXPECT_EQ(convert(c.file), 1) << c.name << ": " << fake.output;
        EXPECT_EQ(countOf(fake.output, kError9), 1) << c.name;
        // One line: where it ends, with the error's number.
        EXPECT_EQ(fake.errors, "pelkon: " + dir.file("in.mid") + ": " + c.words + " (error 9)\n") << c.name;
        // Only the input may remain, which rules out a partly written target and any other file
        // left beside it.
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.mid"})) << c.name;
    }
}

// The chunk order of the table's TrackChunkFirst row, here through a whole conversion: the banner
// and one error are the entire output, and the directory gains no file.
TEST_F(TrackWalkTest, TrackChunkFirstLeavesTheOldTarget) {
    Bytes file = withBytes(trackChunk({0x00, 0x90, 60, 100, 0x00, 0xFF, 0x2F, 0x00}), headerChunk(0, 1, 96));
    placeOldTarget();
    EXPECT_EQ(convert(file), 1);
    EXPECT_EQ(fake.output, kBanner + kError9);
    EXPECT_EQ(target(), kOldTarget);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.mid", "out.kbx"}));
}

}  // namespace
}  // namespace pelkon::testing
