#include <string>
#include <vector>

#include "conv_support.h"
#include "fixture.h"

namespace pelkon::testing {
namespace {

const Bytes kClosing{0x00, 0xFF, 0x2F, 0x00};

Bytes format0(const Track& t) {
    return midiFile(0, 96, {t});
}

class EventStream : public ConvTest {};

TEST_F(EventStream, StatusIsLeftOutWhileItRepeatsAlsoAcrossMetaEvents) {
    Track t;
    t.event(0, {0x90, 60, 100})
        .text(0, 0x01, "between")
        .event(0, {0x90, 62, 100})
        .event(0, {0x80, 60, 0})
        .event(0, {0x80, 62, 0})
        .end();
    ASSERT_EQ(convert(format0(t)), 0) << fake.output;
    EXPECT_EQ(music(), concat({{0x00, 0x90, 60, 100, 0x00, 62, 100, 0x00, 0x80, 60, 0, 0x00, 62, 0}, kClosing}));
}

TEST_F(EventStream, MetaEventTimeGoesToTheNextChannelEvent) {
    Track t;
    t.event(0, {0x90, 60, 100}).tempo(48, 500000).text(48, 0x06, "cue").event(0, {0x80, 60, 0}).end();
    ASSERT_EQ(convert(format0(t)), 0) << fake.output;
    // 96 source ticks pass in the two meta events: 32 output ticks.
    EXPECT_EQ(music(), concat({{0x00, 0x90, 60, 100, 0x20, 0x80, 60, 0}, kClosing}));
}

TEST_F(EventStream, EachKindCarriesItsDataBytes) {
    Track t;
    t.event(0, {0x80, 1, 2})
        .event(0, {0x91, 3, 4})
        .event(0, {0xA2, 5, 6})
        .event(0, {0xB3, 7, 8})
        .event(0, {0xD4, 9})
        .event(0, {0xD4, 10})
        .event(0, {0xE5, 11, 12})
        .end();
    ASSERT_EQ(convert(format0(t)), 0) << fake.output;
    // Source channels 0 to 5 of track 0 get output channels 0 to 5 in order.
    EXPECT_EQ(music(), concat({{0x00, 0x80, 1, 2, 0x00, 0x91, 3, 4, 0x00, 0xA2, 5, 6, 0x00, 0xB3, 7, 8, 0x00, 0xD4,
                                9, 0x00, 10, 0x00, 0xE5, 11, 12},
                               kClosing}));
}

TEST_F(EventStream, SourceChannelsAreRemappedInOrderOfAppearance) {
    Track t;
    t.event(0, {0x99, 36, 100}).event(0, {0x93, 60, 100}).event(0, {0x89, 36, 0}).event(0, {0x83, 60, 0}).end();
    ASSERT_EQ(convert(format0(t)), 0) << fake.output;
    // Channel 9 is met first and gets 0; channel 3 gets 1.
    EXPECT_EQ(music(), concat({{0x00, 0x90, 36, 100, 0x00, 0x91, 60, 100, 0x00, 0x80, 36, 0, 0x00, 0x81, 60, 0}, kClosing}));
    Bytes all = target();
    Bytes want(16, 0);
    want[0] = want[1] = 1;
    EXPECT_EQ(Bytes(all.begin() + 20, all.begin() + 36), want);
}

TEST_F(EventStream, ChannelInUseStaysZeroWithoutChannelEvents) {
    Track t;
    t.text(0, 0x03, "empty").end(10);
    ASSERT_EQ(convert(format0(t)), 0) << fake.output;
    Bytes all = target();
    ASSERT_EQ(all.size(), 37u + 4);
    EXPECT_EQ(Bytes(all.begin() + 20, all.begin() + 36), Bytes(16, 0));
    EXPECT_EQ(music(), (Bytes{0x03, 0xFF, 0x2F, 0x00}));
}

TEST_F(EventStream, MetaAndSysexLeaveTheRunningStatus) {
    // The release after the meta event and after the system-exclusive one is
    // a note event of the last channel status, not a meta event.
    Track t;
    t.event(0, {0x91, 60, 100}).text(0, 0x01, "one").raw({0x10, 60, 0});
    t.event(0, {0x91, 62, 100}).raw({0x00, 0xF0, 0x02, 0x7E, 0xF7}).raw({0x10, 62, 0}).end();
    ASSERT_EQ(convert(format0(t)), 0) << fake.output;
    EXPECT_EQ(listingLines(fake.output),
              (std::vector<std::string>{" Meta event         Text Event Track # 0 one", " Sysex event        00000002 7E F7 ",
                                        " Meta event         End of Track Track # 0 "}));
    // 16 ticks are 5.3 clock ticks, 32 are 10.7: deltas 5 and 6.
    EXPECT_EQ(music(), concat({{0x00, 0x90, 60, 100, 5, 60, 0, 0x00, 62, 100, 6, 62, 0}, kClosing}));
}

TEST_F(EventStream, DataByteAfterAMetaEventWithNoChannelStatusYetIsError18) {
    for (uint8_t system : {0xFF, 0xF0}) {
        SCOPED_TRACE(system);
        resetProgramState();
        fake.output.clear();
        Track t;
        if (system == 0xFF) t.text(0, 0x01, "one");
        else t.raw({0x00, 0xF0, 0x01, 0xF7});
        t.raw({0x00, 60, 100}).end();
        EXPECT_EQ(convert(format0(t)), 1);
        EXPECT_NE(fake.output.find("\nError XX18 : Data byte without running status\n"), std::string::npos)
            << fake.output;
        EXPECT_FALSE(exists(dir.file("out.kbx")));
    }
}

// A byte with bit 7 set where a data byte belongs: error 22, naming the
// track (counted from 1) and the byte's offset in the file; no target.
TEST_F(EventStream, StatusByteInsideAChannelMessageIsError22) {
    struct Case {
        Bytes events;
        uint32_t offset;  // of the byte, from the chunk's first event byte
    };
    const Case cases[] = {
        {{0x00, 0x90, 0xBC, 100}, 2},         // the key
        {{0x00, 0x90, 60, 0xE4}, 3},          // the velocity
        {{0x00, 0x90, 60, 100, 0x00, 62, 0x81}, 6},  // under running status
        {{0x00, 0xC0, 0x85}, 2},              // a program
        {{0x00, 0xE0, 0x00, 0xC0}, 3},        // pitch bend's second byte
    };
    for (const Case& c : cases) {
        resetProgramState();
        fake.output.clear();
        Track t;
        t.raw(c.events).end();
        Bytes file = format0(t);
        uint32_t at = 14 + 8 + c.offset;
        ASSERT_GT(file[at], 0x7F);
        EXPECT_EQ(convert(file), 1) << fake.output;
        EXPECT_NE(fake.output.find("\nError XX22 : Byte with bit 7 set where a data byte belongs - track 0 at byte " +
                                   std::to_string(at) + "\n"),
                  std::string::npos)
            << fake.output;
        EXPECT_FALSE(exists(dir.file("out.kbx")));
    }
}

// ---- The "Channel used" counter ----

class NoteCounter : public ConvTest {
protected:
    // What the terminal's status line showed, in order.
    const std::vector<std::string>& counterLines() const { return fake.statusShown; }
    // The counter has a line of its own: none of it is in the console text,
    // and the cursor is never moved for it.
    void expectNothingInTheText() const {
        EXPECT_EQ(fake.output.find("Channel used"), std::string::npos) << fake.output;
        for (const std::string& call : fake.screenCalls) EXPECT_EQ(call.rfind("mode", 0), 0u) << call;
    }
};

// The counter catches up before any other text goes out: values that would
// be replaced before anything else reaches the screen are not shown.
TEST_F(NoteCounter, CountsStopAtZeroAndCatchUpBeforeOtherOutput) {
    fake.terminal = true;
    Track t;
    t.event(0, {0x90, 60, 100})  // 1
        .event(0, {0x90, 60, 0})  // velocity 0: 0
        .event(0, {0x80, 60, 0})  // a release of nothing: still 0
        .event(0, {0x80, 61, 0})  // and again
        .event(0, {0xB0, 7, 100})  // unchanged
        .text(0, 0x01, "x")  // a listing line: 0 is shown before it
        .event(0, {0xB0, 7, 90})  // unchanged: the status line still shows it
        .event(0, {0x90, 62, 100})  // 1, shown before the End of Track line
        .end();
    ASSERT_EQ(convert(format0(t)), 0) << fake.output;
    EXPECT_EQ(counterLines(), (std::vector<std::string>{"Channel used:  0", "Channel used:  1"}));
    EXPECT_EQ(fake.statusBrief, "Used:  1");
    expectNothingInTheText();
    std::size_t text = fake.output.find(" Meta event         Text Event Track # 0 x\n");
    std::size_t end = fake.output.find(" Meta event         End of Track");
    ASSERT_EQ(fake.statusAt.size(), 2u);
    EXPECT_LE(fake.statusAt[0], text);
    EXPECT_GT(fake.statusAt[1], text);
    EXPECT_LE(fake.statusAt[1], end);
}

TEST_F(NoteCounter, EveryChangeIsOnScreenBeforeTheNextLine) {
    fake.terminal = true;
    Track t;
    for (int i = 0; i < 20; ++i) t.event(0, {0x90, static_cast<uint8_t>(40 + i), 100}).text(0, 0x06, "m");
    t.end();
    ASSERT_EQ(convert(format0(t)), 0) << fake.output;
    std::vector<std::string> lines = counterLines();
    ASSERT_EQ(lines.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i], "Channel used: " + std::string(i + 1 < 10 ? " " : "") + std::to_string(i + 1));
    expectNothingInTheText();
}

// A long run without other output still shows the count now and then, and
// ends with the final value on the status line.
TEST_F(NoteCounter, LongRunsRedrawPeriodicallyAndEndOnTheFinalValue) {
    fake.terminal = true;
    Track t;
    // Two notes on, one released: the count changes at every event.
    for (int i = 0; i < 600; ++i) t.event(0, {0x90, static_cast<uint8_t>(i % 100), static_cast<uint8_t>(i % 3 == 2 ? 0 : 100)});
    t.end();
    ASSERT_EQ(convert(format0(t)), 0) << fake.output;
    std::vector<std::string> lines = counterLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_LE(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "Channel used: 200");
    EXPECT_EQ(fake.statusBrief, "Used: 200");
}

// More notes than 8 bits count stay at 255, and a release brings it down
// from there.
TEST_F(NoteCounter, CountHoldsAt255) {
    fake.terminal = true;
    Track t;
    for (int i = 0; i < 300; ++i) t.event(0, {0x90, static_cast<uint8_t>(i % 128), 100});
    t.text(0, 0x01, "x").event(0, {0x80, 1, 0}).end();
    ASSERT_EQ(convert(format0(t)), 0) << fake.output;
    std::vector<std::string> lines = counterLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Channel used: 255");
    EXPECT_EQ(lines.back(), "Channel used: 254");
}

TEST_F(NoteCounter, NothingIsDrawnWithoutATerminal) {
    fake.terminal = false;
    Track t;
    t.event(0, {0x90, 60, 100}).event(0, {0x80, 60, 0}).event(0, {0x80, 60, 0}).end();
    ASSERT_EQ(convert(format0(t)), 0) << fake.output;
    EXPECT_TRUE(counterLines().empty());
    expectNothingInTheText();
}

}  // namespace
}  // namespace pelkon::testing
