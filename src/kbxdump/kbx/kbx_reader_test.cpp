/*
 * Checks the KBX parser, its event reader and the text listing against files built byte by byte in
 * memory. Header fields and a body go into a builder, the bytes go through the parser, and the
 * anomalies, document and events that come back are compared with offsets and times worked out by
 * hand. One table of small files drives both the parametrised anomaly test and the test of where
 * content ends. The remaining tests read back a header assembled by the converter through its
 * global state, cut and damage a good file, and check clock times and lines of the dump.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/assembly.h"
#include "convert/time_base.h"
#include "instruments/instruments.h"
#include "job/job.h"
#include "kbx_out/kbx_file.h"
#include "kbxdump/kbx/kbx_dump.h"
#include "kbxdump/kbx/kbx_reader.h"

namespace pelkon::kbxdump {
namespace {

using Bytes = std::vector<uint8_t>;

// Header fields of a hand-made file; the defaults describe a file without
// strings or instruments whose music starts at 37 and uses channel 0.
struct Fields {
    std::string magic = "KWAZ";
    uint16_t version = 0x0100;
    // Here 0 stands for an absent block, as it does for an absent string in the three offsets
    // further down.
    uint16_t instrumentBlock = 0;
    // 37 is the header size: 4 magic bytes, 8 fields of 2 bytes, 16 channel flags and the
    // instrument count. A case that puts strings or instruments in the body has to move this
    // offset itself.
    uint16_t music = 37;
    uint16_t ticksPerQuarter = 32;
    uint16_t clock = 64;
    uint16_t title = 0;
    uint16_t composer = 0;
    uint16_t remark = 0;
    // Channel numbers rather than flags: {0, 2} sets the header bytes at 20 and 22.
    std::vector<int> channels = {0};
    uint8_t instrumentCount = 0;
};

// Grows the vector first and takes the pointer afterwards, because resize may move the storage.
// The qualified call is needed since this overload hides the one in the outer namespace.
void putLe16(Bytes& out, uint16_t v) {
    out.resize(out.size() + 2);
    pelkon::putLe16(out.data() + out.size() - 2, v);
}

// Lays the header out in file order and appends the body, which therefore starts at offset 37.
// Nothing is checked or corrected: offsets that disagree with the body are written as given, which
// is how the table gets its broken files.
Bytes kbx(const Fields& f, const Bytes& body) {
    Bytes out(f.magic.begin(), f.magic.end());
    // Cuts or zero-pads the magic, so that the fields behind it keep their offsets whatever length
    // a case gives.
    out.resize(4);
    // The order of this list is the layout: version lands at 4, instrumentBlock at 6, music at 8,
    // ticksPerQuarter at 10, clock at 12, title at 14, composer at 16 and remark at 18. The
    // offsets expected in the cases rest on it.
    for (uint16_t v : {f.version, f.instrumentBlock, f.music, f.ticksPerQuarter, f.clock, f.title, f.composer, f.remark}) {
        putLe16(out, v);
    }
    Bytes channels(16, 0);
    // Entries must lie in 0..15, as the index is not checked.
    for (int k : f.channels) channels[static_cast<std::size_t>(k)] = 1;
    out.insert(out.end(), channels.begin(), channels.end());
    out.push_back(f.instrumentCount);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Note On key 60 at 0, its release by velocity 0 under running status at 32,
// End of Track at 32.
const Bytes kNote = {0x00, 0x90, 0x3C, 0x64, 0x20, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};

// Parses the bytes, keeping the anomalies in `anomalies` (the caller's
// vector, so that a case can look at them in order).
KbxDocument parse(const Bytes& bytes, std::vector<Anomaly>& anomalies) {
    AnomalyLog log;
    KbxDocument doc = parseKbx(bytes.data(), bytes.size(), log);
    // Replaces whatever the caller's vector held, so results of two calls never mix.
    anomalies = log.kept();
    return doc;
}

// Every event of the music data, decoded afresh.
std::vector<MusicEvent> eventsOf(const KbxDocument& doc) {
    std::vector<MusicEvent> events;
    MusicReader reader(doc);
    MusicEvent ev;
    while (reader.next(ev)) events.push_back(ev);
    return events;
}

// One anomaly as the parser should report it: the exact byte offset, and a piece of the message
// rather than its full wording.
struct Expected {
    std::size_t offset;
    std::string fragment;
};

struct Case {
    const char* name;
    Bytes bytes;
    // In the order of reporting, which need not be the order of offsets: StringNotTerminated
    // expects 37 before 8.
    std::vector<Expected> anomalies;
};

// Takes the first argument by value, so shared constants such as kNote stay as they are and calls
// can be nested.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Meant for n up to the size of the input; a larger n would pad with zeros instead of cutting.
Bytes firstBytes(Bytes a, std::size_t n) {
    a.resize(n);
    return a;
}

// Built at the first call and shared from then on. The names become test names, so they must be
// unique and made of letters and digits, and the content-end test looks some of them up by text.
const std::vector<Case>& cases() {
    // Expected offsets follow from the header size and the body. With an empty field set, kNote
    // fills 37 to 47: its second event starts at 41, its End of Track event at 44, and a byte
    // appended to it sits at 48. Errors in a delta time are placed at its first byte, while errors
    // in a status or data byte are placed at that byte, so {0x00, 0x3C, ...} gives 38. A Program
    // Change at 53 with a bad instrument gives 55.
    static const std::vector<Case> all = {
        {"WellFormed", kbx({}, kNote), {}},
        {"WellFormedWithStringsAndInstruments",
         kbx({.instrumentBlock = 45, .music = 61, .title = 37, .composer = 40, .instrumentCount = 1},
             cat(cat({'H', 'i', 0, 'A', 'n', 'n', 'a', 0}, Bytes(16, 0xAB)), {0x00, 0xC0, 0x00, 0x00, 0xFF, 0x2F, 0x00})),
         {}},
        {"BadMagic", kbx({.magic = "KWAX"}, kNote), {{0, "bad magic \"KWAX\""}}},
        {"BadVersion", kbx({.version = 0x0200}, kNote), {{4, "version 0x0200"}}},
        {"FileShorterThanHeader", firstBytes(kbx({}, kNote), 20), {{20, "ends inside the header"}}},
        {"MusicOffsetPastEnd", kbx({.music = 500}, kNote), {{8, "musicBlockOffset 500 is past the end"}}},
        {"MusicOffsetInsideHeader", kbx({.music = 12}, kNote), {{8, "inside the header"}}},
        {"TitleOffsetPastEnd", kbx({.title = 900}, kNote), {{14, "titleOffset 900 is past the end"}}},
        {"StringNotTerminated", kbx({.music = 41, .title = 37}, {'A', 'B', 'C'}),
         {{37, "title at 37 is not zero-terminated"}, {8, "past the end"}}},
        {"EmptyStringPresent", kbx({.music = 38, .remark = 37}, cat({0}, kNote)), {{37, "remark at 37 is empty"}}},
        {"MusicOffsetOffLayout", kbx({.music = 37, .title = 37}, cat({'H', 'i', 0}, kNote)),
         {{8, "musicBlockOffset 37 does not follow the layout (40 expected)"}, {38, "data byte 0x69 before any status"}}},
        {"StringOffsetOffLayout", kbx({.music = 40, .composer = 37, .remark = 37}, cat({'H', 'i', 0}, kNote)),
         {{18, "remarkOffset 37 does not follow the layout (40 expected)"}}},
        {"InstrumentBlockPastEnd", kbx({.instrumentBlock = 37, .music = 53, .instrumentCount = 1}, Bytes(8, 0)),
         {{6, "runs past the end"}, {8, "musicBlockOffset 53 is past the end"}}},
        {"InstrumentOffsetWithoutInstruments", kbx({.instrumentBlock = 37}, kNote), {{6, "with no instruments"}}},
        {"InstrumentOffsetMissing", kbx({.music = 53, .instrumentCount = 1}, cat(Bytes(16, 0), kNote)),
         {{6, "instrumentBlockOffset is 0 but instrumentCount is 1"}}},
        // The largest instrument block there is: 128 rows, the last one selected.
        {"MostInstruments",
         kbx({.instrumentBlock = 37, .music = 37 + 16 * 128, .instrumentCount = 128},
             cat(Bytes(16 * 128, 0), {0x00, 0xC0, 0x7F, 0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x2F, 0x00})),
         {}},
        {"TooManyInstruments", kbx({.instrumentBlock = 37, .music = 37 + 16 * 129, .instrumentCount = 129}, cat(Bytes(16 * 129, 0), kNote)),
         {{36, "instrumentCount 129 exceeds 128"}}},
        {"DataByteBeforeStatus", kbx({}, {0x00, 0x3C, 0x64, 0x00, 0xFF, 0x2F, 0x00}), {{38, "data byte 0x3C before any status byte"}}},
        {"TruncatedDelta", kbx({}, {0x00, 0x90, 0x3C, 0x64, 0x81}), {{41, "truncated delta time"}}},
        {"TruncatedDeltaOfFourBytes", kbx({}, {0x00, 0x90, 0x3C, 0x64, 0xFF, 0xFF, 0xFF}), {{41, "truncated delta time"}}},
        {"DeltaLongerThanFourBytes", kbx({}, {0x81, 0x81, 0x81, 0x81, 0x00, 0x90, 0x3C, 0x64}), {{37, "longer than 4 bytes"}}},
        {"TruncatedEventData", kbx({}, {0x00, 0x90, 0x3C}), {{38, "truncated event: Note On needs 2 data bytes, the file ends after 1"}}},
        {"TruncatedEventAfterDelta", kbx({}, {0x00, 0x90, 0x3C, 0x64, 0x05}), {{42, "truncated event: the file ends after its delta"}}},
        {"TruncatedEndOfTrack", kbx({}, {0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x2F}), {{42, "End of Track is cut short"}}},
        {"MissingEndOfTrack", kbx({}, {0x00, 0x90, 0x3C, 0x64}), {{41, "missing End of Track"}}},
        {"EmptyMusicData", kbx({.channels = {}}, {}), {{37, "missing End of Track"}}},
        {"ByteAfterEndOfTrack", kbx({}, cat(kNote, {0x00})), {{48, "1 byte after End of Track"}}},
        {"BytesAfterEndOfTrack", kbx({}, cat(kNote, {0x00, 0x90})), {{48, "2 bytes after End of Track"}}},
        {"EndOfTrackWithLength", kbx({}, {0x00, 0x90, 0x3C, 0x64, 0x00, 0xFF, 0x2F, 0x01, 0x00}), {{42, "length byte 0x01"}}},
        {"OtherMetaEvent", kbx({}, {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}), {{38, "meta event FF 51"}}},
        {"SystemStatus", kbx({}, {0x00, 0xF0, 0x01, 0x7E}), {{38, "status 0xF0 is not a channel message"}}},
        {"DataByteWithBit7", kbx({}, {0x00, 0x90, 0x3C, 0xE4, 0x00, 0xFF, 0x2F, 0x00}), {{40, "data byte 0xE4 of Note On has bit 7 set"}}},
        {"ProgramChangeBeyondInstruments", kbx({}, {0x00, 0xC0, 0x05, 0x00, 0xFF, 0x2F, 0x00}),
         {{39, "selects instrument 5, but the file holds 0 instruments"}}},
        {"ProgramChangeOnePastTheLastInstrument",
         kbx({.instrumentBlock = 37, .music = 53, .instrumentCount = 1}, cat(Bytes(16, 0), {0x00, 0xC0, 0x01, 0x00, 0xFF, 0x2F, 0x00})),
         {{55, "selects instrument 1, but the file holds 1 instruments"}}},
        {"ChannelMarkedButUnused", kbx({.channels = {0, 2}}, kNote), {{22, "channelInUse[2] is set but no event uses channel 2"}}},
        {"ChannelUsedButUnmarked", kbx({.channels = {}}, kNote), {{20, "channel 0 has events but channelInUse[0] is 0"}}},
        {"ChannelFlagNotZeroOrOne", [] {
             // The builder can only write flags of 0 or 1, so the byte at 20, the flag of channel
             // 0, is patched afterwards. Just one anomaly is expected: 7 is a wrong value but
             // still marks the channel as used.
             Bytes b = kbx({}, kNote);
             b[20] = 7;
             return b;
         }(),
         {{20, "channelInUse[0] is 7"}}},
    };
    return all;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case. It
// makes a failure show the case name instead of a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// Carries no state of its own; it only ties the parameter type to the tests.
class ParseCase : public ::testing::TestWithParam<Case> {};

// Count, order and offsets must all agree, so an additional anomaly fails a case just as a missing
// one does.
TEST_P(ParseCase, ReportsExactlyTheExpectedAnomalies) {
    const Case& c = GetParam();
    std::vector<Anomaly> anomalies;
    parse(c.bytes, anomalies);
    // Has to be an ASSERT, since the loop below indexes both vectors with one counter. The lambda
    // runs only when the sizes differ, and then lists what was reported.
    ASSERT_EQ(anomalies.size(), c.anomalies.size()) << [&] {
        std::string got;
        for (const Anomaly& a : anomalies) got += "\n  " + std::to_string(a.offset) + ": " + a.message;
        return "anomalies reported:" + got;
    }();
    for (std::size_t i = 0; i < anomalies.size(); ++i) {
        EXPECT_EQ(anomalies[i].offset, c.anomalies[i].offset) << anomalies[i].message;
        EXPECT_NE(anomalies[i].message.find(c.anomalies[i].fragment), std::string::npos)
            << "message: " << anomalies[i].message << "\nexpected to contain: " << c.anomalies[i].fragment;
    }
}

// The last argument replaces the numeric suffix of the generated tests with the case name, which
// also makes a single case selectable by a filter.
INSTANTIATE_TEST_SUITE_P(KbxReader, ParseCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Where a stream's content ends, as its first bytes tell (past it kbxdump
// reads little more): once a prefix tells, it is what the whole file tells,
// so no byte that changes what the file says is ever left unread.
TEST(KbxReader, TheContentEndAPrefixTellsIsTheWholeFilesOnceKnown) {
    // Tries prefixes of all lengths, from no bytes to the complete file. A prefix may leave the
    // question open, but once it gives an answer, that answer must match the whole file's and lie
    // within the bytes already seen.
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::optional<std::size_t> whole = kbxContentEnd(c.bytes);
        for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
            std::optional<std::size_t> part = kbxContentEnd(std::span(c.bytes).first(n));
            if (!part) continue;
            // If the whole file has no known end, an answer from a prefix fails here too, because
            // an empty optional equals no value.
            EXPECT_EQ(part, whole) << "first " << n << " bytes";
            EXPECT_LE(*part, n);
        }
    }
    // Pins actual values, because the loop above would also pass if no end were ever found. 48 is
    // 37 plus the 11 bytes of kNote; 68 is music at 61 plus 7 bytes.
    struct Known {
        const char* name;
        std::optional<std::size_t> end;
    } known[] = {
        {"WellFormed", 48},                       // its End of Track
        {"ByteAfterEndOfTrack", 48},              // what follows is only counted
        {"WellFormedWithStringsAndInstruments", 68},
        {"MusicOffsetInsideHeader", 37},          // no music: the header alone
        {"DataByteBeforeStatus", 37},             // the music breaks at its first event
        {"SystemStatus", 37},
        {"MissingEndOfTrack", std::nullopt},      // more bytes would go on with it
        {"TruncatedEventData", std::nullopt},
        {"StringNotTerminated", std::nullopt},    // the title goes on
        {"MusicOffsetPastEnd", std::nullopt},
    };
    for (const Known& k : known) {
        SCOPED_TRACE(k.name);
        // Converts to std::string because comparing two const char* would compare addresses, not
        // text.
        auto c = std::find_if(cases().begin(), cases().end(), [&](const Case& x) { return std::string(x.name) == k.name; });
        // Stops before the dereference below if a case has been renamed or removed.
        ASSERT_NE(c, cases().end());
        EXPECT_EQ(kbxContentEnd(c->bytes), k.end);
    }
}

TEST(KbxReader, DecodesEveryKindWithStreamRunningStatusAndTimes) {
    // The comments give the absolute time of each event. The delta 0x81 0x00 is a two-byte
    // quantity, 1 * 128 + 0 = 128, and the other deltas fit in one byte. Two events leave their
    // status out, one right after a Note On and one after a Pitch Bend.
    Bytes music = {
        0x00, 0x90, 0x3C, 0x64,  // 0: Note On ch 0
        0x00, 0x91, 0x40, 0x50,  // 0: Note On ch 1
        0x81, 0x00, 0x3C, 0x00,  // 128: running status 0x91, key 60 velocity 0
        0x05, 0x80, 0x3C, 0x40,  // 133: Note Off ch 0
        0x00, 0xA2, 0x3C, 0x10,  // 133: Key Pressure ch 2
        0x00, 0xB2, 0x07, 0x64,  // 133: Control Change
        0x01, 0xC2, 0x00,        // 134: Program Change, instrument 0
        0x00, 0xD2, 0x30,        // 134: Channel Pressure
        0x02, 0xE2, 0x00, 0x40,  // 136: Pitch Bend centre
        0x00, 0x20, 0x00,        // 136: running status Pitch Bend
        0x0A, 0xFF, 0x2F, 0x00,  // 146: End of Track
    };
    // One instrument row of 16 bytes puts the music at 37 + 16 = 53 and gives the Program Change
    // to instrument 0 something to select.
    Bytes body = cat(Bytes(16, 0x11), music);
    // The flags must name exactly the channels the events use, or the parser would report a
    // mismatch.
    Bytes file = kbx({.instrumentBlock = 37, .music = 53, .channels = {0, 1, 2}, .instrumentCount = 1}, body);
    std::vector<Anomaly> anomalies;
    KbxDocument doc = parse(file, anomalies);
    // The message reads front() of the vector, which is fine because GoogleTest evaluates it only
    // on failure, when there is at least one anomaly.
    ASSERT_TRUE(anomalies.empty()) << anomalies.front().offset << ": " << anomalies.front().message;
    std::vector<MusicEvent> events = eventsOf(doc);

    // For an event under running status, status is the inherited byte and statusInStream is false.
    struct Want {
        std::size_t offset;
        uint64_t time;
        EventKind kind;
        uint8_t status;
        bool statusInStream;
        uint8_t data0, data1;
    };
    // Offsets are those of the delta times, so they grow by the event length: 77 to 80 for a
    // three-byte Program Change, 87 to 90 for a Pitch Bend without its status. A Note On with
    // velocity 0 stays a Note On, and the unused second data byte reads 0.
    const Want want[] = {
        {53, 0, EventKind::NoteOn, 0x90, true, 0x3C, 0x64},
        {57, 0, EventKind::NoteOn, 0x91, true, 0x40, 0x50},
        {61, 128, EventKind::NoteOn, 0x91, false, 0x3C, 0x00},
        {65, 133, EventKind::NoteOff, 0x80, true, 0x3C, 0x40},
        {69, 133, EventKind::KeyPressure, 0xA2, true, 0x3C, 0x10},
        {73, 133, EventKind::ControlChange, 0xB2, true, 0x07, 0x64},
        {77, 134, EventKind::ProgramChange, 0xC2, true, 0x00, 0x00},
        {80, 134, EventKind::ChannelPressure, 0xD2, true, 0x30, 0x00},
        {83, 136, EventKind::PitchBend, 0xE2, true, 0x00, 0x40},
        {87, 136, EventKind::PitchBend, 0xE2, false, 0x20, 0x00},
        {90, 146, EventKind::EndOfTrack, 0xFF, true, 0x00, 0x00},
    };
    ASSERT_EQ(events.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const MusicEvent& ev = events[i];
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(ev.offset, want[i].offset);
        EXPECT_EQ(ev.time, want[i].time);
        EXPECT_EQ(ev.kind, want[i].kind);
        EXPECT_EQ(ev.status, want[i].status);
        EXPECT_EQ(ev.statusInStream, want[i].statusInStream);
        EXPECT_EQ(ev.data[0], want[i].data0);
        EXPECT_EQ(ev.data[1], want[i].data1);
    }
    EXPECT_EQ(events[1].delta, 0u);
    EXPECT_EQ(events[2].delta, 128u);
    EXPECT_TRUE(doc.endOfTrack);
    // End of Track counts with its own delta: 128 + 5 + 1 + 2 + 10 = 146.
    EXPECT_EQ(doc.duration(), 146u);
    EXPECT_EQ(doc.music.events, std::size(want));
    EXPECT_EQ(doc.music.counts[static_cast<std::size_t>(EventKind::NoteOn)], 3u);
    EXPECT_EQ(doc.music.counts[static_cast<std::size_t>(EventKind::PitchBend)], 2u);
    // The initialiser names three channels; the other thirteen are false.
    EXPECT_EQ(doc.music.channelSeen, (std::array<bool, 16>{true, true, true}));
    ASSERT_EQ(doc.instruments.size(), 1u);
    EXPECT_EQ(doc.instruments[0].offset, 37u);
    // The last byte of the row, to show that the full 16 bytes were taken.
    EXPECT_EQ(doc.instruments[0].bytes[15], 0x11);
}

// The converter's own header assembly, read back: title of one character,
// composer of two, remark of three and two instruments.
TEST(KbxReader, ReadsTheLayoutTheConverterWrites) {
    // The converter works on global objects, so they are set to a known state before use and put
    // back below, lest values leak into other tests of the same program.
    job = JobState{};
    job.musicTitle = "T";
    job.composerName = "Co";
    job.musicRemark = "Rem";
    instruments.instrumentCount = 2;
    timing.clockRate = 2000;
    timing.tempoBpm = 120;
    kbxHeader = KbxHeader{};
    // Set by hand to match the status 0x93 in the music appended below; without it the parser
    // would report channel 3 as unmarked.
    kbxHeader.channelInUse[3] = 1;
    // Must come after the strings, instrument count and timing are set, since the header is
    // derived from them.
    fillHeaderFields();
    uint8_t head[kHeaderSize];
    // Copies the header out as bytes, after which the globals can be reset.
    encodeHeader(kbxHeader, head);
    job = JobState{};
    instruments.instrumentCount = 0;
    timing = TimeBase{};
    kbxHeader = KbxHeader{};

    Bytes file(head, head + kHeaderSize);
    // The + 1 takes in the terminating 0, so the strings occupy 2, 3 and 4 bytes.
    for (const char* s : {"T", "Co", "Rem"}) file.insert(file.end(), s, s + std::char_traits<char>::length(s) + 1);
    // Two instrument rows of 16 bytes.
    file.resize(file.size() + 32, 0x5A);
    for (uint8_t b : {0x00, 0x93, 0x3C, 0x64, 0x00, 0xFF, 0x2F, 0x00}) file.push_back(b);

    std::vector<Anomaly> anomalies;
    KbxDocument doc = parse(file, anomalies);
    EXPECT_TRUE(anomalies.empty()) << anomalies.front().offset << ": " << anomalies.front().message;
    // Offsets chain from the header size: 37 + 2 = 39, 39 + 3 = 42, 42 + 4 = 46, and 46 + 32 = 78
    // for the music.
    EXPECT_EQ(doc.header.titleOffset, 37);
    EXPECT_EQ(doc.header.composerOffset, 39);
    EXPECT_EQ(doc.header.remarkOffset, 42);
    EXPECT_EQ(doc.header.instrumentBlockOffset, 46);
    EXPECT_EQ(doc.header.musicBlockOffset, 78);
    EXPECT_EQ(doc.header.clockTicksPerSecond, 2000);
    EXPECT_EQ(doc.strings[0].text, "T");
    EXPECT_EQ(doc.strings[1].text, "Co");
    EXPECT_EQ(doc.strings[2].text, "Rem");
    EXPECT_EQ(doc.instruments.size(), 2u);
    std::vector<MusicEvent> events = eventsOf(doc);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].channel(), 3);
}

// Damage anywhere must be survived, and a cut-short file is never taken for
// a well-formed one.
TEST(KbxReader, EveryPrefixAndEveryByteDamageIsSurvived) {
    // 61 bytes with a string, a two-byte delta and two channels, so that cuts and damage hit many
    // kinds of field.
    Bytes good = kbx({.music = 40, .title = 37, .channels = {0, 1}},
                     cat({'A', 'b', 0}, {0x00, 0x90, 0x3C, 0x64, 0x81, 0x00, 0x91, 0x3E, 0x50, 0x10, 0x80, 0x3C, 0x00,
                                         0x00, 0x81, 0x3E, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
    std::vector<Anomaly> anomalies;
    parse(good, anomalies);
    // The loops below mean nothing unless the undamaged file is well-formed.
    ASSERT_TRUE(anomalies.empty());

    // Stops short of the full length, which is the one cut that must pass. An anomaly may sit at
    // the cut itself, hence LE and not LT.
    for (std::size_t cut = 0; cut < good.size(); ++cut) {
        Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        anomalies.clear();
        parse(prefix, anomalies);
        EXPECT_FALSE(anomalies.empty()) << "prefix of " << cut << " bytes passed as well-formed";
        for (const Anomaly& a : anomalies) EXPECT_LE(a.offset, cut);
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
        // Values at the edges of the encoding: 0x7F is the largest data byte, 0x80 the smallest
        // with bit 7 set, 0xC0 a message with one data byte, and 0xF0 and 0xFF are no channel
        // messages.
        for (uint8_t value : {0x00, 0x2F, 0x7F, 0x80, 0xC0, 0xF0, 0xFF}) {
            Bytes damaged = good;
            damaged[at] = value;
            anomalies.clear();
            KbxDocument doc = parse(damaged, anomalies);
            // Only the bounds are checked, not that an anomaly appears: changing the velocity at
            // 43 from 0x64 to 0x7F still leaves a well-formed file.
            for (const Anomaly& a : anomalies) EXPECT_LE(a.offset, damaged.size());
            // Strictly less, because an event has at least its first delta byte inside the file.
            for (const MusicEvent& ev : eventsOf(doc)) EXPECT_LT(ev.offset, damaged.size());
        }
    }
    anomalies.clear();
    AnomalyLog log;
    // A null pointer with size 0 is valid input and yields a single anomaly at offset 0.
    parseKbx(nullptr, 0, log);
    anomalies = log.kept();
    ASSERT_EQ(anomalies.size(), 1u);
    EXPECT_EQ(anomalies[0].offset, 0u);
}

TEST(KbxDump, ClockTimes) {
    struct TimeCase {
        uint64_t ticks;
        uint16_t clock;
        const char* shown;
    };
    // Times are rounded to the nearest millisecond: 1 / 64 s is 15.625 ms, shown as .016. Rounding
    // carries over, so 2999 / 3000 s becomes 1.000. Minutes are not split into hours, and a clock
    // rate of 0 gives a dash.
    const TimeCase table[] = {
        {0, 64, "0:00.000"},     {32, 64, "0:00.500"},      {1, 64, "0:00.016"},
        {3905, 64, "1:01.016"},  {2999, 3000, "0:01.000"},  {7, 0, "-"},
        {0, 0, "-"},             {3600000, 1000, "60:00.000"},
    };
    for (const TimeCase& t : table) EXPECT_EQ(clockTime(t.ticks, t.clock), t.shown) << t.ticks << " at " << t.clock;
}

TEST(KbxDump, ListsHeaderEventsInWordsAndSummary) {
    // Events start at 37, 41, 44, 47 and 51, at times 0, 32, 32, 48 and 48; at 64 ticks per second
    // 48 is 0:00.750. The bend bytes 0x00 0x60 make 96 * 128 = 12288, which is 4096 above the
    // centre of 8192.
    Bytes file = kbx({.clock = 64, .channels = {0, 1}},
                     {0x00, 0x90, 0x3C, 0x64, 0x20, 0x3C, 0x00, 0x00, 0xC1, 0x00, 0x10, 0xE1, 0x00, 0x60, 0x00, 0xFF, 0x2F, 0x00});
    std::vector<Anomaly> anomalies;
    KbxDocument doc = parse(file, anomalies);
    std::ostringstream out;
    writeDump(out, doc, "t.kbx");
    std::string text = out.str();
    // The fragments include their padding, so a changed column width fails too. Their order in the
    // text is not checked.
    for (const char* line : {
             "  musicBlockOffset       37\n",
             "  clockTicksPerSecond    64\n",
             "  channels in use        0 1 (2 channels)\n",
             "  title     (none)\n",
             "       37         0           0   0:00.000   0  Note On                        key 60 velocity 100\n",
             "       41        32          32   0:00.500   0  Note On                        key 60 velocity 0\n",
             "       44         0          32   0:00.500   1  Program Change (instrument 0)\n",
             "       47        16          48   0:00.750   1  Pitch Bend                     value 12288 (+4096)\n",
             "       51         0          48   0:00.750   -  End of Track\n",
             "  Note On            2\n",
             "  events             5\n",
             "  duration           48 clock ticks, 0:00.750\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << "missing line: " << line << "in:\n" << text;
    }

    // Bytes 12 and 13 hold the clock field; the file is parsed again because the document keeps
    // the decoded header.
    file[12] = 0;  // clock rate 0: no seconds
    file[13] = 0;
    anomalies.clear();
    doc = parse(file, anomalies);
    // Empties the stream, so that the lines found below come from the second dump.
    out.str("");
    writeDump(out, doc, "t.kbx");
    EXPECT_NE(out.str().find("       41        32          32          -   0  Note On"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("  duration           48 clock ticks, -\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace pelkon::kbxdump
