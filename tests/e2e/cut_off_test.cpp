// Real-shaped sources cut off inside their last track, as a download that
// stopped leaves them: the music read so far is closed with an End of Track,
// standard error says where the file ends and where the music stops, the
// exit status is 0 and the file passes kbxdump's check.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "files.h"
#include "midi_builder.h"

namespace pelkon::testing {
namespace {

// Three tracks: a tempo map with text, and two voices with running status,
// long deltas, a controller sweep and markers.
Bytes realShaped(std::size_t& lastTrackStart) {
    Track conductor, a, b;
    conductor.text(0, 0x03, "conductor").tempo(0, 500000).tempo(960, 400000).end(3840);
    a.event(0, {0xC0, 1});
    b.event(0, {0xC1, 2});
    for (int bar = 0; bar < 40; ++bar) {
        a.event(0, {0x90, static_cast<uint8_t>(48 + bar % 12), 90}).event(240, {0x90, static_cast<uint8_t>(48 + bar % 12), 0});
        b.event(0, {0x91, static_cast<uint8_t>(60 + bar % 7), 70}).raw({0x81, 0x70, static_cast<uint8_t>(60 + bar % 7), 0});
        if (bar % 8 == 0) b.text(0, 0x06, "bar " + std::to_string(bar));
        b.event(0, {0xB1, 7, static_cast<uint8_t>(bar * 3)});
    }
    a.end();
    b.end();
    Bytes file = headerChunk(1, 3, 480);
    append(file, trackChunk(conductor.data()));
    append(file, trackChunk(a.data()));
    lastTrackStart = file.size() + 8;
    append(file, trackChunk(b.data()));
    return file;
}

TEST(CutOff, ClosedWithItsEndOfTrackAndAWarning) {
    std::size_t start = 0;
    Bytes whole = realShaped(start);
    // Offsets in the last track, found by their bytes.
    auto find = [&](const Bytes& pattern, std::size_t from) {
        for (std::size_t i = from; i + pattern.size() <= whole.size(); ++i) {
            if (std::equal(pattern.begin(), pattern.end(), whole.begin() + static_cast<long>(i))) return i;
        }
        return whole.size();
    };
    std::size_t mid = start + (whole.size() - start) / 2;
    std::size_t longDelta = find({0x81, 0x70}, mid);
    std::size_t noteOn = find({0x91}, mid);
    std::size_t meta = find({0xFF, 0x06}, start + 20);
    struct Case {
        const char* name;
        std::size_t keep;  // bytes kept
    };
    const Case cases[] = {
        {"inside an event", noteOn + 2},
        {"inside a delta", longDelta + 1},
        {"right after a delta", longDelta + 2},
        {"inside a meta event", meta + 4},
        {"before the last End of Track", whole.size() - 3},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.keep, whole.size());
        writeBytes(dir.file("cut.mid"), Bytes(whole.begin(), whole.begin() + static_cast<long>(c.keep)));
        RunOptions options;
        options.workingDirectory = dir.path();
        options.input = "piano\npiano\n";
        writeBytes(dir.file("PIANO.TVQ"), Bytes(52, 1));
        options.environment = {"SOUND=" + dir.path()};
        RunResult r = runCommand(PELKON_BINARY, {"cut.mid", "cut.kbx"}, options);
        ASSERT_EQ(r.status, 0) << r.output;
        std::regex warning("pelkon: cut\\.mid: the file ends inside track 2 at byte " + std::to_string(c.keep) +
                           "; the music stops at [0-9]+:[0-5][0-9]\\.[0-9]\n");
        EXPECT_TRUE(std::regex_search(r.errors, warning)) << r.errors;
        Bytes kbx = readBytes(dir.file("cut.kbx"));
        ASSERT_GE(kbx.size(), 40u);
        EXPECT_EQ(Bytes(kbx.end() - 3, kbx.end()), (Bytes{0xFF, 0x2F, 0x00}));
        RunResult check = runCommand(KBXDUMP_BINARY, {"-q", dir.file("cut.kbx")});
        EXPECT_EQ(check.status, 0) << check.errors;
    }
}

// The dry run of a cut-off source says on standard error what its
// conversion says, and shows the music up to the cut.
TEST(CutOff, DryRunWarnsAsTheConversionDoes) {
    std::size_t start = 0;
    Bytes whole = realShaped(start);
    TempDir dir;
    writeBytes(dir.file("cut.mid"), Bytes(whole.begin(), whole.end() - 3));
    writeBytes(dir.file("PIANO.TVQ"), Bytes(52, 1));
    RunOptions options;
    options.workingDirectory = dir.path();
    options.input = "piano\npiano\n";
    RunResult converted = runCommand(PELKON_BINARY, {"cut.mid", "cut.kbx"}, options);
    ASSERT_EQ(converted.status, 0) << converted.output;
    ASSERT_NE(converted.errors.find("pelkon: cut.mid: the file ends inside track 2"), std::string::npos)
        << converted.errors;
    RunResult dry = runCommand(PELKON_BINARY, {"-n", "cut.mid", "cut2.kbx"}, options);
    EXPECT_EQ(dry.status, 1);  // its programs would be asked
    EXPECT_EQ(dry.errors, converted.errors);
    EXPECT_NE(dry.output.find("2 output channels, duration "), std::string::npos) << dry.output;
}

}  // namespace
}  // namespace pelkon::testing
