// Every kind of failure, run through the built program: standard error gets
// one line that names the source as typed and says what went wrong, and a
// line that repeats the console's numbered line is left out when standard
// error is standard output's file (`> log 2>&1`).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cli_text.h"
#include "conv_support.h"
#include "files.h"
#include "midi_builder.h"

namespace pelkon::testing {
namespace {

// One note and no program change, so the run has no instrument to ask for. The rows use it where
// the switches, the names or the disk are to cause the failure, not the music.
Bytes song() {
    return midiFile(0, 96, {Track().event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end()});
}

// The program change makes the converter ask for an instrument, so these rows fail at the answer
// or at finding the instrument's file. Program 5 appears in the expected lines as "program 5
// (Electric Piano 2) on track 0".
Bytes withProgram(uint8_t program) {
    return midiFile(0, 96, {Track().event(0, {0xC0, program}).event(0, {0x90, 60, 100}).end()});
}

// Program changes 0 to 127 on the first track, then one more pair on the
// second: the 129th instrument.
Bytes tooManyInstruments() {
    Track first, second;
    for (int p = 0; p < 128; ++p) first.event(0, {0xC0, static_cast<uint8_t>(p)});
    first.end();
    // Program 0 was already used on the first track. It counts again because instruments are
    // counted by track and program: 128 + 1 = 129, though there are just 128 different programs.
    second.event(0, {0xC0, 0}).end();
    return midiFile(1, 96, {first, second});
}

// Nine channels on one track and eight on the other: a 17th output channel.
Bytes tooManyChannels() {
    Track first, second;
    // Channels 0 to 7 appear on both tracks, so the file uses nine different channels but 9 + 8 =
    // 17 pairs of track and channel. Merging the tracks into one would bring it back under the
    // limit of 16.
    for (int c = 0; c < 9; ++c) first.event(0, {static_cast<uint8_t>(0x90 + c), 60, 100});
    for (int c = 0; c < 8; ++c) second.event(0, {static_cast<uint8_t>(0x90 + c), 60, 100});
    first.end();
    second.end();
    return midiFile(1, 96, {first, second});
}

// The track itself is ordinary; the format number alone causes the refusal.
Bytes format2() {
    return midiFile(2, 96, {Track().event(0, {0x90, 60, 100}).end()});
}

Bytes largeSong() {
    Track t;
    t.event(0, {0x90, 60, 100});
    // These notes leave out the status byte and rely on the 0x90 before the loop. Each takes three
    // bytes with its delta, about 60000 in all, so that the DiskFull row has enough music to run
    // into its limit of 16384.
    for (int i = 0; i < 20000; ++i) t.event(0, {60, 100});
    return midiFile(0, 96, {t.end()});
}

// The table fills this in by position, so a new field belongs at the end with a default, or each
// row has to change.
struct FailureCase {
    const char* name;
    std::vector<std::string> args;  // run in the work directory, where in.mid is
    // When empty, no in.mid is written, as in SourceMissing and NoNames.
    Bytes source;
    // The answers to the prompts. "\n" is an empty answer and "" is the end of input at once;
    // EmptyAnswer and EndOfInput expect the same line for both.
    std::string input;
    std::vector<std::string> environment;  // "SOUND" is unset unless given here
    int status;
    // Has to end with a newline, since the test cuts off the last character before it counts. It
    // may hold two lines, as where the --help hint follows.
    std::string line;  // the whole of standard error
    // The line says again what the numbered line on the console says: it is
    // left out when both streams are one file.
    bool repeatsConsole;
    // Runs after in.mid is written and adds what else the case needs, such as a target that
    // already exists.
    std::function<void(const std::string& work)> prepare = nullptr;
    unsigned long fileSizeLimit = 0;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. A failing case is then shown by its name instead of a dump of its contents.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Has to stay above kFailures: both are set up at program start in the order they are defined, and
// the table's rows copy this list.
const std::vector<std::string> kConvert{"in.mid", "out.kbx"};

// The extra arguments go after both names: {"/x"} gives in.mid out.kbx /x.
std::vector<std::string> convertWith(std::initializer_list<std::string> extra) {
    std::vector<std::string> args = kConvert;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Writes I0.TVQ to I127.TVQ, one for each program number, and the map that TooManyInstruments
// passes with --instruments. That row has no input, so a prompt would end the run before the 129th
// instrument is reached.
void putInstruments(const std::string& work) {
    for (int p = 0; p < 128; ++p) writeBytes(work + "/I" + std::to_string(p) + ".TVQ", instrumentFile(1));
    writeBytes(work + "/map.txt", {'*', ' ', 'I', '#', '\n'});
}

// Wrong usage exits with 2 and a failed conversion with 1. The two zero switches differ: /C:0
// gives 2 and a line without the source's name, while /T:0 gives 1 and names in.mid. SameName
// shows that names differing only in case count as one file.
const FailureCase kFailures[] = {
    {"UnknownSwitch", convertWith({"/x"}), song(), "", {}, 2, "pelkon: unknown switch /X (error 1)\n", true},
    {"ColonMissing", convertWith({"/c64"}), song(), "", {}, 2, "pelkon: switch /C needs ':' and a number (error 2)\n",
     true},
    {"SourceMissing", {"nosuch.mid", "out.kbx"}, {}, "", {}, 1,
     "pelkon: cannot open nosuch.mid: No such file or directory\n", false},
    {"TargetDirectoryMissing", {"in.mid", "no/out.kbx"}, song(), "", {}, 1,
     "pelkon: cannot open no/out.kbx: No such file or directory\n", false},
    {"DiskFull", {"in.mid", "out.kbx"}, largeSong(), "", {}, 1,
     "pelkon: cannot write a temporary file in ./: File too large\n", false, nullptr, 2 * 8192},
    {"SmpteDivision", kConvert, midiFile(0, 0xE728, {Track().end()}), "", {}, 1,
     "pelkon: in.mid: the division counts SMPTE frames, which cannot be converted (error 8)\n", true},
    {"NotMidi", kConvert, {'M', 'T', 'r', 'k', 0, 0, 0, 0}, "", {}, 1, "pelkon: in.mid: unknown file format (error 9)\n",
     true},
    {"FormatAbove2", kConvert, midiFile(3, 96, {Track().end()}), "", {}, 1,
     "pelkon: in.mid: unknown file format (error 9)\n", true},
    {"TooManyInstruments", {"--instruments", "map.txt", "in.mid", "out.kbx"}, tooManyInstruments(), "", {}, 1,
     "pelkon: in.mid: more than 128 instruments (error 10)\n", true, putInstruments},
    {"TooManyChannels", kConvert, tooManyChannels(), "", {}, 1,
     "pelkon: in.mid: more than 16 pairs of track and channel, one output channel each (error 11)\n", true},
    {"SameName", {"in.mid", "IN.MID"}, song(), "", {}, 1,
     "pelkon: in.mid: the source and the target are the same file (error 12)\n", true},
    {"TempoZero", convertWith({"/T:0"}), song(), "", {}, 1,
     "pelkon: in.mid: a music tempo of 0 (/T:0) gives no time base (error 13)\n", true},
    {"DivisionZero", kConvert, midiFile(0, 0, {Track().event(0, {0x90, 60, 100}).end(96)}), "", {}, 1,
     "pelkon: in.mid: the division and the tempo give less than one tick per second (error 14)\n", true},
    {"SetTempoZero", kConvert, midiFile(0, 96, {Track().event(0, {0x90, 60, 100}).tempo(96, 0).end()}), "", {}, 1,
     "pelkon: in.mid: a Set Tempo of 0 microseconds per quarter note (error 15)\n", true},
    {"DeltaTooLarge", kConvert, midiFile(0, 1, {Track().event(0x0FFFFFFF, {0x90, 60, 100}).end()}), "", {}, 1,
     "pelkon: in.mid: a delta time too large for the music file (error 16)\n", true},
    {"NoTracks", kConvert, headerChunk(1, 0, 96), "", {}, 1, "pelkon: in.mid: a format 1 file without tracks (error 17)\n",
     true},
    {"DataByteFirst", kConvert, midiFile(0, 96, {Track().raw({0x00, 60, 100}).end()}), "", {}, 1,
     "pelkon: in.mid: a data byte without running status (error 18)\n", true},
    {"StringsTooLong", convertWith({"/P"}), song(), std::string(30000, 't') + "\n" + std::string(30000, 'c') + "\n" +
                                                       std::string(30000, 'r') + "\n",
     {}, 1, "pelkon: in.mid: title, composer and remark too long for the music file (error 19)\n", true},
    {"ClockZero", convertWith({"/C:0"}), song(), "", {}, 2,
     "pelkon: a system clock speed of 0 (/C:0) puts every note at time 0 (error 20)\n", true},
    {"TargetIsMidi", {"in.mid", "other.mid"}, song(), "", {}, 1,
     "pelkon: in.mid: the target other.mid is a Standard MIDI File, kept as it is (are the names swapped?) (error 21)\n",
     true, [](const std::string& work) { writeBytes(work + "/other.mid", song()); }},
    {"Format2", kConvert, format2(), "", {}, 1, "pelkon: in.mid: format 2 (independent tracks) cannot be converted\n",
     true},
    {"NoNames", {}, {}, "", {}, 2,
     "pelkon: the MIDI file name and the KBX file name are missing\nTry 'pelkon --help' for more information.\n", false},
    {"OneName", {"in.mid"}, song(), "", {}, 2, "pelkon: the KBX file name is missing\nTry 'pelkon --help' for more information.\n",
     false},
    {"UnknownOption", convertWith({"--quiet=1"}), song(), "", {}, 2,
     "pelkon: option '--quiet' doesn't allow an argument\nTry 'pelkon --help' for more information.\n", false},
    {"EmptyAnswer", kConvert, withProgram(5), "\n", {}, 1,
     "pelkon: in.mid: no answer for the instrument of program 5 (Electric Piano 2) on track 0\n", false},
    {"EndOfInput", kConvert, withProgram(5), "", {}, 1,
     "pelkon: in.mid: no answer for the instrument of program 5 (Electric Piano 2) on track 0\n", false},
    {"InstrumentMissingSoundUnset", kConvert, withProgram(5), "piano\n", {}, 1,
     "pelkon: in.mid: instrument file PIANO.TVQ not found in the current directory (SOUND is not set) (error 4)\n",
     false},
    {"InstrumentMissingAlongSound", kConvert, withProgram(5), "piano\n", {"SOUND=/usr/share/tvq:/home/ana/tvq"}, 1,
     "pelkon: in.mid: instrument file PIANO.TVQ not found in the current directory or in SOUND "
     "(/usr/share/tvq:/home/ana/tvq) (error 4)\n",
     false},
};

class FailureLineTest : public ::testing::TestWithParam<FailureCase> {
protected:
    void SetUp() override {
        work = dir.path();
        const FailureCase& c = GetParam();
        // The file goes in before prepare runs, and both runs of the test then share this folder,
        // so the first must leave nothing that changes the outcome of the second.
        if (!c.source.empty()) writeBytes(work + "/in.mid", c.source);
        if (c.prepare) c.prepare(work);
    }
    RunResult run(bool oneFile) {
        const FailureCase& c = GetParam();
        RunOptions options;
        options.workingDirectory = work;
        options.input = c.input;
        options.environment = c.environment;
        // Points to a folder of its own, apart from the one that holds the source and the target.
        options.environment.push_back("TMPDIR=" + scratch.path());
        bool soundGiven = false;
        for (const std::string& e : c.environment) soundGiven = soundGiven || e.rfind("SOUND=", 0) == 0;
        // A SOUND inherited from the shell that runs the tests would change the message of
        // InstrumentMissingSoundUnset, which expects "SOUND is not set".
        if (!soundGiven) options.unset = {"SOUND"};
        options.errorsToOutput = oneFile;
        options.fileSizeLimit = c.fileSizeLimit;
        return runCommand(PELKON_BINARY, c.args, options);
    }

    TempDir dir;
    TempDir scratch;
    std::string work;
};

// Runs the case twice, first with the streams apart and then with both in one file, and uses the
// first run's standard output as the measure for the second.
TEST_P(FailureLineTest, NamedOnStandardErrorOnce) {
    const FailureCase& c = GetParam();
    RunResult apart = run(false);
    EXPECT_EQ(apart.status, c.status) << apart.output;
    EXPECT_EQ(apart.errors, c.line) << apart.output;

    RunResult together = run(true);
    EXPECT_EQ(together.status, c.status);
    // Drops just the final newline. A two-line message keeps the one inside it and is counted as
    // one block.
    std::string line = c.line.substr(0, c.line.size() - 1);
    EXPECT_EQ(countOf(together.output, line), c.repeatsConsole ? 0 : 1) << together.output;
    // What is on standard output alone stays as it was, line for line.
    std::string console = together.output;
    // Cuts the message out together with its newline, so the rest can be compared byte for byte. A
    // line that repeats the console was never added to the shared file, so there is nothing to
    // cut.
    if (!c.repeatsConsole) console.erase(console.find(c.line), c.line.size());
    EXPECT_EQ(console, apart.output);
}

// The row's name becomes the last part of the test's name, as in
// Table/FailureLineTest.NamedOnStandardErrorOnce/DiskFull. GoogleTest therefore needs names that
// are unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FailureLineTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pelkon::testing
