// The built program with --exact-timing: times from the source's tempo map,
// the header's ticks per quarter note, where the option may stand, and the
// time-base refusals kept.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "conv_support.h"
#include "files.h"
#include "midi_builder.h"
#include "tagged_song.h"

namespace pelkon::testing {
namespace {

struct Conversion {
    RunResult result;
    Bytes target;
};

// Converts `midi` (in.mid) to out.kbx in a fresh directory.
Conversion convertIn(const Bytes& midi, const std::vector<std::string>& args) {
    TempDir dir;
    writeBytes(dir.file("in.mid"), midi);
    RunOptions options;
    options.workingDirectory = dir.path();
    Conversion run;
    run.result = runCommand(PELKON_BINARY, args, options);
    if (exists(dir.file("out.kbx"))) run.target = readBytes(dir.file("out.kbx"));
    return run;
}

// Division 480: 100 quarter notes at 500,000 microseconds are 50 s, 3200
// ticks of the 64 Hz clock; then 428,571 microseconds, 27.428544 ticks a
// quarter note.
Bytes twoTempoSong() {
    Track conductor, piano;
    conductor.tempo(0, 500000).tempo(48000, 428571).end();
    piano.event(0, {0x90, 60, 100}).event(48000, {0x80, 60, 0}).event(3360, {0x90, 62, 100}).event(480, {0x80, 62, 0}).end();
    return midiFile(1, 480, {conductor, piano});
}

TEST(ExactTimingBinary, TimesFromTheTempoMap) {
    Conversion exact = convertIn(twoTempoSong(), {"--exact-timing", "in.mid", "out.kbx"});
    ASSERT_EQ(exact.result.status, 0) << exact.result.output;
    // 3200; 3200 + 7 x 27.428544 = 3391.9998 -> 3392; 3419.43 -> 3419.
    EXPECT_EQ(musicOf(exact.target), concat({{0x00, 0x90, 60, 100}, varLen(3200), {0x80, 60, 0},
                                             varLen(192), {0x90, 62, 100, 27, 0x80, 62, 0, 0x00, 0xFF, 0x2F, 0x00}}));
    EXPECT_EQ(le16(exact.target, 10), 27);  // 27.43 ticks a quarter note

    // The default: 66 thousandths of a tick per source tick, 32 ms short of
    // 50 s; the header from 140 beats per minute.
    Conversion classic = convertIn(twoTempoSong(), {"in.mid", "out.kbx"});
    ASSERT_EQ(classic.result.status, 0) << classic.result.output;
    EXPECT_EQ(musicOf(classic.target), concat({{0x00, 0x90, 60, 100}, varLen(3168), {0x80, 60, 0},
                                               varLen(192), {0x90, 62, 100, 27, 0x80, 62, 0, 0x00, 0xFF, 0x2F, 0x00}}));
    EXPECT_EQ(le16(classic.target, 10), 27);
    EXPECT_EQ(exact.result.output, classic.result.output);
}

// A generated file with tempo changes in three of five tracks, division 384,
// a 100 Hz clock and a start tempo of 93: every event on its true time,
// rounded once.
TEST(ExactTimingBinary, EveryEventOfAGeneratedFile) {
    TaggedSong song = makeTaggedSong({1, 384, 5, 400, 3000, {428571, 333333, 600001, 545454, 250000, 461538}, 21});
    Conversion run = convertIn(song.file, {"in.mid", "/C:100", "--exact-timing", "out.kbx", "/T:93"});
    ASSERT_EQ(run.result.status, 0) << run.result.output;
    std::string problem;
    std::vector<std::pair<uint32_t, uint64_t>> got = tagTimes(musicOf(run.target), problem);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(got.size(), song.tagTicks.size());
    std::vector<Fraction> truth = trueClockTimes(song, 100, 93);
    std::set<uint32_t> seen;
    for (const auto& [tag, ticks] : got) {
        ASSERT_LT(tag, truth.size());
        EXPECT_TRUE(seen.insert(tag).second) << "tag " << tag << " twice";
        EXPECT_EQ(ticks, roundHalfUp(truth[tag])) << "tag " << tag << ", true time " << text(truth[tag]);
        EXPECT_TRUE(withinHalfTick(ticks, truth[tag])) << "tag " << tag;
    }
    // 100 Hz x 545,454 microseconds, the last tempo: 54.55 ticks a quarter note.
    ASSERT_EQ(exactTicksPerQuarter(song, 100, 93), 55);
    EXPECT_EQ(le16(run.target, 10), 55);
}

// Before, between or after the names the option does the same; after "--"
// it is a name.
TEST(ExactTimingBinary, WhereTheOptionStands) {
    Conversion first = convertIn(twoTempoSong(), {"--exact-timing", "in.mid", "out.kbx"});
    ASSERT_EQ(first.result.status, 0);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"in.mid", "--exact-timing", "out.kbx"}, {"in.mid", "out.kbx", "--exact-timing"}}) {
        Conversion other = convertIn(twoTempoSong(), args);
        EXPECT_EQ(other.result.status, 0) << args[1];
        EXPECT_EQ(other.target, first.target) << args[1];
    }
    Conversion asName = convertIn(twoTempoSong(), {"--", "--exact-timing", "out.kbx"});
    EXPECT_EQ(asName.result.status, 1);
    EXPECT_NE(asName.result.output.find("\nError XX04 : Cannot open file - --EXACT-TIMING\n"), std::string::npos)
        << asName.result.output;
}

// The time base refuses what it refuses without the option.
TEST(ExactTimingBinary, TimeBaseRefusals) {
    Track plain, zeroTempo, farNote;
    plain.event(0, {0x90, 60, 100}).end(96);
    zeroTempo.event(0, {0x90, 60, 100}).tempo(96, 0).event(0, {0x80, 60, 0}).end();
    farNote.event(0x0FFFFFFF, {0x90, 60, 100}).end();
    const struct {
        Bytes file;
        std::vector<std::string> extra;
        std::string line;
    } cases[] = {
        {midiFile(0, 96, {plain}), {"/T:0"}, "\nError XX13 : Music tempo of 0 gives no time base\n"},
        {midiFile(0, 0, {plain}), {}, "\nError XX14 : Division and tempo give less than one tick per second\n"},
        {midiFile(1, 96, {zeroTempo}), {}, "\nError XX15 : Set Tempo of 0 microseconds per quarter note\n"},
        {midiFile(0, 1, {farNote}), {}, "\nError XX16 : Delta time too large for the music file\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"in.mid", "out.kbx", "--exact-timing"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Conversion run = convertIn(c.file, args);
        EXPECT_EQ(run.result.status, 1) << c.line;
        EXPECT_NE(run.result.output.find(c.line), std::string::npos) << run.result.output;
        EXPECT_TRUE(run.target.empty()) << c.line;
    }
}

}  // namespace
}  // namespace pelkon::testing
