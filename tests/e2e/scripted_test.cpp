// Scripted and batch use of the built binary: the instrument map against
// typed answers, answers that miss, dash options, the clock of 0, SOUND as a
// Linux path list, and the reasons that file errors give on standard error.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "cli_text.h"
#include "conv_support.h"
#include "files.h"
#include "midi_builder.h"

namespace pelkon::testing {
namespace {

// The text a run prints each time it wants a name. It ends at the colon, so a name given by a map,
// or the line end alone when the answer comes from standard input, follows it directly. Tests
// count this string to count the questions asked.
const std::string kPrompt = " Enter instrument name:";

// Three tracks meeting four new pairs of track and program: piano (track 0,
// program 0), bass (track 1, program 32, which comes again and is known),
// and on track 2 program 0 again (a new key) and program 9.
Bytes band() {
    // Each track lasts 96 ticks, one quarter note at the division given below: 48 + 48 for bass,
    // 24 + 0 + 72 for drums. The second 0xC1, 32 comes at tick 48 and must raise no new question,
    // so a full run asks four times, in the order piano, bass, then track 2 program 0 and program
    // 9. That order is also the order of the rows expected in the instrument block.
    Track piano, bass, drums;
    piano.event(0, {0xC0, 0}).event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end();
    bass.event(0, {0xC1, 32}).event(0, {0x91, 40, 100}).event(48, {0xC1, 32}).event(48, {0x81, 40, 0}).end();
    drums.event(0, {0xC9, 0}).event(0, {0x99, 36, 100}).event(24, {0xC9, 9}).event(0, {0x99, 38, 90}).event(72, {0x89, 36, 0}).end();
    return midiFile(1, 96, {piano, bass, drums});
}

// Each prompt of `typed` (a run answered on standard input) followed by the
// name a map gave: what the same run shows when the map answers.
std::string withMappedNames(std::string typed, const std::vector<std::string>& names) {
    // `at` only moves forward and stops on the line end after the name just put in, so each name
    // goes to the next prompt. An empty name inserts nothing but still steps over its prompt:
    // {"piano", "", "kick", ""} fills the first and third and leaves the second and fourth as the
    // typed run showed them.
    std::size_t at = 0;
    for (const std::string& name : names) {
        // The line end is part of the search because a typed run shows nothing after the prompt:
        // answers that arrive on standard input are not echoed.
        at = typed.find(kPrompt + "\n", at);
        if (at == std::string::npos) return "(fewer prompts than names)";
        at += kPrompt.size();
        typed.insert(at, name);
        at += name.size();
    }
    return typed;
}

// Each test gets a fresh temporary tree, with work/ as the current directory of the program and
// the other folders as places for SOUND to name. work/ starts with in.mid alone, which lets tests
// compare whole directory listings to show that a refused run left nothing behind.
class ScriptedUse : public ::testing::Test {
protected:
    void SetUp() override {
        char real[PATH_MAX];
        // A fatal failure here leaves SetUp early, and gtest then skips the test body, so no test
        // runs with an empty `root` and paths that start at "/".
        ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
        root = real;
        work = root + "/work";
        // The folders must exist before in.mid is written into work/ below.
        for (const char* sub : {"work", "bank", "b1", "b2", "b3"}) ::mkdir((root + "/" + sub).c_str(), 0755);
        writeBytes(work + "/in.mid", band());
    }

    // Runs in work/ with SOUND set to `sound` (unset when empty).
    RunResult run(const std::vector<std::string>& args, const std::string& input = "", const std::string& sound = "") {
        RunOptions options;
        options.workingDirectory = work;
        options.input = input;
        // An empty `sound` removes the variable instead of setting it to nothing, so a SOUND in
        // the environment of whoever runs the tests cannot change which instruments are found. A
        // test of SOUND set but empty therefore cannot go through this helper.
        if (sound.empty()) {
            options.unset = {"SOUND"};
        } else {
            options.environment = {"SOUND=" + sound};
        }
        return runCommand(PELKON_BINARY, args, options);
    }
    // Built from the iterators and not from c_str(), so a zero byte inside the text reaches the
    // file; the ZeroByte row depends on it.
    void putMap(const std::string& text) { writeBytes(work + "/map.txt", Bytes(text.begin(), text.end())); }
    Bytes target() const { return readBytes(work + "/out.kbx"); }

    TempDir dir;
    std::string root, work;
};

TEST_F(ScriptedUse, MapGivesTheBytesOfTypedAnswers) {
    // The four seeds follow the order of the questions, so the rows must come out as 1, 2, 3, 4.
    // The files also differ in where and how they are found: BASS only through SOUND, the others
    // in the current directory, snare.tvq with a small-letter name, and "bass.ins" answered for a
    // file that ends in .TVQ.
    writeBytes(work + "/PIANO.TVQ", instrumentFile(1));
    writeBytes(root + "/bank/BASS.TVQ", instrumentFile(2));
    writeBytes(work + "/KICK.TVQ", instrumentFile(3));
    writeBytes(work + "/snare.tvq", instrumentFile(4));
    RunResult typed = run({"in.mid", "out.kbx"}, "piano\nbass.ins\nkick\nSnare\n", root + "/bank");
    ASSERT_EQ(typed.status, 0) << typed.output;
    // Taken now because the mapped run below writes to the same out.kbx.
    Bytes typedBytes = target();
    ASSERT_EQ(instrumentBlock(typedBytes), concat({instrumentRow(1), instrumentRow(2), instrumentRow(3), instrumentRow(4)}));

    // Every key form, answered as the person did; standard input stays unread.
    putMap("0 piano\n1:32  bass.ins\n2:0\tkick\n9 Snare\n");
    // Standard input holds names that match no file, so a run that fell back to it would not reach
    // the same result. Of the two drum-channel keys only the bare program 9 draws the notice
    // checked below; 2:0, which names its track, draws none.
    RunResult mapped = run({"--instruments", "map.txt", "in.mid", "out.kbx"}, "never\nread\n", root + "/bank");
    ASSERT_EQ(mapped.status, 0) << mapped.output;
    EXPECT_EQ(target(), typedBytes);
    EXPECT_EQ(mapped.output, withMappedNames(typed.output, {"piano", "bass.ins", "kick", "Snare"}));
    // The comparison above only shows that both runs ask alike; this fixes the number, so asking
    // again at the repeated program 32 would fail here.
    EXPECT_EQ(countIn(mapped.output, kPrompt), 4u);
    // The drum channel's program from a PROGRAM line: a melody instrument, told.
    EXPECT_EQ(mapped.errors,
              "pelkon: in.mid: channel 09 (drums) gets Snare from map.txt:4 ('9'); a 'drums' line gives it a drum kit\n");
    EXPECT_EQ(typed.errors, "");  // answers from a file: no prompt on standard error
}

TEST_F(ScriptedUse, DefaultEntryNamesTheFileAfterTheProgram) {
    // Seeds are the program plus one, which makes program 0 row 1, 32 row 33 and 9 row 10. Program
    // 90 has a file but does not occur in the song, so its row must not turn up in the result.
    for (uint8_t program : {0, 9, 32, 90}) {
        // Exactly large enough: "/bank/GM000.TVQ" has 15 characters and the closing zero is the
        // sixteenth. A longer folder or prefix needs a larger buffer, or snprintf cuts the name
        // short.
        char name[16];
        std::snprintf(name, sizeof name, "/bank/GM%03u.TVQ", program);
        writeBytes(root + name, instrumentFile(static_cast<uint8_t>(program + 1)));
    }
    putMap("# the whole bank\n*  GM###\n");
    // The option stands after the file names and is joined to its value by '=', the other way to
    // write what most tests here give as two arguments in front.
    RunResult r = run({"in.mid", "out.kbx", "--instruments=map.txt"}, "", root + "/bank");
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* shown : {"GM000\n", "GM032\n", "GM009\n"}) EXPECT_NE(r.output.find(kPrompt + shown), std::string::npos) << shown;
    // Program 0 on track 2 is a new key with a known name: asked (by the
    // map), not loaded again.
    EXPECT_EQ(countIn(r.output, kPrompt + "GM000\n"), 2u) << r.output;
    // Three rows for four questions: program 0 is asked for on tracks 0 and 2, and both answers
    // name GM000, which takes one row.
    EXPECT_EQ(instrumentBlock(target()), concat({instrumentRow(1), instrumentRow(33), instrumentRow(10)}));
}

TEST_F(ScriptedUse, MostSpecificEntryWins) {
    const std::pair<const char*, uint8_t> bank[] = {{"GM000", 1}, {"GM032", 2}, {"GM009", 3},
                                                    {"PIANO", 4}, {"KICK", 5},  {"OTHER", 6}};
    for (const auto& [name, seed] : bank) writeBytes(root + "/bank/" + name + ".TVQ", instrumentFile(seed));
    // The default stands between the other entries so that line order cannot explain the result.
    // If the first match won, track 0 would get GM000 instead of PIANO; if the last match won,
    // track 2 program 0 would get PIANO instead of KICK.
    putMap("2:0 KICK\n* GM###\n0 PIANO\n1:0 OTHER\n");
    RunResult r = run({"--instruments", "map.txt", "in.mid", "out.kbx"}, "", root + "/bank");
    ASSERT_EQ(r.status, 0) << r.output;
    // Track 0 program 0: the program's entry; track 1 program 32: the
    // default (1:0 is another program); track 2 program 0: its own entry;
    // track 2 program 9: the default.
    EXPECT_EQ(instrumentBlock(target()), concat({instrumentRow(4), instrumentRow(2), instrumentRow(5), instrumentRow(3)}));
}

TEST_F(ScriptedUse, KeyTheMapDoesNotCoverIsAsked) {
    // The first letter of each name is the seed. The four letters differ, so two swapped
    // instruments would change the bytes compared below.
    for (const char* name : {"PIANO", "BASS", "KICK", "SNARE"}) writeBytes(work + "/" + name + ".TVQ", instrumentFile(name[0]));
    RunResult typed = run({"in.mid", "out.kbx"}, "piano\nbass\nkick\nsnare\n");
    ASSERT_EQ(typed.status, 0) << typed.output;
    Bytes typedBytes = target();
    // Without a '*' line, program 32 on track 1 and program 9 on track 2 stay open.
    putMap("0 piano\n2:0 kick\n");
    // Standard input holds just the two missing answers, in the order their keys come up. A run
    // that also read an answer for a mapped key would take "bass" for the wrong question.
    RunResult r = run({"--instruments", "map.txt", "in.mid", "out.kbx"}, "bass\nsnare\n");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(target(), typedBytes);
    // The empty names mark the prompts answered from standard input, which show no name after
    // them.
    EXPECT_EQ(r.output, withMappedNames(typed.output, {"piano", "", "kick", ""}));
}

// A map is not asked twice: its name not found ends the job, whatever
// standard input holds.
TEST_F(ScriptedUse, MappedFileNotFoundEndsTheJob) {
    writeBytes(work + "/PIANO.TVQ", instrumentFile(1));
    // BASS.TVQ exists and standard input offers "bass", so a program that asked again after the
    // miss would convert the song and end with status 0.
    writeBytes(work + "/BASS.TVQ", instrumentFile(2));
    putMap("0 piano\n32 nosuch\n");
    RunResult r = run({"--instruments", "map.txt", "in.mid", "out.kbx"}, "bass\nbass\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(" Change instrument to 32 on Channel 01\n" + kPrompt +
                            "nosuch\nInstrument file not found!\n\nError XX04 : Cannot open file - NOSUCH.TVQ\n"),
              std::string::npos)
        << r.output;
    // One question for piano and one for nosuch; a third would mean that the key was asked again.
    EXPECT_EQ(countIn(r.output, kPrompt), 2u);
    EXPECT_EQ(r.errors,
              "pelkon: in.mid: instrument file NOSUCH.TVQ not found in the current directory (SOUND is not set) "
              "(error 4)\n");
    EXPECT_TRUE(target().empty());
}

// One map that must be refused. `error` starts with the line number, which is why the prefix it
// follows ends in a colon.
struct BadMap {
    const char* name;
    // A std::string, not a char pointer, so that a row can hold a zero byte; such a row must give
    // its length, as ZeroByte does with 9.
    std::string text;
    std::string error;  // after "pelkon: map.txt:"
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of BadMap.
// Without it a failing case is shown as the raw bytes of the struct.
void PrintTo(const BadMap& c, std::ostream* os) { *os << c.name; }

const BadMap kBadMaps[] = {
    {"WordForKey", "7 PIANO\nx HARP\n", "2: 'x' is not a key: a program (0-255), TRACK:PROGRAM, chNN, chNN:PROGRAM, drums or *"},
    {"SignedProgram", "-1 PIANO\n", "1: '-1' is not a key: a program (0-255), TRACK:PROGRAM, chNN, chNN:PROGRAM, drums or *"},
    {"ProgramTooLarge", "256 PIANO\n", "1: program 256 is above 255"},
    {"TrackProgramTooLarge", "1:300 PIANO\n", "1: program 300 is above 255"},
    {"TrackTooLarge", "70000:1 PIANO\n", "1: track 70000 is above 65535"},
    {"NoTrack", ":7 PIANO\n", "1: ':7' is not a key: a program (0-255), TRACK:PROGRAM, chNN, chNN:PROGRAM, drums or *"},
    {"NoProgram", "7: PIANO\n", "1: '7:' is not a key: a program (0-255), TRACK:PROGRAM, chNN, chNN:PROGRAM, drums or *"},
    {"MissingName", "# bank\n\n7\n", "3: no instrument name after '7'"},
    {"ProgramTwice", "7 PIANO\n007 HARP\n", "2: '007' is given twice (first on line 1)"},
    {"TrackProgramTwice", "1:7 PIANO\r\n0:7 ORGAN\r\n01:7 HARP\r\n", "3: '01:7' is given twice (first on line 1)"},
    {"DefaultTwice", "* GM###\n*\tOTHER\n", "2: '*' is given twice (first on line 1)"},
    {"ControlByte", "7 PI\x01" "ANO\n", "1: a control byte (0x01) in the line"},
    {"ZeroByte", std::string("7 PI\0ANO\n", 9), "1: a control byte (0x00) in the line"},
    {"Delete", "# bank\n7 PI\x7F" "ANO\n", "2: a control byte (0x7F) in the line"},
    {"ChannelTooLarge", "ch16 KIT\n", "1: channel 16 is above 15 (channels are 00 to 15)"},
    {"ChannelNotANumber", "chx KIT\n", "1: 'chx' is not a key: a program (0-255), TRACK:PROGRAM, chNN, chNN:PROGRAM, drums or *"},
    {"ChannelWithoutNumber", "ch:5 KIT\n", "1: 'ch:5' is not a key: a program (0-255), TRACK:PROGRAM, chNN, chNN:PROGRAM, drums or *"},
    {"ChannelProgramTooLarge", "ch09:256 KIT\n", "1: program 256 is above 255"},
    {"ChannelTwice", "ch9 KIT\ndrums OTHER\n", "2: 'drums' is given twice (first on line 1)"},
    {"ChannelProgramTwice", "drums:5 KIT\nch09:005 OTHER\n", "2: 'ch09:005' is given twice (first on line 1)"},
    {"UnterminatedQuote", "7 \"my sounds/PIANO\n", "1: the quote opened at column 3 is not closed"},
    {"UnknownEscape", "7 \"a\\b\"\n", "1: a backslash in quotes stands only before a quote or a backslash (column 5)"},
    {"TextAfterQuote", "7 \"a\"b\n", "1: a blank must follow the quote closed at column 5"},
    {"EmptyQuotedName", "7 \"\"\n", "1: an empty name \"\" after '7'"},
    {"QuotedKey", "\"7\" PIANO\n", "1: '\"7\"' is not a key: a program (0-255), TRACK:PROGRAM, chNN, chNN:PROGRAM, drums or *"},
};

// ScriptedUse already brings in ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BadMapTest : public ScriptedUse, public ::testing::WithParamInterface<BadMap> {};

// Refused before any file is made, with the line and what is wrong.
TEST_P(BadMapTest, RefusedBeforeAnyFile) {
    const BadMap& c = GetParam();
    putMap(c.text);
    RunResult r = run({"--instruments", "map.txt", "in.mid", "out.kbx"}, "piano\n");
    // Status 2 stands for a run refused for its arguments or its map. A job that fails on a song,
    // instrument or target file ends with 1, as MappedFileNotFoundEndsTheJob and ReasonTest
    // expect.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, kBanner);
    EXPECT_EQ(r.errors, "pelkon: map.txt:" + c.error + "\n");
    // The listing is compared in order, so expected names are written in byte order, with capitals
    // before small letters.
    EXPECT_EQ(listDir(work), (std::vector<std::string>{"in.mid", "map.txt"}));
}

// The lambda turns `name` into the end of the test name, so within a table names must be unique
// and made of letters, digits or underscores; gtest rejects others. The same holds for the two
// tables further down.
INSTANTIATE_TEST_SUITE_P(Table, BadMapTest, ::testing::ValuesIn(kBadMaps),
                         [](const ::testing::TestParamInfo<BadMap>& info) { return info.param.name; });

TEST_F(ScriptedUse, MapThatCannotBeReadIsRefused) {
    ::mkdir((work + "/maps.d").c_str(), 0755);
    // On Linux a directory can be opened for reading and only the read fails, so the second case
    // also covers an error that comes after a successful open.
    const std::pair<const char*, const char*> cases[] = {
        {"nomap.txt", "pelkon: cannot open nomap.txt: No such file or directory\n"},
        {"maps.d", "pelkon: cannot open maps.d: Is a directory\n"},
    };
    for (const auto& [path, error] : cases) {
        RunResult r = run({"in.mid", "out.kbx", "--instruments", path});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.output, kBanner);
        EXPECT_EQ(r.errors, error);
        EXPECT_EQ(listDir(work), (std::vector<std::string>{"in.mid", "maps.d"}));
    }
}

// A map of exactly the size limit is read; one byte more is refused before
// any file is made.
TEST_F(ScriptedUse, MapSizeLimit) {
    writeBytes(work + "/PIANO.TVQ", instrumentFile(1));
    const std::size_t limit = std::size_t{16} << 20;
    // One real entry of 8 bytes, then comment lines of up to 100 bytes. The last line is cut to
    // fit: 16777216 - 8 leaves 167772 full lines and 8 bytes, which become seven '#' and a line
    // end. The loop runs only while at least one byte is free, so the subtraction inside it cannot
    // wrap.
    std::string text = "* PIANO\n";
    while (text.size() < limit) text += std::string(std::min<std::size_t>(99, limit - text.size() - 1), '#') + "\n";
    ASSERT_EQ(text.size(), limit);
    putMap(text);
    RunResult atLimit = run({"--instruments", "map.txt", "in.mid", "out.kbx"});
    EXPECT_EQ(atLimit.status, 0) << atLimit.errors;
    // The default gives PIANO to all four keys, so the block holds a single row.
    EXPECT_EQ(instrumentBlock(target()), instrumentRow(1));
    ::unlink((work + "/out.kbx").c_str());
    // The added byte is a comment, so the map means the same as before and size is the only ground
    // for refusal.
    putMap(text + "#");
    RunResult above = run({"--instruments", "map.txt", "in.mid", "out.kbx"});
    EXPECT_EQ(above.status, 2);
    EXPECT_EQ(above.errors, "pelkon: map.txt: larger than 16 MiB, too large for an instrument map\n");
    EXPECT_EQ(listDir(work), (std::vector<std::string>{"PIANO.TVQ", "in.mid", "map.txt"}));
}

// A map may come through a pipe, as process substitution gives it.
TEST_F(ScriptedUse, MapFromAPipe) {
    for (const char* name : {"PIANO.TVQ", "BASS.TVQ"}) {
        Bytes instrument(52, 0x11);
        writeBytes(work + "/" + name, instrument);
    }
    // The map takes up standard input, which leaves no typed answers; the '*' line is needed so
    // that no key is left to ask for.
    RunResult r = run({"--instruments", "/dev/stdin", "in.mid", "out.kbx"}, "32 BASS\n*  PIANO\n");
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    // Programs 0 and 9 on channel 09 both fall to the '*' line, yet the notice is expected once.
    EXPECT_EQ(r.errors,
              "pelkon: in.mid: channel 09 (drums) gets PIANO from /dev/stdin:2 ('*'); a 'drums' line gives it a drum kit\n");
    EXPECT_NE(r.output.find(kPrompt + "BASS\n"), std::string::npos) << r.output;
    EXPECT_GT(target().size(), 37u);
}

// One command line and what it must leave behind. `tail` has three readings: "*" for a conversion
// whose output is not compared in full, kNoOutput for a refusal before the banner, and other text
// for exactly what follows the banner, with "" meaning the banner alone.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string tail;                 // what follows the banner; "*" for a conversion
    std::string errors;               // standard error
    std::vector<std::string> files;   // work/ afterwards
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

// The same refusal is told twice: this numbered form on standard output after the banner, the
// wording below on standard error.
const std::string kClockZero = "\nError XX20 : System clock speed of 0 puts every note at time 0\n";
const std::string kClockZeroWords = "pelkon: a system clock speed of 0 (/C:0) puts every note at time 0 (error 20)\n";
// in.mid is written by the test itself, so finding it alone means the program made nothing. These
// constants must stay above kOptions: objects at namespace scope in one source file are
// initialized in order of definition, and the table copies them.
const std::vector<std::string> kNothingMade{"in.mid"};
const std::string kHint = "Try 'pelkon --help' for more information.\n";
const std::string kNoOutput = "(nothing on standard output)";

// Refusals come in two kinds. A wrong option prints no banner and ends with kHint; a map that
// cannot be opened or a clock of 0 is reported after the banner, without the hint. "--instr" fits
// one long option and is accepted, while "--ver" fits two. An option that needs a value takes the
// next argument even when it looks like an option, so "-h" is a file name there. "/c:abc" has no
// digits and counts as 0.
const OptionCase kOptions[] = {
    {"UnknownShort", {"-x", "in.mid", "out.kbx"}, 2, kNoOutput, "pelkon: invalid option -- 'x'\n" + kHint, kNothingMade},
    {"UnknownInABundle", {"-nx", "in.mid", "out.kbx"}, 2, kNoOutput, "pelkon: invalid option -- 'x'\n" + kHint,
     kNothingMade},
    {"UnknownLong", {"in.mid", "out.kbx", "--bogus"}, 2, kNoOutput, "pelkon: unrecognized option '--bogus'\n" + kHint,
     kNothingMade},
    {"AmbiguousPrefix", {"--ver", "in.mid", "out.kbx"}, 2, kNoOutput,
     "pelkon: option '--ver' is ambiguous; possibilities: '--version' '--verbose'\n" + kHint, kNothingMade},
    {"MapWithoutFile", {"in.mid", "out.kbx", "--instruments"}, 2, kNoOutput,
     "pelkon: option '--instruments' requires an argument\n" + kHint, kNothingMade},
    {"MapWithEmptyName", {"--instr=", "in.mid", "out.kbx"}, 2, kNoOutput,
     "pelkon: option '--instruments' needs a file name\n" + kHint, kNothingMade},
    {"CollectionOptionAlone", {"-j2", "in.mid", "out.kbx"}, 2, kNoOutput,
     "pelkon: option '-j' goes with -t DIR (a whole collection)\n" + kHint, kNothingMade},
    {"MapByPrefix", {"--instr", "none.map", "in.mid", "out.kbx"}, 2, "",
     "pelkon: cannot open none.map: No such file or directory\n", kNothingMade},
    {"ExactTiming", {"--exact-timing", "in.mid", "out.kbx"}, 0, "*", "", {"in.mid", "out.kbx"}},
    {"DashNameAfterDashDash", {"in.mid", "--", "-x"}, 0, "*", "", {"-x", "in.mid"}},
    {"DotSlashDashIsAFileCalledDash", {"in.mid", "./-"}, 0, "*", "", {"-", "in.mid"}},
    {"MapNamedLikeAnOption", {"--instruments", "-h", "in.mid", "out.kbx"}, 2, "",
     "pelkon: cannot open -h: No such file or directory\n", kNothingMade},
    {"ClockZero", {"in.mid", "out.kbx", "/C:0"}, 2, kClockZero, kClockZeroWords, kNothingMade},
    {"ClockWithoutDigits", {"/c:abc", "in.mid", "out.kbx"}, 2, kClockZero, kClockZeroWords, kNothingMade},
};

class OptionTest : public ScriptedUse, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionTest, TakenOrRefusedBeforeAnyFile) {
    const OptionCase& c = GetParam();
    // Replaces the song from SetUp with one that has no program change, so a conversion asks for
    // no instrument and needs no input.
    Bytes plain = midiFile(0, 96, {Track().event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end()});
    writeBytes(work + "/in.mid", plain);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    if (c.tail == "*") {
        // The text of a conversion is only searched for "Error"; the exit status, standard error
        // and the file list below carry the rest of the check.
        EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
    } else if (c.tail == kNoOutput) {
        EXPECT_EQ(r.output, "");
    } else {
        EXPECT_EQ(r.output, kBanner + c.tail);
    }
    EXPECT_EQ(r.errors, c.errors);
    EXPECT_EQ(listDir(work), c.files);
}

INSTANTIATE_TEST_SUITE_P(Table, OptionTest, ::testing::ValuesIn(kOptions),
                         [](const ::testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

TEST_F(ScriptedUse, OneVersionForBothPrograms) {
    RunResult pelkon = run({"--version"});
    RunResult kbxdump = runCommand(KBXDUMP_BINARY, {"--version"});
    EXPECT_EQ(pelkon.status, 0);
    EXPECT_EQ(kbxdump.status, 0);
    // PELKON_VERSION is a string literal that the compiler joins to its neighbours. Both programs
    // are held to the same macro, so a binary left at another version fails.
    EXPECT_EQ(pelkon.output, "pelkon " PELKON_VERSION "\n" + kVersionNotice);
    EXPECT_EQ(kbxdump.output, "kbxdump (pelkon) " PELKON_VERSION "\n" + kVersionNotice);
    EXPECT_EQ(pelkon.errors + kbxdump.errors, "");
    // The licence the notice names is the one the tree carries.
    const Bytes licenceBytes = readBytes(PELKON_SOURCE_DIR "/LICENSE");
    const std::string licence(licenceBytes.begin(), licenceBytes.end());
    // rfind with position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(licence.rfind("MIT License\n\nCopyright (c) 2026 the pelkon authors\n", 0), 0u) << licence;
}

// Entries separated by ':' as in any Linux path list, or by ';'; and the
// user guide's example, pasted into a shell, finds its files.
TEST_F(ScriptedUse, SoundIsAPathList) {
    writeBytes(root + "/b2/PIANO.TVQ", instrumentFile(1));
    writeBytes(root + "/b3/BASS.TVQ", instrumentFile(2));
    writeBytes(root + "/b1/KICK.TVQ", instrumentFile(3));
    writeBytes(root + "/b3/SNARE.TVQ", instrumentFile(4));
    const std::string answers = "piano\nbass\nkick\nsnare\n";
    const Bytes rows = concat({instrumentRow(1), instrumentRow(2), instrumentRow(3), instrumentRow(4)});
    // Both separators stand in one value. b3 comes after a folder that does not exist, so BASS and
    // SNARE are found only if the search goes on past it.
    RunResult r = run({"in.mid", "out.kbx"}, answers, root + "/b1:" + root + "/b2;" + root + "/nowhere:" + root + "/b3");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(instrumentBlock(target()), rows);

    // The instrument files in ~/tvq, pelkon on the PATH, the line as the
    // user guide and the README give it.
    const std::string home = root + "/home";
    ::mkdir(home.c_str(), 0755);
    ::mkdir((home + "/tvq").c_str(), 0755);
    ::mkdir((home + "/bin").c_str(), 0755);
    // Moved, not copied, so the files are left only in ~/tvq. The part from the last '/' is kept:
    // "/b1/KICK.TVQ" becomes home + "/tvq/KICK.TVQ".
    for (const char* sub : {"/b1/KICK.TVQ", "/b2/PIANO.TVQ", "/b3/BASS.TVQ", "/b3/SNARE.TVQ"}) {
        std::string from = root + sub;
        ASSERT_EQ(::rename(from.c_str(), (home + "/tvq" + from.substr(from.rfind('/'))).c_str()), 0);
    }
    ASSERT_EQ(::symlink(PELKON_BINARY, (home + "/bin/pelkon").c_str()), 0);
    writeBytes(work + "/song.mid", band());
    RunOptions shell;
    shell.workingDirectory = work;
    shell.input = answers;
    // The new bin folder comes first, so the bare name pelkon means the link made above and not a
    // copy installed on the machine.
    shell.environment = {"HOME=" + home, "PATH=" + home + "/bin:" + std::getenv("PATH")};
    for (const char* sh : {"/bin/sh", "/bin/bash"}) {
        SCOPED_TRACE(sh);
        ::unlink((work + "/song.kbx").c_str());
        // In an assignment the shell expands an unquoted ~ after a colon as well as at the start,
        // using the HOME set above, so the program receives a full path. Quotes around the value
        // would stop that. The old song.kbx is removed before each shell, so the second cannot
        // pass on the first one's result.
        RunResult pasted = runCommand(sh, {"-c", "SOUND=/usr/share/tvq:~/tvq pelkon song.mid song.kbx"}, shell);
        ASSERT_EQ(pasted.status, 0) << pasted.output << pasted.errors;
        EXPECT_EQ(instrumentBlock(readBytes(work + "/song.kbx")), rows);
    }
}

// `console` follows the banner on standard output and shows the path in capitals; `errors` keeps
// the path as typed and adds the reason.
struct ReasonCase {
    const char* name;
    std::vector<std::string> args;
    std::string console;  // the numbered line
    std::string errors;
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

// Standard output words all four cases alike, so only standard error tells them apart. The same
// folder gets advice when it is the source and the plain system reason when it is the target.
const ReasonCase kReasons[] = {
    {"MissingSource", {"missing.mid", "out.kbx"}, "\nError XX04 : Cannot open file - MISSING.MID\n",
     "pelkon: cannot open missing.mid: No such file or directory\n"},
    {"SourceIsADirectory", {"sub.d", "out.kbx"}, "\nError XX04 : Cannot open file - SUB.D\n",
     "pelkon: sub.d is a folder; convert a folder with: pelkon -t DIR sub.d\n"},
    {"TargetInMissingDirectory", {"in.mid", "nodir/out.kbx"}, "\nError XX04 : Cannot open file - NODIR/OUT.KBX\n",
     "pelkon: cannot open nodir/out.kbx: No such file or directory\n"},
    {"TargetIsADirectory", {"in.mid", "sub.d"}, "\nError XX04 : Cannot open file - SUB.D\n",
     "pelkon: cannot open sub.d: Is a directory\n"},
};

class ReasonTest : public ScriptedUse, public ::testing::WithParamInterface<ReasonCase> {};

// Standard output shows the numbered line alone; standard error the path as
// given and why.
TEST_P(ReasonTest, FileErrorNamesThePathAndTheReason) {
    const ReasonCase& c = GetParam();
    ::mkdir((work + "/sub.d").c_str(), 0755);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // No prompt may appear between banner and error, although in.mid has program changes: a target
    // that cannot be opened is reported before the first question.
    EXPECT_EQ(r.output, kBanner + c.console);
    EXPECT_EQ(r.errors, c.errors);
}

INSTANTIATE_TEST_SUITE_P(Table, ReasonTest, ::testing::ValuesIn(kReasons),
                         [](const ::testing::TestParamInfo<ReasonCase>& info) { return info.param.name; });

// A full disk (here a file-size limit) while the spill file takes the
// music: the reason names the file that failed, which has no name of its
// own. Standard output and error share one pipe here.
TEST_F(ScriptedUse, SpillFileReasons) {
    Track big;
    big.event(0, {0x90, 60, 100});
    // These events leave out the status byte and reuse the 0x90 before them (running status), so
    // each takes 3 bytes with its delta time. That makes about 60000 bytes of music, well over the
    // limit of 16384 set below.
    for (int i = 0; i < 20000; ++i) big.event(0, {60, 100});
    big.end();
    writeBytes(work + "/big.mid", midiFile(0, 96, {big}));
    ChildProcess child(PELKON_BINARY, {"big.mid", "big.kbx"}, work, 2 * 8192, work + "/pelkon");
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 1);
    const std::string& out = child.output();
    std::size_t numbered = out.find("\nError XX07 : Disk full\n");
    std::size_t reason = out.find("pelkon: cannot write a temporary file in ./: ");
    ASSERT_NE(numbered, std::string::npos) << out.substr(0, 300);
    ASSERT_NE(reason, std::string::npos) << out.substr(0, 300);
    // With both streams in one pipe, position shows the order of writing. The numbered line has to
    // leave the program's output buffer before the reason is written, or it would turn up second.
    EXPECT_LT(numbered, reason);
    std::string line = out.substr(reason, out.find('\n', reason) - reason);
    const std::string why = ": File too large";
    // Checks the end of the line. The subtraction cannot wrap, because the line starts with the
    // phrase searched for above, which is longer than `why`. The wording is the system's text for
    // a write beyond the file-size limit; a disk that is really full gives another one.
    EXPECT_EQ(line.compare(line.size() - why.size(), why.size(), why), 0) << line;
}

}  // namespace
}  // namespace pelkon::testing
