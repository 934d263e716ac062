// The built converter and kbxdump run as a user runs them: a format 1 MIDI
// file goes through pelkon, its KBX file through kbxdump --midi, and the
// exported MIDI file is read back with the converter's own byte readers.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "midi_builder.h"
#include "midi_in/source_image.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pelkon::testing::readBytes;
using pelkon::testing::RunResult;
using pelkon::testing::writeBytes;

// ---- a small format 1 file ------------------------------------------------

// Events given at absolute source ticks; the deltas are worked out here.
class TrackWriter {
public:
    void event(uint32_t tick, const Bytes& bytes) {
        pelkon::testing::append(data_, pelkon::testing::varLen(tick - now_));
        now_ = tick;
        pelkon::testing::append(data_, bytes);
    }
    void tempo(uint32_t tick, uint32_t micros) {
        event(tick, {0xFF, 0x51, 0x03, uint8_t(micros >> 16), uint8_t(micros >> 8), uint8_t(micros)});
    }
    Bytes chunk(uint32_t endTick) {
        event(endTick, {0xFF, 0x2F, 0x00});
        return pelkon::testing::trackChunk(data_);
    }

private:
    Bytes data_;
    uint32_t now_ = 0;
};

constexpr uint16_t kDivision = 100;
constexpr uint16_t kClock = 200;
constexpr uint32_t kEndTick = 1600;

// The source's tempo map: (tick, microseconds per quarter note).
const std::vector<std::pair<uint32_t, uint32_t>> kTempoMap = {{0, 500000}, {400, 250000}, {1000, 750000}};

struct SourceNote {
    int track;
    uint8_t key;
    uint32_t on;
    uint32_t off;
};

// Track 1 ends its notes with Note Off, track 2 with Note On of velocity 0
// under running status. The notes that end at 400 and 1000 are written
// before the tempo change at the same tick, so the converter's output time
// there is exact; after the changes odd ticks fall on half clock ticks.
const std::vector<SourceNote> kNotes = {
    {1, 60, 0, 100},    {1, 62, 150, 400},  {1, 64, 401, 577},  {1, 65, 600, 1000},
    {1, 67, 1001, 1333}, {1, 69, 1400, 1500}, {2, 48, 50, 250},   {2, 50, 400, 733},
    {2, 52, 777, 999},  {2, 53, 1000, 1211}, {2, 55, 1217, 1599},
};

Bytes sourceFile() {
    TrackWriter conductor;
    for (auto [tick, micros] : kTempoMap) conductor.tempo(tick, micros);
    std::map<int, std::multimap<uint32_t, Bytes>> byTrack;
    for (const SourceNote& n : kNotes) {
        uint8_t channel = n.track == 1 ? 0 : 3;
        byTrack[n.track].emplace(n.on, Bytes{uint8_t(0x90 | channel), n.key, 100});
        byTrack[n.track].emplace(n.off, n.track == 1 ? Bytes{uint8_t(0x80 | channel), n.key, 64} : Bytes{n.key, 0});
    }
    Bytes file = pelkon::testing::headerChunk(1, 3, kDivision);
    pelkon::testing::append(file, conductor.chunk(kEndTick));
    for (auto& [track, events] : byTrack) {
        TrackWriter w;
        // Releases before note starts at the same tick, as written above.
        for (auto& [tick, bytes] : events) w.event(tick, bytes);
        pelkon::testing::append(file, w.chunk(kEndTick));
    }
    return file;
}

// Seconds from the start at a source tick, from the tempo map alone.
double exactSeconds(uint32_t tick) {
    double seconds = 0;
    for (std::size_t i = 0; i < kTempoMap.size(); ++i) {
        uint32_t from = kTempoMap[i].first;
        uint32_t to = i + 1 < kTempoMap.size() ? kTempoMap[i + 1].first : UINT32_MAX;
        if (tick <= from) break;
        uint32_t span = (tick < to ? tick : to) - from;
        seconds += span * (kTempoMap[i].second / 1e6) / kDivision;
    }
    return seconds;
}

// ---- reading the exported file back ---------------------------------------

struct ExportedEvent {
    uint8_t status;
    uint8_t data[2];
    double seconds;
};

struct Exported {
    uint16_t format = 0;
    uint16_t tracks = 0;
    uint16_t division = 0;
    std::vector<std::pair<double, uint32_t>> tempos;  // (seconds, microseconds per quarter)
    std::vector<ExportedEvent> events;
    bool endOfTrack = false;
    double endSeconds = 0;
    bool readWhole = false;  // the track chunk ends at its End of Track, and the file with it
};

// Reads the exported file with the converter's source image and readers.
// Seconds are counted with the file's own division and Set Tempo events.
Exported readExported(Bytes file) {
    using namespace pelkon;
    Exported ex;
    source = SourceState{};
    source.image.storage = file.data();
    source.image.imageLength = static_cast<uint32_t>(file.size());
    ByteCursor c = 0;
    if (readChunkId(c) == chunkHeader && readBe32(c) == 6) {
        ex.format = readBe16(c);
        ex.tracks = readBe16(c);
        ex.division = readBe16(c);
    }
    uint32_t length = 0;
    if (ex.division != 0 && readChunkId(c) == chunkTrack) length = readBe32(c);
    ByteCursor end = c + length;
    double seconds = 0;
    uint32_t micros = 500000;  // in force until the first Set Tempo
    uint8_t running = 0;
    while (c < end && !source.endOfInput && !ex.endOfTrack) {
        seconds += readVarLen(c) * (micros / 1e6) / ex.division;
        uint8_t status = (peekByte(c, 0) & 0x80) ? nextByte(c) : running;
        if (status == 0xFF) {
            uint8_t type = nextByte(c);
            uint32_t size = readVarLen(c);
            if (type == 0x51 && size == 3) {
                micros = static_cast<uint32_t>(nextByte(c)) << 16;
                micros |= static_cast<uint32_t>(nextByte(c)) << 8;
                micros |= nextByte(c);
                ex.tempos.emplace_back(seconds, micros);
            } else {
                for (uint32_t i = 0; i < size; ++i) nextByte(c);
            }
            if (type == 0x2F) {
                ex.endOfTrack = true;
                ex.endSeconds = seconds;
            }
            continue;
        }
        running = status;
        ExportedEvent ev{status, {nextByte(c), 0}, seconds};
        if ((status & 0xF0) != 0xC0 && (status & 0xF0) != 0xD0) ev.data[1] = nextByte(c);
        ex.events.push_back(ev);
    }
    ex.readWhole = ex.endOfTrack && !source.endOfInput && c == end && c == file.size();
    source = SourceState{};
    return ex;
}

// ---- running the programs -------------------------------------------------

class KbxRoundTrip : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }

    // Runs in the work directory, with no input, catching both outputs.
    RunResult run(const std::string& program, const std::vector<std::string>& args) const {
        pelkon::testing::RunOptions options;
        options.workingDirectory = dir_.path();
        return pelkon::testing::runCommand(program, args, options);
    }

    pelkon::testing::TempDir dir_;
};

TEST_F(KbxRoundTrip, EveryNoteKeepsItsTimeWithinHalfAClockTick) {
    writeBytes(path("song.mid"), sourceFile());
    RunResult converted = run(PELKON_BINARY, {"song.mid", "song.kbx", "/C:" + std::to_string(kClock)});
    ASSERT_EQ(converted.status, 0) << converted.output << converted.errors;

    RunResult listed = run(KBXDUMP_BINARY, {"song.kbx"});
    EXPECT_EQ(listed.status, 0) << listed.errors;
    EXPECT_EQ(listed.errors, "");
    EXPECT_NE(listed.output.find("clockTicksPerSecond    200\n"), std::string::npos) << listed.output;

    RunResult dumped = run(KBXDUMP_BINARY, {"--midi", "out.mid", "song.kbx"});
    ASSERT_EQ(dumped.status, 0) << dumped.errors;
    EXPECT_EQ(dumped.output, "");
    EXPECT_EQ(dumped.errors, "");

    Exported ex = readExported(readBytes(path("out.mid")));
    EXPECT_EQ(ex.format, 0);
    EXPECT_EQ(ex.tracks, 1);
    EXPECT_EQ(ex.division, kClock);
    ASSERT_EQ(ex.tempos.size(), 1u);
    EXPECT_EQ(ex.tempos[0], std::make_pair(0.0, uint32_t{1000000}));
    EXPECT_TRUE(ex.readWhole);

    // Expected clock time of each note start and end, from the source's ticks
    // and tempo map alone. The keys are unique, so (key, starts) names one event.
    std::map<std::pair<uint8_t, bool>, double> expected;
    std::map<uint8_t, int> trackOfKey;
    for (const SourceNote& n : kNotes) {
        expected[{n.key, true}] = exactSeconds(n.on) * kClock;
        expected[{n.key, false}] = exactSeconds(n.off) * kClock;
        trackOfKey[n.key] = n.track;
    }
    std::map<int, std::vector<uint8_t>> channelsOfTrack;
    std::size_t matched = 0;
    for (const ExportedEvent& ev : ex.events) {
        uint8_t kind = ev.status & 0xF0;
        ASSERT_TRUE(kind == 0x80 || kind == 0x90) << "unexpected status " << int(ev.status);
        bool starts = kind == 0x90 && ev.data[1] != 0;
        auto it = expected.find({ev.data[0], starts});
        ASSERT_NE(it, expected.end()) << "key " << int(ev.data[0]) << (starts ? " start" : " end");
        double exportedTicks = ev.seconds * kClock;
        EXPECT_LE(std::fabs(exportedTicks - it->second), 0.5 + 1e-9)
            << "key " << int(ev.data[0]) << (starts ? " start" : " end") << ": exported at " << exportedTicks
            << " clock ticks, the source gives " << it->second;
        channelsOfTrack[trackOfKey[ev.data[0]]].push_back(ev.status & 0x0F);
        expected.erase(it);
        ++matched;
    }
    EXPECT_EQ(matched, 2 * kNotes.size());
    EXPECT_TRUE(expected.empty()) << expected.size() << " source note events missing from the export";
    // Each source track on its own output channel, given in order of first appearance.
    EXPECT_EQ(channelsOfTrack[1], std::vector<uint8_t>(channelsOfTrack[1].size(), 0));
    EXPECT_EQ(channelsOfTrack[2], std::vector<uint8_t>(channelsOfTrack[2].size(), 1));
    EXPECT_NEAR(ex.endSeconds * kClock, exactSeconds(kEndTick) * kClock, 0.5 + 1e-9);
}

// ---- the command line -------------------------------------------------------

using KbxdumpCli = KbxRoundTrip;

// A command line's words: the tables below hold no quoted blanks.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(' ', at)) != std::string::npos) {
        std::size_t end = line.find(' ', at);
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

Bytes kbxFile(const Bytes& music) {
    Bytes file(37 + music.size(), 0);
    const uint8_t head[] = {'K', 'W', 'A', 'Z', 0x00, 0x01, 0, 0, 37, 0, 32, 0, 64, 0};
    std::copy(std::begin(head), std::end(head), file.begin());
    file[20] = 1;
    std::copy(music.begin(), music.end(), file.begin() + 37);
    return file;
}

TEST_F(KbxdumpCli, ExitStatusAndMessages) {
    writeBytes(path("good.kbx"), kbxFile({0x00, 0x90, 0x3C, 0x64, 0x20, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
    writeBytes(path("cut.kbx"), kbxFile({0x00, 0x90, 0x3C, 0x64}));
    writeBytes(path("tiny.kbx"), Bytes{'K', 'W', 'A', 'Z'});

    struct CliCase {
        const char* arguments;
        int status;
        const char* inOut;  // expected in standard output ("" : output empty)
        const char* inErr;  // expected in standard error ("" : nothing written there)
    };
    const CliCase table[] = {
        {"", 2, "", "no KBX file named"},
        {"--help", 0, "Usage: kbxdump", ""},
        {"-h", 0, "Usage: kbxdump", ""},
        {"--version", 0, "kbxdump (pelkon) ", ""},
        {"--frobnicate good.kbx", 2, "", "kbxdump: unrecognized option '--frobnicate'\nTry 'kbxdump --help' for more information.\n"},
        {"-qx good.kbx", 2, "", "kbxdump: invalid option -- 'x'\nTry 'kbxdump --help'"},
        {"--sour x.mid good.kbx", 2, "", "option '--sour' is ambiguous; possibilities: '--sources' '--source'"},
        {"-qj2 good.kbx", 2, "", "-j goes with --sources"},
        {"--qui good.kbx", 0, "", ""},
        {"good.kbx --midi", 2, "", "option '--midi' requires an argument"},
        {"--midi= good.kbx", 2, "", "option '--midi' needs a file name"},
        {"--midi x.mid good.kbx cut.kbx", 2, "", "one too many"},
        {"--midi good.kbx good.kbx", 2, "", "is the input file"},
        {"absent.kbx", 1, "", "kbxdump: cannot read absent.kbx: No such file or directory"},
        {"good.kbx", 0, "Note On", ""},
        {"-q good.kbx", 0, "", ""},
        {"-- good.kbx", 0, "End of Track", ""},
        {"cut.kbx", 1, "Note On", "kbxdump: offset 41: missing End of Track"},
        {"-q cut.kbx", 1, "", "kbxdump: cut.kbx is not well-formed (1 anomaly)"},
        {"tiny.kbx", 1, "Header: incomplete", "kbxdump: offset 4: file ends inside the header"},
        {"--midi=tiny.mid tiny.kbx", 1, "", "tiny.mid not written"},
    };
    for (const CliCase& c : table) {
        SCOPED_TRACE(std::string("kbxdump ") + c.arguments);
        RunResult r = run(KBXDUMP_BINARY, words(c.arguments));
        EXPECT_EQ(r.status, c.status) << r.errors;
        if (*c.inOut) {
            EXPECT_NE(r.output.find(c.inOut), std::string::npos) << r.output;
        } else {
            EXPECT_EQ(r.output, "");
        }
        if (*c.inErr) {
            EXPECT_NE(r.errors.find(c.inErr), std::string::npos) << r.errors;
        } else {
            EXPECT_EQ(r.errors, "");
        }
    }
    EXPECT_TRUE(readBytes(path("tiny.mid")).empty());
}

// A file that fails its checks is not exported: an existing export stays as
// it was, and none is made where there was none.
TEST_F(KbxdumpCli, ExportOfABrokenFileFailsAndKeepsTheOldExport) {
    writeBytes(path("cut.kbx"), kbxFile({0x00, 0x90, 0x3C, 0x64, 0x83, 0x00, 0x3C, 0x00}));
    writeBytes(path("good.kbx"), kbxFile({0x00, 0x90, 0x3C, 0x64, 0x20, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
    RunResult r = run(KBXDUMP_BINARY, {"--midi", "fresh.mid", "cut.kbx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("missing End of Track"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("fresh.mid not written: cut.kbx failed its checks"), std::string::npos) << r.errors;
    EXPECT_FALSE(pelkon::testing::exists(path("fresh.mid")));

    ASSERT_EQ(run(KBXDUMP_BINARY, {"--midi", "cut.mid", "good.kbx"}).status, 0);
    Bytes good = readBytes(path("cut.mid"));
    EXPECT_EQ(run(KBXDUMP_BINARY, {"--midi", "cut.mid", "cut.kbx"}).status, 1);
    EXPECT_EQ(readBytes(path("cut.mid")), good);
}

}  // namespace
