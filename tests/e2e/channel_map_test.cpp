// The instrument map's channel keys, fallbacks and quoted names, the program
// change written for a channel that sets none, and --dry-run, through the
// built binaries.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cli_text.h"
#include "conv_support.h"
#include "files.h"
#include "midi_builder.h"

namespace pelkon::testing {
namespace {

// Begins with a blank and has no line end: the console shows the answer on the same line, so the
// tests look for kPrompt + "GM000\n".
const std::string kPrompt = " Enter instrument name:";

// A format 0 file of one track: piano and drums both on program 0, the
// piano on channel 00 and the drums on channel 09 (a common shape).
Bytes pianoAndDrums() {
    // The first number of an event is the time since the event before it. With 96 ticks to the
    // quarter and no tempo event, MIDI's default of 120 quarters a minute makes the 96 ticks half
    // a second.
    Track t;
    t.event(0, {0xC0, 0}).event(0, {0xC9, 0}).event(0, {0x90, 60, 100}).event(0, {0x99, 36, 100});
    t.event(96, {0x80, 60, 0}).event(0, {0x89, 36, 0}).end();
    return midiFile(0, 96, {t});
}

// The drums (channel 09) never set their program: a volume first, then the
// first note, both after the piano started.
Bytes drumsWithoutProgram() {
    Track t;
    // The times add up: volume at 24, drum note at 48, both releases at 96. The volume and the
    // note stand apart so that a test can tell which of them an added program change goes with.
    t.event(0, {0xC0, 0}).event(0, {0x90, 60, 100}).event(24, {0xB9, 7, 100}).event(24, {0x99, 36, 100});
    t.event(48, {0x80, 60, 0}).event(0, {0x89, 36, 0}).end();
    return midiFile(0, 96, {t});
}

// Program 25 on channel 09 of track 0, with one note.
Bytes program25OnTheDrums() {
    Track t;
    t.event(0, {0xC9, 25}).event(0, {0x99, 38, 90}).event(96, {0x89, 38, 0}).end();
    return midiFile(0, 96, {t});
}

// Compares raw bytes with no regard to event borders, so a part has to be distinctive enough not
// to turn up inside other data.
bool holds(const Bytes& bytes, const Bytes& part) {
    return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

// Gives bytes.size() when the part is absent, which is greater than the position of a part that is
// found; callers that compare positions check with holds() first.
std::size_t where(const Bytes& bytes, const Bytes& part) {
    return static_cast<std::size_t>(std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) - bytes.begin());
}

// Gives each test a directory pair of its own: work/ is the program's current directory, bank/ is
// reached through SOUND. A test puts instruments and a map there, runs the binary, and compares
// its console text and the bytes of out.kbx.
class ChannelEntries : public ::testing::Test {
protected:
    void SetUp() override {
        char real[PATH_MAX];
        // Resolves symbolic links, so the paths built from root, and the expected messages that
        // contain bank, have one spelling. The buffer needs PATH_MAX bytes, the size realpath may
        // fill.
        ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
        root = real;
        work = root + "/work";
        bank = root + "/bank";
        for (const std::string& sub : {work, bank}) ::mkdir(sub.c_str(), 0755);
    }

    // Runs pelkon in work/ with SOUND=bank and no input.
    RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
        // Names in args are relative to work/, which is why the tests pass plain "in.mid" and
        // "map.txt". The input is handed over whole, so it stands for answers typed ahead of the
        // prompts.
        RunOptions options;
        options.workingDirectory = work;
        options.input = input;
        options.environment = {"SOUND=" + bank};
        return runCommand(PELKON_BINARY, args, options);
    }
    // Writes the song and, unless map is empty, the map, then converts to out.kbx. An out.kbx of
    // an earlier call may still be there after a failed run, so callers assert the status before
    // they read target().
    RunResult convert(const Bytes& midi, const std::string& map, const std::vector<std::string>& more = {}) {
        writeBytes(work + "/in.mid", midi);
        std::vector<std::string> args{"in.mid", "out.kbx"};
        if (!map.empty()) {
            putMap(map);
            // The option and its value go in front of the file names and `more` goes behind them:
            // --instruments map.txt in.mid out.kbx, then the extra switches.
            args.insert(args.begin(), {"--instruments", "map.txt"});
        }
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }
    // The text is written as it stands, so each map line needs its own "\n" from the caller.
    void putMap(const std::string& text) { writeBytes(work + "/map.txt", Bytes(text.begin(), text.end())); }
    // The seed marks the file's contents: instrumentRow with the same seed is what the tests
    // expect in the output's instrument block, which shows which file was taken.
    void putInstrument(const std::string& name, uint8_t seed) { writeBytes(bank + "/" + name, instrumentFile(seed)); }
    // Reads the file anew at each call; a test that needs the bytes of an earlier run has to keep
    // a copy.
    Bytes target() const { return readBytes(work + "/out.kbx"); }

    TempDir dir;
    // Filled by SetUp, not by construction. They hold no trailing slash, hence the "/" wherever a
    // name is appended.
    std::string root, work, bank;
};

// Both channels use program 0 of track 0, so the channel entry alone tells them apart: channel 09
// takes DRUMKIT while "*" answers for channel 00 with GM000.
TEST_F(ChannelEntries, DrumsEntryGivesTheDrumChannelAnInstrumentOfItsOwn) {
    putInstrument("GM000.TVQ", 1);
    putInstrument("DRUMKIT.TVQ", 2);
    RunResult r = convert(pianoAndDrums(), "drums DRUMKIT\n* GM###\n");
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_NE(r.output.find(" Change instrument to 00 on Channel 00\n" + kPrompt + "GM000\n"
                            " Change instrument to 00 on Channel 09\n" + kPrompt + "DRUMKIT\n"),
              std::string::npos)
        << r.output;
    // The rows stand in prompt order, which fixes the numbers in the music: GM000 is instrument 0
    // and DRUMKIT instrument 1.
    EXPECT_EQ(instrumentBlock(target()), concat({instrumentRow(1), instrumentRow(2)}));
    // Source channel 09 becomes output channel 1, so C9, 99 and 89 turn into C1, 91 and 81, and
    // the program byte becomes the instrument number. The 96 source ticks last 0.5 s, which is 32
    // ticks (0x20) at 64 a second.
    EXPECT_EQ(musicOf(target()), (Bytes{0x00, 0xC0, 0x00, 0x00, 0xC1, 0x01,  // one instrument each
                                        0x00, 0x90, 60, 100, 0x00, 0x91, 36, 100,
                                        0x20, 0x80, 60, 0, 0x00, 0x81, 36, 0, 0x00, 0xFF, 0x2F, 0x00}));
}

// Without a channel entry the map gives the bytes and the console of typed
// answers, as before channel keys: one instrument for the track's program 0.
TEST_F(ChannelEntries, WithoutAChannelEntryTheBytesOfTypedAnswers) {
    // The one instrument there is. OTHER has no file, so a map whose OTHER entry were wrongly
    // applied would fail the run.
    putInstrument("GM000.TVQ", 1);
    for (const Bytes& song : {pianoAndDrums(), drumsWithoutProgram()}) {
        writeBytes(work + "/in.mid", song);
        // The reference run has no map and answers the prompt from the input; the lower-case
        // answer finds GM000.TVQ.
        RunResult typed = run({"in.mid", "out.kbx"}, "gm000\n");
        ASSERT_EQ(typed.status, 0) << typed.output;
        // Copied before the mapped runs below write over out.kbx.
        Bytes typedBytes = target();
        EXPECT_EQ(instrumentBlock(typedBytes), instrumentRow(1));
        // The last two maps do hold channel entries, but none that fits: neither song uses channel
        // 05, and ch09:7 asks for program 7 where the drums have program 0 or no program change.
        for (const char* map : {"* GM###\n", "0 GM000\n", "ch05 OTHER\n* GM###\n", "ch09:7 OTHER\n0 GM000\n"}) {
            SCOPED_TRACE(map);
            RunResult mapped = convert(song, map);
            ASSERT_EQ(mapped.status, 0) << mapped.output;
            EXPECT_EQ(target(), typedBytes);
            // One prompt for both channels: without a fitting channel entry, channel 09 shares the
            // instrument of the track's program 0.
            EXPECT_EQ(countIn(mapped.output, kPrompt), 1u) << mapped.output;
            EXPECT_EQ(mapped.output.find("(no program change in the source)"), std::string::npos);
        }
    }
}

// A channel entry fits channel 09 although the song gives it no program. It is prompted for as
// program 00 with a remark, and a program change is written that the source does not have.
TEST_F(ChannelEntries, ChannelThatSetsNoProgramGetsOneAtItsFirstEvent) {
    putInstrument("GM000.TVQ", 1);
    putInstrument("DRUMKIT.TVQ", 2);
    RunResult r = convert(drumsWithoutProgram(), "drums DRUMKIT\n* GM###\n");
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_NE(r.output.find(" Change instrument to 00 on Channel 00\n" + kPrompt + "GM000\n"
                            " Change instrument to 00 on Channel 09 (no program change in the source)\n" + kPrompt +
                            "DRUMKIT\n"),
              std::string::npos)
        << r.output;
    // The drums' volume at source time 24 (output 8) is their first event:
    // the program change goes there, at the same time.
    EXPECT_EQ(musicOf(target()), (Bytes{0x00, 0xC0, 0x00, 0x00, 0x90, 60, 100,
                                        0x08, 0xC1, 0x01, 0x00, 0xB1, 7, 100,
                                        0x08, 0x91, 36, 100, 0x10, 0x80, 60, 0, 0x00, 0x81, 36, 0,
                                        0x00, 0xFF, 0x2F, 0x00}));

    // kbxdump checks it and shows it on the drums' channel before their note.
    RunResult listing = runCommand(KBXDUMP_BINARY, {work + "/out.kbx"});
    EXPECT_EQ(listing.status, 0) << listing.errors;
    // The 1 in front is the output channel, not source channel 09. The spacing is part of the text
    // looked for, so a change in kbxdump's columns shows up here.
    std::size_t change = listing.output.find("   1  Program Change (instrument 1)");
    std::size_t note = listing.output.find("   1  Note On                        key 36");
    EXPECT_NE(change, std::string::npos) << listing.output;
    // find gives npos, the largest value, for a text that is absent, so the check above for the
    // change has to stand beside this comparison.
    EXPECT_LT(change, note) << listing.output;
    // The second way to see the order: exported as a MIDI file, the added change has to come
    // before the drum note in the bytes as well.
    RunResult exported = runCommand(KBXDUMP_BINARY, {"--midi", work + "/x.mid", work + "/out.kbx"});
    ASSERT_EQ(exported.status, 0) << exported.errors;
    Bytes midi = readBytes(work + "/x.mid");
    // Asserted before the positions are compared, since where() gives a number for an absent part
    // too.
    ASSERT_TRUE(holds(midi, {0xC1, 0x01})) << "no program change on channel 1";
    EXPECT_LT(where(midi, {0xC1, 0x01}), where(midi, {0x91, 36, 100}));
}

// A program change of its own before the first note, or a channel that
// plays no note: nothing is added. A later program change of the added
// key is known.
TEST_F(ChannelEntries, NothingAddedWhereTheChannelSetsItsProgramFirst) {
    putInstrument("GM000.TVQ", 1);
    putInstrument("GM005.TVQ", 3);
    putInstrument("DRUMKIT.TVQ", 2);
    // `added` is both the number of remarks expected on the console and the switch for the extra
    // check of a later program change.
    struct Case {
        const char* name;
        Track track;
        std::size_t added;
    };
    Track own, controlsOnly, releaseFirst, laterChange;
    // The volume comes before the program change, but no note does, so the channel's own change is
    // in time.
    own.event(0, {0xB9, 7, 100}).event(0, {0xC9, 5}).event(0, {0x99, 36, 100}).end();
    // Channel 09 has a volume and a pitch bend but no note. The program change is on channel 00
    // with program 5, which "* GM###" turns into GM005; this is the case that needs that file.
    controlsOnly.event(0, {0xC0, 5}).event(0, {0xB9, 7, 100}).event(10, {0xE9, 0, 64}).end();
    // A Note On with velocity 0 is a release in MIDI. It must not count as the first note, or a
    // change would be added ahead of the channel's own.
    releaseFirst.event(0, {0x99, 36, 0}).event(0, {0xC9, 5}).event(0, {0x99, 36, 100}).end();
    // The note at time 0 has no program before it, so a change is added under program 0. The
    // source's own change to program 0 at tick 10 then meets a key that already has its
    // instrument.
    laterChange.event(0, {0x99, 36, 100}).event(10, {0xC9, 0}).event(0, {0x89, 36, 0}).end();
    for (const Case& c : {Case{"OwnProgramFirst", own, 0}, Case{"ControlsOnly", controlsOnly, 0},
                          Case{"ReleaseIsNoNote", releaseFirst, 0}, Case{"LaterChangeIsKnown", laterChange, 1}}) {
        SCOPED_TRACE(c.name);
        RunResult r = convert(midiFile(0, 96, {c.track}), "drums DRUMKIT\n* GM###\n");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(countIn(r.output, "(no program change in the source)"), c.added) << r.output;
        if (c.added) {
            // The console's line for a program change whose instrument is already known: the name
            // is reported again instead of asked for.
            EXPECT_NE(r.output.find(" Instrument name defined : DRUMKIT\n"), std::string::npos) << r.output;
        }
        // Whatever was added or left out, kbxdump has to accept the file.
        EXPECT_EQ(runCommand(KBXDUMP_BINARY, {"-q", work + "/out.kbx"}).status, 0);
    }
}

// Every pair of key kinds on one program change (program 25 on channel 09
// of track 0): the more specific entry answers.
TEST_F(ChannelEntries, MostSpecificKeyWinsForEveryPair) {
    // Listed from the most specific key to the least; the loops below take the position in this
    // list as the rank. Each name has a file of its own, so the loaded instrument tells which
    // entry answered.
    const std::pair<const char*, const char*> kinds[] = {
        {"0:25", "TRACKPROG"}, {"ch09:25", "CHANPROG"}, {"ch09", "CHANNEL"}, {"25", "PROGRAM"}, {"*", "ANY"}};
    uint8_t seed = 1;
    // The seed is the position plus 1: TRACKPROG gets 1, ANY gets 5. The check of the instrument
    // block below counts on this.
    for (const auto& [key, name] : kinds) putInstrument(std::string(name) + ".TVQ", seed++);
    writeBytes(work + "/in.mid", program25OnTheDrums());
    for (std::size_t winner = 0; winner < 5; ++winner) {
        // Starting at winner keeps the other entry equal or less specific: 15 combinations, of
        // which the 5 with other == winner test one entry alone.
        for (std::size_t other = winner; other < 5; ++other) {
            std::string map = std::string(kinds[other].first) + " " + kinds[other].second + "\n";
            if (other != winner) map = std::string(kinds[winner].first) + " " + kinds[winner].second + "\n" + map;
            SCOPED_TRACE(map);
            // Both orders of the two lines are run, since the rank of the keys has to decide and
            // not their place in the map.
            for (bool reversed : {false, true}) {
                std::string text = map;
                if (reversed && other != winner) {
                    // Cuts behind the first line end and swaps the halves. In "0:25 TRACKPROG\n25
                    // PROGRAM\n" the line end is at 14, so cut is 15 and the result starts with
                    // "25 PROGRAM".
                    std::size_t cut = map.find('\n') + 1;
                    text = map.substr(cut) + map.substr(0, cut);
                }
                RunResult r = convert(program25OnTheDrums(), text);
                ASSERT_EQ(r.status, 0) << r.output << r.errors;
                EXPECT_NE(r.output.find(kPrompt + kinds[winner].second + "\n"), std::string::npos) << r.output;
                EXPECT_EQ(instrumentBlock(target()), instrumentRow(static_cast<uint8_t>(winner + 1)));
            }
        }
    }
}

// "drums" is ch09, with or without a program; the channel's "*"-style name
// puts the program in.
TEST_F(ChannelEntries, DrumsSpellingAndProgramNumberInAChannelName) {
    putInstrument("KIT025.TVQ", 1);
    putInstrument("BRUSHES.TVQ", 2);
    // KIT### becomes KIT025 for program 25. In the third map both files exist, so BRUSHES can win
    // only because drums:25 is more specific than ch09. The seeds are deduced as int, hence the
    // cast below.
    for (const auto& [map, seed] : {std::pair{"drums KIT###\n", 1}, std::pair{"ch9 KIT###\n", 1},
                                    std::pair{"drums:25 BRUSHES\nch09 KIT###\n", 2}}) {
        SCOPED_TRACE(map);
        RunResult r = convert(program25OnTheDrums(), map);
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        EXPECT_EQ(instrumentBlock(target()), instrumentRow(static_cast<uint8_t>(seed)));
    }
}

// One map serves three runs while the files in bank/ change: only the second name there, then
// both, then neither.
TEST_F(ChannelEntries, FallbackNamesAreTriedInOrder) {
    writeBytes(work + "/in.mid", program25OnTheDrums());
    putMap("* GM### PIANO\n");
    ::mkdir((root + "/other").c_str(), 0755);

    putInstrument("PIANO.TVQ", 2);  // only the second
    RunResult second = run({"--instruments", "map.txt", "in.mid", "out.kbx"});
    ASSERT_EQ(second.status, 0) << second.output << second.errors;
    EXPECT_NE(second.output.find(kPrompt + "PIANO\n"), std::string::npos) << second.output;
    // A name that is passed over for a fallback must not be reported as missing when the fallback
    // is found.
    EXPECT_EQ(second.output.find("not found"), std::string::npos);
    EXPECT_EQ(instrumentBlock(target()), instrumentRow(2));

    // PIANO.TVQ is still there, so this run shows that the order in the map decides and not which
    // files exist.
    putInstrument("GM025.TVQ", 1);  // both: the first wins
    RunResult first = run({"--instruments", "map.txt", "in.mid", "out.kbx"});
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find(kPrompt + "GM025\n"), std::string::npos) << first.output;
    EXPECT_EQ(instrumentBlock(target()), instrumentRow(1));

    // Neither: error 4 naming the first, every name on standard error.
    ::unlink((bank + "/GM025.TVQ").c_str());
    ::unlink((bank + "/PIANO.TVQ").c_str());
    ::unlink((work + "/out.kbx").c_str());
    // The input holds an answer on purpose. A mapped name that fails has to end the run and must
    // not fall back to asking, so "piano" has to go unused.
    RunResult none = run({"--instruments", "map.txt", "in.mid", "out.kbx"}, "piano\n");
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.output.find(kPrompt + "GM025\nInstrument file not found!\n\nError XX04 : Cannot open file - GM025.TVQ\n"),
              std::string::npos)
        << none.output;
    EXPECT_EQ(countIn(none.output, "Instrument file not found!"), 1u);
    EXPECT_EQ(none.errors, "pelkon: in.mid: instrument files GM025.TVQ, PIANO.TVQ not found in the current directory "
                           "or in SOUND (" + bank + ") (error 4)\n");
    // out.kbx was removed before the run, so this list shows that the failed run left neither an
    // output nor any other file behind.
    EXPECT_EQ(listDir(work), (std::vector<std::string>{"in.mid", "map.txt"}));
}

TEST_F(ChannelEntries, QuotedNamesHoldBlanksAndEscapes) {
    ::mkdir((work + "/my sounds").c_str(), 0755);
    // This file lies in a folder under work/, not in bank/, so a quoted name with a path has to be
    // found from the current directory.
    writeBytes(work + "/my sounds/GM025.TVQ", instrumentFile(1));
    writeBytes(bank + "/SAY \"HI\".TVQ", instrumentFile(2));
    writeBytes(bank + "/BACK\\SLASH.TVQ", instrumentFile(3));
    // Two layers of escapes: C++ takes off the first, the map reader the second. The second case
    // reaches the map as 25 "say \"hi\"" and means say "hi"; the third reaches it as "back\\slash"
    // and means back\slash. The first also has a remark behind the closing quote.
    const std::pair<std::string, uint8_t> cases[] = {
        {"* \"my sounds/GM###\"  # a folder with a blank\n", 1},
        {"25 \"say \\\"hi\\\"\"\n", 2},
        {"ch09 \"back\\\\slash\"\n", 3},
        {"25 NOSUCH \"my sounds/GM025\"\n", 1},  // a quoted fallback
    };
    for (const auto& [map, seed] : cases) {
        SCOPED_TRACE(map);
        RunResult r = convert(program25OnTheDrums(), map);
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        EXPECT_EQ(instrumentBlock(target()), instrumentRow(seed));
    }
}

// A mapped name whose file is missing ends the job even where a person
// types at a terminal: one "Instrument file not found!", error 4, and the
// prompt is never asked again (what the terminal holds stays unread).
// Standard input is a terminal, standard output a pipe.
TEST_F(ChannelEntries, MappedFileMissingAtATerminalIsNotAskedAgain) {
    writeBytes(work + "/in.mid", program25OnTheDrums());
    putMap("25 NOSUCH\n");
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // grantpt and unlockpt have to succeed before the other side can be opened.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Copied into a string because ptsname returns a pointer to storage that a later call may
    // overwrite.
    std::string slave = ::ptsname(master);
    // What is written to the master side arrives as keyboard input on the other side. The "\n"
    // completes the line, so a second prompt would find an answer waiting.
    ASSERT_EQ(::write(master, "nosuch\n", 7), 7);  // typed ahead: must not be taken
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setsid();
        // Opened after setsid, when the child leads a session without a terminal, so that this one
        // can become its controlling terminal on Linux. It then replaces standard input.
        int tty = ::open(slave.c_str(), O_RDWR);
        // 126 stands for a failed setup and 127 for a failed exec, both different from the status
        // 1 the test expects. _exit leaves without running the exit handlers the child inherited
        // from the test process.
        if (tty < 0) ::_exit(126);
        ::dup2(tty, 0);
        // Kept in root/, outside the program's current directory.
        int errors = ::open((root + "/errors.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out[1], 1);
        ::dup2(errors, 2);
        ::close(out[0]);
        // The child does by hand what run() does elsewhere: it enters work/ for the relative
        // names. SOUND is unset instead of pointed at bank/.
        if (::chdir(work.c_str()) != 0) ::_exit(126);
        ::unsetenv("SOUND");
        ::execl(PELKON_BINARY, PELKON_BINARY, "--instruments", "map.txt", "in.mid", "out.kbx",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    char buffer[4096];
    // The parent has closed its own write end, so read gives 0 once the child's side is closed.
    // poll limits each wait to 10 seconds, so a program that sits at a second prompt ends the loop
    // instead of hanging the test.
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    // WIFEXITED is false for a process ended by a signal, so a run that had to be killed fails
    // here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << seen;
    EXPECT_EQ(countIn(seen, "Instrument file not found!"), 1u) << seen;
    EXPECT_EQ(countIn(seen, "Error XX04 : Cannot open file - NOSUCH.TVQ"), 1u) << seen;
    // A second prompt would show here even if its answer were refused again.
    EXPECT_EQ(countIn(seen, kPrompt), 1u) << seen;
    EXPECT_FALSE(exists(work + "/out.kbx"));
    // Beside the typing person the text before a prompt is on standard
    // error too: once.
    Bytes errors = readBytes(root + "/errors.txt");
    EXPECT_EQ(countIn(std::string(errors.begin(), errors.end()), "Instrument file not found!"), 1u);
}

// --dry-run: one line for each instrument in prompt order, then the
// channels and the duration; nothing asked, nothing made.
TEST_F(ChannelEntries, DryRunOfAFileThatNeedsPrompts) {
    // There is no map, so the drums get no entry of their own: the list has one line, for channel
    // 00, while the count of output channels still includes the drums.
    writeBytes(work + "/in.mid", drumsWithoutProgram());
    for (const char* flag : {"--dry-run", "-n"}) {
        // Answers are supplied although none may be asked for. Status 1 goes with the "?": without
        // a map the instrument is not settled.
        RunResult r = run({flag, "in.mid", "out.kbx", "/P"}, "piano\nT\nC\nR\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "track 0 channel 00 program 00 (Acoustic Grand Piano): 1 program change, ?, asked\n"
                            "2 output channels, duration 0.500 s\n");
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(listDir(work), (std::vector<std::string>{"in.mid"}));
    }
}

TEST_F(ChannelEntries, DryRunOfAFileThatNeedsNoAnswer) {
    putInstrument("GM000.TVQ", 1);
    putInstrument("DRUMKIT.TVQ", 2);
    writeBytes(work + "/in.mid", drumsWithoutProgram());
    // Three bytes that are no converted song; they have to be found unchanged after the dry run
    // even though out.kbx is named as the target.
    writeBytes(work + "/out.kbx", {'o', 'l', 'd'});
    putMap("drums DRUMKIT\n* GM###\n");
    RunResult r = run({"--instruments", "map.txt", "-n", "in.mid", "out.kbx"});
    EXPECT_EQ(r.status, 0) << r.errors;
    // Both names lead to a file, so the status is 0 and each line ends with the path found. "1
    // added" counts the program change that the conversion would write for the drums.
    EXPECT_EQ(r.output, "track 0 channel 00 program 00 (Acoustic Grand Piano): 1 program change, GM000, " + bank + "/GM000.TVQ\n"
                        "track 0 channel 09 program 00 (drums): 1 program change (1 added), DRUMKIT, " + bank + "/DRUMKIT.TVQ\n"
                        "2 output channels, duration 0.500 s\n");
    EXPECT_EQ(readBytes(work + "/out.kbx"), (Bytes{'o', 'l', 'd'}));
    EXPECT_EQ(listDir(work), (std::vector<std::string>{"in.mid", "map.txt", "out.kbx"}));
}

TEST_F(ChannelEntries, DryRunNamesWhatIsNotFound) {
    writeBytes(work + "/in.mid", pianoAndDrums());
    // Neither drum name has a file. PIANO exists and the drums use program 0 too, yet "0 PIANO"
    // does not step in: the more specific entry has answered, and its fallbacks are the only other
    // names tried.
    putMap("drums KIT \"my kit\"\n0 PIANO\n");
    putInstrument("PIANO.TVQ", 1);
    // A dry run needs no output name.
    RunResult r = run({"-n", "--instruments", "map.txt", "in.mid"});
    EXPECT_EQ(r.status, 1);
    // A missing instrument does not stop the listing: the line for channel 00 and the totals are
    // still printed, and the status is 1.
    EXPECT_EQ(r.output, "track 0 channel 00 program 00 (Acoustic Grand Piano): 1 program change, PIANO, " + bank + "/PIANO.TVQ\n"
                        "track 0 channel 09 program 00 (drums): 1 program change, KIT, not found (tried KIT.TVQ, MY KIT.TVQ)\n"
                        "2 output channels, duration 0.500 s\n");
    EXPECT_EQ(listDir(work), (std::vector<std::string>{"in.mid", "map.txt"}));
}

// The duration is the one the conversion gives, with the clock, the tempo
// and exact timing as switched.
TEST_F(ChannelEntries, DryRunDurationFollowsTheSwitches) {
    // The tempo changes are in a track of their own and the notes in another, so the duration has
    // to come from both tracks together.
    Track tempo, notes;
    tempo.tempo(100, 400000).tempo(500, 750000).end(1000);
    notes.event(0, {0xC0, 0}).event(0, {0x90, 60, 100}).event(1333, {0x80, 60, 0}).end();
    writeBytes(work + "/in.mid", midiFile(1, 480, {tempo, notes}));
    putInstrument("GM000.TVQ", 1);
    putMap("* GM###\n");
    // One plain run, then the clock, the tempo and exact timing, and at last two of them together.
    // A /C: switch has to be the last of its list, because the rate below is read from the last
    // element.
    const std::vector<std::vector<std::string>> switches = {{}, {"/C:100"}, {"/T:90"}, {"--exact-timing"},
                                                            {"--exact-timing", "/C:1000"}};
    for (const std::vector<std::string>& more : switches) {
        std::vector<std::string> args{"--instruments", "map.txt", "in.mid", "out.kbx"};
        args.insert(args.end(), more.begin(), more.end());
        RunResult converted = run(args);
        ASSERT_EQ(converted.status, 0) << converted.output;
        RunResult dump = runCommand(KBXDUMP_BINARY, {work + "/out.kbx"});
        // The text looked for is 11 characters long, so the number starts at at + 11; stoul stops
        // at the first character that is no digit.
        std::size_t at = dump.output.find("  duration ");
        ASSERT_NE(at, std::string::npos) << dump.output;
        unsigned long ticks = std::stoul(dump.output.substr(at + 11));
        // Without /C: the clock runs at 64 ticks a second. empty() is tested first because back()
        // must not be called on an empty vector; substr(3) drops "/C:", leaving 1000 from
        // "/C:1000".
        unsigned rate = more.empty() || more.back().rfind("/C:", 0) != 0 ? 64 : std::stoul(more.back().substr(3));
        char expected[64];
        // Half the rate is added to round to the nearest millisecond: 107 ticks at 64 give (107000
        // + 32) / 64 = 1672, where plain division would give 1671.
        unsigned long millis = (ticks * 1000 + rate / 2) / rate;
        // %03lu keeps the zeros of the fraction: 1005 milliseconds are printed as 1.005.
        std::snprintf(expected, sizeof expected, "1 output channel, duration %lu.%03lu s\n", millis / 1000, millis % 1000);
        // The same arguments again with only the flag in front, so both runs see the same song,
        // map and switches.
        args.insert(args.begin(), "--dry-run");
        RunResult dry = run(args);
        EXPECT_EQ(dry.status, 0);
        EXPECT_NE(dry.output.find(expected), std::string::npos) << dry.output << " wanted " << expected;
    }
}

TEST_F(ChannelEntries, DryRunOfABadFileOrMap) {
    // The first file starts with a track chunk instead of the MThd header. The second has a whole
    // header, but its format field is 2, the MIDI format of independent tracks.
    const std::pair<Bytes, std::string> bad[] = {
        {{'M', 'T', 'r', 'k', 0, 0, 0, 0}, "\nError XX09 : Unknown file format\n"},
        {{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 2, 0, 1, 0, 96}, "\n Process on independant track ! Program abort\n"},
    };
    for (const auto& [bytes, output] : bad) {
        writeBytes(work + "/in.mid", bytes);
        RunResult r = run({"-n", "in.mid"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, output);
    }

    writeBytes(work + "/in.mid", pianoAndDrums());
    // The song is good here, so the failure comes from the map alone. It is reported with file and
    // line, status 2 and nothing on standard output, unlike the status 1 of a bad song.
    putMap("ch16 KIT\n");
    RunResult map = run({"-n", "--instruments", "map.txt", "in.mid"});
    EXPECT_EQ(map.status, 2);
    EXPECT_EQ(map.output, "");
    EXPECT_EQ(map.errors, "pelkon: map.txt:1: channel 16 is above 15 (channels are 00 to 15)\n");

    // A dry run without any file name ends with status 2 as well.
    RunResult none = run({"-n"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(listDir(work), (std::vector<std::string>{"in.mid", "map.txt"}));
}

}  // namespace
}  // namespace pelkon::testing

namespace pelkon::testing {
namespace {

// Needs no files, so it does without the fixture. The spellings are looked for one by one, which
// leaves the help's layout and order free to change.
TEST(ChannelEntriesHelp, HelpNamesTheDryRunAndTheChannelKeys) {
    RunResult r = runCommand(PELKON_BINARY, {"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* text : {"-n, --dry-run", "chNN:PROGRAM", "drums", "\"quoted\""}) {
        EXPECT_NE(r.output.find(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace pelkon::testing
