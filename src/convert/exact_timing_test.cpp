// Exact timing: every event of generated files with awkward divisions and
// tempo maps lands on its true clock time rounded once, halves up; the
// header's ticks per quarter note follows the exact last tempo.
#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "conv_support.h"
#include "convert/time_base.h"
#include "fixture.h"
#include "tagged_song.h"

namespace pelkon::testing {
namespace {

struct SongCase {
    const char* name;
    SongShape shape;
    uint16_t clockRate = 64;
    uint16_t tempoBpm = 120;
};

// Test names in listings, not the bytes of the case.
void PrintTo(const SongCase& c, std::ostream* os) { *os << c.name; }

const std::vector<uint32_t> kOddTempi{428571, 333333, 545454, 600001, 250000, 1000003, 461538};

const SongCase kSongCases[] = {
    {"Division96Format0", {0, 96, 4, 300, 200, {428571, 333333, 545454}, 1}},
    {"Division120Format1", {1, 120, 4, 300, 200, {428571, 600001, 250000, 1000003}, 2}},
    {"Division192ExtremeTempi", {1, 192, 3, 300, 200, {7, 16777215, 428571, 1}, 3}},
    {"Division240FastClock", {1, 240, 3, 300, 500, kOddTempi, 4}, 1000},
    {"Division384StartTempoOnly", {1, 384, 2, 400, 300, {}, 5}, 64, 97},
    {"Division480TempoInEveryTrack", {1, 480, 8, 150, 480, kOddTempi, 6}, 50, 133},
    {"Division960Format0", {0, 960, 3, 300, 2000, kOddTempi, 7}},
    // Some 90 minutes at a 2000 Hz clock: exact times past 64 bits of units.
    {"Division960LongPiece", {1, 960, 2, 2000, 200000, kOddTempi, 8}, 2000},
    // Some 69 hours at 10,000 Hz.
    {"Division96VeryLongPiece", {0, 96, 2, 1000, 1000000, {428571, 545454, 600001}, 9}, 10000, 71},
};

// The KBX music data's time of each tag against its true time; the first
// few misses are reported.
void expectExactTimes(const TaggedSong& song, const Bytes& music, uint16_t clockRate, uint16_t tempoBpm) {
    std::string problem;
    std::vector<std::pair<uint32_t, uint64_t>> got = tagTimes(music, problem);
    EXPECT_EQ(problem, "");
    std::set<uint32_t> tags;
    for (const auto& event : got) tags.insert(event.first);
    ASSERT_EQ(got.size(), song.tagTicks.size());
    ASSERT_EQ(tags.size(), song.tagTicks.size());  // each event once
    std::vector<Fraction> truth = trueClockTimes(song, clockRate, tempoBpm);
    int misses = 0;
    for (const auto& [tag, ticks] : got) {
        ASSERT_LT(tag, truth.size());
        bool rounded = ticks == roundHalfUp(truth[tag]);
        bool near = withinHalfTick(ticks, truth[tag]);
        if ((!rounded || !near) && ++misses <= 5) {
            ADD_FAILURE() << "tag " << tag << " at source tick " << song.tagTicks[tag] << ": " << ticks
                          << " clock ticks, true time " << text(truth[tag]);
        }
    }
    EXPECT_EQ(misses, 0);
}

std::vector<std::string> switchesOf(const SongCase& c) {
    return {"/C:" + std::to_string(c.clockRate), "/T:" + std::to_string(c.tempoBpm)};
}

class ExactTimingSongTest : public PelkonTest, public ::testing::WithParamInterface<SongCase> {};

TEST_P(ExactTimingSongTest, EveryEventWithinHalfATick) {
    const SongCase& c = GetParam();
    TaggedSong song = makeTaggedSong(c.shape);
    ASSERT_LE(song.tagTicks.size(), 16384u);  // tags fit two data bytes
    std::vector<std::string> args = switchesOf(c);
    args.push_back("--exact-timing");
    ASSERT_EQ(convert(song.file, args), 0) << fake.output;
    expectExactTimes(song, music(), c.clockRate, c.tempoBpm);
    Bytes out = target();
    ASSERT_GE(out.size(), 37u);
    EXPECT_EQ(out[10] | (out[11] << 8), exactTicksPerQuarter(song, c.clockRate, c.tempoBpm));
}

INSTANTIATE_TEST_SUITE_P(Table, ExactTimingSongTest, ::testing::ValuesIn(kSongCases),
                         [](const ::testing::TestParamInfo<SongCase>& info) { return info.param.name; });

class ExactTimingTest : public ConvTest {};

// The same check finds the default's drift: the ratio in thousandths runs
// fast at division 480.
TEST_F(ExactTimingTest, DefaultTimingIsTheClassicOne) {
    TaggedSong song = makeTaggedSong({1, 480, 3, 300, 480, kOddTempi, 10});
    ASSERT_EQ(convert(song.file), 0) << fake.output;
    std::string problem;
    std::vector<std::pair<uint32_t, uint64_t>> got = tagTimes(music(), problem);
    ASSERT_EQ(got.size(), song.tagTicks.size()) << problem;
    std::vector<Fraction> truth = trueClockTimes(song, 64, 120);
    int off = 0;
    for (const auto& [tag, ticks] : got) off += !withinHalfTick(ticks, truth.at(tag));
    EXPECT_GT(off, 100);
}

// The option changes times and the header's ticks per quarter note only:
// the console shows the same lines (Set Tempo with its whole beats per
// minute), the events come in the same order.
TEST_F(ExactTimingTest, ConsoleAndEventOrderAsWithoutTheOption) {
    TaggedSong song = makeTaggedSong({1, 120, 3, 100, 100, {428571, 555555}, 11});
    ASSERT_EQ(convert(song.file), 0) << fake.output;
    std::string plainOutput = fake.output;
    Bytes plain = target();
    freshRun();
    ASSERT_EQ(convert(song.file, {"--exact-timing"}), 0) << fake.output;
    Bytes exact = target();
    EXPECT_EQ(fake.output, plainOutput);
    EXPECT_NE(fake.output.find(" Meta event         Set Tempo Track # "), std::string::npos);
    ASSERT_GE(plain.size(), 37u);
    ASSERT_GE(exact.size(), 37u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 10, exact.begin()));
    EXPECT_TRUE(std::equal(plain.begin() + 12, plain.begin() + 37, exact.begin() + 12));
    std::string problem;
    std::vector<uint32_t> plainOrder, exactOrder;
    for (const auto& event : tagTimes(musicOf(plain), problem)) plainOrder.push_back(event.first);
    for (const auto& event : tagTimes(musicOf(exact), problem)) exactOrder.push_back(event.first);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(plainOrder.size(), song.tagTicks.size());
    EXPECT_EQ(exactOrder, plainOrder);
}

TEST_F(ExactTimingTest, HeaderTicksPerQuarter) {
    struct Row {
        bool exact;
        uint16_t clockRate, tempoBpm;
        uint32_t lastTempoMicros;
        uint16_t expected;
    };
    const Row rows[] = {
        {false, 64, 120, 0, 32},
        {true, 64, 120, 0, 32},
        {false, 64, 97, 0, 39},          // 39.59 cut
        {true, 64, 97, 0, 40},           // 39.59 rounded
        {false, 64, 108, 555555, 35},    // 108 beats per minute, cut
        {true, 64, 108, 555555, 36},     // 35.56 from the microseconds
        {true, 2, 120, 250000, 1},       // half a tick rounds up
        {true, 2000, 120, 500000, 1000},
        {true, 65535, 3, 16777215, 0xFFFF},
        {true, 65535, 1, 0, 0xFFFF},
        {true, 64, 0, 0, 0xFFFF},
        {true, 0, 120, 428571, 0},
    };
    for (const Row& r : rows) {
        timing = TimeBase{};
        timing.exactTiming = r.exact;
        timing.clockRate = r.clockRate;
        timing.tempoBpm = r.tempoBpm;
        timing.lastTempoMicros = r.lastTempoMicros;
        EXPECT_EQ(headerTicksPerQuarter(), r.expected)
            << r.exact << " " << r.clockRate << " " << r.tempoBpm << " " << r.lastTempoMicros;
    }
}

}  // namespace
}  // namespace pelkon::testing
