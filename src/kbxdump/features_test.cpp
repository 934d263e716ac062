// The built pelkon and kbxdump as a user runs them: the comparison with the
// source, the faithful export, the piano roll drawn by a real renderer,
// kbxdump in scripts, and its memory on a large file.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "kbxdump/common/text.h"
#include "kbxdump/output/piano_roll.h"
#include "midi_builder.h"
#include "peak_memory.h"
#include "sanitizers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pelkon::kbxdump::formatted;
using pelkon::kbxdump::RollLayout;
using pelkon::testing::readBytes;
using pelkon::testing::RunOptions;
using pelkon::testing::RunResult;
using pelkon::testing::Track;
using pelkon::testing::writeBytes;

const std::string kExamples = std::string(PELKON_SOURCE_DIR) + "/examples";

// A KBX file of the given music data: no strings, no instruments, clock 64,
// the channels the data uses marked.
Bytes kbxFile(const Bytes& music, std::initializer_list<int> channels = {0}) {
    Bytes file(37, 0);
    const uint8_t head[] = {'K', 'W', 'A', 'Z', 0x00, 0x01, 0, 0, 37, 0, 32, 0, 64, 0};
    std::copy(std::begin(head), std::end(head), file.begin());
    for (int k : channels) file[20 + static_cast<std::size_t>(k)] = 1;
    file.insert(file.end(), music.begin(), music.end());
    return file;
}

class KbxdumpFeatures : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_.file(name); }

    RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "",
                  std::vector<std::string> environment = {}) const {
        RunOptions options;
        options.workingDirectory = dir_.path();
        options.input = input;
        options.environment = std::move(environment);
        return pelkon::testing::runCommand(program, args, options);
    }
    RunResult kbxdump(const std::vector<std::string>& args, const std::string& input = "") const {
        return run(KBXDUMP_BINARY, args, input);
    }

    // The bundled example converted as the README says, as song.kbx.
    void convertExample(const std::vector<std::string>& extra = {}) {
        std::vector<uint8_t> answers = readBytes(kExamples + "/answers.txt");
        std::vector<std::string> args{kExamples + "/song.mid", "song.kbx"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = run(PELKON_BINARY, args, std::string(answers.begin(), answers.end()), {"SOUND=" + kExamples});
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
    }

    pelkon::testing::TempDir dir_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// ---- --source and the faithful export -------------------------------------

TEST_F(KbxdumpFeatures, TheExampleIsPairedWithItsTracksAndTimed) {
    convertExample();
    RunResult r = kbxdump({"--source", kExamples + "/song.mid", "song.kbx"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors, "");
    std::vector<std::string> got = lines(r.output);
    ASSERT_EQ(got.size(), 7u) << r.output;
    EXPECT_EQ(got[0], "source " + kExamples + "/song.mid: format 1, 4 tracks, division 96");
    // The piano, bass and drum tracks, each on its own output channel; the
    // default timing is off by at most one clock tick of 64 Hz here.
    const char* const pairs[] = {"channel 0: track 1 channel 0, 43 events, ", "channel 1: track 2 channel 1, 23 events, ",
                                 "channel 2: track 3 channel 9, 43 events, "};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(got[static_cast<std::size_t>(k) + 1]);
        EXPECT_EQ(got[static_cast<std::size_t>(k) + 1].rfind(pairs[k], 0), 0u);
        double largest = 0, mean = 0;
        ASSERT_EQ(std::sscanf(got[static_cast<std::size_t>(k) + 1].c_str() + std::string(pairs[k]).size(),
                              "largest difference %lf ms, mean difference %lf ms", &largest, &mean),
                  2);
        EXPECT_LE(std::fabs(largest), 1000.0 / 64);
        EXPECT_LE(std::fabs(mean), std::fabs(largest));
    }
    EXPECT_EQ(got[4], "duration: KBX 9.609 s, source 9.600 s");
    EXPECT_EQ(got[5], "drift: +0.174 % at the last note both files hold (KBX 9.016 s, source 9.000 s)");
    EXPECT_EQ(got[6], "timing: within 50 ms");

    RunResult quiet = kbxdump({"-q", "--source", kExamples + "/song.mid", "song.kbx"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.output, "");
}

TEST_F(KbxdumpFeatures, AKbxFileFromAnotherMidiFileFailsTheComparison) {
    convertExample();
    writeBytes(path("other.mid"),
               pelkon::testing::midiFile(1, 96, {Track().event(0, {0x90, 60, 90}).event(96, {0x80, 60, 0}).end()}));
    RunResult r = kbxdump({"--source", "other.mid", "song.kbx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("channel 0: no source pair, 43 events\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("track 0 channel 0: 2 events, 2 not in the KBX file\n"), std::string::npos) << r.output;
    EXPECT_NE(r.errors.find("kbxdump: channel 0 matches no track and channel of other.mid\n"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find("kbxdump: track 0 channel 0 of other.mid: 2 of its 2 channel events are not in the KBX file\n"),
              std::string::npos)
        << r.errors;

    // A KBX file given as the source, and a missing source.
    RunResult wrong = kbxdump({"--source", "song.kbx", "song.kbx"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.errors, "kbxdump: song.kbx: not a Standard MIDI File\n");
    EXPECT_EQ(kbxdump({"--source", "absent.mid", "song.kbx"}).status, 1);
}

// What a MIDI player gets from each export: (channel, kind, first data byte)
// of every channel event, from a format 0 file.
std::vector<std::string> channelEvents(const Bytes& midi) {
    std::vector<std::string> out;
    if (midi.size() < 22) return out;
    std::size_t at = 22;
    uint8_t status = 0;
    while (at < midi.size()) {
        while (midi[at] & 0x80) ++at;  // delta time
        ++at;
        uint8_t first = midi[at];
        if (first == 0xFF) {
            at += 3 + midi[at + 2];
            continue;
        }
        if (first & 0x80) status = midi[at++];
        int count = ((status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0) ? 1 : 2;
        out.push_back("ch" + std::to_string(status & 0x0F) + " " + std::to_string(status >> 4) + " " + std::to_string(midi[at]));
        at += static_cast<std::size_t>(count);
    }
    return out;
}

TEST_F(KbxdumpFeatures, WithTheSourceTheExportPlaysOnTheSourceChannelsAndPrograms) {
    convertExample();
    RunResult plain = kbxdump({"--midi", "plain.mid", "song.kbx"});
    ASSERT_EQ(plain.status, 0) << plain.errors;
    RunResult faithful = kbxdump({"--source", kExamples + "/song.mid", "--midi", "faithful.mid", "song.kbx"});
    ASSERT_EQ(faithful.status, 0) << faithful.errors;
    EXPECT_EQ(faithful.output, "");

    std::vector<std::string> a = channelEvents(readBytes(path("plain.mid")));
    std::vector<std::string> b = channelEvents(readBytes(path("faithful.mid")));
    ASSERT_EQ(a.size(), 109u);
    ASSERT_EQ(b.size(), a.size());
    auto count = [](const std::vector<std::string>& v, const std::string& what) { return std::count(v.begin(), v.end(), what); };
    // Drums: the bass drum's five notes and releases (key 36) on channel 9
    // again, program changes
    // with the source's programs 0, 33 and 0 instead of instruments 0, 1, 2.
    EXPECT_EQ(count(b, "ch9 9 36"), 10);
    EXPECT_EQ(count(a, "ch9 9 36"), 0);
    EXPECT_EQ(count(a, "ch2 9 36"), 10);
    EXPECT_EQ(count(b, "ch0 12 0") + count(b, "ch1 12 33") + count(b, "ch9 12 0"), 3);
    EXPECT_EQ(count(a, "ch0 12 0") + count(a, "ch1 12 1") + count(a, "ch2 12 2"), 3);
    // Timing stays the KBX file's: only status and program bytes differ, so
    // both files are of one length.
    EXPECT_EQ(readBytes(path("plain.mid")).size(), readBytes(path("faithful.mid")).size());
}

// ---- the piano roll ---------------------------------------------------------

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::array<int, 4>> pixels;
};

// Renders `svg` to PNG with rsvg-convert and reads the pixels asked for.
Picture render(const std::string& dir, const std::string& svg, const std::vector<std::pair<int, int>>& at) {
    Picture p;
    RunOptions options;
    options.workingDirectory = dir;
    RunResult r = pelkon::testing::runCommand("/usr/bin/env", {"rsvg-convert", "-o", "roll.png", svg}, options);
    EXPECT_EQ(r.status, 0) << r.errors;
    std::vector<std::string> args{std::string(PELKON_SOURCE_DIR) + "/tests/support/png_pixels.py", "roll.png"};
    for (auto [x, y] : at) args.push_back(std::to_string(x) + "," + std::to_string(y));
    RunResult px = pelkon::testing::runCommand("/usr/bin/env", [&] {
        std::vector<std::string> all{"python3"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }(), options);
    EXPECT_EQ(px.status, 0) << px.errors;
    std::istringstream in(px.output);
    in >> p.width >> p.height;
    for (std::size_t i = 0; i < at.size(); ++i) {
        std::array<int, 4> c{};
        in >> c[0] >> c[1] >> c[2] >> c[3];
        p.pixels.push_back(c);
    }
    return p;
}

bool haveRenderer() {
    return pelkon::testing::runCommand("/usr/bin/env", {"rsvg-convert", "--version"}).status == 0;
}

std::array<int, 4> rgb(const char* hex) {
    unsigned v = static_cast<unsigned>(std::stoul(hex + 1, nullptr, 16));
    return {static_cast<int>(v >> 16), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF), 255};
}

// The <text> elements of the group that `opening` begins: where each
// stands and what it says.
struct Label {
    int x = 0;
    int y = 0;
    std::string text;
};

std::vector<Label> labelsIn(const std::string& svg, const std::string& opening) {
    std::vector<Label> out;
    std::size_t at = svg.find(opening);
    if (at == std::string::npos) return out;
    std::size_t end = svg.find("</g>", at);
    for (at = svg.find("<text ", at); at != std::string::npos && at < end; at = svg.find("<text ", at + 1)) {
        Label l;
        if (std::sscanf(svg.c_str() + at, "<text x=\"%d\" y=\"%d\"", &l.x, &l.y) != 2) continue;
        std::size_t from = svg.find('>', at) + 1;
        l.text = svg.substr(from, svg.find("</text>", from) - from);
        out.push_back(l);
    }
    return out;
}

TEST_F(KbxdumpFeatures, TheExamplesRollShowsItsNotesWhereAndWhenTheySound) {
    if (!haveRenderer()) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed; scripts/run_tests.sh installs it";
    convertExample();
    RunResult r = kbxdump({"--svg", "roll.svg", "song.kbx"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, "");
    // The example lasts 615 clock ticks; keys 36 to 69 make rows C2 to B4.
    RollLayout L = RollLayout::choose(615.0 / 64, 36, 69);
    ASSERT_EQ(L.lowKey, 36);
    ASSERT_EQ(L.highKey, 71);
    auto middle = [&](int key) { return L.rowTop(key) + RollLayout::kRowHeight / 2; };
    // The piano's first note, key 60 from 0 to 0.5 s on channel 0; the drums'
    // hi-hat, key 42 from 1 to 1.5 s on channel 2. Beside them: key 60 at
    // 1.1 s (silent), key 61 at 0.25 s (a black key's row), key 42 at 0.75 s.
    Picture p = render(dir_.path(), "roll.svg",
                       {{L.x(0.25), middle(60)}, {L.x(1.25), middle(42)}, {L.x(1.1), middle(60)}, {L.x(0.25), middle(61)},
                        {L.x(0.75), middle(42)}, {L.x(0.02), middle(60)}, {L.x(0.48), middle(60)}});
    ASSERT_EQ(p.pixels.size(), 7u);
    // Struck at velocity 90: a fifth of the way from the channel's colour to white.
    const std::string piano = pelkon::kbxdump::noteColour(0, 90), drums = pelkon::kbxdump::noteColour(2, 90);
    EXPECT_NE(piano, pelkon::kbxdump::channelColour(0));
    EXPECT_EQ(p.pixels[0], rgb(piano.c_str()));
    EXPECT_EQ(p.pixels[1], rgb(drums.c_str()));
    EXPECT_EQ(p.pixels[2], rgb("#ffffff"));
    EXPECT_EQ(p.pixels[3], rgb("#f0f0f0"));
    EXPECT_EQ(p.pixels[4], rgb("#f0f0f0"));  // F#2
    // The note starts and ends where its times say.
    EXPECT_EQ(p.pixels[5], rgb(piano.c_str()));
    EXPECT_EQ(p.pixels[6], rgb(piano.c_str()));
    EXPECT_EQ(p.width, RollLayout::kLeft + L.plotWidth + 16);

    // With the source, the legend names each channel's track, and the
    // source's notes are drawn as outlines in the channel's colour.
    RunResult withSource = kbxdump({"--source", kExamples + "/song.mid", "--svg", "-", "song.kbx"});
    ASSERT_EQ(withSource.status, 0) << withSource.errors;
    // by the source's own names: track, channel, General MIDI programs ("drums" for 09).
    EXPECT_NE(withSource.output.find("channel 1 \xC2\xB7 track 2 channel 01 \xC2\xB7 program 33 Electric Bass (finger)<"),
              std::string::npos);
    EXPECT_NE(withSource.output.find("channel 2 \xC2\xB7 track 3 \xC2\xB7 drums<"), std::string::npos);
    EXPECT_NE(withSource.output.find("<path stroke=\"#2ca02c\" stroke-width=\"1\" fill=\"none\" d=\"M"), std::string::npos);
}

TEST_F(KbxdumpFeatures, AnEmptyKbxFileStillGivesAPicture) {
    if (!haveRenderer()) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed; scripts/run_tests.sh installs it";
    writeBytes(path("empty.kbx"), kbxFile({0x00, 0xFF, 0x2F, 0x00}, {}));
    RunResult r = kbxdump({"--svg", "empty.svg", "empty.kbx"});
    ASSERT_EQ(r.status, 0) << r.errors;
    Picture p = render(dir_.path(), "empty.svg", {{100, 100}});
    EXPECT_EQ(p.width, RollLayout::kLeft + RollLayout::kMinWidth + 16);
    EXPECT_GT(p.height, RollLayout::kTop);
    // A file of no bytes at all fails its checks: exit 1, and the picture
    // already there is kept rather than replaced by one of nothing.
    writeBytes(path("nothing.kbx"), {});
    writeBytes(path("nothing.svg"), {'o', 'l', 'd'});
    RunResult none = kbxdump({"--svg", "nothing.svg", "nothing.kbx"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.errors.find("nothing.svg not written"), std::string::npos) << none.errors;
    EXPECT_EQ(readBytes(path("nothing.svg")), (Bytes{'o', 'l', 'd'}));
}

// A 30-minute piece of 100,000 notes on 16 channels stays a picture of a
// few megabytes that the renderer takes.
TEST_F(KbxdumpFeatures, ALongPieceGivesASmallPicture) {
    std::mt19937 rng(7);
    struct Note {
        uint32_t at;
        uint8_t status, key, velocity;
    };
    std::vector<Note> events;
    const uint32_t total = 30 * 60 * 64;
    for (int i = 0; i < 100000; ++i) {
        uint32_t start = std::uniform_int_distribution<uint32_t>(0, total - 64)(rng);
        uint32_t length = std::uniform_int_distribution<uint32_t>(2, 60)(rng);
        auto key = static_cast<uint8_t>(std::uniform_int_distribution<int>(21, 108)(rng));
        auto ch = static_cast<uint8_t>(i % 16);
        events.push_back({start, static_cast<uint8_t>(0x90 | ch), key, 90});
        events.push_back({start + length, static_cast<uint8_t>(0x80 | ch), key, 0});
    }
    std::stable_sort(events.begin(), events.end(), [](const Note& a, const Note& b) { return a.at < b.at; });
    Bytes music;
    uint32_t now = 0;
    for (const Note& n : events) {
        pelkon::testing::append(music, pelkon::testing::varLen(n.at - now));
        music.insert(music.end(), {n.status, n.key, n.velocity});
        now = n.at;
    }
    music.insert(music.end(), {0x00, 0xFF, 0x2F, 0x00});
    writeBytes(path("long.kbx"), kbxFile(music, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    RunResult r = kbxdump({"--svg", "long.svg", "long.kbx"});
    ASSERT_EQ(r.status, 0) << r.errors;
    std::size_t size = readBytes(path("long.svg")).size();
    EXPECT_LT(size, 3u << 20);
    EXPECT_GT(size, 500u << 10);  // the notes are in it
    // The pitch names stand along the whole roll, not only at its left edge.
    Bytes svgBytes = readBytes(path("long.svg"));
    std::string svg(svgBytes.begin(), svgBytes.end());
    std::size_t c4 = 0;
    for (std::size_t at = svg.find(">C4</text>"); at != std::string::npos; at = svg.find(">C4</text>", at + 1)) ++c4;
    EXPECT_GE(c4, static_cast<std::size_t>(RollLayout::kMaxPlotWidth / 1000));
    if (haveRenderer()) {
        Picture p = render(dir_.path(), "long.svg", {});
        EXPECT_EQ(p.width, RollLayout::kMaxWidth);
    }
    // The legend of its 16 channels is a block at the left: a line each,
    // none over another, all within the first 1,400 pixels.
    std::vector<Label> legend = labelsIn(svg, "<g font-size=\"12\" fill=\"#222222\">");
    ASSERT_EQ(legend.size(), 17u);  // 16 channels and what the shades mean
    for (std::size_t i = 0; i < legend.size(); ++i) {
        SCOPED_TRACE(legend[i].text);
        EXPECT_LE(legend[i].x + 7 * static_cast<int>(legend[i].text.size()), 1400);
        if (i > 0) {
            EXPECT_GE(legend[i].y - legend[i - 1].y, 18);
        }
    }
    EXPECT_EQ(legend[15].text, "channel 15 \xC2\xB7 no instrument");
}

// Key 60 struck twice in a row for 2 clock ticks each (1.5625 pixels at 50
// a second, 2 once rounded), then four pixels of rest and a third stroke:
// three bars with the gaps between them. A note at 15 s makes the roll 16 s
// long, at 50 pixels a second.
TEST_F(KbxdumpFeatures, ShortNotesInARowStayBarsOfTheirOwn) {
    if (!haveRenderer()) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed; scripts/run_tests.sh installs it";
    writeBytes(path("short.kbx"), kbxFile({0x00, 0x90, 0x3C, 0x64, 0x02, 0x90, 0x3C, 0x64, 0x02, 0x80, 0x3C, 0x00, 0x05, 0x90,
                                           0x3C, 0x64, 0x02, 0x80, 0x3C, 0x00, 0x87, 0x2F, 0x90, 0x30, 0x64, 0x40, 0x80, 0x30,
                                           0x00, 0x00, 0xFF, 0x2F, 0x00}));
    RunResult r = kbxdump({"--svg", "short.svg", "short.kbx"});
    ASSERT_EQ(r.status, 0) << r.errors;
    RollLayout L = RollLayout::choose(16.0, 48, 60);
    int y = L.rowTop(60) + RollLayout::kRowHeight / 2;
    int at = RollLayout::kLeft;
    // Bars at 56-57 and 58-59 (a pixel's gap at 57 is taken from the first), 64-65.
    Picture p = render(dir_.path(), "short.svg", {{at, y}, {at + 1, y}, {at + 2, y}, {at + 4, y}, {at + 8, y}, {at + 9, y}});
    std::array<int, 4> ink = rgb(pelkon::kbxdump::channelColour(0));
    std::array<int, 4> paper = rgb("#ffffff");
    EXPECT_EQ(p.pixels[0], ink);
    EXPECT_EQ(p.pixels[1], paper);
    EXPECT_EQ(p.pixels[2], ink);
    EXPECT_EQ(p.pixels[3], paper);
    EXPECT_EQ(p.pixels[4], ink);
    EXPECT_EQ(p.pixels[5], paper);
}

// The numbers of each "M x y h w" of a path's d attribute: (x, w) pairs.
std::vector<std::pair<int, int>> strokes(const std::string& d) {
    std::vector<std::pair<int, int>> out;
    for (std::size_t at = d.find('M'); at != std::string::npos; at = d.find('M', at + 1)) {
        int x = 0, y = 0, w = 0;
        if (std::sscanf(d.c_str() + at, "M%d %dh%d", &x, &y, &w) == 3) out.emplace_back(x, w);
    }
    return out;
}

// The d attributes of the paths whose opening tag holds `marker`.
std::vector<std::string> pathsWith(const std::string& svg, const std::string& marker) {
    std::vector<std::string> out;
    for (std::size_t at = svg.find(marker); at != std::string::npos; at = svg.find(marker, at + 1)) {
        std::size_t d = svg.find(" d=\"", at);
        std::size_t end = svg.find('"', d + 4);
        out.push_back(svg.substr(d + 4, end - d - 4));
    }
    return out;
}

// A source of 10 s (one note held to its end) whose KBX music holds the
// same note for 1 s: the time axis runs to 10 s and the source's outline
// ends at the plot's right edge, where the axis says 0:10.
TEST_F(KbxdumpFeatures, ASourceLongerThanTheMusicIsDrawnToItsEnd) {
    writeBytes(path("source.mid"),
               pelkon::testing::midiFile(0, 96, {Track().event(0, {0x90, 60, 90}).event(1920, {0x80, 60, 0}).end()}));
    writeBytes(path("short.kbx"), kbxFile({0x00, 0x90, 0x3C, 0x5A, 0x40, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
    RunResult r = kbxdump({"--source", "source.mid", "--svg", "-", "short.kbx"});
    ASSERT_EQ(r.status, 0) << r.errors;
    RollLayout L = RollLayout::choose(10.0, 60, 60);
    std::vector<std::string> outlines = pathsWith(r.output, "stroke-width=\"1\" fill=\"none\"");
    ASSERT_EQ(outlines.size(), 1u) << r.output;
    auto drawn = strokes(outlines[0]);
    ASSERT_EQ(drawn.size(), 1u) << outlines[0];
    EXPECT_EQ(drawn[0].first, L.x(0));
    EXPECT_EQ(drawn[0].first + drawn[0].second, RollLayout::kLeft + L.plotWidth);
    EXPECT_EQ(L.x(10.0), RollLayout::kLeft + L.plotWidth);
    EXPECT_NE(r.output.find(">0:10</text>"), std::string::npos);
    // The KBX note itself: 1 s.
    auto notes = strokes(pathsWith(r.output, "stroke-width=\"5\"").at(0));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].second, L.x(1.0) - L.x(0));
}

// A source in 3/4 at 120 beats a minute for four bars (1.5 s each), then at
// twice the speed to 16 s (0.75 s each, 37.5 pixels): a bass line, program 33, at
// velocities 20 and 120, and four drum keys. Converted with exact timing and
// drawn with its source: the legend names the programs and the drums, the
// drum keys have their names left of the pitch names (odd keys in one
// column, even ones in the other), the bars have lines and numbers (one per
// 64 pixels at most), the beats faint lines, and the notes' shades follow
// their velocities under the source's outlines. Keys 35 and 36 are next
// to each other, so the drum names take two columns.
TEST_F(KbxdumpFeatures, WithItsSourceTheRollNamesProgramsAndDrumsAndDrawsTheBars) {
    Track conductor;
    conductor.meta(0, 0x58, {3, 2, 24, 8}).tempo(0, 500000).tempo(1152, 250000).end(3840);
    Track bass;
    bass.event(0, {0xC0, 33}).event(0, {0x90, 40, 20}).event(96, {0x80, 40, 0}).event(0, {0x90, 43, 120}).event(96, {0x80, 43, 0}).end();
    Track drums;
    drums.event(0, {0x99, 35, 100}).event(48, {0x89, 35, 0}).event(0, {0x99, 38, 100}).event(48, {0x89, 38, 0})
        .event(0, {0x99, 42, 100}).event(48, {0x89, 42, 0}).event(0, {0x99, 36, 100}).event(48, {0x89, 36, 0}).end();
    writeBytes(path("song.mid"), pelkon::testing::midiFile(1, 96, {conductor, bass, drums}));
    writeBytes(path("map.txt"), {'*', ' ', 'P', 'I', 'A', 'N', 'O', '\n'});
    RunResult made = run(PELKON_BINARY, {"--exact-timing", "--instruments", "map.txt", "song.mid", "song.kbx"}, "",
                         {"SOUND=" + kExamples});
    ASSERT_EQ(made.status, 0) << made.output << made.errors;
    RunResult r = kbxdump({"--source", "song.mid", "--svg", "roll.svg", "song.kbx"});
    ASSERT_EQ(r.status, 0) << r.errors;
    Bytes bytes = readBytes(path("roll.svg"));
    std::string svg(bytes.begin(), bytes.end());

    std::vector<Label> legend = labelsIn(svg, "<g font-size=\"12\" fill=\"#222222\">");
    ASSERT_GE(legend.size(), 2u) << svg;
    EXPECT_EQ(legend[0].text, "channel 0 \xC2\xB7 track 1 channel 00 \xC2\xB7 program 33 Electric Bass (finger)");
    EXPECT_EQ(legend[1].text, "channel 1 \xC2\xB7 track 2 \xC2\xB7 drums");

    const int left = RollLayout::kLeft + 2 * RollLayout::kDrumNameColumn;
    RollLayout L = RollLayout::choose(16.0, 35, 43, left);
    std::vector<Label> drumNames = labelsIn(svg, "<g font-size=\"8\" fill=\"#333333\">");
    std::vector<std::string> names;
    for (const Label& l : drumNames) {
        names.push_back(l.text);
        int key = std::stoi(l.text);
        EXPECT_EQ(l.x, key % 2 ? 4 : 4 + RollLayout::kDrumNameColumn) << l.text;
        EXPECT_EQ(l.y, L.rowTop(key) + RollLayout::kRowHeight) << l.text;
        EXPECT_LT(l.x + 5 * static_cast<int>(l.text.size()), left - 20) << l.text;  // clear of the pitch names
    }
    EXPECT_EQ(names, (std::vector<std::string>{"35 Acoustic Bass Drum", "36 Bass Drum 1", "38 Acoustic Snare", "42 Closed Hi-Hat"}));

    // Bars at 0, 1.5, 3, 4.5 s, then every 0.75 s to 15.75 s; numbers only
    // where 64 pixels from the last one.
    std::vector<Label> bars = labelsIn(svg, "<g font-size=\"9\" fill=\"#555555\">");
    std::vector<std::pair<int, std::string>> got, want;
    for (const Label& l : bars) got.emplace_back(l.x, l.text);
    for (auto [bar, at] : std::vector<std::pair<int, double>>{{1, 0}, {2, 1.5}, {3, 3}, {4, 4.5}, {5, 6}, {7, 7.5}, {9, 9},
                                                                       {11, 10.5}, {13, 12}, {15, 13.5}, {17, 15}}) {
        want.emplace_back(L.x(at) + 2, std::to_string(bar));
    }
    EXPECT_EQ(got, want);
    std::vector<std::string> barLines = pathsWith(svg, "<path stroke=\"#c8c8c8\"");
    ASSERT_EQ(barLines.size(), 1u);
    EXPECT_EQ(std::count(barLines[0].begin(), barLines[0].end(), 'M'), 18);
    EXPECT_NE(barLines[0].find(formatted("M%d %dv", L.x(6.75), RollLayout::kTop)), std::string::npos);
    // Beats every 0.5 s, then every 0.25 s: two in each bar (one of the
    // last, cut at 16 s).
    std::vector<std::string> beats = pathsWith(svg, "<path stroke=\"#eeeeee\"");
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(std::count(beats[0].begin(), beats[0].end(), 'M'), 35);
    EXPECT_NE(beats[0].find(formatted("M%d %dv", L.x(0.5), RollLayout::kTop)), std::string::npos);
    EXPECT_NE(beats[0].find(formatted("M%d %dv", L.x(6.25), RollLayout::kTop)), std::string::npos);
    // The source's outlines are there.
    EXPECT_FALSE(pathsWith(svg, "stroke-width=\"1\" fill=\"none\"").empty());

    if (!haveRenderer()) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed; scripts/run_tests.sh installs it";
    auto middle = [&](int key) { return L.rowTop(key) + RollLayout::kRowHeight / 2; };
    Picture p = render(dir_.path(), "roll.svg", {{L.x(0.25), middle(40)}, {L.x(0.75), middle(43)}});
    const std::string soft = pelkon::kbxdump::noteColour(0, 20);
    EXPECT_EQ(p.pixels[0], rgb(soft.c_str()));  // velocity 20: lighter
    EXPECT_EQ(p.pixels[1], rgb(pelkon::kbxdump::channelColour(0)));  // velocity 120: the channel's own colour
    EXPECT_EQ(soft, "#a5c9e1");
}

// Half an hour in 4/4 at 120 beats a minute on a 16,000-pixel roll: bars
// 2 s (17.6 pixels) apart each get a line, a number every fourth, no beat
// lines (4.4 pixels apart), and the snare's name stands again along the roll
// beside the pitch names.
TEST_F(KbxdumpFeatures, ALongRollKeepsItsBarNumbersApart) {
    writeBytes(path("long.mid"), pelkon::testing::midiFile(0, 96, {Track()
                                                                       .event(0, {0x99, 38, 100})
                                                                       .event(96, {0x89, 38, 0})
                                                                       // key 127: rows up to 131, past any name
                                                                       .event(0, {0x99, 127, 100})
                                                                       .event(96, {0x89, 127, 0})
                                                                       .event(345312, {0x99, 38, 100})
                                                                       .event(96, {0x89, 38, 0})
                                                                       .end()}));
    ASSERT_EQ(run(PELKON_BINARY, {"--exact-timing", "long.mid", "long.kbx"}).status, 0);
    RunResult r = kbxdump({"--source", "long.mid", "--svg", "-", "long.kbx"});
    ASSERT_EQ(r.status, 0) << r.errors;
    std::vector<Label> bars = labelsIn(r.output, "<g font-size=\"9\" fill=\"#555555\">");
    ASSERT_GT(bars.size(), 200u);
    for (std::size_t i = 1; i < bars.size(); ++i) {
        EXPECT_GE(bars[i].x - bars[i - 1].x, 64) << bars[i].text;
        EXPECT_EQ(std::stoi(bars[i].text) - std::stoi(bars[i - 1].text), 4) << bars[i].text;
    }
    EXPECT_EQ(pathsWith(r.output, "<path stroke=\"#c8c8c8\"").size(), 1u);
    EXPECT_TRUE(pathsWith(r.output, "<path stroke=\"#eeeeee\"").empty());
    std::size_t snares = 0;
    for (std::size_t at = r.output.find(">38 Acoustic Snare<"); at != std::string::npos;
         at = r.output.find(">38 Acoustic Snare<", at + 1)) {
        ++snares;
    }
    EXPECT_GE(snares, 15u);
    EXPECT_LT(r.output.size(), 400u * 1024);
}

// A 10 KB file at a clock of 1 Hz whose every delta is the longest there is
// (about 8.5 years each): a picture of a few bytes per event, made at once.
TEST_F(KbxdumpFeatures, ThePicturesSizeFollowsTheEventsNotTheDuration) {
    Bytes music;
    int events = 0;
    while (music.size() < 10000) {
        music.insert(music.end(), {0xFF, 0xFF, 0xFF, 0x7F, 0x90, static_cast<uint8_t>(40 + events % 40), 0x64});
        ++events;
    }
    music.insert(music.end(), {0x00, 0xFF, 0x2F, 0x00});
    Bytes file = kbxFile(music);
    file[12] = 1;
    writeBytes(path("slow.kbx"), file);
    ASSERT_EQ(kbxdump({"-q", "slow.kbx"}).status, 0);
    auto start = std::chrono::steady_clock::now();
    RunResult r = kbxdump({"--svg", "slow.svg", "slow.kbx"});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.errors;
    std::size_t size = readBytes(path("slow.svg")).size();
    EXPECT_LT(size, 64u * 1024 + 40u * static_cast<std::size_t>(events)) << size;
    EXPECT_LT(seconds, 5.0);
    if (haveRenderer()) {
        Picture p = render(dir_.path(), "slow.svg", {});
        EXPECT_LE(p.width, RollLayout::kMaxWidth);
    }
}

// Title strings: UTF-8 where they are valid UTF-8, Latin-1 where not; either
// way the picture's UTF-8 says "Composér".
TEST_F(KbxdumpFeatures, StringsAreShownAsUtf8OrLatin1) {
    for (const std::string& title : {std::string("Compos\xC3\xA9r"), std::string("Compos\xE9r")}) {
        SCOPED_TRACE(title);
        Bytes file = kbxFile({});
        file.insert(file.end(), title.begin(), title.end());
        file.push_back(0);
        auto music = static_cast<uint8_t>(file.size());
        file.insert(file.end(), {0x00, 0x90, 0x3C, 0x64, 0x10, 0x80, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
        file[8] = music;
        file[14] = 37;
        writeBytes(path("t.kbx"), file);
        RunResult r = kbxdump({"--svg", "-", "t.kbx"});
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_NE(r.output.find(">Compos\xC3\xA9r</text>"), std::string::npos);
        EXPECT_EQ(r.output.find("\xC3\x83"), std::string::npos);
    }
}

// A listing line of 2,000 characters and more is printed whole (lines were
// cut at 511 bytes once): the comparison's first line, naming a source
// deep in folders.
TEST_F(KbxdumpFeatures, ALongListingLineIsPrintedWhole) {
    convertExample();
    std::string deep;
    for (int i = 0; i < 10; ++i) deep += std::string(199, static_cast<char>('a' + i)) + "/";
    std::filesystem::create_directories(path(deep));
    std::string source = deep + "song.mid";
    writeBytes(path(source), readBytes(kExamples + "/song.mid"));
    RunResult r = kbxdump({"--source", source, "song.kbx"});
    ASSERT_EQ(r.status, 0) << r.errors;
    std::string first = r.output.substr(0, r.output.find('\n'));
    EXPECT_GT(first.size(), 2000u);
    EXPECT_EQ(first.rfind("source " + source + ": format ", 0), 0u) << first;
}

// A title, composer and file name holding characters XML refuses (U+FFFE,
// U+FFFF, a C1 control as UTF-8): the picture loads in an XML parser and in
// rsvg-convert, and the report page holds none of them.
TEST_F(KbxdumpFeatures, CharactersAPageCannotHoldAreReplacedInPicturesAndTheReport) {
    const std::string name = "x\xEF\xBF\xBEy";
    std::vector<uint8_t> answers = readBytes(kExamples + "/answers.txt");
    std::string typed = "Ti\xEF\xBF\xBEtle\nCom\xEF\xBF\xBFposer\nRe\xC2\x85mark\n" + std::string(answers.begin(), answers.end());
    RunResult converted = run(PELKON_BINARY, {kExamples + "/song.mid", name + ".kbx", "/P"}, typed, {"SOUND=" + kExamples});
    ASSERT_EQ(converted.status, 0) << converted.errors;
    writeBytes(path(name + ".mid"), readBytes(kExamples + "/song.mid"));

    RunResult drawn = kbxdump({"--source", name + ".mid", "--svg", "roll.svg", name + ".kbx"});
    ASSERT_EQ(drawn.status, 0) << drawn.errors;
    RunResult report = kbxdump({"--source", name + ".mid", "--html", "report", name + ".kbx"});
    ASSERT_EQ(report.status, 0) << report.errors;
    Bytes svgBytes = readBytes(path("roll.svg"));
    std::string svg(svgBytes.begin(), svgBytes.end());
    EXPECT_NE(svg.find(">Ti?tle</text>"), std::string::npos);
    EXPECT_NE(svg.find("Com?poser \xC2\xB7 Re?mark \xC2\xB7 x?y.kbx"), std::string::npos);
    Bytes pageBytes = readBytes(path("report/index.html"));
    std::string page(pageBytes.begin(), pageBytes.end());
    EXPECT_NE(page.find(">x?y.kbx</a>"), std::string::npos);
    for (const std::string* text : {&svg, &page}) {
        for (const char* refused : {"\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xC2\x85"}) EXPECT_EQ(text->find(refused), std::string::npos);
    }
    // A strict XML parser takes the picture and the report's picture.
    for (const char* picture : {"roll.svg", "report/0001-x___y.svg"}) {
        SCOPED_TRACE(picture);
        RunResult parsed = run("/usr/bin/env", {"python3", "-c", "import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])", picture});
        EXPECT_EQ(parsed.status, 0) << parsed.errors;
    }
    if (haveRenderer()) {
        RunResult rendered = run("/usr/bin/env", {"rsvg-convert", "-o", "roll.png", "roll.svg"});
        EXPECT_EQ(rendered.status, 0) << rendered.errors;
    }
}

// ---- in scripts -------------------------------------------------------------

TEST_F(KbxdumpFeatures, SeveralFilesStandardInputAndOutput) {
    Bytes good = kbxFile({0x00, 0x90, 0x3C, 0x64, 0x20, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00});
    writeBytes(path("good.kbx"), good);
    writeBytes(path("cut.kbx"), kbxFile({0x00, 0x90, 0x3C, 0x64}));
    writeBytes(path("song.mid"), pelkon::testing::midiFile(0, 96, {Track().event(0, {0x90, 60, 1}).end()}));

    RunResult one = kbxdump({"good.kbx"});
    RunResult both = kbxdump({"good.kbx", "cut.kbx"});
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.output.rfind("==> good.kbx <==\n" + one.output + "\n==> cut.kbx <==\ncut.kbx: 41 bytes\n", 0), 0u) << both.output;
    EXPECT_EQ(both.errors,
              "kbxdump: cut.kbx: offset 41: missing End of Track (FF 2F 00) at the end of the music data\n"
              "kbxdump: cut.kbx is not well-formed (1 anomaly)\n");
    EXPECT_EQ(kbxdump({"-q", "good.kbx", "good.kbx"}).status, 0);
    EXPECT_EQ(kbxdump({"-q", "good.kbx", "good.kbx"}).output, "");

    // A MIDI file given by mistake: one line, whatever else is asked.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"song.mid"}, {"-q", "song.mid"}, {"--midi", "x.mid", "song.mid"}, {"--svg", "x.svg", "song.mid"}}) {
        RunResult r = kbxdump(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, "kbxdump: song.mid: a Standard MIDI File, not a KBX music file\n");
        EXPECT_EQ(r.output, "");
    }
    EXPECT_FALSE(pelkon::testing::exists(path("x.mid")));
    RunResult mixed = kbxdump({"-q", "song.mid", "good.kbx"});
    EXPECT_EQ(mixed.status, 1);

    // Standard input, and --midi and --svg to standard output.
    std::string goodText(good.begin(), good.end());
    RunResult fromStdin = kbxdump({"-"}, goodText);
    EXPECT_EQ(fromStdin.status, 0);
    EXPECT_EQ(fromStdin.output, "-" + one.output.substr(std::string("good.kbx").size()));
    ASSERT_EQ(kbxdump({"--midi", "file.mid", "good.kbx"}).status, 0);
    RunResult midiOut = kbxdump({"--midi", "-", "-"}, goodText);
    EXPECT_EQ(midiOut.status, 0) << midiOut.errors;
    Bytes file = readBytes(path("file.mid"));
    EXPECT_EQ(midiOut.output, std::string(file.begin(), file.end()));
    RunResult svgOut = kbxdump({"--svg", "-", "good.kbx"});
    EXPECT_EQ(svgOut.status, 0);
    EXPECT_EQ(svgOut.output.rfind("<?xml", 0), 0u);
    EXPECT_EQ(svgOut.output.substr(svgOut.output.size() - 7), "</svg>\n");

    struct Misuse {
        std::vector<std::string> args;
        const char* message;
    };
    const Misuse table[] = {
        {{"--midi", "x.mid", "good.kbx", "cut.kbx"}, "take one KBX file ('cut.kbx' is one too many)"},
        {{"--svg", "x.svg", "good.kbx", "good.kbx"}, "take one KBX file"},
        {{"--midi", "-", "--svg", "-", "good.kbx"}, "cannot both write to standard output"},
        {{"-", "-"}, "standard input ('-') can be read only once"},
        {{"--source", "-", "-"}, "standard input ('-') can be read only once"},
        {{"--svg", "good.kbx", "good.kbx"}, "'good.kbx' is the input file"},
        {{"--source", "song.mid", "--midi", "song.mid", "good.kbx"}, "'song.mid' is the source file"},
        {{"--midi", "a.out", "--svg", "./a.out", "good.kbx"}, nullptr},
        {{"--svg"}, "option '--svg' requires an argument"},
        {{"--source=", "good.kbx"}, "option '--source' needs a file name"},
    };
    writeBytes(path("a.out"), {1});
    for (const Misuse& m : table) {
        std::string shown;
        for (const std::string& a : m.args) shown += a + " ";
        SCOPED_TRACE(shown);
        RunResult r = kbxdump(m.args);
        EXPECT_EQ(r.status, 2);
        if (m.message) {
            EXPECT_NE(r.errors.find(m.message), std::string::npos) << r.errors;
        }
        EXPECT_EQ(r.output, "");
    }
    EXPECT_EQ(readBytes(path("a.out")), Bytes{1});
}

// ---- memory -----------------------------------------------------------------

#ifndef PELKON_UNDER_ASAN
// Peak resident memory of a kbxdump run in kilobytes, its output thrown away.
long peakKilobytes(const std::string& dir, const std::vector<std::string>& args, int& status) {
    return pelkon::testing::peakKilobytes(KBXDUMP_BINARY, dir, args, status);
}
#endif

// A file's name reaches standard error and the listing's heading by the one
// escaping rule: an escape sequence or a line end in a name acts on nothing.
TEST_F(KbxdumpFeatures, NamesAreEscapedOnBothStreams) {
    const std::string good = "a\x1b[2Jb.kbx";
    const std::string cut = "c\nd\x9b.kbx";
    writeBytes(path(good), kbxFile({0x00, 0x90, 0x3C, 0x64, 0x20, 0x3C, 0x00, 0x00, 0xFF, 0x2F, 0x00}));
    writeBytes(path(cut), kbxFile({0x00, 0x90, 0x3C, 0x64}));
    writeBytes(path("junk\x1b.kbx"), Bytes{'j', 'u', 'n', 'k'});

    RunResult both = kbxdump({good, cut});
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.output.find("==> a\\x1b[2Jb.kbx <==\n"), std::string::npos) << both.output;
    EXPECT_NE(both.output.find("==> c\\nd\\x9b.kbx <==\n"), std::string::npos) << both.output;
    EXPECT_EQ(both.errors,
              "kbxdump: c\\nd\\x9b.kbx: offset 41: missing End of Track (FF 2F 00) at the end of the music data\n"
              "kbxdump: c\\nd\\x9b.kbx is not well-formed (1 anomaly)\n");
    RunResult junk = kbxdump({"-q", "junk\x1b.kbx"});
    EXPECT_EQ(junk.status, 1);
    EXPECT_EQ(junk.errors, "kbxdump: junk\\x1b.kbx: not a KBX music file (it begins with \"junk\", not \"KWAZ\")\n");
    for (const std::string& text : {both.errors, junk.errors}) EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST_F(KbxdumpFeatures, AFiftyMegabyteFileIsCheckedAndExportedInLittleMoreThanItsSize) {
#ifdef PELKON_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's own memory would be measured";
#else
    // 50 MB of music: 16 channels of notes, four bytes an event.
    Bytes music;
    music.reserve(50u << 20);
    uint8_t key = 0;
    while (music.size() < (50u << 20)) {
        for (uint8_t ch = 0; ch < 16; ++ch) music.insert(music.end(), {0x01, static_cast<uint8_t>(0x90 | ch), key, 64});
        key = static_cast<uint8_t>((key + 1) & 0x7F);
    }
    music.insert(music.end(), {0x00, 0xFF, 0x2F, 0x00});
    writeBytes(path("big.kbx"), kbxFile(music, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    music = Bytes();
    int status = -1;
    long checked = peakKilobytes(dir_.path(), {"-q", "big.kbx"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_LT(checked, 80 * 1024) << "kbxdump -q of a 50 MB file";
    long exported = peakKilobytes(dir_.path(), {"--midi", "big.mid", "big.kbx"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_LT(exported, 200 * 1024) << "kbxdump --midi of a 50 MB file";
#endif
}

}  // namespace
