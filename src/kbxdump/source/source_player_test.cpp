// The MIDI file reader and the player: what they refuse, that they stay in
// their buffer whatever the bytes, the converter's reading rules case by
// case, and a model check against the converter itself on random files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/driver.h"
#include "fixture.h"
#include "kbxdump/kbx/kbx_reader.h"
#include "kbxdump/source/smf_reader.h"
#include "kbxdump/source/source_player.h"
#include "midi_builder.h"

namespace pelkon::kbxdump {
namespace {

using pelkon::testing::Bytes;
using pelkon::testing::Track;

// Every channel event and tempo change the player yields, as text:
// "tick track status/output data..." and "tempo tick micros".
class Recorder : public SourceVisitor {
public:
    // The second data byte is printed only when the event has one: a Program Change gives "0 t0
    // C5/0 07", a Note On "0 t0 95/0 3C 01". The event itself is kept too, for tests that need its
    // numbers.
    void channelEvent(const SourceEvent& ev) override {
        char line[64];
        std::snprintf(line, sizeof line, "%llu t%u %02X/%u %02X", static_cast<unsigned long long>(ev.tick), ev.track,
                      ev.status, ev.outputChannel, ev.data[0]);
        std::string text = line;
        if (ev.dataCount == 2) {
            std::snprintf(line, sizeof line, " %02X", ev.data[1]);
            text += line;
        }
        events.push_back(text);
        all.push_back(ev);
    }
    // Goes only into events, so a test that walks `all` sees channel events and no tempo changes.
    void tempoChange(uint64_t tick, uint32_t micros) override {
        events.push_back("tempo " + std::to_string(tick) + " " + std::to_string(micros));
    }
    std::vector<std::string> events;
    std::vector<SourceEvent> all;
};

struct Played {
    SmfFile file;
    PlayOutcome outcome;
    std::vector<std::string> events;
};

// Plays even what the reader refused; the player then copies the reader's problem into its outcome
// and yields nothing.
Played play(const Bytes& bytes) {
    Played p;
    p.file = readSmf(bytes);
    Recorder r;
    p.outcome = playSmf(p.file, r);
    p.events = r.events;
    return p;
}

Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
    return pelkon::testing::headerChunk(format, tracks, division);
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SmfReader, RefusesWhatTheConverterRefuses) {
    Bytes oneTrack = pelkon::testing::trackChunk(Track().event(0, {0x90, 60, 100}).end().data());
    Bytes headerLength8 = header(1, 1, 96);
    // Byte 7 is the low byte of the header chunk's length. It now says 8 and two more bytes follow
    // the usual 14, yet the expected problem is a missing track: the reader has to look for the
    // track at offset 14 whatever length is stated.
    headerLength8[7] = 8;
    headerLength8.insert(headerLength8.end(), {0, 0});
    struct Case {
        const char* name;
        Bytes bytes;
        const char* problem;  // nullptr: accepted
        bool cutShort;
    };
    // problem is a fragment searched for in the message, so the words around it may change. A cut
    // file is not a refusal: its problem stays empty and cutShort is set instead.
    const Case table[] = {
        {"empty", {}, "not a Standard MIDI File", false},
        {"KBX magic", {'K', 'W', 'A', 'Z', 0, 1}, "not a Standard MIDI File", false},
        {"format 3", cat(header(3, 1, 96), oneTrack), "format above 2", false},
        {"time-code division", cat(header(1, 1, 0xE728), oneTrack), "time-code", false},
        {"division 0", cat(header(1, 1, 0), oneTrack), "division 0", false},
        {"format 2", cat(header(2, 1, 96), oneTrack), "format 2", false},
        {"format 1 without tracks", header(1, 0, 96), "without tracks", false},
        {"a second track announced, none there", cat(header(1, 2, 96), oneTrack), "no track chunk", false},
        {"header length 8: extra bytes where the track should be", cat(headerLength8, oneTrack), "no track chunk", false},
        {"another chunk between tracks", cat(cat(header(1, 2, 96), Bytes{'X', 'Y', 'Z', 'W', 0, 0, 0, 0}), oneTrack),
         "no track chunk", false},
        {"well-formed", cat(header(1, 1, 96), oneTrack), nullptr, false},
        {"format 0 announcing 3 tracks reads one", cat(header(0, 3, 96), oneTrack), nullptr, false},
        {"file ends inside the header", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0}, nullptr, true},
        {"file ends inside the track length", cat(header(1, 1, 96), Bytes{'M', 'T', 'r', 'k', 0, 0}), nullptr, true},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        SmfFile f = readSmf(c.bytes);
        if (c.problem) {
            EXPECT_NE(f.problem.find(c.problem), std::string::npos) << f.problem;
            EXPECT_TRUE(f.tracks.empty());
        } else {
            EXPECT_EQ(f.problem, "");
        }
        EXPECT_EQ(f.cutShort, c.cutShort);
        Played p = play(c.bytes);
        if (c.problem || c.cutShort) {
            EXPECT_TRUE(p.events.empty());
        }
    }
    // The track's data begin at 22, after 14 bytes of header chunk and 8 of track tag and length.
    // The end is 22 plus the chunk's size without those 8.
    SmfFile f = readSmf(cat(header(0, 3, 96), oneTrack));
    EXPECT_EQ(f.tracks.size(), 1u);
    EXPECT_EQ(f.tracks[0].start, 22u);
    EXPECT_EQ(f.tracks[0].end, 22u + oneTrack.size() - 8);
}

// The converter's reading rules, each on a small file: the events the
// player yields, in order, with their output channels.
TEST(SourcePlayer, FollowsTheConvertersReadingRules) {
    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::string> events;
        bool endOfTrack;
    };
    // In the releases row, track 0 has a Note On at tick 5, so the first pass takes only track 1's
    // 81 04 00. The second pass then plays all of track 0 that is due, its later 80 03 00
    // included, before track 1's 91 05 01. In the Set Tempo row, 07 A1 20 is the tempo of 500000
    // and the 02 left over becomes a delta, which puts the note at tick 2.
    const Case table[] = {
        {"running status, and a Note On of velocity 0",
         pelkon::testing::midiFile(0, 96, {Track().event(0, {0x91, 60, 100}).event(10, {60, 0}).end(5)}),
         {"0 t0 91/0 3C 64", "10 t0 91/0 3C 00"}, true},
        {"after a program change a data byte is another program change of the same source channel",
         pelkon::testing::midiFile(1, 96,
                                   {Track().event(0, {0x95, 60, 1}).event(0, {0xC5, 7}).event(3, {9}).event(0, {0x80, 60, 0}).end()}),
         {"0 t0 95/0 3C 01", "0 t0 C5/0 07", "3 t0 C5/0 09", "3 t0 80/1 3C 00"}, true},
        {"after a meta event a data byte takes the last channel status",
         pelkon::testing::midiFile(0, 96, {Track().event(0, {0x90, 60, 1}).meta(0, 0x06, {'m'}).raw({0x04, 61, 1}).end()}),
         {"0 t0 90/0 3C 01", "4 t0 90/0 3D 01"}, true},
        {"a Set Tempo declaring 4 bytes consumes 3; the fourth is the next delta",
         pelkon::testing::midiFile(0, 96, {Track().raw({0x00, 0xFF, 0x51, 0x04, 0x07, 0xA1, 0x20, 0x02, 0x90, 60, 1}).end()}),
         {"tempo 0 500000", "2 t0 90/0 3C 01"}, true},
        {"fixed-size meta events consume their size whatever they declare",
         pelkon::testing::midiFile(0, 96, {Track().raw({0x00, 0xFF, 0x58, 0x00, 4, 2, 24, 8, 0x00, 0xFF, 0x20, 0x07, 0x01}).event(1, {0x90, 60, 1}).end()}),
         {"1 t0 90/0 3C 01"}, true},
        {"a track ends where its chunk ends, without End of Track",
         cat(cat(header(1, 2, 96), pelkon::testing::trackChunk(Track().event(0, {0x90, 60, 1}).event(4, {0x90, 61, 1}).data())),
             pelkon::testing::trackChunk(Track().event(9, {0x91, 62, 1}).end(3).data())),
         {"0 t0 90/0 3C 01", "4 t0 90/0 3D 01", "9 t1 91/1 3E 01"}, true},
        {"format 1: at one time the leading releases of every due track first, then the rest track by track",
         pelkon::testing::midiFile(1, 96, {Track().event(0, {0x90, 1, 1}).event(5, {0x90, 2, 1}).event(0, {0x80, 3, 0}).end(),
                                           Track().event(5, {0x81, 4, 0}).event(0, {0x91, 5, 1}).end()}),
         {"0 t0 90/0 01 01", "5 t1 81/1 04 00", "5 t0 90/0 02 01", "5 t0 80/0 03 00", "5 t1 91/1 05 01"}, true},
        {"a Note On of velocity 0 leads as a release only on status 0x90",
         pelkon::testing::midiFile(1, 96, {Track().event(2, {0x91, 1, 1}).end(), Track().event(2, {0x90, 2, 0}).end(),
                                           Track().event(2, {0x91, 3, 0}).end()}),
         {"2 t1 90/0 02 00", "2 t0 91/1 01 01", "2 t2 91/2 03 00"}, true},
        {"tracks sharing a channel get an output channel each, in order of first appearance",
         pelkon::testing::midiFile(1, 96, {Track().event(3, {0x99, 36, 1}).end(), Track().event(1, {0x99, 38, 1}).end(),
                                           Track().event(2, {0x90, 60, 1}).event(0, {0x99, 42, 1}).end()}),
         {"1 t1 99/0 26 01", "2 t2 90/1 3C 01", "2 t2 99/2 2A 01", "3 t0 99/3 24 01"}, true},
        {"a file cut short inside an event: the event is dropped and the music closed there",
         Bytes(cat(header(0, 1, 96), Bytes{'M', 'T', 'r', 'k', 0, 0, 0, 9, 0x00, 0x90, 60, 1, 0x05, 0x90, 61})),
         {"0 t0 90/0 3C 01"}, true},
    };
    // The music is expected to close in each row, also without an End of Track event: a chunk that
    // runs out or a file that is cut short closes it too.
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        Played p = play(c.file);
        EXPECT_EQ(p.file.problem, "");
        EXPECT_EQ(p.outcome.problem, "");
        EXPECT_EQ(p.events, c.events);
        EXPECT_EQ(p.outcome.endOfTrack, c.endOfTrack);
    }
}

TEST(SourcePlayer, StopsWhereTheConverterStopsWithAnError) {
    // Sixteen channels on one track use up outputs 0 to 15. The second track's first event is a
    // new pair although channel 0 was already met on track 0, so playing fails there, after 16
    // events, and its second event is not reached.
    Track many;
    for (int ch = 0; ch < 16; ++ch) many.event(0, {static_cast<uint8_t>(0x90 | ch), 60, 1});
    const struct {
        const char* name;
        Bytes file;
        const char* problem;
        std::size_t events;
    } table[] = {
        {"a 17th pair of track and channel",
         pelkon::testing::midiFile(1, 96, {Track(many).end(), Track().event(1, {0x90, 60, 1}).event(1, {0x91, 60, 1}).end()}),
         "17th pair", 16},
        {"a data byte before any status byte", pelkon::testing::midiFile(0, 96, {Track().event(0, {60, 1}).end()}),
         "no running status", 0},
        {"a Set Tempo of 0", pelkon::testing::midiFile(0, 96, {Track().event(0, {0x90, 1, 1}).tempo(0, 0).event(0, {0x90, 2, 1}).end()}),
         "Set Tempo of 0", 1},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        Played p = play(c.file);
        EXPECT_NE(p.outcome.problem.find(c.problem), std::string::npos) << p.outcome.problem;
        // Events before the failure have already reached the visitor, so the count is exact: the
        // zero tempo comes after one note and holds back the next.
        EXPECT_EQ(p.events.size(), c.events);
        EXPECT_FALSE(p.outcome.endOfTrack);
    }
}

// Cut short anywhere, damaged anywhere: reading stays inside the buffer
// (the sanitizer builds see to that), times never run backwards and
// offsets lie inside the file.
TEST(SourcePlayer, EveryPrefixAndEveryByteDamageIsSurvived) {
    // Brings many reading paths into one small file: tempo, text, a Program Change, a note
    // released through running status, a system-exclusive event of two bytes and a pitch bend, on
    // two tracks so that the merge runs too.
    Bytes good = pelkon::testing::midiFile(
        1, 96,
        {Track().tempo(0, 400000).text(0, 0x03, "Tr").event(0, {0xC9, 3}).event(0, {0x99, 36, 90}).event(48, {36, 0}).end(),
         Track().event(0, {0x90, 60, 90}).event(24, {0x80, 60, 0}).raw({0x00, 0xF0, 0x02, 0x01, 0xF7}).event(5, {0xE0, 0, 64}).end()});
    // Checks only what must hold for any bytes at all, refused or not. Output channels stay below
    // 16 because the 17th pair fails before the visitor is called.
    auto check = [](const Bytes& bytes) {
        SmfFile f = readSmf(bytes);
        Recorder r;
        PlayOutcome out = playSmf(f, r);
        uint64_t last = 0;
        for (const SourceEvent& ev : r.all) {
            EXPECT_LT(ev.offset, bytes.size());
            EXPECT_GE(ev.tick, last);
            EXPECT_LT(ev.outputChannel, 16);
            last = ev.tick;
        }
        if (out.endOfTrack) {
            EXPECT_GE(out.endTick, last);
        }
    };
    for (std::size_t cut = 0; cut <= good.size(); ++cut) check(Bytes(good.begin(), good.begin() + static_cast<long>(cut)));
    for (std::size_t at = 0; at < good.size(); ++at) {
        // Values at the edges of the decoder's choices: 7F is the highest data byte and 80 the
        // lowest status, C0 takes one data byte where 90 takes two, F0 brings a length to skip, FF
        // a meta event and 2F its End of Track type.
        for (uint8_t value : {0x00, 0x01, 0x2F, 0x7F, 0x80, 0x90, 0xC0, 0xF0, 0xFF}) {
            Bytes damaged = good;
            damaged[at] = value;
            check(damaged);
        }
    }
}

TEST(ExactClock, SumsTheTempoMapWithoutRounding) {
    ExactClock clock(96);
    EXPECT_DOUBLE_EQ(clock.microsAt(96), 500000);
    // The change fixes the sum so far, 96 * 500000 = 48000000 in scaled units. One tick later it
    // is 48333333, and dividing by 96 gives 503472.21875.
    clock.tempoChange(96, 333333);
    EXPECT_DOUBLE_EQ(clock.microsAt(97), 500000 + 333333.0 / 96);
    // A million ticks of a third of a microsecond's remainder each: the sum
    // stays exact where a per-tick rounding would drift by 1/3 s.
    ExactClock thirds(3);
    // With three ticks to the quarter, each tick lasts 333333 2/3 microseconds. Three million
    // ticks are a million whole quarters and leave no remainder; one million leave a remainder of
    // 2, which microsAt adds as 2/3.
    thirds.tempoChange(0, 1000001);
    EXPECT_DOUBLE_EQ(thirds.microsAt(3000000), 1000001.0 * 1000000);
    EXPECT_NEAR(thirds.microsAt(1000000), 1000001.0 * 1000000 / 3, 1e-6);
}

// ---- against the converter --------------------------------------------------

class AgainstConverter : public pelkon::testing::PelkonTest {};

struct RandomSong {
    Bytes file;
};

// Several tracks on shared channels, a drum track, program changes with
// data bytes after them, meta events with running status after them, tempo
// changes, note releases at shared times, tracks cut at their chunk end.
Bytes randomSong(uint32_t seed) {
    // Every draw comes from this one generator, so a failing seed can be repeated with the same
    // build, and adding or moving a draw changes the rest of the song. Another standard library
    // may turn the same seed into other numbers.
    std::mt19937 rng(seed);
    auto below = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    int tracks = 1 + below(6);
    // Format 0 is used only with a single track, and then one time in four on average. The
    // division runs from 24 to 523, so it is neither 0 nor a time-code value, both of which are
    // refused.
    Bytes file = header(below(4) == 0 && tracks == 1 ? 0 : 1, static_cast<uint16_t>(tracks), static_cast<uint16_t>(24 + below(500)));
    for (int t = 0; t < tracks; ++t) {
        Track tr;
        // The first channel is 9 a third of the time, otherwise both come from 0 to 3. The narrow
        // range makes tracks share source channels, which must still get separate output channels.
        int channels[2] = {below(3) == 0 ? 9 : below(4), below(4)};
        int events = below(40);
        // Data bytes of the running status: 1 after a program change, 2 after
        // the others; meta events leave it as it was.
        int runningCount = 0;
        for (int e = 0; e < events; ++e) {
            // A short list instead of a free range makes tracks meet at equal times often; 0
            // stands in it twice, so several events at one time are common.
            uint32_t delta = static_cast<uint32_t>(std::initializer_list<int>{0, 0, 1, 7, 48, 96, 1000}.begin()[below(7)]);
            auto ch = static_cast<uint8_t>(channels[below(2)]);
            auto data = [&] { return static_cast<uint8_t>(below(128)); };
            switch (below(9)) {
                case 0: tr.event(delta, {static_cast<uint8_t>(0xC0 | ch), data()}); runningCount = 1; break;
                case 1:  // running status
                    // While runningCount is 0 nothing is written: a data byte would have no status
                    // to belong to and the file would be refused.
                    if (runningCount == 1) tr.event(delta, {data()});
                    if (runningCount == 2) tr.event(delta, {data(), data()});
                    break;
                case 2: tr.tempo(delta, static_cast<uint32_t>(200000 + below(800000))); break;
                case 3: tr.text(delta, 0x06, "cue"); break;
                case 4: tr.event(delta, {static_cast<uint8_t>(0x80 | ch), data(), 0}); runningCount = 2; break;
                // Fixed to channel 0, where velocity 0 counts as a leading release. This can give
                // a track a third source channel, so six tracks may reach 18 pairs, and the song
                // is then refused at the 17th.
                case 5: tr.event(delta, {0x90, data(), 0}); runningCount = 2; break;
                case 6: tr.event(delta, {static_cast<uint8_t>(0xB0 | ch), 7, data()}); runningCount = 2; break;
                default:
                    tr.event(delta, {static_cast<uint8_t>(0x90 | ch), data(), data()});
                    runningCount = 2;
            }
        }
        // About one track in five gets no End of Track and ends where its chunk runs out.
        if (below(5) != 0) tr.end(static_cast<uint32_t>(below(100)));
        pelkon::testing::append(file, pelkon::testing::trackChunk(tr.data()));
    }
    return file;
}

// Output status and data of every channel event, and the End of Track:
// what the converter wrote, and what the player predicts.
std::vector<std::string> kbxStream(const Bytes& kbx) {
    AnomalyLog log;
    KbxDocument doc = parseKbx(kbx.data(), kbx.size(), log);
    std::vector<std::string> out;
    MusicReader reader(doc);
    MusicEvent ev;
    while (reader.next(ev)) {
        char line[32];
        if (ev.kind == EventKind::EndOfTrack) {
            out.push_back("end");
        } else if (ev.kind == EventKind::ProgramChange) {
            // The program number is left out here and in predictedStream, so only the status of a
            // Program Change is compared.
            std::snprintf(line, sizeof line, "%02X", ev.status);
            out.push_back(line);
        } else {
            std::snprintf(line, sizeof line, "%02X %02X %02X", ev.status, ev.data[0], ev.dataCount > 1 ? ev.data[1] : 0);
            out.push_back(line);
        }
    }
    return out;
}

// Has to format its lines exactly as kbxStream does, since the two lists are compared as text.
std::vector<std::string> predictedStream(const Bytes& midi, std::string& problem) {
    SmfFile f = readSmf(midi);
    Recorder r;
    PlayOutcome out = playSmf(f, r);
    problem = out.problem;
    std::vector<std::string> lines;
    for (const SourceEvent& ev : r.all) {
        char line[32];
        // The player reports the source status, so the output channel is put in here: 0x99 with
        // output channel 3 becomes 0x93.
        auto status = static_cast<uint8_t>((ev.status & 0xF0) | ev.outputChannel);
        if ((ev.status & 0xF0) == 0xC0) {
            std::snprintf(line, sizeof line, "%02X", status);
        } else {
            std::snprintf(line, sizeof line, "%02X %02X %02X", status, ev.data[0], ev.dataCount > 1 ? ev.data[1] : 0);
        }
        lines.push_back(line);
    }
    if (out.endOfTrack) lines.push_back("end");
    return lines;
}

TEST_F(AgainstConverter, RandomFilesGiveTheConvertersStreamAndChannels) {
    pelkon::testing::writeBytes(dir.file("PIANO.TVQ"), Bytes(52, 1));
    int converted = 0;
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // Program state, output and the list of answers are set anew for each seed, so that one
        // song's conversion does not depend on those before it.
        resetProgramState();
        fake.output.clear();
        fake.environmentVars = {"SOUND=" + dir.path()};
        fake.answers.assign(200, "piano");
        Bytes midi = randomSong(seed);
        int status = convert(midi);
        std::string problem;
        std::vector<std::string> predicted = predictedStream(midi, problem);
        if (status != 0) {
            // The converter refused it: so does the player.
            EXPECT_NE(problem, "") << fake.output;
            continue;
        }
        EXPECT_EQ(problem, "");
        EXPECT_EQ(kbxStream(target()), predicted);
        ++converted;
    }
    // Keeps the test from passing on refusals alone: more than 200 of the 300 songs must have gone
    // through the stream comparison.
    EXPECT_GT(converted, 200);
}

}  // namespace
}  // namespace pelkon::kbxdump
