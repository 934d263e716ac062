// The look-ahead that decides whether a channel plays before setting its
// program, and the program change it adds, on small tracks.
#include <gtest/gtest.h>

#include "conv_support.h"
#include "convert/events.h"
#include "fixture.h"
#include "instruments/instruments.h"

namespace pelkon::testing {
namespace {

class AddedProgram : public ConvTest {};

// A track's event bytes (the chunk around them), the first event at its
// status or first data byte, read with running status `running`.
struct Shape {
    const char* name;
    Bytes events;  // from the first event on, without its delta
    uint8_t running;
    uint8_t channel;
    bool plays;
};

const Shape kShapes[] = {
    {"NoteFirst", {0x99, 36, 100}, 0, 9, true},
    {"ReleaseIsNoNote", {0x99, 36, 0, 0x00, 0xC9, 5, 0x00, 0x99, 36, 100}, 0, 9, false},
    {"ProgramFirst", {0xC9, 5, 0x00, 0x99, 36, 100}, 0, 9, false},
    {"ControlThenNote", {0xB9, 7, 100, 0x10, 0x99, 36, 100}, 0, 9, true},
    {"OtherChannelsDoNotCount", {0xC0, 5, 0x00, 0x90, 60, 1, 0x00, 0x99, 36, 100}, 0, 9, true},
    {"OtherChannelsProgramDoesNotCount", {0x99, 36, 0, 0x00, 0xC0, 5, 0x00, 0x99, 36, 100}, 0, 9, true},
    {"RunningStatusNote", {36, 0, 0x00, 38, 90}, 0x99, 9, true},
    {"RunningStatusAfterControl", {0xB9, 7, 100, 0x00, 10, 64, 0x00, 0x99, 36, 90}, 0, 9, true},
    {"OneDataByteKinds", {0xD9, 40, 0x00, 0xD9, 41, 0x00, 0x99, 36, 90}, 0, 9, true},
    {"MetaAndSysexSkipped", {0xB9, 7, 100, 0x00, 0xFF, 0x01, 0x03, 0x99, 0x99, 0x99, 0x00, 0xF0, 0x02, 0xC9, 0xF7,
                             0x00, 0x99, 36, 90},
     0, 9, true},
    {"EndOfTrackEndsIt", {0xB9, 7, 100, 0x00, 0xFF, 0x2F, 0x00, 0x00, 0x99, 36, 90}, 0, 9, false},
    {"CutOffInsideANote", {0xB9, 7, 100, 0x00, 0x99, 36}, 0, 9, false},
    {"CutOffInsideADelta", {0xB9, 7, 100, 0x81}, 0, 9, false},
    {"DataByteWithoutRunningStatus", {36, 90}, 0, 9, false},
    {"LongDeltaBeforeTheNote", {0xB9, 7, 100, 0x83, 0xFF, 0x7F, 0x99, 36, 90}, 0, 9, true},
    {"FourByteDeltaBeforeTheNote", {0xB9, 7, 100, 0x81, 0x80, 0x80, 0x00, 0x99, 36, 90}, 0, 9, true},
    // An F7 escape carries its bytes like F0: a program change inside it is
    // no event of the channel.
    {"EscapeEventSkipped", {0xB9, 7, 100, 0x00, 0xF7, 0x02, 0xC9, 0x05, 0x00, 0x99, 36, 90}, 0, 9, true},
};

class PlaysBeforeProgram : public AddedProgram, public ::testing::WithParamInterface<Shape> {};

TEST_P(PlaysBeforeProgram, ReadsTheTrackAsTheConverterDoes) {
    const Shape& c = GetParam();
    Bytes image{0xAA, 0xBB};  // the scan starts where the event does
    append(image, c.events);
    loadImage(image);
    EXPECT_EQ(playsBeforeProgramChange(2, c.running, image.size(), c.channel), c.plays);
    // The chunk's end bounds it like the image's.
    if (c.plays) {
        EXPECT_FALSE(playsBeforeProgramChange(2, c.running, 3, c.channel));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PlaysBeforeProgram, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return info.param.name; });

// Format 1: each track's pair is its own; the drums' track never sets its
// program and gets one, the piano's track is left as it is. The drums come
// back on a second track, which gets its own.
TEST_F(AddedProgram, EachPairOfAFormat1FileIsLookedAtAlone) {
    writeBytes(dir.file("GM000.TVQ"), instrumentFile(1));
    writeBytes(dir.file("KIT.TVQ"), instrumentFile(2));
    MapFault fault;
    ASSERT_TRUE(instruments.map.parse("drums KIT\n* GM###\n", fault));
    Track piano, drums, moreDrums;
    piano.event(0, {0xC0, 0}).event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end();
    drums.event(48, {0x99, 36, 100}).event(48, {0x89, 36, 0}).end();
    moreDrums.event(96, {0x99, 38, 100}).end();
    ScopedWorkingDirectory cwd(dir.path());
    ASSERT_EQ(convert(midiFile(1, 96, {piano, drums, moreDrums})), 0) << fake.output;
    EXPECT_EQ(countIn(fake.output, " Change instrument to 00 on Channel 09 (no program change in the source)\n"), 2u)
        << fake.output;
    EXPECT_EQ(countIn(fake.output, " Enter instrument name:KIT\n"), 2u);  // a new key on each track
    EXPECT_EQ(instrumentBlock(target()), concat({instrumentRow(1), instrumentRow(2)}));
    EXPECT_EQ(music(), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x90, 60, 100,
                              0x10, 0xC1, 0x01, 0x00, 0x91, 36, 100,
                              0x10, 0x80, 60, 0, 0x00, 0x81, 36, 0,
                              0x00, 0xC2, 0x01, 0x00, 0x92, 38, 100,
                              0x00, 0xFF, 0x2F, 0x00}));
}

// A melodic channel that plays before setting its program plays program 0:
// any key of the map that answers program 0 for it adds the program change;
// a map without such an answer, or none, adds nothing.
TEST_F(AddedProgram, AnyKeyForProgramZeroAddsOneToAMelodicChannel) {
    writeBytes(dir.file("GM000.TVQ"), instrumentFile(1));
    Track t;
    t.event(0, {0xB1, 7, 100}).event(0, {0x91, 60, 100}).event(96, {0x81, 60, 0}).end();
    const struct {
        const char* map;
        bool adds;
    } cases[] = {
        {"* GM###\n", true},    {"0 GM000\n", true},      {"0:0 GM000\n", true},  {"ch01 GM###\n", true},
        {"ch01:0 GM000\n", true}, {"1:0 GM000\n5 X\n", false}, {"ch02 GM###\n", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        freshRun();
        MapFault fault;
        ASSERT_TRUE(instruments.map.parse(c.map, fault));
        ScopedWorkingDirectory cwd(dir.path());
        ASSERT_EQ(convert(midiFile(0, 96, {t})), 0) << fake.output;
        if (!c.adds) {
            EXPECT_EQ(fake.output.find("(no program change"), std::string::npos) << fake.output;
            EXPECT_EQ(music(), (Bytes{0x00, 0xB0, 7, 100, 0x00, 0x90, 60, 100, 0x20, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00}));
            continue;
        }
        EXPECT_EQ(countIn(fake.output, " Change instrument to 00 on Channel 01 (no program change in the source)\n"), 1u)
            << fake.output;
        EXPECT_EQ(instrumentBlock(target()), instrumentRow(1));
        // The program change before the channel's first event (its volume), at the same time.
        EXPECT_EQ(music(), (Bytes{0x00, 0xC0, 0x00, 0x00, 0xB0, 7, 100, 0x00, 0x90, 60, 100, 0x20, 0x80, 60, 0,
                                  0x00, 0xFF, 0x2F, 0x00}));
    }
}

// On the drum channel only a drums or ch09 entry adds one: a typed answer,
// a "*" or PROGRAM line, or a TRACK:PROGRAM line above the channel entry,
// adds nothing.
TEST_F(AddedProgram, OnTheDrumsOnlyAChannelEntryAddsOne) {
    writeBytes(dir.file("GM000.TVQ"), instrumentFile(1));
    Track t;
    t.event(0, {0xC0, 0}).event(0, {0x90, 60, 100}).event(0, {0x99, 36, 100}).end();
    for (const char* map : {"", "* GM000\n", "0 GM000\n", "0:0 GM000\nch09 KIT\n", "ch08 KIT\n* GM###\n"}) {
        SCOPED_TRACE(map);
        freshRun();
        MapFault fault;
        ASSERT_TRUE(instruments.map.parse(map, fault));
        fake.answers = {"gm000"};
        ScopedWorkingDirectory cwd(dir.path());
        ASSERT_EQ(convert(midiFile(0, 96, {t})), 0) << fake.output;
        EXPECT_EQ(fake.output.find("(no program change"), std::string::npos) << fake.output;
        EXPECT_EQ(music(), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x90, 60, 100, 0x00, 0x91, 36, 100, 0x00, 0xFF, 0x2F, 0x00}));
    }
}

}  // namespace
}  // namespace pelkon::testing
