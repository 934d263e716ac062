// The survey of one source, as the dry run and a collection use it: what it
// finds, that it makes and asks nothing, and that it may run again and again
// in one process.
#include <gtest/gtest.h>

#include "app/driver.h"
#include "app/dry_run.h"
#include "conv_support.h"
#include "fixture.h"
#include "instruments/instruments.h"

namespace pelkon::testing {
namespace {

// Gives the tests a request built from a file name in the test directory and the text of a map.
class Survey : public ConvTest {
protected:
    SurveyRequest request(const std::string& name, const std::string& map) {
        SurveyRequest r;
        r.sourcePath = dir.file(name);
        MapFault fault;
        // A map that does not parse fails the test with the parser's reason, but the request is
        // still returned.
        EXPECT_TRUE(r.map.parse(map, fault)) << fault.what;
        return r;
    }
};

// One track of 96 ticks, a single quarter note at division 96. Channel 0 sets program 0 twice,
// channel 9 plays a note with no program change before it, and channel 1 sets program 33 at the
// very end. That gives a repeated change, one that has to be added, and a program the maps below
// may leave out.
Bytes pianoAndUnsetDrums() {
    Track t;
    t.event(0, {0xC0, 0}).event(0, {0x90, 60, 100}).event(10, {0x99, 36, 100}).event(0, {0xC0, 0});
    t.event(86, {0x80, 60, 0}).event(0, {0xC1, 33}).event(0, {0x91, 40, 1}).end();
    return midiFile(0, 96, {t});
}

// One map line names two candidates for the drums and only the second has a file, while program 33
// has no line at all. So one survey shows a plain find, a fallback and a prompt.
TEST_F(Survey, NeedsInPromptOrderWithCountsAnswersAndFiles) {
    writeBytes(dir.file("a.mid"), pianoAndUnsetDrums());
    writeBytes(dir.file("GM000.TVQ"), instrumentFile(1));
    // The map gives bare names, so the working directory has to be the one that holds the
    // instrument files.
    ScopedWorkingDirectory cwd(dir.path());
    SourceSurvey s = surveySource(request("a.mid", "drums KIT GM###\n0 GM000\n"));
    ASSERT_TRUE(s.converts) << s.error;
    ASSERT_EQ(s.needs.size(), 3u);
    EXPECT_EQ(describeNeed(s.needs[0]), "track 0 channel 00 program 00 (Acoustic Grand Piano): 2 program changes, GM000, " + dir.file("GM000.TVQ"));
    EXPECT_EQ(describeNeed(s.needs[1]),
              "track 0 channel 09 program 00 (drums): 1 program change (1 added), GM000, " + dir.file("GM000.TVQ"));
    // Candidates are tried in map order, and GM### has become GM000 for program 0.
    EXPECT_EQ(s.needs[1].tried, (std::vector<std::string>{"KIT.TVQ", "GM000.TVQ"}));
    EXPECT_TRUE(s.needs[1].byChannel);
    EXPECT_EQ(describeNeed(s.needs[2]), "track 0 channel 01 program 33 (Electric Bass (finger)): 1 program change, ?, asked");
    EXPECT_TRUE(s.needsPerson());
    // The unanswered bass does not count as a missing file; it is needsPerson() that keeps ready()
    // false.
    EXPECT_TRUE(s.allFound());
    EXPECT_FALSE(s.ready());
    EXPECT_EQ(s.outputChannels, 3u);
    // At the default 120 beats a minute a quarter note lasts half a second, which is 32 ticks of
    // the 64 Hz clock.
    EXPECT_EQ(describeTotals(s), "3 output channels, duration 0.500 s");
    // Nothing was shown, asked, written or made; the platform in use is back.
    EXPECT_EQ(fake.output, "");
    // Only the two files written above are there, so the survey left nothing behind.
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"GM000.TVQ", "a.mid"}));
    EXPECT_EQ(&platform(), static_cast<Platform*>(&fake));
    // The request's map was put in the global one for the run, and the closing reset emptied it
    // again.
    EXPECT_TRUE(instruments.map.empty());
}

// Durations round to the nearest millisecond, as kbxdump shows them.
TEST(FormatSeconds, RoundsToTheNearestMillisecond) {
    // The pair at 2000 and 2001 Hz sits on either side of the half: (1000 + 1000) / 2000 is 1,
    // while (1000 + 1000) / 2001 is 0. The largest count goes past 32 bits once multiplied by
    // 1000, and the rate of 0 must give "-" and not divide.
    const struct {
        uint64_t ticks;
        uint16_t rate;
        const char* text;
    } cases[] = {
        {0, 64, "0.000"},       {1, 64, "0.016"},       {3, 64, "0.047"},  // 15.625 and 46.875 ms
        {64, 64, "1.000"},      {1, 1000, "0.001"},     {1, 3, "0.333"},   {2, 3, "0.667"},
        {1, 2000, "0.001"},     {1, 2001, "0.000"},     {615, 64, "9.609"},
        {4294967295ull, 1, "4294967295.000"},           {5, 0, "-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatSeconds(c.ticks, c.rate), c.text) << c.ticks << " ticks at " << c.rate << " Hz";
    }
}

// One source after another, each with its own map; a map extended in memory
// answers what it did not.
TEST_F(Survey, OneAfterAnotherWithAnExtendedMap) {
    writeBytes(dir.file("a.mid"), pianoAndUnsetDrums());
    // A bare header chunk of length 6 with format 9, one track and division 96; the format is what
    // makes it fail.
    writeBytes(dir.file("b.mid"), {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 9, 0, 1, 0, 96});
    writeBytes(dir.file("BASS.TVQ"), instrumentFile(2));
    writeBytes(dir.file("GM000.TVQ"), instrumentFile(1));
    ScopedWorkingDirectory cwd(dir.path());
    SurveyRequest first = request("a.mid", "0 GM000\n");
    SourceSurvey a = surveySource(first);
    ASSERT_EQ(a.needs.size(), 2u);
    EXPECT_TRUE(a.needs[1].asksPerson());

    // A failing source is surveyed between two good ones, so an error left in the global state
    // would show in the last survey.
    SourceSurvey bad = surveySource(request("b.mid", ""));
    EXPECT_FALSE(bad.converts);
    EXPECT_EQ(bad.error, "Error XX09 : Unknown file format");
    EXPECT_TRUE(bad.needs.empty());

    // The entries go into the caller's own request, which the resets between surveys do not touch.
    ASSERT_TRUE(first.map.addProgramEntry(33, {"bass"}));
    // "nosuch" has no file here, so the drums are ready only if the second candidate is tried.
    ASSERT_TRUE(first.map.addChannelEntry(9, 0, {"nosuch", "GM000"}));
    first.clockRate = 128;
    SourceSurvey again = surveySource(first);
    ASSERT_TRUE(again.converts);
    ASSERT_EQ(again.needs.size(), 3u);
    EXPECT_EQ(again.needs[1].added, 1u);
    EXPECT_EQ(again.needs[2].answer, "bass");
    EXPECT_TRUE(again.ready());
    // The same music at 128 Hz in place of 64 takes twice the clock ticks.
    EXPECT_EQ(again.durationTicks, 2 * a.durationTicks);
}

TEST_F(Survey, InstrumentsBeyondTheBlockEndItWithErrorTen) {
    // Programs 0 to 127 in track 0, 0 and 1 again in track 1: 130 pairs.
    Track first, second;
    // All the changes are on channel 0 at tick 0, so the two tracks differ only in their track
    // number and programs.
    for (int program = 0; program < 128; ++program) first.event(0, {0xC0, static_cast<uint8_t>(program)});
    for (int program = 0; program < 2; ++program) second.event(0, {0xC0, static_cast<uint8_t>(program)});
    first.end();
    second.end();
    writeBytes(dir.file("many.mid"), midiFile(1, 96, {first, second}));
    for (int program = 0; program < 128; ++program) {
        char name[16];
        // The three-digit names match what P### becomes for each program, so no need fails for
        // want of a file.
        std::snprintf(name, sizeof name, "P%03d.TVQ", program);
        writeBytes(dir.file(name), instrumentFile(1));
    }
    writeBytes(dir.file("Q000.TVQ"), instrumentFile(2));
    writeBytes(dir.file("Q001.TVQ"), instrumentFile(3));
    ScopedWorkingDirectory cwd(dir.path());
    // The two lines for track 1 give its programs names of their own, which makes 130 different
    // instruments. The first 128 fit, and the next one, Q000, ends the run.
    SourceSurvey s = surveySource(request("many.mid", "1:0 Q000\n1:1 Q001\n* P###\n"));
    EXPECT_FALSE(s.converts);
    EXPECT_EQ(s.error, "Error XX10 : Instrument number exceeds 128");
    // The need that went over the limit is not listed.
    EXPECT_EQ(s.needs.size(), 128u);
    // Names that repeat are one instrument: no error.
    SourceSurvey same = surveySource(request("many.mid", "* P000\n"));
    EXPECT_TRUE(same.converts) << same.error;
    // Needs are told apart by track and program even when they share one file, so all 130 are
    // listed while only one instrument counts toward the limit.
    EXPECT_EQ(same.needs.size(), 130u);
}

// The job run with a map in memory gives what the same map from a file
// gives.
TEST_F(Survey, MapInMemoryConvertsAsAMapFile) {
    writeBytes(dir.file("GM000.TVQ"), instrumentFile(1));
    writeBytes(dir.file("BASS.TVQ"), instrumentFile(2));
    // The text is "33 bass", "drums GM000" and "0 GM000", a line each; the map built in memory
    // below has the same answers in the same order.
    writeBytes(dir.file("map.txt"), {'3', '3', ' ', 'b', 'a', 's', 's', '\n', 'd', 'r', 'u', 'm', 's', ' ', 'G', 'M',
                                     '0', '0', '0', '\n', '0', ' ', 'G', 'M', '0', '0', '0', '\n'});
    ScopedWorkingDirectory cwd(dir.path());
    ASSERT_EQ(convert(pianoAndUnsetDrums(), {"--instruments", dir.file("map.txt")}), 0) << fake.output;
    // Target and console are both saved here, before the file is removed and the second run
    // replaces them.
    Bytes fromFile = target();
    std::string console = fake.output;
    ::unlink(dir.file("out.kbx").c_str());
    freshRun();
    InstrumentMap map;
    ASSERT_TRUE(map.addProgramEntry(33, {"bass"}));
    ASSERT_TRUE(map.addChannelEntry(9, 0, {"GM000"}));  // as "ch09:0" rather than "drums": the same here
    ASSERT_TRUE(map.addProgramEntry(0, {"GM000"}));
    writeBytes(dir.file("in.mid"), pianoAndUnsetDrums());
    std::vector<std::string> args{dir.file("pelkon"), dir.file("in.mid"), dir.file("out.kbx")};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so that vector must not change until the run
    // is over. The closing null is not part of the count of 3.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(runProgramWithMap(3, argv.data(), map), 0) << fake.output;
    EXPECT_EQ(target(), fromFile);
    // The console text must match too, so nothing shown may depend on where the map came from.
    EXPECT_EQ(fake.output, console);
    // Shows that the compared text really covers the drum channel's added program, so the match
    // above is not one of two empty outputs.
    EXPECT_NE(console.find("(no program change in the source)"), std::string::npos) << console;
}

}  // namespace
}  // namespace pelkon::testing
