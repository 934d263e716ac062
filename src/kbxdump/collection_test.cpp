// The built kbxdump over collections and in pipelines, as a user runs it:
// --sources over two trees (subfolders, a missing source, a file that is not
// well-formed, a mismatching pair, the MIDI extensions), -j, the report
// folder written whole, the standard streams (a reader that goes away, a
// full disk, closed streams), endless inputs, and outputs that are inputs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "midi_builder.h"
#include "peak_memory.h"
#include "sanitizers.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using pelkon::testing::readBytes;
using pelkon::testing::RunOptions;
using pelkon::testing::RunResult;
using pelkon::testing::Track;
using pelkon::testing::writeBytes;

const std::string kExamples = std::string(PELKON_SOURCE_DIR) + "/examples";

class KbxdumpCollection : public ::testing::Test {
protected:
    void SetUp() override {
        // The bundled example, converted as the README says.
        std::vector<uint8_t> answers = readBytes(kExamples + "/answers.txt");
        RunOptions options;
        options.workingDirectory = dir_.path();
        options.input = std::string(answers.begin(), answers.end());
        options.environment = {"SOUND=" + kExamples};
        RunResult r = pelkon::testing::runCommand(PELKON_BINARY, {kExamples + "/song.mid", "song.kbx"}, options);
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        song_ = readBytes(path("song.kbx"));
        midi_ = readBytes(kExamples + "/song.mid");
    }

    std::string path(const std::string& name) const { return dir_.file(name); }

    void put(const std::string& name, const Bytes& bytes) const {
        fs::create_directories(fs::path(path(name)).parent_path());
        writeBytes(path(name), bytes);
    }

    RunResult kbxdump(const std::vector<std::string>& args) const {
        RunOptions options;
        options.workingDirectory = dir_.path();
        return pelkon::testing::runCommand(KBXDUMP_BINARY, args, options);
    }

    // A shell line, with $K for kbxdump, in the test's folder.
    RunResult shell(const std::string& line) const {
        RunOptions options;
        options.workingDirectory = dir_.path();
        options.environment = {std::string("K=") + KBXDUMP_BINARY};
        return pelkon::testing::runCommand("/bin/bash", {"-c", line}, options);
    }

    // Two trees as a collection run leaves them, with every case the lines
    // tell apart.
    void makeTrees() {
        put("midi/a.mid", midi_);
        put("out/a.kbx", song_);
        put("midi/sub/b.MIDI", midi_);
        put("out/sub/b.kbx", song_);
        put("midi/sub/deep/c.kar", midi_);
        put("midi/sub/deep/c.txt", {'n', 'o'});
        put("out/sub/deep/c.KBX", song_);
        // d.smf is another piece: d.kbx does not match it.
        // No note in both: no drift.
    put("midi/d.smf", pelkon::testing::midiFile(0, 96, {Track().event(0, {0x90, 61, 90}).event(96, {0x80, 61, 0}).end()}));
        put("out/d.kbx", song_);
        put("out/lonely.kbx", song_);
        put("midi/sub/cut.mid", midi_);
        put("out/sub/cut.kbx", Bytes(song_.begin(), song_.begin() + 300));
        put("out/notes.txt", {'x'});
    }

    pelkon::testing::TempDir dir_;
    Bytes song_, midi_;
};

const char kTreeLines[] =
    "out/a.kbx: source midi/a.mid, duration 0:09.609, drift +0.174 %, largest difference 15.625 ms, mean difference 2.122 ms, "
    "3 channels, all match\n"
    "out/d.kbx: source midi/d.smf, duration 0:09.609, drift - %, largest difference - ms, mean difference - ms, "
    "3 channels, 3 not matching, 1 source pair missing\n"
    "out/lonely.kbx: no source (midi/lonely.mid, .midi, .kar or .smf), duration 0:09.609\n"
    "out/sub/b.kbx: source midi/sub/b.MIDI, duration 0:09.609, drift +0.174 %, largest difference 15.625 ms, "
    "mean difference 2.122 ms, 3 channels, all match\n"
    "out/sub/cut.kbx: source midi/sub/cut.mid, duration 0:05.203, drift +0.060 %, largest difference 6.250 ms, "
    "mean difference 0.205 ms, 3 channels, all match, 3 source pairs missing, not well-formed (1 anomaly)\n"
    "out/sub/deep/c.KBX: source midi/sub/deep/c.kar, duration 0:09.609, drift +0.174 %, largest difference 15.625 ms, "
    "mean difference 2.122 ms, 3 channels, all match\n"
    "6 files: 3 matching, 0 timing off, 1 not matching, 1 not well-formed, 1 without a source, 0 not read, 0 without a KBX file\n";

TEST_F(KbxdumpCollection, PairsOfTreesGiveALineEachAndASummary) {
    makeTrees();
    RunResult r = kbxdump({"--sources", "midi", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, kTreeLines);
    // Each failure is named on standard error.
    for (const char* line : {"kbxdump: out/d.kbx: channel 0 matches no track and channel of midi/d.smf\n",
                             "kbxdump: out/lonely.kbx: no source: midi/lonely with a MIDI extension is not there\n",
                             "kbxdump: out/sub/cut.kbx: offset 300: missing End of Track"}) {
        EXPECT_NE(r.errors.find(line), std::string::npos) << line << "\nin:\n" << r.errors;
    }
    // In parallel: the same lines, messages and status.
    for (const char* jobs : {"1", "3", "16"}) {
        RunResult parallel = kbxdump({"--sources", "midi", "-j", jobs, "out"});
        EXPECT_EQ(parallel.status, 1) << jobs;
        EXPECT_EQ(parallel.output, r.output) << jobs;
        EXPECT_EQ(parallel.errors, r.errors) << jobs;
    }
    // Files named one by one pair by their base names; all matching is 0.
    RunResult good = kbxdump({"--sources", "midi", "-j2", "out/a.kbx", "out/a.kbx"});
    EXPECT_EQ(good.status, 0) << good.errors;
    EXPECT_EQ(good.errors, "");
    EXPECT_NE(good.output.find("\n2 files: 2 matching, 0 timing off, 0 not matching"), std::string::npos) << good.output;
    // -q: the status alone.
    RunResult quiet = kbxdump({"-q", "--sources", "midi", "out"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.output, "");
}

// Every MIDI file of the tree that did not become a KBX file in the folder
// checked is told, in walk order among the KBX files, counted and a
// failure: MIDI extensions in any case, as pelkon -t walks the tree (a
// hidden ".mid" is no MIDI file, the KBX folder inside the tree is not
// walked). Files named one by one are not held against the tree.
TEST_F(KbxdumpCollection, MidiFilesWithoutAKbxFileAreToldAndCounted) {
    makeTrees();
    for (const char* name : {"midi/f.Kar", "midi/sub/e.SMF", "midi/sub/deep/g.midi", "midi/.mid"}) put(name, midi_);
    std::string lines = kTreeLines;
    auto insertBefore = [&](const std::string& at, const std::string& line) { lines.insert(lines.find(at), line); };
    insertBefore("out/lonely.kbx", "midi/f.Kar: no KBX file\n");
    insertBefore("6 files", "midi/sub/deep/g.midi: no KBX file\nmidi/sub/e.SMF: no KBX file\n");
    lines.replace(lines.find("6 files"), std::string::npos,
                  "9 files: 3 matching, 0 timing off, 1 not matching, 1 not well-formed, 1 without a source, 0 not read, "
                  "3 without a KBX file\n");
    RunResult r = kbxdump({"--sources", "midi", "-j", "1", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, lines);
    EXPECT_NE(r.errors.find("kbxdump: midi/sub/e.SMF: no KBX file: out/sub/e.kbx is not there\n"), std::string::npos)
        << r.errors;
    RunResult parallel = kbxdump({"--sources", "midi", "-j", "4", "out"});
    EXPECT_EQ(parallel.output, r.output);
    EXPECT_EQ(parallel.errors, r.errors);

    RunResult named = kbxdump({"--sources", "midi", "out/a.kbx"});
    EXPECT_EQ(named.status, 0) << named.errors;
    EXPECT_EQ(named.output.find("no KBX file"), std::string::npos) << named.output;
    // The KBX folder inside the tree: its own MIDI file is not walked.
    put("midi/conv/x.mid", midi_);
    put("midi/conv/x.kbx", song_);
    RunResult inside = kbxdump({"--sources", "midi", "midi/conv"});
    EXPECT_EQ(inside.status, 1);
    EXPECT_NE(inside.output.find("midi/a.mid: no KBX file\n"), std::string::npos) << inside.output;
    EXPECT_EQ(inside.output.find("midi/conv/x.mid"), std::string::npos) << inside.output;
}

// A file that fails twice says both on its line, as a file with a source does.
TEST_F(KbxdumpCollection, AFileWithoutASourceThatIsNotWellFormedSaysBoth) {
    put("midi/a.mid", midi_);
    put("out/cut.kbx", Bytes(song_.begin(), song_.begin() + 300));
    RunResult r = kbxdump({"--sources", "midi", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output,
              "midi/a.mid: no KBX file\n"
              "out/cut.kbx: no source (midi/cut.mid, .midi, .kar or .smf), duration 0:05.203, not well-formed (1 anomaly)\n"
              "2 files: 0 matching, 0 timing off, 0 not matching, 1 not well-formed, 0 without a source, 0 not read, 1 without a KBX file\n");
}

// A file that matches its source but is not well-formed fails: a channel
// marked as used that holds no event.
TEST_F(KbxdumpCollection, AMatchingFileThatIsNotWellFormedFails) {
    put("midi/a.mid", midi_);
    Bytes marked = song_;
    marked[pelkon::kChannelsAt + 15] = 1;
    put("out/a.kbx", marked);
    RunResult r = kbxdump({"--sources", "midi", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(", all match, not well-formed (1 anomaly)\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\n1 file: 0 matching, "), std::string::npos) << r.output;
    EXPECT_EQ(kbxdump({"--source", "midi/a.mid", "out/a.kbx"}).status, 1);
}

// A source of division 96 converted at the default clock: its notes come
// early, and the largest difference says so with its sign.
TEST_F(KbxdumpCollection, TheLargestDifferenceOfAnEarlyFileKeepsItsSign) {
    put("midi/early.mid", pelkon::testing::midiFile(
                               0, 96, {Track().event(960, {0x90, 60, 90}).event(8640, {0x80, 60, 0}).end()}));
    fs::create_directories(path("out"));
    RunOptions options;
    options.workingDirectory = dir_.path();
    ASSERT_EQ(pelkon::testing::runCommand(PELKON_BINARY, {"midi/early.mid", "out/early.kbx"}, options).status, 0);
    RunResult r = kbxdump({"--sources", "midi", "out"});
    EXPECT_NE(r.output.find(", largest difference -46.875 ms, mean difference -23.438 ms, "), std::string::npos)
        << r.output;
    RunResult one = kbxdump({"--source", "midi/early.mid", "out/early.kbx"});
    EXPECT_NE(one.output.find(", largest difference -46.875 ms, "), std::string::npos) << one.output;
}

// A prelude of 80 sixteenth notes (10 s, division 480) whose tempo track
// then runs at 3 s a quarter for 75 s of silence: the drift is reckoned at
// its last note (9.875 s), not on the whole durations with the silence.
TEST_F(KbxdumpCollection, TheDriftOfAPieceWithASlowSilentEndIsItsLastNotes) {
    Track t;
    t.tempo(0, 500000);
    for (int i = 0; i < 80; ++i) {
        auto key = static_cast<uint8_t>(60 + i % 12);
        t.event(0, {0x90, key, 80}).event(120, {0x80, key, 0});
    }
    t.tempo(0, 3000000).end(480 * 25);
    put("midi/prelude.mid", pelkon::testing::midiFile(0, 480, {t}));
    fs::create_directories(path("out"));
    RunOptions options;
    options.workingDirectory = dir_.path();
    ASSERT_EQ(pelkon::testing::runCommand(PELKON_BINARY, {"midi/prelude.mid", "out/prelude.kbx"}, options).status, 0);
    RunResult r = kbxdump({"--source", "midi/prelude.mid", "out/prelude.kbx"});
    EXPECT_NE(r.output.find("duration: KBX 84.906 s, source 85.000 s\n"
                            "drift: -0.949 % at the last note both files hold (KBX 9.781 s, source 9.875 s)\n"),
              std::string::npos)
        << r.output;
    RunResult all = kbxdump({"--sources", "midi", "out"});
    EXPECT_NE(all.output.find("out/prelude.kbx: source midi/prelude.mid, duration 1:24.906, drift -0.949 %, "), std::string::npos)
        << all.output;
}

// A source with a note at 100 s (division 96) converted with the default
// timing (93.750 ms early at the end) and with --exact-timing: the default
// one is timing off under the default tolerance, within 100 ms; the exact
// one passes. --tolerance takes a decimal number of milliseconds only.
TEST_F(KbxdumpCollection, TheToleranceDecidesTheTimingVerdict) {
    Bytes midi = pelkon::testing::midiFile(0, 96, {Track()
                                                       .event(960, {0x90, 60, 90})
                                                       .event(0, {0x80, 60, 0})
                                                       .event(18240, {0x90, 62, 90})
                                                       .event(96, {0x80, 62, 0})
                                                       .end()});
    put("midi/default.mid", midi);
    put("midi/exact.mid", midi);
    fs::create_directories(path("out"));
    RunOptions options;
    options.workingDirectory = dir_.path();
    ASSERT_EQ(pelkon::testing::runCommand(PELKON_BINARY, {"midi/default.mid", "out/default.kbx"}, options).status, 0);
    ASSERT_EQ(pelkon::testing::runCommand(PELKON_BINARY, {"--exact-timing", "midi/exact.mid", "out/exact.kbx"}, options).status, 0);
    const std::string off = "timing off (largest difference -93.750 ms, over 50 ms)";
    RunResult r = kbxdump({"--sources", "midi", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("out/default.kbx: source midi/default.mid, duration 1:40.406, drift -0.094 %, largest difference "
                            "-93.750 ms, mean difference -46.875 ms, 1 channel, all match, " + off + "\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("out/exact.kbx: source midi/exact.mid, duration 1:40.500, drift +0.000 %, largest difference "
                            "0.000 ms, mean difference 0.000 ms, 1 channel, all match\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("\n2 files: 1 matching, 1 timing off, 0 not matching"), std::string::npos) << r.output;
    EXPECT_NE(r.errors.find("kbxdump: out/default.kbx: " + off + "\n"), std::string::npos) << r.errors;
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* verdict;  // the comparison's last line
    } cases[] = {
        {{"--source", "midi/default.mid", "out/default.kbx"}, 1, "timing off (largest difference -93.750 ms, over 50 ms)"},
        {{"--source", "midi/default.mid", "--tolerance", "100", "out/default.kbx"}, 0, "timing: within 100 ms"},
        {{"--source", "midi/default.mid", "--tolerance=93.75", "out/default.kbx"}, 0, "timing: within 93.75 ms"},
        {{"--source", "midi/default.mid", "--tolerance", "93.7", "out/default.kbx"}, 1,
         "timing off (largest difference -93.750 ms, over 93.7 ms)"},
        {{"--source", "midi/exact.mid", "out/exact.kbx"}, 0, "timing: within 50 ms"},
        {{"--source", "midi/exact.mid", "--tolerance", "0", "out/exact.kbx"}, 0, "timing: within 0 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        RunResult one = kbxdump(c.args);
        EXPECT_EQ(one.status, c.status) << one.errors;
        std::vector<std::string> lines;
        std::istringstream in(one.output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.verdict);
    }
    EXPECT_EQ(kbxdump({"--sources", "midi", "--tolerance", "100", "out"}).status, 0);
    EXPECT_EQ(kbxdump({"-q", "--sources", "midi", "--tolerance=.5", "out/exact.kbx"}).status, 0);
    // A picture of a file whose timing is off is still drawn; the line is told.
    RunResult roll = kbxdump({"--source", "midi/default.mid", "--svg", "roll.svg", "out/default.kbx"});
    EXPECT_EQ(roll.status, 0);
    EXPECT_EQ(roll.errors, "kbxdump: " + off + "\n");
    EXPECT_TRUE(fs::exists(path("roll.svg")));
    for (const char* bad : {"", "abc", "-5", "1e3", "0x10", "inf", "nan", "5ms", "1.2.3", ".", "1,5", " 5"}) {
        SCOPED_TRACE(std::string("--tolerance=") + bad);
        RunResult refused = kbxdump({"--sources", "midi", std::string("--tolerance=") + bad, "out"});
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.errors.find("option '--tolerance' needs a number of milliseconds"), std::string::npos) << refused.errors;
        EXPECT_EQ(refused.output, "");
    }
    RunResult alone = kbxdump({"--tolerance", "5", "out/exact.kbx"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.errors.find("--tolerance goes with --source or --sources"), std::string::npos) << alone.errors;
}

// A pipe or a device with a source's name is no source: a pipe with no
// writer would hold the run for ever, a device never end.
TEST_F(KbxdumpCollection, ASourceThatIsNoRegularFileIsNotOpened) {
    put("out/a.kbx", song_);
    put("out/z.kbx", song_);
    fs::create_directories(path("midi"));
    ASSERT_EQ(::mkfifo(path("midi/a.mid").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", path("midi/z.mid"));
    // The walk takes neither for a MIDI file, as pelkon -t does not: the
    // KBX files have no source, and nothing waits for a writer or reads on.
    RunResult r = shell("timeout 10 \"$K\" --sources midi out");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "out/a.kbx: no source (midi/a.mid, .midi, .kar or .smf), duration 0:09.609\n"
                        "out/z.kbx: no source (midi/z.mid, .midi, .kar or .smf), duration 0:09.609\n"
                        "2 files: 0 matching, 0 timing off, 0 not matching, 0 not well-formed, 2 without a source, 0 not read, 0 without a KBX file\n");
    EXPECT_EQ(r.errors, "kbxdump: out/a.kbx: no source: midi/a with a MIDI extension is not there\n"
                        "kbxdump: out/z.kbx: no source: midi/z with a MIDI extension is not there\n");
}

TEST_F(KbxdumpCollection, WhatIsNotThereIsSaid) {
    makeTrees();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    } cases[] = {
        {{"--sources", "nowhere", "out"}, 1, "kbxdump: nowhere: not a folder of MIDI files\n"},
        {{"--sources", "midi", "out/gone.kbx"}, 1, "kbxdump: out/gone.kbx: cannot read: No such file or directory\n"},
        {{"--sources", "midi", "midi/a.mid"}, 1, "a Standard MIDI File, not a KBX music file"},
        {{"--sources", "midi"}, 2, "no KBX file or folder named"},
        {{"--sources", "midi", "--source", "midi/a.mid", "out"}, 2, "--source and --sources do not go together"},
        {{"-j", "4", "out/a.kbx"}, 2, "-j goes with --sources"},
        {{"--sources", "midi", "-j", "0", "out"}, 2, "a number of files from 1 to 256"},
        {{"--html", "rep", "out/a.kbx"}, 2, "--html goes with --sources, or with --source and one KBX file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        RunResult r = kbxdump(c.args);
        EXPECT_EQ(r.status, c.status) << r.errors;
        EXPECT_NE(r.errors.find(c.error), std::string::npos) << r.errors;
    }
}

// Names that a terminal would act on reach neither stream raw: a pair, a
// KBX file without a source, one that is refused, one that is not
// well-formed and a MIDI file without a KBX file, each named by the one
// escaping rule.
TEST_F(KbxdumpCollection, NamesAreEscapedOnBothStreams) {
    const std::string odd = "x\x1b[2J\xc2\x9b\x85\xff\t\\";
    const std::string shown = "x\\x1b[2J\\xc2\\x9b\\x85\\xff\\t\\\\";
    put("midi/" + odd + ".mid", midi_);
    put("out/" + odd + ".kbx", song_);
    put("out/" + odd + "lone.kbx", song_);
    put("out/" + odd + "junk.kbx", {'K', 'W', 'A', 'Z', 1});
    put("out/" + odd + "bad.kbx", {'n', 'o', 'p', 'e'});
    put("midi/" + odd + "gone.mid", midi_);
    RunResult r = kbxdump({"--sources", "midi", "out"});
    EXPECT_EQ(r.status, 1);
    for (const std::string* text : {&r.output, &r.errors}) {
        for (unsigned char c : *text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c) << "\n" << *text;
    }
    for (const char* tail : {".kbx: source midi/", "lone.kbx: no source", "bad.kbx: not a KBX", "gone.mid: no KBX file"}) {
        EXPECT_NE(r.output.find(shown + tail), std::string::npos) << tail << "\n" << r.output;
    }
    EXPECT_NE(r.errors.find("kbxdump: out/" + shown + "junk.kbx: "), std::string::npos) << r.errors;
}

// With a channel entry in its map pelkon writes a program change for a
// channel that strikes a note before setting its program, at that channel's
// first event: checked against the source, the channel matches and the
// added program change is told, in every form of the check. A real
// difference after it still fails.
TEST_F(KbxdumpCollection, AProgramChangeTheConverterAddedMatchesAndIsTold) {
    // Channel 09's first event, a volume at tick 24, comes with no program change.
    put("midi/drums.mid", pelkon::testing::midiFile(0, 96, {Track()
                                                               .event(0, {0xC0, 0})
                                                               .event(0, {0x90, 60, 100})
                                                               .event(24, {0xB9, 7, 100})
                                                               .event(24, {0x99, 36, 100})
                                                               .event(48, {0x80, 60, 0})
                                                               .event(0, {0x89, 36, 0})
                                                               .end()}));
    put("bank/GM000.TVQ", readBytes(kExamples + "/PIANO.TVQ"));
    put("bank/DRUMKIT.TVQ", readBytes(kExamples + "/DRUMS.TVQ"));
    const std::string map = "drums DRUMKIT\n* GM###\n";
    put("map.txt", Bytes(map.begin(), map.end()));
    fs::create_directories(path("out"));
    RunOptions options;
    options.workingDirectory = dir_.path();
    options.environment = {"SOUND=" + path("bank")};
    RunResult made = pelkon::testing::runCommand(PELKON_BINARY, {"--instruments", "map.txt", "midi/drums.mid", "out/drums.kbx"},
                                                 options);
    ASSERT_EQ(made.status, 0) << made.output << made.errors;
    ASSERT_NE(made.output.find(" Change instrument to 00 on Channel 09 (no program change in the source)\n"), std::string::npos)
        << made.output;

    RunResult one = kbxdump({"--source", "midi/drums.mid", "out/drums.kbx"});
    EXPECT_EQ(one.status, 0) << one.errors;
    EXPECT_EQ(one.errors, "");
    EXPECT_NE(one.output.find("\nchannel 1: track 0 channel 9, 4 events, a program change added, largest difference "),
              std::string::npos)
        << one.output;
    RunResult all = kbxdump({"--sources", "midi", "--html", "report", "out"});
    EXPECT_EQ(all.status, 0) << all.errors;
    EXPECT_NE(all.output.find(", 2 channels, all match, 1 program change added\n1 file: 1 matching, 0 timing off, 0 not matching"),
              std::string::npos)
        << all.output;
    Bytes page = readBytes(path("report/index.html"));
    EXPECT_NE(std::string(page.begin(), page.end()).find(">yes (1 program change added)</td>"), std::string::npos);
    Bytes roll = readBytes(path("report/0001-drums.svg"));
    EXPECT_NE(std::string(roll.begin(), roll.end()).find("track 0 \xC2\xB7 drums \xC2\xB7 program 0 added"),
              std::string::npos);
    // The export for listening gives the drums program 0 before their first event.
    ASSERT_EQ(kbxdump({"--source", "midi/drums.mid", "--midi", "hear.mid", "out/drums.kbx"}).status, 0);
    Bytes heard = readBytes(path("hear.mid"));
    const Bytes program = {0xC9, 0x00, 0x00, 0xB9, 7, 100};
    EXPECT_NE(std::search(heard.begin(), heard.end(), program.begin(), program.end()), heard.end());

    // The drums' note struck on another key: no pair, as before.
    Bytes kbx = readBytes(path("out/drums.kbx"));
    const Bytes note = {0x91, 36, 100};
    auto at = std::search(kbx.begin(), kbx.end(), note.begin(), note.end());
    ASSERT_NE(at, kbx.end());
    at[1] = 38;
    writeBytes(path("out/drums.kbx"), kbx);
    RunResult bad = kbxdump({"--source", "midi/drums.mid", "out/drums.kbx"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.errors.find("kbxdump: channel 1 matches no track and channel of midi/drums.mid\n"), std::string::npos)
        << bad.errors;
    RunResult badAll = kbxdump({"--sources", "midi", "out"});
    EXPECT_EQ(badAll.status, 1);
    EXPECT_NE(badAll.output.find(", 2 channels, 1 not matching, 1 source pair missing\n"), std::string::npos) << badAll.output;
}

// Names in the report folder, hidden ones too.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(KbxdumpCollection, TheReportIsWrittenWholeAndReplacesOnlyAReport) {
    makeTrees();
    RunResult r = kbxdump({"--sources", "midi", "-j", "4", "--html", "report", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, kTreeLines);
    EXPECT_EQ(namesIn(path("report")), (std::vector<std::string>{"0001-a.svg", "0002-d.svg", "0003-lonely.svg", "0004-b.svg",
                                                                  "0005-cut.svg", "0006-c.svg", "index.html"}));
    Bytes page = readBytes(path("report/index.html"));
    std::string html(page.begin(), page.end());
    // Failures first: the four that failed, by name, then the three that match.
    // (a path may wrap after its slashes)
    std::size_t d = html.find(">out/<wbr>d.kbx</a>"), lonely = html.find(">out/<wbr>lonely.kbx</a>"),
                cut = html.find(">out/<wbr>sub/<wbr>cut.kbx</a>"), a = html.find(">out/<wbr>a.kbx</a>");
    EXPECT_NE(a, std::string::npos);
    EXPECT_LT(d, lonely);
    EXPECT_LT(lonely, cut);
    EXPECT_LT(cut, a);
    EXPECT_EQ(html.find("http"), std::string::npos);  // nothing from outside
    EXPECT_EQ(html.find(" src="), std::string::npos);
    // Nothing else beside it: no hidden folder left.
    for (const std::string& name : namesIn(dir_.path())) EXPECT_EQ(name.find(".report"), std::string::npos) << name;

    // A second run replaces the report whole: a picture the old one had is gone.
    writeBytes(path("report/0099-old.svg"), {'<'});
    RunResult again = kbxdump({"-q", "--sources", "midi", "--html", "report", "out/a.kbx"});
    EXPECT_EQ(again.status, 0) << again.errors;
    EXPECT_EQ(namesIn(path("report")), (std::vector<std::string>{"0001-a.svg", "index.html"}));

    // A report folder the user put a file of their own in is no longer
    // only a report: it is kept, with that file.
    writeBytes(path("report/notes.txt"), {'m', 'y'});
    Bytes oldPage = readBytes(path("report/index.html"));
    RunResult mixed = kbxdump({"-q", "--sources", "midi", "--html", "report", "out/a.kbx"});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_NE(mixed.errors.find("report is there and is not a report of kbxdump; it is not replaced"), std::string::npos)
        << mixed.errors;
    EXPECT_EQ(readBytes(path("report/notes.txt")), (Bytes{'m', 'y'}));
    EXPECT_EQ(readBytes(path("report/index.html")), oldPage);
    fs::remove(path("report/notes.txt"));

    // Anything that is not a report is never replaced: a folder of one's
    // own files (the KBX tree itself), a file, a source.
    for (const char* target : {"out", "midi/a.mid", "nowhere/report"}) {
        SCOPED_TRACE(target);
        RunResult refused = kbxdump({"-q", "--sources", "midi", "--html", target, "out/a.kbx"});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.errors.find(target), std::string::npos) << refused.errors;
    }
    EXPECT_EQ(readBytes(path("midi/a.mid")), midi_);
    EXPECT_EQ(readBytes(path("out/a.kbx")), song_);
    RunResult single = kbxdump({"--source", "midi/a.mid", "--html", "midi/a.mid", "out/a.kbx"});
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(readBytes(path("midi/a.mid")), midi_);
    for (const std::string& name : namesIn(dir_.path())) EXPECT_EQ(name.find(".kbxdump-"), std::string::npos) << name;
    for (const std::string& name : namesIn(path("midi"))) EXPECT_EQ(name.find(".kbxdump-"), std::string::npos) << name;

    // An input inside the report's place is never replaced with it.
    Bytes picture = readBytes(path("report/0001-a.svg"));
    RunResult inside = kbxdump({"-q", "--sources", "midi", "--html", "report", "report/0001-a.svg"});
    EXPECT_EQ(inside.status, 1);
    EXPECT_NE(inside.errors.find("report/0001-a.svg is in the report folder"), std::string::npos) << inside.errors;
    EXPECT_EQ(readBytes(path("report/0001-a.svg")), picture);

    // What a run ended by SIGKILL left beside the report goes with the next
    // run, once its process is gone; a running one's stays.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    std::string left = ".report.kbxdump-" + std::to_string(gone) + "-AbCdEf";
    std::string running = ".report.kbxdump-" + std::to_string(getpid()) + "-AbCdEf";
    put(left + "/0001-a.svg", {'<'});
    put(running + "/0001-a.svg", {'<'});
    EXPECT_EQ(kbxdump({"-q", "--sources", "midi", "--html", "report", "out/a.kbx"}).status, 0);
    EXPECT_FALSE(fs::exists(path(left)));
    EXPECT_TRUE(fs::exists(path(running)));
    fs::remove_all(path(running));

    // One pair with --source: its comparison as usual, and a report of one row.
    RunResult one = kbxdump({"--source", "midi/a.mid", "--html", "single", "out/a.kbx"});
    EXPECT_EQ(one.status, 0) << one.errors;
    EXPECT_NE(one.output.find("duration: KBX 9.609 s"), std::string::npos);
    EXPECT_EQ(namesIn(path("single")), (std::vector<std::string>{"0001-a.svg", "index.html"}));
}

#ifndef PELKON_UNDER_ASAN
// The peak memory of kbxdump run with `args` in `dir`, in kilobytes.
long peakKilobytes(const std::string& dir, const std::vector<std::string>& args) {
    int status = 0;
    long kilobytes = pelkon::testing::peakKilobytes(KBXDUMP_BINARY, dir, args, status);
    EXPECT_EQ(status, 0);
    return kilobytes;
}
#endif

// Memory stays that of one file, however many are checked.
TEST_F(KbxdumpCollection, AThousandPairsTakeTheMemoryOfOne) {
#ifdef PELKON_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's own memory would be measured";
#else
    put("one/midi/s.mid", midi_);
    put("one/out/s.kbx", song_);
    for (int i = 0; i < 1000; ++i) {
        std::string folder = "f" + std::to_string(i % 10) + "/";
        put("many/midi/" + folder + "s" + std::to_string(i) + ".mid", midi_);
        put("many/out/" + folder + "s" + std::to_string(i) + ".kbx", song_);
    }
    long one = peakKilobytes(dir_.path(), {"--sources", "one/midi", "-j", "1", "one/out"});
    long many = peakKilobytes(dir_.path(), {"--sources", "many/midi", "-j", "1", "many/out"});
    long parallel = peakKilobytes(dir_.path(), {"--sources", "many/midi", "-j", "8", "--html", "report", "many/out"});
    RecordProperty("peak_kb_one_pair", static_cast<int>(one));
    RecordProperty("peak_kb_1000_pairs", static_cast<int>(many));
    RecordProperty("peak_kb_1000_pairs_j8_html", static_cast<int>(parallel));
    EXPECT_LT(many, one + 2048) << "1,000 pairs against one";
    EXPECT_LT(parallel, one + 4096) << "1,000 pairs, 8 at a time, with the report";
#endif
}

// ---- the report's speed ----------------------------------------------------

class KbxdumpReportSpeed : public KbxdumpCollection {
protected:
    void makePairs(const std::string& name, int count) const {
        for (int i = 1; i <= count; ++i) {
            char stem[16];
            std::snprintf(stem, sizeof stem, "s%04d", i);
            put(name + "/midi/" + stem + ".mid", midi_);
            put(name + "/out/" + stem + ".kbx", song_);
        }
    }

    pelkon::testing::RunCost cost(const std::vector<std::string>& args) const {
        pelkon::testing::RunCost c = pelkon::testing::runCost(KBXDUMP_BINARY, dir_.path(), args);
        EXPECT_EQ(c.status, 0);
        return c;
    }
};

// The report costs a few system calls per picture, whatever the number of
// pictures already made (no look through the folder for each), and workers
// share the work instead of queueing for one lock. Processor time, which a
// busy machine hardly changes, shows the growth; the time waited shows -j.
TEST_F(KbxdumpReportSpeed, TheReportGrowsAsItsPairsDoAndItsPicturesAreWhole) {
    makePairs("few", 300);
    makePairs("many", 3000);
    double few = std::min(cost({"-q", "--sources", "few/midi", "--html", "few/report", "few/out"}).cpuSeconds,
                          cost({"-q", "--sources", "few/midi", "--html", "few/report", "few/out"}).cpuSeconds);
    double plain = cost({"-q", "--sources", "many/midi", "many/out"}).cpuSeconds;
    pelkon::testing::RunCost many = cost({"-q", "--sources", "many/midi", "--html", "many/report", "many/out"});
    // Waiting time, the best of two runs each, into a new folder each time.
    auto waited = [&](const char* jobs, const char* report) {
        double best = 1e9;
        for (int run = 0; run < 2; ++run) {
            std::string folder = std::string("many/") + report + std::to_string(run);
            best = std::min(best, cost({"-q", "--sources", "many/midi", "-j", jobs, "--html", folder, "many/out"}).wallSeconds);
        }
        return best;
    };
    double serial = waited("1", "serial"), parallel = waited("4", "parallel");
    RecordProperty("cpu_seconds_300_html", std::to_string(few));
    RecordProperty("cpu_seconds_3000", std::to_string(plain));
    RecordProperty("cpu_seconds_3000_html", std::to_string(many.cpuSeconds));
    RecordProperty("seconds_3000_html", std::to_string(serial));
    RecordProperty("seconds_3000_html_j4", std::to_string(parallel));
    EXPECT_LT(many.cpuSeconds, 20 * few + 0.5) << "3,000 pictures against 300";
#ifndef PELKON_UNDER_ASAN
    // A picture costs its drawing and a few calls: well under a
    // millisecond each (a look through the folder for each took more). The
    // bound leaves room for a machine loaded by other work, which slows
    // processor time too; the growth against 300 pictures above is the
    // sharper test.
    EXPECT_LT(many.cpuSeconds - plain, 3.0) << "3,000 pairs with the report against without it";
#endif
    EXPECT_LT(parallel, 1.5 * serial + 0.5) << "-j 4 against -j 1";

    // What the time shows only at scale, counted: the folder being built is
    // listed once (to flush its files), not once per picture.
    RunOptions counted;
    counted.workingDirectory = dir_.path();
    counted.environment = {std::string("LD_PRELOAD=") + PELKON_FS_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                           "PELKON_SHIM_COUNT_OPENDIR=.kbxdump-:" + path("opened.txt")};
    RunResult listed = pelkon::testing::runCommand(KBXDUMP_BINARY, {"-q", "--sources", "few/midi", "--html", "few/counted", "few/out"},
                                                   counted);
    EXPECT_EQ(listed.status, 0) << listed.errors;
    Bytes opened = readBytes(path("opened.txt"));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), "1\n") << "times the unfinished report was listed for 300 pictures";

    // Every picture there and whole: the bytes --svg draws for its pair.
    std::vector<std::string> names = namesIn(path("many/report"));
    ASSERT_EQ(names.size(), 3001u);
    EXPECT_EQ(names.back(), "index.html");
    Bytes first = readBytes(path("many/report/0001-s0001.svg"));
    RunResult drawn = kbxdump({"--source", "many/midi/s0001.mid", "--svg", "-", "many/out/s0001.kbx"});
    ASSERT_EQ(drawn.status, 0);
    EXPECT_EQ(std::string(first.begin(), first.end()), drawn.output);
    RunResult last = kbxdump({"--source", "many/midi/s3000.mid", "--svg", "-", "many/out/s3000.kbx"});
    Bytes lastPicture = readBytes(path("many/report/3000-s3000.svg"));
    EXPECT_EQ(std::string(lastPicture.begin(), lastPicture.end()), last.output);
    for (std::size_t i = 0; i < 3000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%04zu-s%04zu.svg", i + 1, i + 1);
        ASSERT_EQ(names[i], name);
        EXPECT_EQ(fs::file_size(path("many/report/" + names[i])), first.size()) << names[i];
    }
    Bytes page = readBytes(path("many/report/index.html"));
    std::string html(page.begin(), page.end());
    std::size_t rows = 0;
    for (std::size_t at = html.find("<a href=\""); at != std::string::npos; at = html.find("<a href=\"", at + 1)) ++rows;
    EXPECT_EQ(rows, 3000u);
    EXPECT_NE(html.find("<a href=\"3000-s3000.svg\">many/<wbr>out/<wbr>s3000.kbx</a>"), std::string::npos);
    EXPECT_TRUE(html.ends_with("</html>\n"));
    for (const std::string& name : namesIn(path("many"))) EXPECT_EQ(name.find(".report"), std::string::npos) << name;
}

// ---- standard streams -----------------------------------------------------

TEST_F(KbxdumpCollection, AReaderThatGoesAwayEndsItQuietlyAFullDiskDoesNot) {
    // 300 listings are far more than a pipe holds.
    std::string many;
    for (int i = 0; i < 300; ++i) many += " song.kbx";
    RunResult piped = shell("\"$K\"" + many + " 2>err | head -c 100 >/dev/null; echo ${PIPESTATUS[0]}; cat err");
    EXPECT_EQ(piped.output, "141\n");  // killed by SIGPIPE, as cat would be; no message
    // 1,500 lines, far more than a pipe holds.
    RunResult sources = shell("mkdir m o; cp song.kbx o/; for i in $(seq 1500); do cp song.kbx o/s$i.kbx; done; "
                              "\"$K\" --sources m o 2>/dev/null | head -1 >/dev/null; echo ${PIPESTATUS[0]}");
    EXPECT_EQ(sources.output, "141\n");
    // With a report: none, and no unfinished one left.
    RunResult report = shell("\"$K\" --sources m --html report o 2>/dev/null | head -1 >/dev/null; echo ${PIPESTATUS[0]}; ls -A");
    EXPECT_EQ(report.output.substr(0, 4), "141\n");
    EXPECT_EQ(report.output.find("report"), std::string::npos) << report.output;
    for (const std::string& line : {std::string("\"$K\" song.kbx > /dev/full"), std::string("\"$K\" --midi - song.kbx > /dev/full"),
                                    std::string("\"$K\" --svg - song.kbx > /dev/full")}) {
        SCOPED_TRACE(line);
        RunResult full = shell(line);
        EXPECT_EQ(full.status, 1);
        EXPECT_NE(full.errors.find("No space left on device"), std::string::npos) << full.errors;
    }
}

TEST_F(KbxdumpCollection, AClosedStreamIsNeverAnotherFile) {
    struct Case {
        const char* line;
        int status;
        const char* error;  // nullptr: no message
    } cases[] = {
        {"\"$K\" --midi - song.kbx >&-", 1, "standard output is closed"},
        {"\"$K\" --svg - song.kbx >&-", 1, "standard output is closed"},
        {"\"$K\" song.kbx >&-", 1, "standard output is closed"},
        {"\"$K\" -q song.kbx >&-", 0, nullptr},
        {"\"$K\" --midi out.mid song.kbx >&- && test -s out.mid", 0, nullptr},
        {"\"$K\" -q - <&-", 1, "standard input is closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        RunResult r = shell(c.line);
        EXPECT_EQ(r.status, c.status) << r.errors;
        if (c.error) {
            EXPECT_NE(r.errors.find(c.error), std::string::npos) << r.errors;
        } else {
            EXPECT_EQ(r.errors, "");
        }
    }
}

const char kTooLong[] = "longer than 4,294,967,295 bytes, the most kbxdump reads";

// A file longer than that is refused before a byte is read.
TEST_F(KbxdumpCollection, AFileLongerThanTheLargestInputIsRefusedAtOnce) {
    fs::path big = path("big.kbx");
    writeBytes(big.string(), song_);
    fs::resize_file(big, 0x100000000ull);  // sparse: no disk taken
    RunResult r = kbxdump({"-q", "big.kbx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, std::string("kbxdump: cannot read big.kbx: ") + kTooLong + "\n");
    RunResult source = kbxdump({"-q", "--source", "big.kbx", "big.kbx"});
    EXPECT_EQ(source.status, 1);
    EXPECT_NE(source.errors.find(kTooLong), std::string::npos) << source.errors;
}

// What is not a KBX file is refused by its first bytes, whatever follows
// (a device that never ends too): at once, and in little memory (the old
// reader took 4 GiB of /dev/zero first).
TEST_F(KbxdumpCollection, WhatIsNoKbxFileIsRefusedByItsFirstBytes) {
    const std::string notKbx = "not a KBX music file (it begins with \"\\x00\\x00\\x00\\x00\", not \"KWAZ\")";
    put("zeros.kbx", Bytes(100000, 0));
    put("text.kbx", {'h', 'e', 'l', 'l', 'o', '\n'});
    put("ab.kbx", {'a', 'b'});
    put("song.mid", midi_);
    struct Case {
        const char* line;  // $K is kbxdump
        int status;
        std::string errors;
    } cases[] = {
        {"\"$K\" -q /dev/zero", 1, "kbxdump: /dev/zero: " + notKbx + "\n"},
        {"\"$K\" -q - < /dev/zero", 1, "kbxdump: -: " + notKbx + "\n"},
        {"\"$K\" zeros.kbx", 1, "kbxdump: zeros.kbx: " + notKbx + "\n"},
        {"\"$K\" -q text.kbx", 1, "kbxdump: text.kbx: not a KBX music file (it begins with \"hell\", not \"KWAZ\")\n"},
        {"\"$K\" -q ab.kbx", 1, "kbxdump: ab.kbx: not a KBX music file (it begins with \"ab\", not \"KWAZ\")\n"},
        {"\"$K\" -q song.mid", 1, "kbxdump: song.mid: a Standard MIDI File, not a KBX music file\n"},
        {"cat song.mid /dev/zero | \"$K\" -q -", 1, "kbxdump: -: a Standard MIDI File, not a KBX music file\n"},
        {"\"$K\" -q --source /dev/zero song.kbx", 1, "kbxdump: /dev/zero: not a Standard MIDI File\n"},
        {"\"$K\" -q --source song.kbx song.kbx", 1, "kbxdump: song.kbx: not a Standard MIDI File\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
#ifdef PELKON_UNDER_ASAN
        std::string limit;  // the sanitizer reserves terabytes of address space
#else
        std::string limit = "ulimit -v 200000; ";  // 200 MB at most
#endif
        RunResult r = shell(limit + "timeout 20 " + c.line);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(r.output, "");
    }
}

// A stream that begins as a KBX file is held as far as its header and its
// music say it goes, and a little past that (what lies after End of Track
// is told as before); one that goes on and on is refused there, in little
// memory, not at 4 GiB.
TEST_F(KbxdumpCollection, AStreamIsReadAsFarAsItsOwnBytesSay) {
    // What a listing says of a file, as it says it of the same bytes read as "-".
    auto asStandardInput = [](std::string text, const std::string& name) {
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) text.replace(at, name.size(), "-");
        return text;
    };
    RunResult file = kbxdump({"song.kbx"});
    ASSERT_EQ(file.status, 0);
    RunResult piped = shell("cat song.kbx | \"$K\" -");
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.output, asStandardInput(file.output, "song.kbx"));
    // 1,000 bytes after End of Track: listed whole, with the anomaly, as the same file is.
    Bytes trailing = song_;
    trailing.insert(trailing.end(), 1000, 0x55);
    put("trailing.kbx", trailing);
    RunResult named = kbxdump({"trailing.kbx"});
    RunResult streamed = shell("cat trailing.kbx | \"$K\" -");
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.errors.find("1000 bytes after End of Track"), std::string::npos) << named.errors;
    EXPECT_EQ(streamed.status, named.status);
    EXPECT_EQ(streamed.output, asStandardInput(named.output, "trailing.kbx"));
    EXPECT_EQ(streamed.errors, asStandardInput(named.errors, "trailing.kbx"));

    // A header only, its music offset inside the header, then zeros for
    // ever; the example, then zeros for ever; the example's music without
    // its End of Track, then bytes it cannot be followed past (0xF5: a
    // delta time longer than four bytes).
    Bytes headerOnly(song_.begin(), song_.begin() + 37);
    headerOnly[8] = headerOnly[9] = 0;
    put("header.kbx", headerOnly);
    put("cut.kbx", Bytes(song_.begin(), song_.end() - 3));
    const char kGoesOn[] = "it goes on more than 65,536 bytes past what its header and music hold; nothing more is read\n";
    for (const char* line : {"cat header.kbx /dev/zero", "cat song.kbx /dev/zero", "{ cat cut.kbx; tr '\\0' '\\365' < /dev/zero; }"}) {
        SCOPED_TRACE(line);
#ifdef PELKON_UNDER_ASAN
        std::string limit;
#else
        std::string limit = "ulimit -v 200000; ";
#endif
        RunResult r = shell(limit + line + " | timeout 20 \"$K\" -q -");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.errors, std::string("kbxdump: cannot read -: ") + kGoesOn);
    }
    // Music that goes on and on is held: bounded by the largest input, as a
    // file is (not tried here: 4 GiB).
}

TEST_F(KbxdumpCollection, AnOutputThatIsAnInputOrAnotherKindOfFileIsKept) {
    put("song.mid", midi_);
    put("old.svg", song_);  // a KBX file under a picture's name
    put("old.mid", song_);
    put("export.mid", {'M', 'T', 'h', 'd', 0});
    struct Case {
        std::vector<std::string> args;
        const char* kept;
        const char* error;
    } cases[] = {
        {{"--midi", "song.kbx", "song.kbx"}, "song.kbx", "is the input file"},
        {{"--source", "song.mid", "--svg", "song.mid", "song.kbx"}, "song.mid", "is the source file"},
        {{"--svg", "song.mid", "song.kbx"}, "song.mid", "'song.mid' is a MIDI file; --svg does not replace it"},
        {{"--svg", "old.svg", "song.kbx"}, "old.svg", "'old.svg' is a KBX file; --svg does not replace it"},
        {{"--midi", "old.mid", "song.kbx"}, "old.mid", "'old.mid' is a KBX file; --midi does not replace it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Bytes before = readBytes(path(c.kept));
        RunResult r = kbxdump(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.errors.find(c.error), std::string::npos) << r.errors;
        EXPECT_EQ(readBytes(path(c.kept)), before);
    }
    // An old export is replaced as before.
    EXPECT_EQ(kbxdump({"--midi", "export.mid", "song.kbx"}).status, 0);
    EXPECT_GT(readBytes(path("export.mid")).size(), 100u);
}

}  // namespace
