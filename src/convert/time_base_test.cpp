#include <ostream>
#include <string>
#include <vector>

#include "cli_text.h"
#include "convert/time_base.h"
#include "fixture.h"
#include "job/errors.h"
#include "kbx_out/output_stream.h"

namespace pelkon::testing {
namespace {

Bytes heldMusic() {
    return Bytes(outputBuffer.bytes, outputBuffer.bytes + heldBytes());
}

struct TimeStep {
    bool tempo;          // a Set Tempo event instead of a channel event
    uint64_t value;      // source ticks, or microseconds per quarter note
    uint32_t length = 3; // the Set Tempo's stated length
};
TimeStep delta(uint64_t ticks) { return {false, ticks}; }
TimeStep tempo(uint32_t micros, uint32_t length = 3) { return {true, micros, length}; }

Bytes deltas(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values) append(out, varLen(v));
    return out;
}

struct TimeCase {
    const char* name;
    uint16_t division, clockRate, tempoBpm;
    uint64_t firstRatio;
    std::vector<TimeStep> steps;
    Bytes music;
    std::string printed;
    uint64_t lastRatio;
    uint16_t lastTempo;
};

// Test names in listings, not the bytes of the case.
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

const TimeCase kTimeCases[] = {
    {"WorkedExample", 96, 64, 120, 333,
     {delta(0), delta(96), delta(96), delta(48), delta(1), delta(2), tempo(250000), delta(96)},
     {0x00, 0x20, 0x20, 0x10, 0x00, 0x01, 0x10}, "240\n", 166, 240},
    {"FractionIsNotLost", 96, 64, 120, 333, {delta(1), delta(2)}, {0x00, 0x01}, "", 333, 120},
    {"SameTimeGivesZero", 96, 64, 120, 333, {delta(10), delta(0), delta(0)}, {0x03, 0x00, 0x00}, "", 333, 120},
    {"HalvesRoundUp", 64, 64, 120, 500, {delta(1), delta(1), delta(1)}, {0x01, 0x00, 0x01}, "", 500, 120},
    {"ClockZero", 96, 0, 120, 0, {delta(96), delta(100000), tempo(250000), delta(5)}, {0x00, 0x00, 0x00}, "240\n", 0,
     240},
    {"TempoKeepsRatio", 96, 64, 120, 333, {delta(96), tempo(500000), delta(96)}, {0x20, 0x20}, "120\n", 333, 120},
    {"TempoMeasuresAfresh", 96, 64, 120, 333, {delta(96), tempo(250000), delta(0), delta(96)}, {0x20, 0x00, 0x10},
     "240\n", 166, 240},
    {"TempoQuotientKeepsLow16Bits", 96, 64, 120, 333, {tempo(900)}, {}, "1130\n", 0, 1130},
    {"TempoPrintedSigned", 96, 64, 120, 333, {tempo(1)}, {}, "-30976\n", 0, 34560},
    {"SlowTempo", 96, 64, 120, 333, {tempo(600000), delta(96)}, {0x26}, "100\n", 400, 100},
    {"LargestDeltaFits", 32, 64, 120, 1000, {delta(0x0FFFFFFF), delta(1)}, {0xFF, 0xFF, 0xFF, 0x7F, 0x01}, "", 1000,
     120},
    // 2000 Hz: elapsed x ratio passes 2^32 after some 412,000 source ticks.
    {"LongTimeAtFastClock", 96, 2000, 120, 10416, {delta(400000), delta(100000), delta(1)},
     deltas({4166400, 1041600, 10}), "", 10416, 120},
    // 10,000 Hz: microseconds x clock passes 2^32 at 120 beats per minute.
    {"TempoAtFastClock", 96, 10000, 60, 104166, {delta(96), tempo(500000), delta(96)}, deltas({10000, 5000}),
     "120\n", 52083, 120},
};

class TimeBaseTest : public PelkonTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(TimeBaseTest, DeltasAndTempo) {
    const TimeCase& c = GetParam();
    timing.division = c.division;
    timing.clockRate = c.clockRate;
    timing.tempoBpm = c.tempoBpm;
    initTickRatio();
    EXPECT_EQ(timing.tickRatio, c.firstRatio);
    for (const TimeStep& s : c.steps) {
        if (!s.tempo) {
            emitDelta(s.value);
            continue;
        }
        uint32_t micros = static_cast<uint32_t>(s.value);
        // One byte beyond the three of the payload: it must stay unread.
        loadImage({uint8_t(micros >> 16), uint8_t(micros >> 8), uint8_t(micros), 0xEE});
        ByteCursor cursor = 0;
        handleSetTempo(cursor, s.length, 0);
        EXPECT_EQ(cursor, 3u);
    }
    EXPECT_EQ(heldMusic(), c.music);
    EXPECT_EQ(fake.output, c.printed);
    EXPECT_EQ(timing.tickRatio, c.lastRatio);
    EXPECT_EQ(timing.tempoBpm, c.lastTempo);
    EXPECT_TRUE(jobOk());
}

INSTANTIATE_TEST_SUITE_P(Table, TimeBaseTest, ::testing::ValuesIn(kTimeCases),
                         [](const ::testing::TestParamInfo<TimeCase>& info) { return info.param.name; });

TEST(WriteVarLenTest, Encodings) {
    const std::pair<uint32_t, Bytes> cases[] = {
        {0, {0x00}},
        {32, {0x20}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {200, {0x81, 0x48}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x81, 0x80, 0x00}},
        {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
        {0x200000, {0x81, 0x80, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const auto& [value, bytes] : cases) {
        outputBuffer = OutputBuffer{};
        writeVarLen(value);
        EXPECT_EQ(heldMusic(), bytes) << value;
    }
    outputBuffer = OutputBuffer{};
}

class TimeBaseErrorTest : public PelkonTest {};

TEST_F(TimeBaseErrorTest, DeltaBeyondFourBytesIsRefused) {
    timing.division = 32;  // 1000: one output tick per source tick
    initTickRatio();
    emitDelta(0x10000000);
    EXPECT_EQ(fake.output, "\nError XX16 : Delta time too large for the music file\n");
    EXPECT_EQ(heldBytes(), 0);
    EXPECT_FALSE(jobOk());
}

TEST_F(TimeBaseErrorTest, SetTempoOfZero) {
    timing.division = 96;
    initTickRatio();
    loadImage({0, 0, 0});
    ByteCursor cursor = 0;
    handleSetTempo(cursor, 3, 0);
    EXPECT_EQ(cursor, 3u);
    EXPECT_EQ(fake.output, "\nError XX15 : Set Tempo of 0 microseconds per quarter note\n");
    EXPECT_EQ(timing.tickRatio, 333u);
    EXPECT_EQ(timing.tempoBpm, 120);
    EXPECT_FALSE(jobOk());
}

// The time base through whole runs: each refusal prints its line and leaves
// the old target as it was, with no file of the run beside it.
struct RunCase {
    const char* name;
    Bytes file;
    std::vector<std::string> extra;
    std::string line;
};

// Test names in listings, not the bytes of the case.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

Bytes format0(uint16_t division, const Track& track) {
    return midiFile(0, division, {track});
}

std::vector<RunCase> runCases() {
    Track plain;
    plain.event(0, {0x90, 60, 100}).end(96);
    Track zeroTempo;
    zeroTempo.tempo(0, 0).event(0, {0x90, 60, 100}).end(96);
    Track farNote;
    farNote.event(0x0FFFFFFF, {0x90, 60, 100}).end();
    return {
        {"TempoSwitchZero", format0(96, plain), {"/T:0"}, "\nError XX13 : Music tempo of 0 gives no time base\n"},
        {"DivisionZero", format0(0, plain), {}, "\nError XX14 : Division and tempo give less than one tick per second\n"},
        {"DivisionTimesTempoBelow60", format0(1, plain), {"/T:59"},
         "\nError XX14 : Division and tempo give less than one tick per second\n"},
        {"SetTempoZero", format0(96, zeroTempo), {}, "\nError XX15 : Set Tempo of 0 microseconds per quarter note\n"},
        {"DeltaTooLarge", format0(1, farNote), {}, "\nError XX16 : Delta time too large for the music file\n"},
    };
}

class TimeBaseRunTest : public PelkonTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(TimeBaseRunTest, RefusedWithItsLine) {
    const RunCase& c = GetParam();
    placeOldTarget();
    EXPECT_EQ(convert(c.file, c.extra), 1);
    EXPECT_EQ(countOf(fake.output, "Error XX"), 1) << fake.output;
    EXPECT_NE(fake.output.find(c.line), std::string::npos) << fake.output;
    EXPECT_EQ(target(), kOldTarget);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"in.mid", "out.kbx"}));
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, TimeBaseRunTest, ::testing::ValuesIn(runCases()),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// The same refusals with exact timing.
std::vector<RunCase> exactRunCases() {
    std::vector<RunCase> cases = runCases();
    for (RunCase& c : cases) c.extra.push_back("--exact-timing");
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Exact, TimeBaseRunTest, ::testing::ValuesIn(exactRunCases()),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// 64-bit time through a whole run at 2000 Hz, where the 32-bit product of
// elapsed ticks and ratio would have wrapped.
TEST_F(TimeBaseErrorTest, WholeRunAtFastClockKeepsLongTimes) {
    Track track;
    track.event(400000, {0x90, 60, 100}).event(100000, {0x80, 60, 0}).end();
    ASSERT_EQ(convert(format0(96, track), {"/C:2000"}), 0) << fake.output;
    Bytes expected = varLen(4166400);
    append(expected, {0x90, 60, 100});
    append(expected, varLen(1041600));
    append(expected, {0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(music(), expected);
    Bytes out = target();
    ASSERT_GE(out.size(), 37u);
    EXPECT_EQ(le16(out, 10), 1000);  // ticks per quarter, not cut to 16 bits
    EXPECT_EQ(le16(out, 12), 2000);
}


// A Set Tempo cut short by the end of the file is no tempo of 0: the music
// converted so far stays and is closed, as with any file that ends early.
TEST_F(TimeBaseErrorTest, SetTempoCutShortByTheEndOfTheFile) {
    Track track;
    track.event(0, {0x90, 60, 100}).raw({0x00, 0xFF, 0x51, 0x03, 0x07});
    Bytes file = headerChunk(0, 1, 96);
    append(file, {'M', 'T', 'r', 'k'});
    append(file, be32(100));  // the chunk claims more than the file holds
    append(file, track.data());
    EXPECT_EQ(convert(file), 0) << fake.output;
    EXPECT_EQ(fake.output.find("Error"), std::string::npos) << fake.output;
    EXPECT_NE(fake.output.find(" Meta event         Set Tempo Track # 0 \n"), std::string::npos) << fake.output;
    EXPECT_EQ(music(), (Bytes{0x00, 0x90, 60, 100, 0x00, 0xFF, 0x2F, 0x00}));
}

}  // namespace
}  // namespace pelkon::testing
