#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "conv_support.h"
#include "fixture.h"
#include "kbx_out/output_stream.h"

namespace pelkon::testing {
namespace {

const Bytes kClosing{0x00, 0xFF, 0x2F, 0x00};

// The music data emitted so far (the target is not assembled after a failure).
Bytes emitted() {
    return Bytes(outputBuffer.bytes, outputBuffer.bytes + heldBytes());
}

// ---- Format 1 merge: the order of events due at the same time ----

struct MergeCase {
    const char* name;
    Track first;
    Track second;
    Bytes music;
};

class MergeOrder : public PelkonTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeOrder, WritesTheExactStream) {
    const MergeCase& c = GetParam();
    ASSERT_EQ(convert(midiFile(1, 96, {c.first, c.second})), 0) << fake.output;
    EXPECT_EQ(music(), c.music);
}

Track track() { return Track(); }

INSTANTIATE_TEST_SUITE_P(
    TwoTracks, MergeOrder,
    ::testing::Values(
        // Note Off B of track 1 leads its track: it goes before Note On A of
        // track 0; Note On C of track 1 follows in the due pass.
        MergeCase{"ReleaseOfTheSecondTrackFirst", track().event(10, {0x90, 'A', 100}).end(),
                  track().event(10, {0x80, 'B', 0}).event(0, {0x90, 'C', 100}).end(),
                  {0x03, 0x80, 'B', 0, 0x00, 0x91, 'A', 100, 0x00, 0x90, 'C', 100, 0x00, 0xFF, 0x2F, 0x00}},
        // Track 0: Note On X then Note Off Y at T; track 1: Note Off Z at T.
        // Y does not lead its track, so it waits: Z, X, Y.
        MergeCase{"ReleaseBehindAnotherEventWaits", track().event(96, {0x90, 'X', 100}).event(0, {0x80, 'Y', 0}).end(),
                  track().event(96, {0x80, 'Z', 0}).end(),
                  {0x20, 0x80, 'Z', 0, 0x00, 0x91, 'X', 100, 0x00, 0x81, 'Y', 0, 0x00, 0xFF, 0x2F, 0x00}},
        // Track 0 runs alone from 0 to 10; at 10 track 1 is due too, and its
        // leading release goes before track 0's Note On Y.
        MergeCase{"ReleaseOfATrackJoiningAtATieGoesFirst",
                  track().event(0, {0x90, 'X', 100}).event(10, {0x90, 'Y', 100}).end(),
                  track().event(10, {0x80, 'Z', 0}).end(),
                  {0x00, 0x90, 'X', 100, 0x03, 0x81, 'Z', 0, 0x00, 0x90, 'Y', 100, 0x00, 0xFF, 0x2F, 0x00}},
        // 0x90 with velocity 0 is a release ...
        MergeCase{"NoteOnVelocityZeroOnChannel0IsARelease", track().event(0, {0x90, 'A', 100}).end(),
                  track().event(0, {0x90, 'B', 0}).end(),
                  {0x00, 0x90, 'B', 0, 0x00, 0x91, 'A', 100, 0x00, 0xFF, 0x2F, 0x00}},
        // ... 0x91 with velocity 0 is not.
        MergeCase{"NoteOnVelocityZeroOnChannel1IsNot", track().event(0, {0x90, 'A', 100}).end(),
                  track().event(0, {0x91, 'B', 0}).end(),
                  {0x00, 0x90, 'A', 100, 0x00, 0x91, 'B', 0, 0x00, 0xFF, 0x2F, 0x00}},
        // A velocity-0 Note On under running status 0x90 is a release too
        // (and its status byte repeats the last one written).
        MergeCase{"VelocityZeroUnderRunningStatusIsARelease", track().event(20, {0x90, 'A', 100}).end(),
                  track().event(10, {0x90, 'B', 100}).event(10, {'B', 0}).end(),
                  {0x03, 0x90, 'B', 100, 0x04, 'B', 0, 0x00, 0x91, 'A', 100, 0x00, 0xFF, 0x2F, 0x00}},
        // Under running status the velocity is the second byte at the
        // cursor: B 100 is no release, whatever byte follows it.
        MergeCase{"VelocityUnderRunningStatusIsTheSecondByte", track().event(20, {0x90, 'A', 100}).end(),
                  track().event(10, {0x90, 'B', 0x40}).event(10, {'B', 100}).end(),
                  {0x03, 0x90, 'B', 0x40, 0x04, 0x91, 'A', 100, 0x00, 0x90, 'B', 100, 0x00, 0xFF, 0x2F, 0x00}},
        // A Note Off under running status 0x80 leads as well.
        MergeCase{"NoteOffUnderRunningStatusIsARelease", track().event(20, {0x90, 'A', 100}).end(),
                  track().event(10, {0x80, 'B', 0}).event(10, {'C', 0}).end(),
                  {0x03, 0x80, 'B', 0, 0x04, 'C', 0, 0x00, 0x91, 'A', 100, 0x00, 0xFF, 0x2F, 0x00}},
        // A track with an empty chunk ends before anything happens.
        MergeCase{"EmptyChunkEndsAtOnce", track(), track().event(10, {0x90, 'A', 100}).end(),
                  {0x03, 0x90, 'A', 100, 0x00, 0xFF, 0x2F, 0x00}},
        // A track whose End of Track comes first writes nothing.
        MergeCase{"TrackEndingFirstWritesNothing", track().end(), track().event(10, {0x90, 'A', 100}).end(),
                  {0x03, 0x90, 'A', 100, 0x00, 0xFF, 0x2F, 0x00}},
        // At 96 only a marker of track 1 is due: its time goes to the next
        // written event, the Note Off at 192 (64 output ticks after 0).
        MergeCase{"MetaOnlyStepCarriesItsTime",
                  track().event(0, {0x90, 'A', 100}).event(192, {0x80, 'A', 0}).end(),
                  track().text(96, 0x06, "cue").end(),
                  {0x00, 0x90, 'A', 100, 0x40, 0x80, 'A', 0, 0x00, 0xFF, 0x2F, 0x00}},
        // The last End of Track writes the time pending since the last event.
        MergeCase{"LastEndOfTrackWritesThePendingDelta", track().event(0, {0x90, 'A', 100}).end(96),
                  track().end(48), {0x00, 0x90, 'A', 100, 0x20, 0xFF, 0x2F, 0x00}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// ---- Channel remapping ----

class ChannelMap : public PelkonTest {};

TEST_F(ChannelMap, PairsGetChannelsInOrderOfFirstAppearance) {
    Track a, b;
    a.event(0, {0x90, 60, 100}).event(20, {0x80, 60, 0}).end();
    b.event(10, {0x90, 62, 100}).event(20, {0x80, 62, 0}).end();
    ASSERT_EQ(convert(midiFile(1, 96, {a, b})), 0) << fake.output;
    Bytes expected{0x00, 0x90, 60, 100, 0x03, 0x91, 62, 100, 0x04, 0x80, 60, 0, 0x03, 0x81, 62, 0};
    append(expected, kClosing);
    EXPECT_EQ(music(), expected);
    Bytes all = target();
    ASSERT_GE(all.size(), 37u);
    Bytes inUse(all.begin() + 20, all.begin() + 36);
    Bytes want(16, 0);
    want[0] = want[1] = 1;
    EXPECT_EQ(inUse, want);
}

// One Note On on source channel 0 in each of `count` tracks, at times 0, 1, 2 ...
Bytes noteOnPerTrack(int count) {
    Bytes file = headerChunk(1, static_cast<uint16_t>(count), 96);
    for (int i = 0; i < count; ++i) {
        Track t;
        t.event(static_cast<uint32_t>(i), {0x90, static_cast<uint8_t>(40 + i), 100}).end(100);
        append(file, trackChunk(t.data()));
    }
    return file;
}

TEST_F(ChannelMap, SixteenPairsConvert) {
    ASSERT_EQ(convert(noteOnPerTrack(16)), 0) << fake.output;
    Bytes m = music();
    // Each pair gets the next output channel: 0x90, 0x91, ... 0x9F.
    Bytes expected;
    for (int i = 0; i < 16; ++i) {
        uint32_t delta = outTime96(i) - (i == 0 ? 0 : outTime96(i - 1));
        append(expected, {static_cast<uint8_t>(delta), static_cast<uint8_t>(0x90 + i), static_cast<uint8_t>(40 + i), 100});
    }
    append(expected, {static_cast<uint8_t>(outTime96(115) - outTime96(15)), 0xFF, 0x2F, 0x00});
    EXPECT_EQ(m, expected);
    Bytes all = target();
    EXPECT_EQ(Bytes(all.begin() + 20, all.begin() + 36), Bytes(16, 1));
}

TEST_F(ChannelMap, SeventeenthPairFailsWithNothingOfItWritten) {
    placeOldTarget();
    EXPECT_EQ(convert(noteOnPerTrack(17)), 1);
    EXPECT_EQ(countIn(fake.output, "\nError XX11 : Not enough channel\n"), 1u) << fake.output;
    EXPECT_EQ(target(), kOldTarget);
    // The sixteen events before it are all that went out: no delta, status
    // or data byte of the seventeenth.
    Bytes m = emitted();
    ASSERT_EQ(m.size(), 16u * 4);
    EXPECT_EQ(m[m.size() - 3], 0x9F);
    EXPECT_EQ(m.back(), 100);
}

TEST_F(ChannelMap, ErrorInTheReleasePassStopsEverything) {
    // Tracks 0 to 15 take the sixteen channels at time 0. At time 10 the
    // release pass meets the Note Off of track 16 (the 17th pair) and must
    // stop there: no release of track 17, no due pass for track 0.
    Bytes file = headerChunk(1, 18, 96);
    for (int i = 0; i < 16; ++i) {
        Track t;
        t.event(0, {0x90, static_cast<uint8_t>(40 + i), 100});
        if (i == 0) t.text(10, 0x06, "late").event(0, {0x90, 70, 100});
        t.end(50);
        append(file, trackChunk(t.data()));
    }
    for (int i = 16; i < 18; ++i) {
        Track t;
        t.event(10, {0x80, static_cast<uint8_t>(40 + i), 0}).end(50);
        append(file, trackChunk(t.data()));
    }
    EXPECT_EQ(convert(file), 1);
    EXPECT_EQ(countIn(fake.output, "Error XX11"), 1u) << fake.output;
    EXPECT_EQ(fake.output.find("late"), std::string::npos) << fake.output;
    EXPECT_EQ(emitted().size(), 16u * 4);
    EXPECT_FALSE(exists(dir.file("out.kbx")));
}

// ---- Track lifetimes ----

class TrackLife : public ConvTest {};

TEST_F(TrackLife, EndedTrackIsNeverDueAgain) {
    // Division 0x7FFF makes every output delta 0, so the piece can run past
    // 2^32 source ticks. The bytes behind track 0's End of Track must never
    // be read as events.
    Track ended, longer;
    ended.end().raw({0x00, 0x90, 0x3C, 0x64});
    for (int i = 0; i < 17; ++i) longer.event(0x0FFFFFFF, {0xB0, 7, static_cast<uint8_t>(i)});
    longer.end();
    ASSERT_EQ(convert(midiFile(1, 0x7FFF, {ended, longer})), 0) << fake.output;
    Bytes expected{0x00, 0xB0, 7, 0};
    for (int i = 1; i < 17; ++i) append(expected, {0x00, 7, static_cast<uint8_t>(i)});
    append(expected, kClosing);
    EXPECT_EQ(music(), expected);
}

TEST_F(TrackLife, Format1TrackEndsAtItsChunkEnd) {
    // Track 0 has no End of Track; the next chunk's bytes are not its events
    // (read on, its "MT" would be a Note On under running status).
    Track afterMeta, afterDelta, closed;
    afterMeta.event(0, {0x90, 60, 100}).text(96, 0x01, "x");
    afterDelta.raw({0x00, 0x90, 60, 100, 0x60});
    closed.event(0, {0x90, 62, 100}).event(192, {0x80, 62, 0}).end();
    for (const Track* open : {&afterMeta, &afterDelta}) {
        SCOPED_TRACE(open == &afterMeta ? "chunk ends after a meta event" : "chunk ends after a delta time");
        freshRun();
        ASSERT_EQ(convert(midiFile(1, 96, {*open, closed})), 0) << fake.output;
        Bytes expected{0x00, 0x90, 60, 100, 0x00, 0x91, 62, 100, 0x40, 0x81, 62, 0};
        append(expected, kClosing);
        EXPECT_EQ(music(), expected);
        EXPECT_EQ(fake.output.find("Error"), std::string::npos) << fake.output;
    }
}

TEST_F(TrackLife, Format1LastTrackEndingAtChunkEndStillCloses) {
    Track a, b;
    a.event(0, {0x90, 60, 100}).end();
    b.event(0, {0x90, 62, 100}).text(96, 0x01, "tail");  // no End of Track
    ASSERT_EQ(convert(midiFile(1, 96, {a, b})), 0) << fake.output;
    EXPECT_EQ(music(), (Bytes{0x00, 0x90, 60, 100, 0x00, 0x91, 62, 100, 0x20, 0xFF, 0x2F, 0x00}));
}

TEST_F(TrackLife, Format1WithoutTracksIsRefused) {
    EXPECT_EQ(convert(headerChunk(1, 0, 96)), 1);
    EXPECT_NE(fake.output.find("\nError XX17 : Format 1 file without tracks\n"), std::string::npos) << fake.output;
    EXPECT_FALSE(exists(dir.file("out.kbx")));
}

TEST_F(TrackLife, DataByteBeforeAnyStatusIsRefused) {
    Track t;
    t.event(0, {0x3C, 0x64}).end();
    placeOldTarget();
    for (int format : {0, 1}) {
        SCOPED_TRACE(format);
        freshRun();
        EXPECT_EQ(convert(midiFile(static_cast<uint16_t>(format), 96, {t})), 1);
        EXPECT_NE(fake.output.find("\nError XX18 : Data byte without running status\n"), std::string::npos)
            << fake.output;
        EXPECT_TRUE(emitted().empty());
        EXPECT_EQ(target(), kOldTarget);
    }
}

TEST_F(TrackLife, Format2IsRefusedWithoutANumberedError) {
    Track t;
    t.event(0, {0x90, 60, 100}).end();
    EXPECT_EQ(convert(midiFile(2, 96, {t})), 1);
    EXPECT_NE(fake.output.find(" Process on independant track ! Program abort\n"), std::string::npos) << fake.output;
    EXPECT_EQ(fake.output.find("Error"), std::string::npos) << fake.output;
    EXPECT_FALSE(exists(dir.file("out.kbx")));
}

TEST_F(TrackLife, ChannelMapThatCannotBeAllocatedIsErrorThree) {
    Track t;
    t.event(0, {0x90, 60, 100}).end();
    placeOldTarget();
    for (int format : {0, 1}) {
        SCOPED_TRACE(format);
        freshRun();
        fake.allocationCalls = 0;
        fake.failAllocationAt = 2;  // the source image is the first block, the map the second
        EXPECT_EQ(convert(midiFile(static_cast<uint16_t>(format), 96, {t})), 1);
        EXPECT_NE(fake.output.find("\nError XX03 : Memory allocation error -Track-Chn\n"), std::string::npos)
            << fake.output;
        EXPECT_TRUE(emitted().empty());
        EXPECT_EQ(target(), kOldTarget);
    }
}

// ---- Format 0 ----

class Format0 : public ConvTest {};

TEST_F(Format0, LongDeltaIsTakenWhole) {
    Track t;
    t.event(0, {0x90, 60, 100}).event(70000, {0x80, 60, 0}).end();
    ASSERT_EQ(convert(midiFile(0, 96, {t})), 0) << fake.output;
    // 70,000 ticks, not 70,000 cut to 16 bits (4,464).
    Bytes expected = concat({{0x00, 0x90, 60, 100}, varLen(outTime96(70000)), {0x80, 60, 0}, kClosing});
    EXPECT_EQ(music(), expected);
}

TEST_F(Format0, EventsGoOutInFileOrderWithTheirDeltas) {
    Track t;
    t.event(0, {0x90, 60, 100})
        .event(96, {0x91, 64, 100})
        .text(48, 0x06, "m")
        .event(48, {0x80, 60, 0})
        .event(1, {0x81, 64, 0})
        .end(2);
    ASSERT_EQ(convert(midiFile(0, 96, {t})), 0) << fake.output;
    EXPECT_EQ(music(), (Bytes{0x00, 0x90, 60, 100, 0x20, 0x91, 64, 100, 0x20, 0x80, 60, 0, 0x00, 0x81, 64, 0,
                              0x01, 0xFF, 0x2F, 0x00}));
}

TEST_F(Format0, ReadsOnlyItsFirstChunkWhateverTheHeaderSays) {
    Track first, second;
    first.event(0, {0x90, 60, 100}).end(96);
    second.event(0, {0x91, 62, 100}).end();
    for (uint16_t count : {0, 1, 2, 3}) {
        SCOPED_TRACE(count);
        freshRun();
        Bytes file = headerChunk(0, count, 96);
        append(file, trackChunk(first.data()));
        append(file, trackChunk(second.data()));
        ASSERT_EQ(convert(file), 0) << fake.output;
        EXPECT_EQ(music(), (Bytes{0x00, 0x90, 60, 100, 0x20, 0xFF, 0x2F, 0x00}));
    }
}

struct TruncatedCase {
    const char* name;
    Bytes events;  // the track's bytes; the chunk declares 100 more than exist
    Bytes music;  // without its closing End of Track
    std::size_t listingLines;
    const char* stopsAt;  // where the warning says the music stops
};

class Format0Truncated : public PelkonTest, public ::testing::WithParamInterface<TruncatedCase> {};

// The file ends before the chunk does: the stream stops where the bytes ran
// out, with no phantom event and no half event, closed by an End of Track
// at the time reached (as a track's last End of Track is written), and the
// run ends 0 with a warning on standard error.
TEST_P(Format0Truncated, StopsWhereTheBytesRanOut) {
    const TruncatedCase& c = GetParam();
    Bytes file = headerChunk(0, 1, 96);
    append(file, {'M', 'T', 'r', 'k'});
    append(file, be32(static_cast<uint32_t>(c.events.size() + 100)));
    append(file, c.events);
    ASSERT_EQ(convert(file), 0) << fake.output;
    EXPECT_EQ(music(), concat({c.music, {0xFF, 0x2F, 0x00}}));
    EXPECT_EQ(listingLines(fake.output).size(), c.listingLines) << fake.output;
    EXPECT_EQ(fake.output.find("Error"), std::string::npos) << fake.output;
    EXPECT_EQ(fake.errors, "pelkon: " + dir.file("in.mid") + ": the file ends inside track 0 at byte " +
                               std::to_string(file.size()) + "; the music stops at " + c.stopsAt + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Format0Truncated,
    ::testing::Values(
        // 96 ticks at 120 beats a minute: half a second.
        TruncatedCase{"AfterAWholeEvent", {0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0},
                      {0x00, 0x90, 60, 100, 0x20, 0x80, 60, 0, 0x00}, 0, "0:00.5"},
        TruncatedCase{"InsideADelta", {0x00, 0x90, 60, 100, 0x81}, {0x00, 0x90, 60, 100, 0x00}, 0, "0:00.0"},
        TruncatedCase{"AfterADelta", {0x00, 0x90, 60, 100, 0x60}, {0x00, 0x90, 60, 100, 0x20}, 0, "0:00.5"},
        TruncatedCase{"AfterADeltaUnderRunningStatus", {0x00, 0x90, 60, 100, 0x00, 62, 100, 0x60},
                      {0x00, 0x90, 60, 100, 0x00, 62, 100, 0x20}, 0, "0:00.5"},
        TruncatedCase{"InsideAnEvent", {0x00, 0x90, 60, 100, 0x60, 0x80, 60},
                      {0x00, 0x90, 60, 100, 0x20}, 0, "0:00.5"},
        TruncatedCase{"InsideAProgramChange", {0x00, 0x90, 60, 100, 0x60, 0xC0},
                      {0x00, 0x90, 60, 100, 0x20}, 0, "0:00.5"},
        TruncatedCase{"InsideAMetaEvent", {0x00, 0x90, 60, 100, 0x60, 0xFF, 0x01, 0x05, 'a', 'b'},
                      {0x00, 0x90, 60, 100, 0x20}, 1, "0:00.5"},
        TruncatedCase{"AfterAMetaEvent", {0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x01, 'x', 0x00},
                      {0x00, 0x90, 60, 100, 0x00}, 1, "0:00.0"}),
    [](const ::testing::TestParamInfo<TruncatedCase>& info) { return std::string(info.param.name); });

TEST_F(Format0, TrackWithoutEndOfTrackEndsAtItsChunk) {
    // The chunk ends after a meta event: the pending time and FF 2F 00 close
    // the stream; the junk behind the chunk is never read.
    Track t;
    t.event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).text(96, 0x01, "last");
    Bytes file = headerChunk(0, 1, 96);
    append(file, trackChunk(t.data()));
    append(file, {0x00, 0x90, 0x40, 0x40, 0x00, 0xFF, 0x2F, 0x00});
    ASSERT_EQ(convert(file), 0) << fake.output;
    EXPECT_EQ(music(), (Bytes{0x00, 0x90, 60, 100, 0x20, 0x80, 60, 0, 0x20, 0xFF, 0x2F, 0x00}));
}

TEST_F(Format0, ChunkRunningPastTheFileGetsItsClosingEvent) {
    Track t;
    t.event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0});
    Bytes file = headerChunk(0, 1, 96);
    append(file, {'M', 'T', 'r', 'k'});
    append(file, be32(1000));
    append(file, t.data());
    ASSERT_EQ(convert(file), 0) << fake.output;
    EXPECT_EQ(music(), (Bytes{0x00, 0x90, 60, 100, 0x20, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00}));
}

// ---- The merge against the plain algorithm ----

// A format 1 file of note events and markers, and the stream the plain
// algorithm gives for it: each step takes the smallest time until a track's
// next event, then the leading releases of every due track, then the other
// due events, track by track. Division 32 at the default clock and tempo
// makes one output tick of every source tick, so deltas are source times.
struct RandomMerge {
    Bytes file;
    Bytes music;
};

RandomMerge randomMerge(uint32_t seed, int noteTracks, int markerTracks) {
    std::mt19937 rng(seed);
    auto pick = [&](std::initializer_list<uint32_t> from) {
        return *(from.begin() + std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng));
    };
    struct Ev {
        uint32_t delta;
        Bytes bytes;  // status and data; {0xFF, 0x2F, 0x00} for End of Track
    };
    int tracks = noteTracks + markerTracks;
    std::vector<std::vector<Ev>> events(static_cast<std::size_t>(tracks));
    Bytes file = headerChunk(1, static_cast<uint16_t>(tracks), 32);
    for (int i = 0; i < tracks; ++i) {
        auto& list = events[static_cast<std::size_t>(i)];
        int count = std::uniform_int_distribution<int>(0, 30)(rng);
        for (int k = 0; k < count; ++k) {
            // Times around and far beyond any window a queue may keep.
            uint32_t delta = pick({0, 0, 0, 1, 2, 3, 63, 64, 100, 4095, 4096, 4097, 8191, 8192, 70000, 1u << 20});
            if (i < noteTracks) {
                // Every kind with two data bytes, on channels 0 and 1 (at most 16 pairs).
                auto status = static_cast<uint8_t>(pick({0x80, 0x81, 0x90, 0x90, 0x91, 0x91, 0xA0, 0xB1, 0xE0}));
                auto velocity = static_cast<uint8_t>(pick({0, 0, 64}));
                list.push_back({delta, {status, static_cast<uint8_t>(k & 0x7F), velocity}});
            } else {
                list.push_back({delta, {0xFF, 0x06, 0x01, 'm'}});
            }
        }
        // Most tracks end with End of Track, the others where their chunk ends.
        if (std::uniform_int_distribution<int>(0, 4)(rng) != 0) list.push_back({pick({0, 5, 5000}), {0xFF, 0x2F, 0x00}});
        Track t;
        for (const Ev& e : list) {
            t.raw(varLen(e.delta));
            t.raw(e.bytes);
        }
        append(file, trackChunk(t.data()));
    }

    Bytes music;
    std::vector<std::size_t> next(static_cast<std::size_t>(tracks), 0);
    std::vector<uint64_t> wait(static_cast<std::size_t>(tracks), 0);
    std::vector<bool> ended(static_cast<std::size_t>(tracks), false);
    std::vector<int> channelOf(static_cast<std::size_t>(tracks) * 16, -1);
    int nextChannel = 0, remaining = tracks;
    uint64_t pending = 0;
    uint8_t lastStatus = 0;
    bool done = false;
    auto retire = [&](int i) {
        ended[static_cast<std::size_t>(i)] = true;
        if (--remaining == 0) {
            append(music, varLen(static_cast<uint32_t>(pending)));
            append(music, {0xFF, 0x2F, 0x00});
            done = true;
        }
    };
    auto readDelta = [&](int i) {
        auto u = static_cast<std::size_t>(i);
        if (next[u] == events[u].size()) {
            retire(i);
        } else {
            wait[u] = events[u][next[u]].delta;
        }
    };
    auto isEnd = [](const Bytes& b) { return b[0] == 0xFF && b[1] == 0x2F; };
    // A release is a Note Off on any channel, or a Note On of velocity 0 on
    // source channel 0 only (status 0x90 as the file has it).
    auto isRelease = [](const Bytes& b) {
        int kind = b[0] >> 4, channel = b[0] & 0x0F;
        return kind == 0x8 || (kind == 0x9 && channel == 0 && b[2] == 0);
    };
    // Writes the track's next event; true when it was its End of Track.
    auto write = [&](int i) {
        auto u = static_cast<std::size_t>(i);
        const Bytes& b = events[u][next[u]++].bytes;
        if (isEnd(b)) {
            retire(i);
            return true;
        }
        if (b[0] < 0xF0) {
            int& channel = channelOf[u * 16 + (b[0] & 0x0F)];
            if (channel < 0) channel = nextChannel++;
            auto status = static_cast<uint8_t>((b[0] & 0xF0) | channel);
            append(music, varLen(static_cast<uint32_t>(pending)));
            pending = 0;
            if (status != lastStatus) music.push_back(status);
            lastStatus = status;
            append(music, {b[1], b[2]});
        }
        return false;
    };
    for (int i = 0; i < tracks && !done; ++i) readDelta(i);
    while (!done) {
        uint64_t step = UINT64_MAX;
        for (int i = 0; i < tracks; ++i) {
            if (!ended[static_cast<std::size_t>(i)]) step = std::min(step, wait[static_cast<std::size_t>(i)]);
        }
        pending += step;
        for (int i = 0; i < tracks; ++i) wait[static_cast<std::size_t>(i)] -= step;
        for (int i = 0; i < tracks && !done; ++i) {
            auto u = static_cast<std::size_t>(i);
            while (!done && !ended[u] && wait[u] == 0 && isRelease(events[u][next[u]].bytes)) {
                write(i);
                if (!ended[u]) readDelta(i);
            }
        }
        for (int i = 0; i < tracks && !done; ++i) {
            auto u = static_cast<std::size_t>(i);
            while (!done && !ended[u] && wait[u] == 0) {
                if (write(i)) break;
                readDelta(i);
            }
        }
    }
    return {file, music};
}

class MergeModel : public ConvTest {};

TEST_F(MergeModel, RandomFilesGiveThePlainAlgorithmsStream) {
    struct Shape {
        int noteTracks;
        int markerTracks;
        uint32_t seeds;
    };
    // One track runs alone throughout; 128 tracks are held as chains.
    for (Shape shape : {Shape{1, 0, 40}, Shape{2, 0, 150}, Shape{5, 3, 150}, Shape{8, 120, 30}}) {
        for (uint32_t seed = 1; seed <= shape.seeds; ++seed) {
            RandomMerge m = randomMerge(seed, shape.noteTracks, shape.markerTracks);
            freshRun();
            ASSERT_EQ(convert(m.file), 0) << "seed " << seed << "\n" << fake.output.substr(0, 2000);
            ASSERT_EQ(music(), m.music) << "seed " << seed << ", " << shape.noteTracks << " + " << shape.markerTracks
                                        << " tracks";
        }
    }
}

// ---- Many tracks ----

class ManyTracks : public PelkonTest {};

// Tracks 0 to 15 each hold a Note On at time i; the others a marker at time
// i; all end right after. The stream is the sixteen notes and the closing
// event at time 999.
Bytes thousandTracks(int count) {
    Bytes file = headerChunk(1, static_cast<uint16_t>(count), 96);
    for (int i = 0; i < count; ++i) {
        Track t;
        if (i < 16) {
            t.event(static_cast<uint32_t>(i), {0x90, static_cast<uint8_t>(40 + i), 100});
        } else {
            t.text(static_cast<uint32_t>(i), 0x06, "m");
        }
        t.end();
        append(file, trackChunk(t.data()));
    }
    return file;
}

TEST_F(ManyTracks, ThousandTracksConvertInOrder) {
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(convert(thousandTracks(1000)), 0) << fake.output.substr(0, 2000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    Bytes expected;
    for (int i = 0; i < 16; ++i) {
        uint32_t delta = outTime96(i) - (i == 0 ? 0 : outTime96(i - 1));
        append(expected, {static_cast<uint8_t>(delta), static_cast<uint8_t>(0x90 + i), static_cast<uint8_t>(40 + i), 100});
    }
    append(expected, varLen(outTime96(999) - outTime96(15)));
    append(expected, {0xFF, 0x2F, 0x00});
    EXPECT_EQ(music(), expected);
    std::vector<std::string> lines = listingLines(fake.output);
    ASSERT_EQ(lines.size(), 984u + 1000u);
    EXPECT_EQ(lines.back(), " Meta event         End of Track Track #999 ");
    EXPECT_LT(seconds, 5.0);
}

}  // namespace
}  // namespace pelkon::testing
