/*
 * Feeds small MIDI files through the whole conversion and checks what the listing prints. One
 * table compares exact lines, another checks how many bytes each event consumes by looking at the
 * music that follows it, and the remaining tests cover lengths that run past the file and control
 * bytes in text. Files are assembled from track and chunk helpers, and the results are read back
 * from the fake console's output and error text and from the converted music.
 */
#include <chrono>
#include <string>
#include <vector>

#include "conv_support.h"
#include "fixture.h"

namespace pelkon::testing {
namespace {

// A delta time of 0 and the End of Track meta event, as they close the converted music.
const Bytes kClosing{0x00, 0xFF, 0x2F, 0x00};

// ---- Listing lines ----

struct LineCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    int track;    // the track that holds the event
    Bytes event;  // the event's bytes, without its delta time
    std::string line;
};

// One conversion per table row, checking the first listing line against the expected text
// character by character, trailing spaces included.
class ListingLine : public PelkonTest, public ::testing::WithParamInterface<LineCase> {};

// The event stands at time 0 in its track, followed by End of Track; the
// other tracks end one tick later, so the event's line is the first line.
TEST_P(ListingLine, PrintsExactly) {
    const LineCase& c = GetParam();
    // Tracks count from 0, so an event on track 12 needs a file of 13 tracks.
    int tracks = c.track + 1;
    Bytes file = headerChunk(1, static_cast<uint16_t>(tracks), 96);
    for (int i = 0; i < tracks; ++i) {
        Track t;
        if (i == c.track) {
            t.raw({0x00}).raw(c.event);
            // When the event under test is itself an End of Track, a second one must not follow
            // it.
            bool isEnd = c.event.size() >= 2 && c.event[0] == 0xFF && c.event[1] == 0x2F;
            if (!isEnd) t.end();
        } else {
            // The delay of one tick matters: an End of Track at time 0 in an earlier track could
            // be listed ahead of the event.
            t.end(1);
        }
        append(file, trackChunk(t.data()));
    }
    ASSERT_EQ(convert(file), 0) << fake.output;
    std::vector<std::string> lines = listingLines(fake.output);
    ASSERT_FALSE(lines.empty()) << fake.output;
    EXPECT_EQ(lines[0], c.line);
    // The raw output must also hold the line with its newline directly behind it.
    EXPECT_NE(fake.output.find(c.line + "\n"), std::string::npos);
    EXPECT_EQ(fake.output.find("Error"), std::string::npos) << fake.output;
}

// The payloads are chosen so that the expected text can be worked out by hand. Tempo bytes 07 A1
// 20 are 500000 microseconds per quarter note, which is 60000000 / 500000 = 120 beats per minute.
// Time signature bytes 6 and 3 give 6/8, and the next byte, 24, prints as hex 18. Key byte F9 is
// -7, so seven flats, and its second byte 02 shows that any nonzero value means minor. The bytes
// AA BB of an End of Track with a length do not appear in its line.
INSTANTIATE_TEST_SUITE_P(
    Events, ListingLine,
    ::testing::Values(
        LineCase{"SetTempo", 0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, " Meta event         Set Tempo Track # 0 120"},
        LineCase{"TrackName", 1, {0xFF, 0x03, 0x05, 'P', 'i', 'a', 'n', 'o'},
                 " Meta event         Sequence/Track Track # 1 Piano"},
        LineCase{"TimeSignature", 0, {0xFF, 0x58, 0x04, 6, 3, 24, 8},
                 " Meta event         Time Signature Track # 0 6/8 18 08 "},
        LineCase{"TimeSignatureWholeNote", 0, {0xFF, 0x58, 0x04, 4, 0, 0x60, 0x08},
                 " Meta event         Time Signature Track # 0 4/1 60 08 "},
        LineCase{"KeySignatureFlatsMinor", 0, {0xFF, 0x59, 0x02, 0xFD, 0x01},
                 " Meta event         Key Signature Track # 0 3 flag(s) - minor key"},
        LineCase{"KeySignatureC", 0, {0xFF, 0x59, 0x02, 0x00, 0x00},
                 " Meta event         Key Signature Track # 0 C key - major key"},
        LineCase{"KeySignatureSharps", 0, {0xFF, 0x59, 0x02, 0x04, 0x00},
                 " Meta event         Key Signature Track # 0 4 sharp(s) - major key"},
        LineCase{"KeySignatureSevenFlats", 0, {0xFF, 0x59, 0x02, 0xF9, 0x02},
                 " Meta event         Key Signature Track # 0 7 flag(s) - minor key"},
        LineCase{"EndOfTrackOnTrack12", 12, {0xFF, 0x2F, 0x00}, " Meta event         End of Track Track #12 "},
        LineCase{"EndOfTrackDeclaringALength", 0, {0xFF, 0x2F, 0x02, 0xAA, 0xBB},
                 " Meta event         End of Track Track # 0 "},
        LineCase{"UnknownType7E", 0, {0xFF, 0x7E, 0x03, 0x01, 0x02, 0x03}, " Meta event         7E 00000003 01 02 03 "},
        LineCase{"UnknownType21", 0, {0xFF, 0x21, 0x01, 0x00}, " Meta event         21 00000001 00 "},
        LineCase{"UnknownTypeEmpty", 0, {0xFF, 0x60, 0x00}, " Meta event         60 00000000 "},
        LineCase{"SysexF0", 0, {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
                 " Sysex event        00000005 7E 7F 09 01 F7 "},
        LineCase{"SysexF7", 0, {0xF7, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
                 " Sysex event        00000005 7E 7F 09 01 F7 "},
        LineCase{"SequenceNumber", 0, {0xFF, 0x00, 0x02, 0x00, 0x01},
                 " Meta event         Sequence Number Track # 0 0001"},
        LineCase{"EmptyText", 0, {0xFF, 0x01, 0x00}, " Meta event         Text Event Track # 0 "},
        LineCase{"Copyright", 0, {0xFF, 0x02, 0x03, '(', 'c', ')'},
                 " Meta event         Copyright Notice Track # 0 (c)"},
        LineCase{"InstrumentName", 0, {0xFF, 0x04, 0x02, 'O', 'b'}, " Meta event         Instrument Name Track # 0 Ob"},
        LineCase{"Lyric", 0, {0xFF, 0x05, 0x02, 'l', 'a'}, " Meta event         Lyric Track # 0 la"},
        LineCase{"MarkerOnTrack10", 10, {0xFF, 0x06, 0x01, 'm'}, " Meta event         Marker Track #10 m"},
        LineCase{"CuePoint", 0, {0xFF, 0x07, 0x02, 'g', 'o'}, " Meta event         Cue Point Track # 0 go"},
        LineCase{"ChannelPrefix", 0, {0xFF, 0x20, 0x01, 0x05}, " Meta event         Midi Channel Prefix Track # 0 05"},
        LineCase{"Smpte", 0, {0xFF, 0x54, 0x05, 0x60, 0x01, 0x02, 0x03, 0x04},
                 " Meta event         SMPTE Track # 0 60 01 02 03 04 "},
        LineCase{"EmptySpecific", 0, {0xFF, 0x7F, 0x00}, " Meta event         Specific Meta-Event Track # 0 "},
        LineCase{"Specific", 0, {0xFF, 0x7F, 0x03, 0x00, 0x00, 0x41},
                 " Meta event         Specific Meta-Event Track # 0 00 00 41 "}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// ---- Bytes consumed ----

struct ConsumeCase {
    const char* name;
    Bytes event;  // an event at time 0; behind it come the bytes 20 90 3C 64
    std::vector<std::string> lines;
};

// Proves how far the cursor moved without looking at it: one byte too many or too few would shift
// the delta time and the note behind the event.
class ListingConsumes : public PelkonTest, public ::testing::WithParamInterface<ConsumeCase> {};

// The bytes behind the event are read as the next delta (32 ticks) and a
// Note On: the music shows where reading went on.
TEST_P(ListingConsumes, ExactlyItsOwnBytes) {
    const ConsumeCase& c = GetParam();
    Track t;
    t.raw({0x00}).raw(c.event).raw({0x20, 0x90, 0x3C, 0x64}).end();
    ASSERT_EQ(convert(midiFile(0, 96, {t})), 0) << fake.output;
    // At division 96 and 120 beats per minute the tick ratio is 333, so the 32 source ticks become
    // 32 * 333 / 1000 = 10.656, written as 11 or 0x0B.
    EXPECT_EQ(music(), concat({{0x0B, 0x90, 0x3C, 0x64}, kClosing}));
    std::vector<std::string> lines = listingLines(fake.output);
    ASSERT_FALSE(lines.empty());
    lines.pop_back();  // the End of Track
    EXPECT_EQ(lines, c.lines);
}

// The fixed-size events declare a wrong length on purpose. The tempo says four and three bytes are
// taken, the sequence number says none and two are taken, the key signature says five and two are
// taken. Text and system-exclusive events do follow their length: the text bytes 90 3C 64 equal a
// Note On yet are printed as characters, 3C being '<' and 64 'd'. F2 and FE take no data and leave
// no line, so the very next byte is a delta time.
INSTANTIATE_TEST_SUITE_P(
    Events, ListingConsumes,
    ::testing::Values(
        ConsumeCase{"SetTempoDeclaringFourConsumesThree", {0xFF, 0x51, 0x04, 0x07, 0xA1, 0x20},
                    {" Meta event         Set Tempo Track # 0 120"}},
        ConsumeCase{"SequenceNumberDeclaringNoneConsumesTwo", {0xFF, 0x00, 0x00, 0x00, 0x07},
                    {" Meta event         Sequence Number Track # 0 0007"}},
        ConsumeCase{"KeySignatureDeclaringFiveConsumesTwo", {0xFF, 0x59, 0x05, 0x01, 0x00},
                    {" Meta event         Key Signature Track # 0 1 sharp(s) - major key"}},
        ConsumeCase{"ChannelPrefixDeclaringThreeConsumesOne", {0xFF, 0x20, 0x03, 0x0F},
                    {" Meta event         Midi Channel Prefix Track # 0 0F"}},
        ConsumeCase{"TextConsumesItsDeclaredLength", {0xFF, 0x01, 0x03, 0x90, 0x3C, 0x64},
                    {" Meta event         Text Event Track # 0 \x90<d"}},
        ConsumeCase{"SysexConsumesItsLength", {0xF0, 0x02, 0x43, 0xF7}, {" Sysex event        00000002 43 F7 "}},
        ConsumeCase{"F2ConsumesNothingAndPrintsNothing", {0xF2}, {}},
        ConsumeCase{"FEConsumesNothingAndPrintsNothing", {0xFE}, {}}),
    [](const ::testing::TestParamInfo<ConsumeCase>& info) { return std::string(info.param.name); });

// ---- Lengths past the end of the file ----

class ListingBounds : public ConvTest {};

// Covers the events whose printers follow the declared length: text, hex, a type without a name
// and system-exclusive.
TEST_F(ListingBounds, LengthPastTheFileDumpsOnlyWhatExists) {
    struct Case {
        Bytes event;
        std::string line;
    };
    // The length bytes FF FF FF 7F decode to 0x0FFFFFFF, 268435455, the largest value four
    // variable-length bytes can hold. The two headings that print the length keep this number
    // although only one or two bytes follow.
    std::vector<Case> cases{
        {{0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'}, " Meta event         Text Event Track # 0 ab"},
        {{0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}, " Meta event         Specific Meta-Event Track # 0 01 "},
        {{0xFF, 0x33, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x02}, " Meta event         33 0FFFFFFF 01 02 "},
        {{0xF0, 0xFF, 0xFF, 0xFF, 0x7F, 0x7E}, " Sysex event        0FFFFFFF 7E "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        freshRun();
        Track t;
        // The note comes first so that there is music to keep, and the track has no End of Track
        // of its own because the file stops inside the event.
        t.event(0, {0x90, 60, 100}).raw({0x00}).raw(c.event);
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(convert(midiFile(0, 96, {t})), 0) << fake.output;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The time limit here and the output limit below catch a loop that runs to the declared
        // length instead of to the end of the source.
        EXPECT_LT(seconds, 2.0);
        EXPECT_EQ(listingLines(fake.output), std::vector<std::string>{c.line});
        EXPECT_LT(fake.output.size(), 1000u);
        // The file ran out: the music so far gets its closing End of Track.
        EXPECT_EQ(music(), (Bytes{0x00, 0x90, 60, 100, 0x00, 0xFF, 0x2F, 0x00}));
        // The conversion still returns 0; the early end is told only on standard error, with the
        // track it happened in.
        EXPECT_NE(fake.errors.find(": the file ends inside track 0 at byte"), std::string::npos) << fake.errors;
    }
}

// ---- Text on a terminal and in a pipe ----

class ListingText : public ConvTest {};

// Converts the same file twice, changing only whether the console says it is a terminal.
TEST_F(ListingText, ControlBytesAreDotsOnATerminalOnly) {
    Track t;
    // The explicit length of 10 counts each escape as one byte. Four of them are control bytes,
    // 1B, 07, 7F and the tab, and these become the four dots in the expected line, while the
    // printable [2J stays.
    t.text(0, 0x05, std::string("a\x1b[2J\x07z\x7f\tb", 10)).end();
    Bytes file = midiFile(0, 96, {t});

    fake.terminal = true;
    ASSERT_EQ(convert(file), 0) << fake.output;
    EXPECT_EQ(listingLines(fake.output)[0], " Meta event         Lyric Track # 0 a.[2J.z..b");

    freshRun();
    fake.terminal = false;
    ASSERT_EQ(convert(file), 0) << fake.output;
    // In a pipe the same ten bytes must come through untouched, escape byte included.
    EXPECT_NE(fake.output.find(" Meta event         Lyric Track # 0 a\x1b[2J\x07z\x7f\tb\n"), std::string::npos);
}

}  // namespace
}  // namespace pelkon::testing
