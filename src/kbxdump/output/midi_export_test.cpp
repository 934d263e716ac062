/*
 * Checks the timing, the exported bytes and the replacing of files. The export tests put hand-made
 * music behind a small header, send it through parseKbx() and buildMidi(), and compare the result
 * byte by byte. The file tests work in a temporary directory and look at its listing afterwards,
 * so that a leftover temporary file would show.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "kbxdump/common/streams.h"
#include "kbxdump/kbx/kbx_reader.h"
#include "kbxdump/output/midi_export.h"

namespace pelkon::kbxdump {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(KbxMidiExport, TimingKeepsOneMidiTickPerClockTick) {
    struct TimingCase {
        uint16_t clock;
        uint16_t division;
        uint32_t micros;
        const char* noteFragment;  // nullptr: no note
    };
    // The rows cover both ends of the range used unchanged, the rate without a time base, and
    // rates above the limit with an exact, a rounded down and a rounded up tempo.
    const TimingCase table[] = {
        {64, 64, 1000000, nullptr},
        {1, 1, 1000000, nullptr},
        {0x7FFF, 0x7FFF, 1000000, nullptr},
        {0, 64, 1000000, "clock rate 0"},
        {40000, 20000, 500000, "division 20000 with 500000 microseconds"},
        // 1e6 * 32767 / 65535 = 499992.37..., rounded to 499992.
        {65535, 32767, 499992, "rounded"},
        // 1e6 * 16384 / 32769 = 499984.74...: rounded up, where a cut gives 499984.
        {32769, 16384, 499985, "rounded"},
    };
    for (const TimingCase& c : table) {
        // Names the row in a failure message, since all rows share the same expectations.
        SCOPED_TRACE("clock " + std::to_string(c.clock));
        MidiTiming t = chooseTiming(c.clock);
        EXPECT_EQ(t.division, c.division);
        EXPECT_EQ(t.microsPerQuarter, c.micros);
        if (c.noteFragment) {
            EXPECT_NE(t.note.find(c.noteFragment), std::string::npos) << t.note;
        } else {
            EXPECT_TRUE(t.note.empty()) << t.note;
        }
        if (c.clock > 0x7FFF) {
            // A MIDI tick lasts micros / division microseconds; a clock tick 1e6 / clock.
            double midiTick = static_cast<double>(t.microsPerQuarter) / t.division;
            // The product is 1000000 when both ticks last equally long. Rounding the tempo shifts
            // it a little: by 0.74 for 65535 and by 0.52 for 32769.
            EXPECT_NEAR(midiTick * c.clock, 1e6, 1.0);
        }
    }
    // 40000 halves evenly and its tempo is exact, so the note must not speak of rounding.
    EXPECT_EQ(chooseTiming(40000).note.find("rounded"), std::string::npos);
}

Bytes header(uint16_t clock) {
    // The clock rate is stored low byte first: 40000 is 9C40 and goes in as 40 9C.
    Bytes h = {'K', 'W', 'A', 'Z', 0x00, 0x01, 0, 0, 37, 0, 32, 0, static_cast<uint8_t>(clock), static_cast<uint8_t>(clock >> 8)};
    // Filled up to the full 37 bytes, so music appended to it begins at offset 37.
    h.resize(37, 0);
    h[20] = h[21] = 1;
    return h;
}

// The anomalies are collected but not checked, which lets a test export a stream without End of
// Track.
Bytes exported(const Bytes& music, uint16_t clock = 64) {
    Bytes file = header(clock);
    file.insert(file.end(), music.begin(), music.end());
    AnomalyLog anomalies;
    KbxDocument doc = parseKbx(file.data(), file.size(), anomalies);
    Bytes out;
    std::string error;
    EXPECT_TRUE(buildMidi(doc, chooseTiming(clock), out, error)) << error;
    return out;
}

TEST(KbxMidiExport, WritesFormat0FileWithTempoEventsAndEnd) {
    Bytes midi = exported({
        0x00, 0x90, 0x3C, 0xE4,  // 0: Note On, velocity with bit 7 set
        0x20, 0x3C, 0x00,        // 32: running status in the file
        0x00, 0xC1, 0x02,        // 32: Program Change, instrument 2
        0x81, 0x48, 0xE1, 0x00, 0x60,  // 232: Pitch Bend
        0x05, 0xFF, 0x2F, 0x00,  // 237: End of Track
    });
    // The track length 1B is 27: 7 bytes of tempo, events of 4, 4, 3 and 5 bytes, and 4 for the
    // end. The second event is a byte longer than in the input because its status is written out.
    const Bytes want = {
        'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x00, 0x40,  // format 0, one track, division 64
        'M', 'T', 'r', 'k', 0, 0, 0, 0x1B,
        0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40,  // one second per quarter note
        0x00, 0x90, 0x3C, 0x64,  // data bytes keep their low seven bits
        0x20, 0x90, 0x3C, 0x00,  // every event with its status
        0x00, 0xC1, 0x02,        // the instrument number as program
        0x81, 0x48, 0xE1, 0x00, 0x60,
        0x05, 0xFF, 0x2F, 0x00,
    };
    EXPECT_EQ(midi, want);
}

TEST(KbxMidiExport, EndOfTrackFollowsTheLastEventWhenTheFileHasNone) {
    // The delta 83 00 is 3 * 128 = 384 ticks. The clock rate of 0 also takes the export through
    // the replacement division.
    Bytes midi = exported({0x00, 0x90, 0x3C, 0x64, 0x83, 0x00, 0x3C, 0x00}, 0);
    const Bytes track = {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x00, 0x90, 0x3C, 0x64,
                         0x83, 0x00, 0x90, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00};
    // Stops the test on a wrong size, before the fixed positions below are read.
    ASSERT_EQ(midi.size(), 22 + track.size());
    EXPECT_EQ(midi[13], 64);  // the division that stands in for clock rate 0
    // The length is 20, so it fits the last of its four bytes.
    EXPECT_EQ(midi[21], static_cast<uint8_t>(track.size()));
    EXPECT_EQ(Bytes(midi.begin() + 22, midi.end()), track);
}

class KbxFileReplace : public ::testing::Test {
protected:
    std::vector<std::string> entries() const { return testing::listDir(dir_.path()); }
    static std::string contents(const std::string& path) {
        Bytes bytes = testing::readBytes(path);
        return std::string(bytes.begin(), bytes.end());
    }
    testing::TempDir dir_;
};

TEST_F(KbxFileReplace, ReplacesTheFileWholeAndLeavesNoTemporary) {
    std::string path = dir_.file("out.mid");
    std::string error;
    // The first content is one byte longer than the second, so writing over it in place would
    // leave "new!".
    ASSERT_TRUE(writeFileReplacing(path, Bytes{'o', 'l', 'd', '!'}, error)) << error;
    ASSERT_TRUE(writeFileReplacing(path, Bytes{'n', 'e', 'w'}, error)) << error;
    EXPECT_EQ(contents(path), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"out.mid"});

    // umask() can be read only by setting it, so the old value is put back at once.
    mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file has the mode of a newly created one: with a mask of 022 that is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

TEST_F(KbxFileReplace, FailureLeavesTheOldFileAndNoTemporary) {
    std::string error;
    EXPECT_FALSE(writeFileReplacing(dir_.file("missing/out.mid"), Bytes{1}, error));
    EXPECT_NE(error.find("missing/out.mid"), std::string::npos) << error;

    // A directory in the way: the rename fails after the temporary was written.
    std::string blocked = dir_.file("blocked");
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    // A file inside the directory shows later that the failed replacement left its contents alone.
    std::string keep = blocked + "/keep";
    ASSERT_TRUE(writeFileReplacing(keep, Bytes{'k'}, error)) << error;
    // Emptied so that the text looked for below can come only from the next call.
    error.clear();
    EXPECT_FALSE(writeFileReplacing(blocked, Bytes{'x'}, error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    // The listing holds the directory alone, so the temporary file made beside it was removed.
    EXPECT_EQ(entries(), std::vector<std::string>{"blocked"});
    EXPECT_EQ(contents(keep), "k");
}

}  // namespace
}  // namespace pelkon::kbxdump
