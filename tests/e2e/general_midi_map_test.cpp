// A General MIDI map through the built pelkon: the program change added for
// a channel that plays before setting one, the drum channel never given a
// melody instrument without a word, the map lines that answered nothing,
// and the General MIDI names in what pelkon says itself.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "conv_support.h"
#include "files.h"
#include "midi_builder.h"

namespace pelkon::testing {
namespace {

// Channel 00 sets program 0; channel 03 plays with no program change of
// its own (a volume, then its note); the drums (09) set `drumProgram`.
Bytes unsetChannelAndDrums(uint8_t drumProgram) {
    Track t;
    t.event(0, {0xC0, 0}).event(0, {0x90, 60, 100}).event(0, {0xB3, 7, 90}).event(0, {0x93, 64, 100});
    t.event(0, {0xC9, drumProgram}).event(0, {0x99, 36, 100});
    t.event(96, {0x80, 60, 0}).event(0, {0x83, 64, 0}).event(0, {0x89, 36, 0}).end();
    return midiFile(0, 96, {t});
}

// Two drum programs, 0 then 25, on channel 09, and a melody on channel 00.
Bytes twoDrumPrograms() {
    Track t;
    t.event(0, {0xC0, 5}).event(0, {0x90, 60, 100}).event(0, {0xC9, 0}).event(0, {0x99, 36, 100});
    t.event(48, {0x89, 36, 0}).event(0, {0xC9, 25}).event(0, {0x99, 38, 100});
    t.event(48, {0x80, 60, 0}).event(0, {0x89, 38, 0}).end();
    return midiFile(0, 96, {t});
}

class GeneralMidiMap : public ::testing::Test {
protected:
    void SetUp() override {
        char real[PATH_MAX];
        ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
        work = std::string(real) + "/work";
        bank = std::string(real) + "/bank";
        ::mkdir(work.c_str(), 0755);
        ::mkdir(bank.c_str(), 0755);
        for (int program : {0, 5, 25, 118}) {
            char name[16];
            std::snprintf(name, sizeof name, "I%03d.TVQ", program);
            writeBytes(bank + "/" + name, instrumentFile(static_cast<uint8_t>(program + 1)));
        }
        writeBytes(bank + "/KIT.TVQ", instrumentFile(200));
    }
    RunResult run(const std::vector<std::string>& args) {
        RunOptions options;
        options.workingDirectory = work;
        options.environment = {"SOUND=" + bank};
        return runCommand(PELKON_BINARY, args, options);
    }
    void put(const std::string& name, const Bytes& bytes) {
        std::string path = work + "/" + name;
        std::size_t slash = path.rfind('/');
        ::mkdir(path.substr(0, slash).c_str(), 0755);
        writeBytes(path, bytes);
    }
    void putMap(const std::string& text) { put("gm.map", Bytes(text.begin(), text.end())); }
    RunResult convert(const Bytes& song, const std::string& map) {
        put("song.mid", song);
        putMap(map);
        return run({"--instruments", "gm.map", "song.mid", "song.kbx"});
    }
    Bytes target() const { return readBytes(work + "/song.kbx"); }

    TempDir dir;
    std::string work, bank;
};

// "*" and "0" answer program 0 for the channel that sets none: its program
// change is added before its first event; the drums keep their own.
TEST_F(GeneralMidiMap, ProgramZeroAddedForAChannelWithoutOne) {
    for (const char* map : {"* I###\n", "0 I000\n25 KIT\n"}) {
        SCOPED_TRACE(map);
        RunResult r = convert(unsetChannelAndDrums(25), map);
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        EXPECT_EQ(countIn(r.output, " Change instrument to 00 on Channel 03 (no program change in the source)\n"), 1u)
            << r.output;
        Bytes music = musicOf(target());
        // Output channel 1 is source channel 03: C1 with instrument 0 (the
        // piano's, program 0 on track 0), then its volume, at time 0.
        Bytes added{0x00, 0xC1, 0x00, 0x00, 0xB1, 7, 90};
        EXPECT_NE(std::search(music.begin(), music.end(), added.begin(), added.end()), music.end());
        RunResult check = runCommand(KBXDUMP_BINARY, {"-q", work + "/song.kbx"});
        EXPECT_EQ(check.status, 0) << check.errors;
    }
    // The drum channel without a program change of its own gets none from "*".
    Track drums;
    drums.event(0, {0x99, 36, 100}).event(96, {0x89, 36, 0}).end();
    RunResult r = convert(midiFile(0, 96, {drums}), "* I###\n");
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output.find("(no program change in the source)"), std::string::npos) << r.output;
    EXPECT_EQ(musicOf(target()), (Bytes{0x00, 0x90, 36, 100, 0x20, 0x80, 36, 0, 0x00, 0xFF, 0x2F, 0x00}));
    EXPECT_EQ(r.errors, "");
}

// The drum channel given its instrument by a "*" or PROGRAM line: converted
// as asked, one warning a line; a drums, chNN or TRACK:PROGRAM line is meant.
TEST_F(GeneralMidiMap, DrumsFromAMelodyLineAreTold) {
    const struct {
        const char* map;
        std::string errors;
    } cases[] = {
        {"* I###\n", "pelkon: song.mid: channel 09 (drums) gets I000 from gm.map:1 ('*'); a 'drums' line gives it a drum kit\n"},
        {"# General MIDI\n25  KIT\n* I###\n",
         "pelkon: song.mid: channel 09 (drums) gets I000 from gm.map:3 ('*'); a 'drums' line gives it a drum kit\n"
         "pelkon: song.mid: channel 09 (drums) gets KIT from gm.map:2 ('25'); a 'drums' line gives it a drum kit\n"},
        {"* NOSUCH### I###\n",
         "pelkon: song.mid: channel 09 (drums) gets I000 from gm.map:1 ('*'); a 'drums' line gives it a drum kit\n"},
        {"drums KIT\n* I###\n", ""},
        {"ch09:0 KIT\nch09:25 KIT\n* I###\n", ""},
        {"0:0 KIT\n0:25 KIT\n* I###\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        RunResult r = convert(twoDrumPrograms(), c.map);
        EXPECT_EQ(r.status, 0) << r.output << r.errors;
        EXPECT_EQ(r.errors, c.errors);
    }
}

// The dry run names each map line that answered nothing, with the word on
// channel numbers where a ch10 to ch15 line was unused and the drums took
// a melody; a conversion with the same map says nothing of unused lines.
TEST_F(GeneralMidiMap, UnusedLinesInTheDryRun) {
    const std::string hint =
        " (channels are numbered 00 to 15 as the listing shows them; the General MIDI drum channel is ch09, or 'drums')";
    put("song.mid", twoDrumPrograms());
    putMap("ch10 I118\n* I###\n77 I005\n");
    RunResult dry = run({"-n", "--instruments", "gm.map", "song.mid"});
    EXPECT_EQ(dry.status, 0) << dry.errors;
    EXPECT_EQ(dry.errors,
              "pelkon: song.mid: channel 09 (drums) gets I000 from gm.map:2 ('*'); a 'drums' line gives it a drum kit\n"
              "pelkon: gm.map:1: 'ch10' answered no channel of these files" + hint + "\n"
              "pelkon: gm.map:3: '77' answered no channel of these files\n");
    EXPECT_NE(dry.output.find("track 0 channel 00 program 05 (Electric Piano 2): 1 program change, I005, " + bank +
                              "/I005.TVQ\n"),
              std::string::npos)
        << dry.output;
    EXPECT_NE(dry.output.find("track 0 channel 09 program 25 (drums): 1 program change, I025, "), std::string::npos)
        << dry.output;
    RunResult converted = run({"--instruments", "gm.map", "song.mid", "song.kbx"});
    EXPECT_EQ(converted.status, 0);
    EXPECT_EQ(converted.errors,
              "pelkon: song.mid: channel 09 (drums) gets I000 from gm.map:2 ('*'); a 'drums' line gives it a drum kit\n");

    // The drums given their kit: the unused ch10 line without the word.
    putMap("drums KIT\nch10 I118\n* I###\n");
    dry = run({"-n", "--instruments", "gm.map", "song.mid"});
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.errors, "pelkon: gm.map:2: 'ch10' answered no channel of these files\n");
    // Every line answered something: nothing said.
    putMap("drums KIT\n* I###\n");
    EXPECT_EQ(run({"-n", "--instruments", "gm.map", "song.mid"}).errors, "");
}

// A collection tells the drums' melody once a map line, with its files, and
// the lines no file used, after the result lines; its dry run after the plan.
TEST_F(GeneralMidiMap, CollectionTellsTheMapOnceForAllFiles) {
    put("midi/a.mid", twoDrumPrograms());
    put("midi/b.mid", unsetChannelAndDrums(0));
    put("midi/c.mid", unsetChannelAndDrums(25));
    putMap("ch10 I118\n* I###\n77 I005\n");
    ::mkdir((work + "/out").c_str(), 0755);
    const std::string said =
        "pelkon: channel 09 (drums) gets I000, I025 from gm.map:2 ('*') in 3 files; a 'drums' line gives it a drum kit\n"
        "pelkon: gm.map:1: 'ch10' answered no channel of these files (channels are numbered 00 to 15 as the listing "
        "shows them; the General MIDI drum channel is ch09, or 'drums')\n"
        "pelkon: gm.map:3: '77' answered no channel of these files\n";
    RunResult dry = run({"-n", "--instruments", "gm.map", "-t", "out", "midi"});
    EXPECT_EQ(dry.status, 0) << dry.output << dry.errors;
    EXPECT_EQ(dry.errors, said);
    EXPECT_NE(dry.output.find("==> midi/b.mid -> out/b.kbx\n"
                              "track 0 channel 00 program 00 (Acoustic Grand Piano): 3 program changes (1 added), I000, "),
              std::string::npos)
        << dry.output;
    RunResult r = run({"--instruments", "gm.map", "-t", "out", "midi"});
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_EQ(r.errors, said);
    EXPECT_EQ(countIn(r.output, "\twarnings="), 0u) << r.output;
    EXPECT_NE(r.output.find("converted\tmidi/b.mid\tout/b.kbx\tinstruments=I000\tchannels=3\t"), std::string::npos)
        << r.output;
    // Each target is the single conversion's.
    for (const char* name : {"a", "b", "c"}) {
        RunResult alone = run({"--instruments", "gm.map", std::string("midi/") + name + ".mid", "alone.kbx"});
        ASSERT_EQ(alone.status, 0);
        EXPECT_EQ(readBytes(work + "/alone.kbx"), readBytes(work + "/out/" + name + ".kbx")) << name;
    }
}

}  // namespace
}  // namespace pelkon::testing
