// The real binary converting small files built here: the whole target file,
// the console listing, exit statuses and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "conv_support.h"
#include "files.h"
#include "midi_builder.h"

namespace pelkon::testing {
namespace {

struct Conversion {
    RunResult run;
    Bytes target;
    std::vector<std::string> files;  // the directory afterwards
};

// In.mid to out.kbx in a directory of their own, over `oldTarget` when given.
Conversion convertWithBinary(const Bytes& midi, const std::vector<std::string>& extra = {},
                             const Bytes* oldTarget = nullptr) {
    TempDir dir;
    writeBytes(dir.file("in.mid"), midi);
    if (oldTarget) writeBytes(dir.file("out.kbx"), *oldTarget);
    std::vector<std::string> args{"in.mid", "out.kbx"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.workingDirectory = dir.path();
    Conversion c;
    c.run = runCommand(PELKON_BINARY, args, options);
    c.target = readBytes(dir.file("out.kbx"));
    c.files = listDir(dir.path());
    // A finished run leaves the target beside the source and nothing else.
    if (c.run.status == 0) {
        EXPECT_EQ(c.files, (std::vector<std::string>{"in.mid", "out.kbx"}));
    }
    return c;
}

TEST(ConvertBinary, Format1FileGivesTheWholeTargetAndListing) {
    Track conductor, piano, drums;
    conductor.tempo(0, 500000).meta(0, 0x58, {4, 2, 24, 8}).text(0, 0x03, "Conductor").end();
    piano.text(0, 0x03, "Piano").event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end();
    drums.event(48, {0x99, 36, 100}).event(48, {0x89, 36, 0}).end(96);
    Conversion c = convertWithBinary(midiFile(1, 96, {conductor, piano, drums}));
    ASSERT_EQ(c.run.status, 0) << c.run.output;

    Bytes expected{'K', 'W', 'A', 'Z', 0x00, 0x01, 0x00, 0x00, 37, 0x00, 32, 0x00, 64, 0x00, 0, 0, 0, 0, 0, 0};
    Bytes inUse(16, 0);
    inUse[0] = inUse[1] = 1;
    append(expected, inUse);
    expected.push_back(0);  // no instruments
    append(expected, {0x00, 0x90, 60, 100,    // time 0, track 1 -> channel 0
                      0x10, 0x91, 36, 100,    // time 48, track 2 channel 9 -> channel 1
                      0x10, 0x80, 60, 0,      // time 96: both releases lead
                      0x00, 0x81, 36, 0,      //
                      0x20, 0xFF, 0x2F, 0x00});  // time 192: the last End of Track
    EXPECT_EQ(c.target, expected);

    EXPECT_EQ(listingLines(c.run.output), (std::vector<std::string>{
                                              " Meta event         Set Tempo Track # 0 120",
                                              " Meta event         Time Signature Track # 0 4/4 18 08 ",
                                              " Meta event         Sequence/Track Track # 0 Conductor",
                                              " Meta event         End of Track Track # 0 ",
                                              " Meta event         Sequence/Track Track # 1 Piano",
                                              " Meta event         End of Track Track # 1 ",
                                              " Meta event         End of Track Track # 2 ",
                                          }));
    // In a pipe: no counter and no control sequences.
    EXPECT_EQ(c.run.output.find("Channel used"), std::string::npos);
    EXPECT_EQ(c.run.output.find('\033'), std::string::npos);
}

TEST(ConvertBinary, Format0FileInFileOrder) {
    Track t;
    t.text(0, 0x01, "raw\x07text")
        .event(0, {0xB0, 7, 100})
        .event(0, {0x90, 60, 100})
        .event(70000, {0x80, 60, 0})
        .end(96);
    Conversion c = convertWithBinary(midiFile(0, 96, {t}));
    ASSERT_EQ(c.run.status, 0) << c.run.output;
    EXPECT_EQ(musicOf(c.target), concat({{0x00, 0xB0, 7, 100, 0x00, 0x90, 60, 100}, varLen(outTime96(70000)),
                                         {0x80, 60, 0, 0x20, 0xFF, 0x2F, 0x00}}));
    // Text bytes reach a pipe as they are.
    EXPECT_NE(c.run.output.find(" Meta event         Text Event Track # 0 raw\x07text\n"), std::string::npos);
}

// Nothing made where there was no target, the old one kept where there was.
TEST(ConvertBinary, RefusalsLeaveTheOldTarget) {
    Track t;
    t.event(0, {0x90, 60, 100}).end();
    Track dataFirst;
    dataFirst.event(0, {60, 100}).end();
    struct Case {
        const char* name;
        Bytes midi;
        std::string shown;
    };
    std::vector<Case> cases{
        {"format 2", midiFile(2, 96, {t}), "\n Process on independant track ! Program abort\n"},
        {"format 1 without tracks", headerChunk(1, 0, 96), "\nError XX17 : Format 1 file without tracks\n"},
        {"data byte first", midiFile(0, 96, {dataFirst}), "\nError XX18 : Data byte without running status\n"},
        {"17 pairs", [] {
             Bytes file = headerChunk(1, 17, 96);
             for (int i = 0; i < 17; ++i) {
                 Track one;
                 one.event(0, {0x90, 60, 100}).end();
                 append(file, trackChunk(one.data()));
             }
             return file;
         }(),
         "\nError XX11 : Not enough channel\n"},
    };
    const Bytes old{'K', 'W', 'A', 'Z', 'o', 'l', 'd'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes* before : {static_cast<const Bytes*>(nullptr), &old}) {
            SCOPED_TRACE(before ? "over an old target" : "no target before");
            Conversion run = convertWithBinary(c.midi, {}, before);
            EXPECT_EQ(run.run.status, 1);
            EXPECT_NE(run.run.output.find(c.shown), std::string::npos) << run.run.output;
            EXPECT_EQ(countIn(run.run.output, "Error"), c.shown.find("Error") == std::string::npos ? 0u : 1u);
            if (before) {
                EXPECT_EQ(run.target, old);
                EXPECT_EQ(run.files, (std::vector<std::string>{"in.mid", "out.kbx"}));
            } else {
                EXPECT_EQ(run.files, std::vector<std::string>{"in.mid"});
            }
        }
    }
}

TEST(ConvertBinary, TruncatedFileConvertsWhatExists) {
    Bytes file = headerChunk(0, 1, 96);
    append(file, {'M', 'T', 'r', 'k'});
    append(file, be32(500));
    append(file, {0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x60});
    Conversion c = convertWithBinary(file);
    ASSERT_EQ(c.run.status, 0) << c.run.output;
    // Closed at the time the last delta reached, as a track's End of Track is.
    EXPECT_EQ(musicOf(c.target), (Bytes{0x00, 0x90, 60, 100, 0x20, 0x80, 60, 0, 0x20, 0xFF, 0x2F, 0x00}));
}

TEST(ConvertBinary, ManyTracksConvertQuickly) {
    // Every track holds a marker at its own time and ends there; the first
    // sixteen also a note. All tracks the header allows.
    for (int count : {1000, 65535}) {
        SCOPED_TRACE(count);
        Bytes file = headerChunk(1, static_cast<uint16_t>(count), 96);
        for (int i = 0; i < count; ++i) {
            Track t;
            if (i < 16) t.event(0, {0x90, static_cast<uint8_t>(40 + i), 100});
            t.text(static_cast<uint32_t>(i), 0x06, "m").end();
            append(file, trackChunk(t.data()));
        }
        auto started = std::chrono::steady_clock::now();
        Conversion c = convertWithBinary(file);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_EQ(c.run.status, 0) << c.run.output.substr(0, 1000);
        Bytes expected{0x00, 0x90, 40, 100};
        for (int i = 1; i < 16; ++i) append(expected, {0x00, static_cast<uint8_t>(0x90 + i), static_cast<uint8_t>(40 + i), 100});
        append(expected, varLen(outTime96(static_cast<uint32_t>(count - 1))));
        append(expected, {0xFF, 0x2F, 0x00});
        EXPECT_EQ(musicOf(c.target), expected);
        EXPECT_EQ(listingLines(c.run.output).size(), 2u * count);
        // Far below what one scan of all tracks per step would cost.
        EXPECT_LT(seconds, 5.0);
        std::printf("%d tracks at their own times: %.3f s\n", count, seconds);
    }
}

TEST(ConvertBinary, ManyTracksSharingTheirTimesConvertQuickly) {
    // All 65535 tracks due at once, twice: a name at 0 (and a note in the
    // first sixteen), End of Track at 96.
    const int count = 65535;
    Bytes file = headerChunk(1, static_cast<uint16_t>(count), 96);
    for (int i = 0; i < count; ++i) {
        Track t;
        t.text(0, 0x03, "t");
        if (i < 16) t.event(0, {0x90, static_cast<uint8_t>(40 + i), 100});
        t.end(96);
        append(file, trackChunk(t.data()));
    }
    auto started = std::chrono::steady_clock::now();
    Conversion c = convertWithBinary(file);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(c.run.status, 0) << c.run.output.substr(0, 1000);
    Bytes expected;
    for (int i = 0; i < 16; ++i) append(expected, {0x00, static_cast<uint8_t>(0x90 + i), static_cast<uint8_t>(40 + i), 100});
    append(expected, {0x20, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(musicOf(c.target), expected);
    std::vector<std::string> lines = listingLines(c.run.output);
    ASSERT_EQ(lines.size(), 2u * count);
    // Names first, in file order, then the ends in file order.
    EXPECT_EQ(lines[1], " Meta event         Sequence/Track Track # 1 t");
    EXPECT_EQ(lines[count], " Meta event         End of Track Track # 0 ");
    EXPECT_EQ(lines.back(), " Meta event         End of Track Track #65534 ");
    EXPECT_LT(seconds, 5.0);
    std::printf("%d tracks at shared times: %.3f s\n", count, seconds);
}

}  // namespace
}  // namespace pelkon::testing
