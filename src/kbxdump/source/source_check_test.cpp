// The comparison with the source file and the faithful export, on files the
// converter made in-process: pairing by event sequence, timing against the
// exact tempo map, the anomalies of a KBX file from another source, and the
// export read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/driver.h"
#include "fixture.h"
#include "kbxdump/kbx/kbx_reader.h"
#include "kbxdump/output/midi_export.h"
#include "kbxdump/source/smf_reader.h"
#include "kbxdump/source/source_check.h"
#include "kbxdump/source/source_player.h"
#include "midi_builder.h"

namespace pelkon::kbxdump {
namespace {

using pelkon::testing::Bytes;
using pelkon::testing::Track;

// Five (track, channel) pairs met at ticks 0, 10, 20, 30 and 40: drums
// (channel 9) of track 3 first, then channel 0 of tracks 1 and 2, then
// channels 1 and 9 of track 4. Programs differ from the instrument numbers
// the answers give.
Bytes sharedChannels(uint16_t division = 96) {
    Track conductor;
    conductor.tempo(0, 500000).tempo(384, 250000).end(2000);
    Track piano;
    // Its release at 384 goes out before the tempo change at that tick.
    piano.event(10, {0xC0, 5}).event(0, {0x90, 60, 90}).event(90, {60, 0}).event(6, {0x90, 62, 90}).event(278, {0x80, 62, 0}).end();
    Track organ;
    organ.event(20, {0xC0, 20}).event(0, {0x90, 67, 80}).event(200, {0x80, 67, 0}).event(0, {0xC0, 21}).event(5, {0x90, 69, 70})
        .event(301, {0x80, 69, 0}).end();
    Track drums;
    drums.event(0, {0x99, 36, 100}).event(48, {0x99, 36, 0}).event(48, {0x99, 38, 100}).event(48, {38, 0}).end();
    Track mixed;
    mixed.event(30, {0xC1, 33}).event(0, {0x91, 40, 90}).event(10, {0x99, 42, 90}).event(100, {0x81, 40, 0})
        .event(0, {0x89, 42, 0}).event(7, {0xE1, 0, 72}).end();
    return pelkon::testing::midiFile(1, division, {conductor, piano, organ, drums, mixed});
}

class SourceCheck : public pelkon::testing::PelkonTest {
protected:
    // Converts `midi` with the answers given and keeps the KBX bytes.
    Bytes convertWith(const Bytes& midi, const std::vector<std::string>& extra = {}) {
        for (const char* name : {"PIANO", "ORGAN", "DRUMS", "BASS"}) {
            pelkon::testing::writeBytes(dir.file(std::string(name) + ".TVQ"), Bytes(52, 7));
        }
        fake.environmentVars = {"SOUND=" + dir.path()};
        fake.answers = {"drums", "piano", "organ", "organ", "bass"};
        EXPECT_EQ(convert(midi, extra), 0) << fake.output;
        Bytes kbx = target();
        resetProgramState();
        return kbx;
    }

    SourceComparison compare(const Bytes& kbx, const Bytes& midi) {
        kbx_ = kbx;
        midi_ = midi;
        AnomalyLog log;
        doc_ = parseKbx(kbx_.data(), kbx_.size(), log);
        kbxAnomalies_ = log.total();
        smf_ = readSmf(midi_);
        return compareWithSource(doc_, smf_, "song.mid");
    }

    Bytes kbx_, midi_;
    KbxDocument doc_;
    SmfFile smf_;
    std::size_t kbxAnomalies_ = 0;
};

std::string report(const SourceComparison& cmp) {
    std::ostringstream out;
    writeComparison(out, cmp);
    return out.str();
}

TEST_F(SourceCheck, PairsEveryChannelWithItsTrackAndChannel) {
    Bytes midi = sharedChannels();
    // 192 ticks a second and a division of 96: every time is exact, also
    // after the tempo change, since an event is written at its tick.
    SourceComparison cmp = compare(convertWith(midi, {"/C:192"}), midi);
    EXPECT_EQ(kbxAnomalies_, 0u);
    EXPECT_TRUE(cmp.anomalies.empty()) << cmp.anomalies.front();
    EXPECT_EQ(report(cmp),
              "source song.mid: format 1, 5 tracks, division 96\n"
              "channel 0: track 3 channel 9, 4 events, largest difference 0.000 ms, mean difference 0.000 ms\n"
              "channel 1: track 1 channel 0, 5 events, largest difference 0.000 ms, mean difference 0.000 ms\n"
              "channel 2: track 2 channel 0, 6 events, largest difference 0.000 ms, mean difference 0.000 ms\n"
              "channel 3: track 4 channel 1, 4 events, largest difference 0.000 ms, mean difference 0.000 ms\n"
              "channel 4: track 4 channel 9, 2 events, largest difference 0.000 ms, mean difference 0.000 ms\n"
              "duration: KBX 7.208 s, source 7.208 s\n"
              "drift: +0.000 % at the last note both files hold (KBX 1.172 s, source 1.172 s)\n"
              "timing: within 50 ms\n");
    ASSERT_EQ(cmp.pairs.size(), 5u);
    EXPECT_EQ(cmp.pairs[2].programs, (std::vector<uint8_t>{20, 21}));
}

// At the default clock a 96 division gives 333 thousandths of a clock tick
// per source tick: a note at source tick 9600 (50 s) is written at clock
// tick 3197, 46.875 ms early; one at 960 (5 s) lands on time.
TEST_F(SourceCheck, TimesAreHeldAgainstTheExactTempoMap) {
    Bytes midi = pelkon::testing::midiFile(
        1, 96, {Track().event(960, {0x90, 60, 90}).event(8640, {0x80, 60, 0}).end(9600)});
    SourceComparison cmp = compare(convertWith(midi), midi);
    EXPECT_TRUE(cmp.anomalies.empty());
    EXPECT_EQ(cmp.channels[0].compared, 2u);
    EXPECT_DOUBLE_EQ(cmp.channels[0].largestMs, -46.875);
    EXPECT_DOUBLE_EQ(cmp.channels[0].meanMs, -46.875 / 2);
    // End of Track at source tick 19200 (100 s): clock tick 6394, 99.906 s.
    EXPECT_DOUBLE_EQ(cmp.sourceSeconds, 100.0);
    EXPECT_DOUBLE_EQ(cmp.kbxSeconds, 6394.0 / 64);
    // The last note struck is the one at 5 s, on time: no drift, whatever
    // the whole durations say.
    EXPECT_NE(report(cmp).find("duration: KBX 99.906 s, source 100.000 s\n"
                               "drift: +0.000 % at the last note both files hold (KBX 5.000 s, source 5.000 s)\n"
                               "timing: within 50 ms\n"),
              std::string::npos)
        << report(cmp);

    // A tempo change re-times the source ticks since the last written event
    // at the new tempo: a release at 526 after a change from 500,000 to
    // 250,000 us at 384, with nothing written since 0, is written at clock
    // tick 263 instead of 455, a second early.
    midi = pelkon::testing::midiFile(
        1, 96, {Track().tempo(384, 250000).end(), Track().event(0, {0x90, 60, 90}).event(526, {0x80, 60, 0}).end()});
    cmp = compare(convertWith(midi, {"/C:192"}), midi);
    EXPECT_TRUE(cmp.anomalies.empty());
    EXPECT_DOUBLE_EQ(cmp.channels[0].largestMs, -1000.0);
}

TEST_F(SourceCheck, AKbxFileFromAnotherMidiFileIsAnAnomaly) {
    Bytes mine = sharedChannels();
    Bytes other = pelkon::testing::midiFile(
        1, 96, {Track().event(10, {0xC0, 5}).event(0, {0x90, 61, 90}).event(90, {61, 0}).end(),
                Track().event(0, {0x99, 36, 100}).event(48, {0x99, 36, 0}).event(48, {0x99, 38, 100}).event(48, {38, 0}).end()});
    SourceComparison cmp = compare(convertWith(other), mine);
    // The drum track is the same in both; the piano line is not.
    EXPECT_EQ(cmp.channels[0].pair, 0);  // track 3 channel 9, the first pair of `mine`
    EXPECT_EQ(cmp.pairs[0].track, 3u);
    EXPECT_EQ(cmp.channels[1].pair, -1);
    std::string all;
    for (const std::string& line : cmp.anomalies) all += line + "\n";
    EXPECT_NE(all.find("channel 1 matches no track and channel of song.mid\n"), std::string::npos) << all;
    EXPECT_NE(all.find("track 1 channel 0 of song.mid: 5 of its 5 channel events are not in the KBX file\n"), std::string::npos) << all;
    EXPECT_NE(all.find("track 4 channel 9 of song.mid: 2 of its 2"), std::string::npos) << all;
    EXPECT_NE(report(cmp).find("channel 1: no source pair, 3 events\n"), std::string::npos) << report(cmp);
    EXPECT_NE(report(cmp).find("track 2 channel 0: 6 events, 6 not in the KBX file\n"), std::string::npos) << report(cmp);
}

TEST_F(SourceCheck, AKbxFileCutShortPairsWhatItHoldsAndMissesTheRest) {
    Bytes midi = sharedChannels();
    Bytes kbx = convertWith(midi);
    // Cut before the last channel event, the organ's release at 526 on
    // channel 2: that channel holds five of track 2's six events.
    {
        AnomalyLog log;
        KbxDocument doc = parseKbx(kbx.data(), kbx.size(), log);
        MusicReader reader(doc);
        MusicEvent ev, last;
        while (reader.next(ev) && ev.kind != EventKind::EndOfTrack) last = ev;
        ASSERT_EQ(last.channel(), 2);
        kbx.resize(last.offset);
    }
    SourceComparison cmp = compare(kbx, midi);
    EXPECT_GT(kbxAnomalies_, 0u);
    EXPECT_EQ(cmp.channels[2].pair, 2);
    EXPECT_EQ(cmp.channels[2].events, 5u);
    ASSERT_EQ(cmp.anomalies.size(), 1u);
    EXPECT_EQ(cmp.anomalies[0], "track 2 channel 0 of song.mid: 1 of its 6 channel events are not in the KBX file");
}

// A hand-made KBX file: no strings, no instruments, channels 0 and 1 marked
// as the music given uses them, `clock` ticks a second.
Bytes handKbx(uint16_t clock, const Bytes& music, std::initializer_list<int> channels = {0}) {
    Bytes h = {'K', 'W', 'A', 'Z', 0x00, 0x01, 0, 0, 37, 0, 32, 0, static_cast<uint8_t>(clock), static_cast<uint8_t>(clock >> 8)};
    h.resize(37, 0);
    for (int k : channels) h[20 + static_cast<std::size_t>(k)] = 1;
    h.insert(h.end(), music.begin(), music.end());
    return h;
}

// The drift is reckoned on the last note both files hold, not on the whole
// durations: a source whose tempo runs ten times slower for 48 s after its
// last note (55.5 s in all) against KBX music of 6 s whose last note, due
// at 5 s, comes at 5.5 s: +10 %, where the durations would say -89 %.
TEST_F(SourceCheck, TheDriftIsReckonedOnTheLastNoteBothFilesHold) {
    Bytes midi = pelkon::testing::midiFile(0, 96, {Track()
                                                       .event(0, {0x90, 60, 90})
                                                       .event(960, {0x80, 60, 0})
                                                       .event(0, {0x90, 62, 90})
                                                       .event(96, {0x80, 62, 0})
                                                       .tempo(0, 5000000)
                                                       .end(960)});
    // At 64 ticks a second: the second note at tick 352 (5.5 s), its release
    // at 384, End of Track there.
    Bytes kbx = handKbx(64, {0x00, 0x90, 0x3C, 0x5A, 0x82, 0x60, 0x80, 0x3C, 0x00, 0x00, 0x90, 0x3E, 0x5A, 0x20, 0x80, 0x3E,
                             0x00, 0x00, 0xFF, 0x2F, 0x00});
    SourceComparison cmp = compare(kbx, midi);
    EXPECT_EQ(kbxAnomalies_, 0u);
    EXPECT_TRUE(cmp.anomalies.empty());
    EXPECT_DOUBLE_EQ(cmp.driftPercent(), 10.0);
    std::string r = report(cmp);
    EXPECT_NE(r.find("channel 0: track 0 channel 0, 4 events, largest difference 500.000 ms, mean difference 375.000 ms\n"
                     "duration: KBX 6.000 s, source 55.500 s\n"
                     "drift: +10.000 % at the last note both files hold (KBX 5.500 s, source 5.000 s)\n"
                     "timing off (largest difference 500.000 ms, over 50 ms)\n"),
              std::string::npos)
        << r;
    // The tolerance decides the verdict, at its edge too.
    struct Case {
        double tolerance;
        const char* verdict;
    } cases[] = {{500, "timing: within 500 ms\n"}, {499.9995, "timing off (largest difference 500.000 ms, over 499.9995 ms)\n"},
                 {2.5, "timing off (largest difference 500.000 ms, over 2.5 ms)\n"}, {0, "over 0 ms)\n"}};
    for (const Case& c : cases) {
        std::ostringstream out;
        writeComparison(out, cmp, c.tolerance);
        EXPECT_NE(out.str().find(c.verdict), std::string::npos) << out.str();
        EXPECT_EQ(cmp.timingOff(c.tolerance), c.tolerance < 500);
    }
}

// Track 1 plays keys 60 and 62, track 2 key 60 alone: the KBX channel that
// holds only key 60 begins track 1's sequence but repeats track 2's whole,
// and is paired with track 2, though track 1 came first and took its
// output channel.
TEST_F(SourceCheck, PairingPrefersTheWholeMatchToAPrefix) {
    Bytes midi = pelkon::testing::midiFile(
        1, 96,
        {Track().end(),
         Track().event(0, {0x90, 60, 90}).event(96, {0x80, 60, 0}).event(0, {0x90, 62, 90}).event(96, {0x80, 62, 0}).end(),
         Track().event(400, {0x90, 60, 90}).event(96, {0x80, 60, 0}).end()});
    Bytes kbx = handKbx(192, {0x00, 0x90, 0x3C, 0x5A, 0x60, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    SourceComparison cmp = compare(kbx, midi);
    ASSERT_EQ(cmp.pairs.size(), 2u);
    ASSERT_GE(cmp.channels[0].pair, 0);
    const SourcePair& p = cmp.pairs[static_cast<std::size_t>(cmp.channels[0].pair)];
    EXPECT_EQ(p.track, 2u);
    EXPECT_EQ(cmp.channels[0].differing, 0u);
    EXPECT_EQ(cmp.pairs[0].outputChannel, -1);
}

// The drums (source channel 9) of a one-track file, against KBX music on
// output channel 0 at 192 clock ticks a second, so a clock tick is a source
// tick. With a channel entry in its map the converter writes a program
// change for a channel that strikes a note before setting its program, at
// that channel's first event and at its time: such a leading program change
// is told as added and matches; anything else that differs does not.
TEST_F(SourceCheck, AProgramChangeAddedBeforeAChannelsFirstEventMatches) {
    Track plays, programFirst, controlsOnly;
    plays.event(24, {0xB9, 7, 100}).event(24, {0x99, 36, 100}).event(48, {0x89, 36, 0}).end();
    programFirst.event(24, {0xC9, 5}).event(0, {0xB9, 7, 100}).event(24, {0x99, 36, 100}).event(48, {0x89, 36, 0}).end();
    controlsOnly.event(24, {0xB9, 7, 100}).event(24, {0xE9, 0, 64}).end();
    const Bytes kEnd = {0x00, 0xFF, 0x2F, 0x00};
    const Bytes kPlayed = {0x00, 0xB0, 7, 100, 0x18, 0x90, 36, 100, 0x30, 0x80, 36, 0};  // after the added one
    auto music = [&](std::initializer_list<Bytes> parts, bool closed = true) {
        Bytes m;
        for (const Bytes& p : parts) m.insert(m.end(), p.begin(), p.end());
        if (closed) m.insert(m.end(), kEnd.begin(), kEnd.end());
        return m;
    };
    struct Case {
        const char* name;
        const Track* source;
        Bytes kbx;
        bool paired;
        std::size_t added;
        bool matches;
    } cases[] = {
        {"AddedAtTheFirstEvent", &plays, music({{0x18, 0xC0, 0x00}, kPlayed}), true, 1, true},
        {"CutShortAfterIt", &plays, music({{0x18, 0xC0, 0x00}, {0x00, 0xB0, 7, 100, 0x18, 0x90, 36, 100}}, false), true, 1,
         false},
        {"ItsOwnProgramFirst", &programFirst, music({{0x18, 0xC0, 0x00}, kPlayed}), true, 0, true},
        {"AtAnotherTime", &plays, music({{0x14, 0xC0, 0x00, 0x04, 0xB0, 7, 100, 0x18, 0x90, 36, 100, 0x30, 0x80, 36, 0}}),
         false, 0, false},
        {"AfterTheFirstEvent", &plays, music({{0x18, 0xB0, 7, 100, 0x00, 0xC0, 0x00, 0x18, 0x90, 36, 100, 0x30, 0x80, 36, 0}}),
         false, 0, false},
        {"TwoOfThem", &plays, music({{0x18, 0xC0, 0x00, 0x00, 0xC0, 0x00}, kPlayed}), false, 0, false},
        {"AnotherNoteAfterIt", &plays, music({{0x18, 0xC0, 0x00, 0x00, 0xB0, 7, 100, 0x18, 0x90, 38, 100, 0x30, 0x80, 38, 0}}),
         false, 0, false},
        // The source sets its program before its note: nothing was added, so
        // a second program change is one too many.
        {"SourceSetsItsProgramFirst", &programFirst, music({{0x18, 0xC0, 0x00, 0x00, 0xC0, 0x05}, kPlayed}), false, 0, false},
        // A channel of a program change alone: the converter adds one only
        // before the channel's first event, so there is none here.
        {"OnlyTheProgramChange", &plays, music({{0x18, 0xC0, 0x00}}), false, 0, false},
        // No note: the converter adds nothing.
        {"SourcePlaysNoNote", &controlsOnly, music({{0x18, 0xC0, 0x00, 0x00, 0xB0, 7, 100, 0x18, 0xE0, 0, 64}}), false, 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes midi = pelkon::testing::midiFile(0, 96, {*c.source});
        SourceComparison cmp = compare(handKbx(192, c.kbx), midi);
        const ChannelComparison& ch = cmp.channels[0];
        EXPECT_EQ(ch.pair >= 0, c.paired);
        EXPECT_EQ(ch.added, c.added);
        EXPECT_EQ(cmp.anomalies.empty(), c.matches) << (cmp.anomalies.empty() ? "" : cmp.anomalies.front());
        EXPECT_EQ(cmp.addedPrograms(), c.added);
    }

    // Told as added, timed without it, and exported as program 0 on the drums.
    Bytes midi = pelkon::testing::midiFile(0, 96, {plays});
    SourceComparison cmp = compare(handKbx(192, music({{0x18, 0xC0, 0x00}, kPlayed})), midi);
    EXPECT_EQ(report(cmp),
              "source song.mid: format 0, 1 tracks, division 96\n"
              "channel 0: track 0 channel 9, 4 events, a program change added, largest difference 0.000 ms, "
              "mean difference 0.000 ms\n"
              "duration: KBX 0.500 s, source 0.500 s\n"
              "drift: +0.000 % at the last note both files hold (KBX 0.250 s, source 0.250 s)\n"
              "timing: within 50 ms\n");
    EXPECT_EQ(cmp.channels[0].compared, 3u);
    SourceChannels channels = cmp.exportChannels();
    EXPECT_EQ(channels.programs[0], (std::vector<uint8_t>{0}));
    std::vector<uint8_t> exported;
    std::string error;
    ASSERT_TRUE(buildMidi(doc_, chooseTiming(192), exported, error, &channels)) << error;
    const Bytes drumsProgram = {0xC9, 0x00};
    EXPECT_NE(std::search(exported.begin(), exported.end(), drumsProgram.begin(), drumsProgram.end()), exported.end());
}

// The events told as differing are those that stand for source events and
// are not it: an added program change is none of them.
TEST(ChannelComparisonCount, DifferingEventsLeaveTheAddedProgramChangeOut) {
    struct Case {
        std::size_t events, added, compared, differing, told;
    } cases[] = {
        {5, 1, 4, 0, 0},  // all four source events there and the same
        {5, 1, 3, 0, 1},  // one of four never compared
        {5, 1, 2, 1, 3},
        {5, 0, 3, 1, 3},
    };
    for (const Case& c : cases) {
        ChannelComparison ch;
        ch.pair = 0;
        ch.events = c.events;
        ch.added = c.added;
        ch.compared = c.compared;
        ch.differing = c.differing;
        EXPECT_EQ(ch.differingEvents(), c.told) << c.events << " " << c.added << " " << c.compared << " " << c.differing;
        EXPECT_EQ(ch.matches(), c.told == 0);
    }
}

// The faithful export read back: every event on its source channel, the
// source's programs, the KBX file's times.
TEST_F(SourceCheck, TheExportPlaysOnTheSourceChannelsWithTheSourcePrograms) {
    Bytes midi = sharedChannels();
    SourceComparison cmp = compare(convertWith(midi, {"/C:192"}), midi);
    SourceChannels channels = cmp.exportChannels();
    std::vector<uint8_t> exported;
    std::string error;
    ASSERT_TRUE(buildMidi(doc_, chooseTiming(192), exported, error, &channels)) << error;
    std::vector<uint8_t> plain;
    ASSERT_TRUE(buildMidi(doc_, chooseTiming(192), plain, error)) << error;

    struct Heard : SourceVisitor {
        void channelEvent(const SourceEvent& ev) override {
            std::string line = std::to_string(ev.tick) + " " + std::to_string(ev.status >> 4 & 0xF) + " ch" +
                               std::to_string(ev.channel()) + " " + std::to_string(ev.data[0]);
            lines.push_back(line);
        }
        std::vector<std::string> lines;
    };
    // What a player hears from the source, and from each export: (tick,
    // kind, channel, first data byte), at 192 ticks a second each.
    auto heard = [](const Bytes& file) {
        Heard h;
        playSmf(readSmf(file), h);
        return h.lines;
    };
    Heard source;
    playSmf(smf_, source);
    std::vector<std::string> fromExport = heard(exported);
    std::vector<std::string> fromPlain = heard(plain);
    ASSERT_EQ(fromExport.size(), source.lines.size());
    std::multiset<std::string> want, got;
    for (std::size_t i = 0; i < source.lines.size(); ++i) {
        // Source ticks at division 96 and 500,000 us, then 250,000 us per
        // quarter from tick 384, as clock ticks at 192 a second.
        std::string s = source.lines[i];
        uint64_t tick = std::stoull(s.substr(0, s.find(' ')));
        uint64_t clockTick = tick <= 384 ? tick : 384 + (tick - 384) / 2;
        want.insert(std::to_string(clockTick) + s.substr(s.find(' ')));
        got.insert(fromExport[i]);
    }
    EXPECT_EQ(got, want);
    // Drums on channel 9 again, programs 5, 20, 21 and 33: not so without the source.
    EXPECT_TRUE(std::count(fromExport.begin(), fromExport.end(), "0 9 ch9 36"));
    EXPECT_TRUE(std::count(fromExport.begin(), fromExport.end(), "20 12 ch0 20"));
    EXPECT_TRUE(std::count(fromExport.begin(), fromExport.end(), "30 12 ch1 33"));
    EXPECT_FALSE(std::count(fromPlain.begin(), fromPlain.end(), "0 9 ch9 36"));
    EXPECT_TRUE(std::count(fromPlain.begin(), fromPlain.end(), "0 9 ch0 36"));
    EXPECT_TRUE(std::count(fromPlain.begin(), fromPlain.end(), "30 12 ch3 2"));
}

}  // namespace
}  // namespace pelkon::kbxdump
