#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/driver.h"
#include "cli_text.h"
#include "convert/time_base.h"
#include "fixture.h"

namespace pelkon::testing {
namespace {

// "$SRC" is an existing source, "$TGT" the target, "$DIR" the temp directory.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // What follows the banner, exactly; nullopt for a successful conversion,
    // whose listing is not looked at here.
    std::optional<std::string> tail;
    std::vector<std::string> filesAfter;  // directory listing afterwards
    uint16_t clockRate = 64;
    uint16_t tempoBpm = 120;
};

// Test names in listings, not the bytes of the case.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

const std::string kSwitchError1 = "\nError XX01 : Unknown switch - /";
const std::string kSwitchError2 = "\nError XX02 : ':' missing in switch /";
const std::string kSame = "\nError XX12 : Same filename for source and target\n";
const std::string kClockZero = "\nError XX20 : System clock speed of 0 puts every note at time 0\n";
const std::vector<std::string> kUntouched{"song.mid"};
const std::vector<std::string> kConverted{"out.kbx", "song.mid"};
// A refused option: nothing at all on standard output.
const std::string kNothingPrinted = "(nothing printed)";

const CommandLineCase kCases[] = {
    // Switch errors: letter upper-cased, nothing created, names not looked at.
    {"UnknownLetterAfterNames", {"$SRC", "$TGT", "/x"}, 2, kSwitchError1 + "X\n", kUntouched},
    {"PWithLetter", {"/PX", "$SRC", "$TGT"}, 2, kSwitchError1 + "P\n", kUntouched},
    {"PWithColon", {"$SRC", "/p:", "$TGT"}, 2, kSwitchError1 + "P\n", kUntouched},
    {"BareSlashEndsTheLine", {"$SRC", "$TGT", "/"}, 2, kSwitchError1 + "\n", kUntouched},
    {"CWithoutAnything", {"$SRC", "$TGT", "/C"}, 2, kSwitchError2 + "C\n", kUntouched},
    {"CWithoutColon", {"$SRC", "$TGT", "/c64"}, 2, kSwitchError2 + "C\n", kUntouched},
    {"TWithoutColon", {"/T100", "$SRC", "$TGT"}, 2, kSwitchError2 + "T\n", kUntouched},
    {"BadSwitchStopsBeforeNames", {"/Q", "$SRC"}, 2, kSwitchError1 + "Q\n", kUntouched},
    {"FirstBadSwitchWins", {"$SRC", "/C", "/x", "$TGT"}, 2, kSwitchError2 + "C\n", kUntouched},
    // Missing names: the usage text.
    {"NoArguments", {}, 2, kUsage, kUntouched},
    {"OneName", {"$SRC"}, 2, kUsage, kUntouched},
    {"OnlySwitches", {"/P", "/C:100"}, 2, kUsage, kUntouched, 100},
    {"DashDashOnly", {"--"}, 2, kUsage, kUntouched},
    // The decimal rule; switches in any place and case.
    // A clock of 0, however written, is refused before any file is made;
    // a later /C: puts it right.
    {"ClockZero", {"$SRC", "$TGT", "/C:0"}, 2, kClockZero, kUntouched, 0},
    {"ClockEmpty", {"$SRC", "$TGT", "/C:"}, 2, kClockZero, kUntouched, 0},
    {"ClockNoDigits", {"/c:abc", "$SRC", "$TGT"}, 2, kClockZero, kUntouched, 0},
    {"ClockLow16BitsZero", {"$SRC", "$TGT", "/C:65536"}, 2, kClockZero, kUntouched, 0},
    {"ClockZeroThenSet", {"/C:0", "$SRC", "$TGT", "/C:32"}, 0, std::nullopt, kConverted, 32},
    {"ClockZeroWithoutNames", {"/C:0", "$SRC"}, 2, kUsage, kUntouched, 0},
    {"ClockBlanksSkipped", {"$SRC", "$TGT", "/C: \t77"}, 0, std::nullopt, kConverted, 77},
    {"ClockLow16Bits", {"/C:70000", "$SRC", "$TGT"}, 0, std::nullopt, kConverted, 4464},
    {"TempoPlusSign", {"$SRC", "/T:+90", "$TGT"}, 0, std::nullopt, kConverted, 64, 90},
    {"TempoTrailingText", {"$SRC", "$TGT", "/t:90x"}, 0, std::nullopt, kConverted, 64, 90},
    {"TempoMinusOne", {"$SRC", "$TGT", "/T:-1"}, 0, std::nullopt, kConverted, 64, 65535},
    {"LastOfTwoWins", {"/C:10", "$SRC", "/c:20", "$TGT", "/T:60", "/t:200"}, 0, std::nullopt, kConverted, 20, 200},
    {"ThirdNameIgnored", {"$SRC", "$TGT", "$DIR/third.kbx"}, 0, std::nullopt, kConverted},
    // Names: absolute paths are names; "--" ends the switches.
    {"AbsoluteMissingSource", {"$DIR/x/a.mid", "$TGT"}, 1,
     "\nError XX04 : Cannot open file - $UDIR/X/A.MID\n", kUntouched},
    {"DashDashMakesNames", {"/C:100", "--", "/P", "$TGT"}, 1, "\nError XX04 : Cannot open file - /P\n",
     kUntouched, 100},
    {"DashDashBetweenNames", {"$SRC", "--", "$TGT"}, 0, std::nullopt, kConverted},
    // Dash options: known ones taken, any other refused on standard error
    // alone (no banner) before any file is made, and before any switch is
    // looked at; after "--" they are names.
    {"UnknownShortOption", {"-Q", "$SRC", "$TGT"}, 2, kNothingPrinted, kUntouched},
    {"UnknownLongOption", {"$SRC", "$TGT", "--quite"}, 2, kNothingPrinted, kUntouched},
    {"OptionBeforeBadSwitch", {"--bogus", "/x", "$SRC", "$TGT"}, 2, kNothingPrinted, kUntouched},
    {"BadOptionAfterBadSwitch", {"/x", "--bogus", "$SRC", "$TGT"}, 2, kNothingPrinted, kUntouched},
    {"BadSwitchBeforeGoodOption", {"/x", "--exact-timing", "$SRC", "$TGT"}, 2, kSwitchError1 + "X\n", kUntouched},
    {"CollectionOption", {"-u", "$SRC", "$TGT"}, 2, kNothingPrinted, kUntouched},
    {"BundleWithCollectionOption", {"-nv", "$SRC", "$TGT"}, 2, kNothingPrinted, kUntouched},
    {"MapWithoutFile", {"$SRC", "$TGT", "--instruments"}, 2, kNothingPrinted, kUntouched},
    {"MapWithEmptyFile", {"--instruments=", "$SRC", "$TGT"}, 2, kNothingPrinted, kUntouched},
    {"ExactTimingTaken", {"--exact-timing", "$SRC", "$TGT"}, 0, std::nullopt, kConverted},
    {"ExactTimingByPrefix", {"--exact", "$SRC", "$TGT"}, 0, std::nullopt, kConverted},
    // Equal names: by text after upper-casing, or by identity.
    {"SameNameOtherCase", {"$DIR/song.mid", "$DIR/SONG.MID"}, 1, kSame, kUntouched},
    {"SameFileOtherSpelling", {"$DIR/song.mid", "$DIR/./song.mid"}, 1, kSame, kUntouched},
};

std::string expand(std::string text, const std::string& dir) {
    const std::pair<std::string, std::string> tokens[] = {
        {"$SRC", dir + "/song.mid"}, {"$TGT", dir + "/out.kbx"}, {"$UDIR", upper(dir)}, {"$DIR", dir}};
    for (const auto& [token, value] : tokens) {
        for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token)) {
            text.replace(at, token.size(), value);
        }
    }
    return text;
}

class CommandLineTest : public PelkonTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, SwitchesAndNames) {
    const CommandLineCase& c = GetParam();
    Bytes song = midiFile(0, 96, {Track().event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end()});
    writeBytes(dir.file("song.mid"), song);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(expand(a, dir.path()));

    int status = run(args);

    EXPECT_EQ(status, c.status) << fake.output;
    if (c.tail == kNothingPrinted) {
        EXPECT_EQ(fake.output, "");
        EXPECT_EQ(countOf(fake.errors, "\n"), 2) << fake.errors;
        EXPECT_NE(fake.errors.find("\nTry 'pelkon --help' for more information.\n"), std::string::npos) << fake.errors;
        EXPECT_EQ(listDir(dir.path()), c.filesAfter);
        return;
    }
    ASSERT_EQ(fake.output.compare(0, kBanner.size(), kBanner), 0) << fake.output;
    std::string tail = fake.output.substr(kBanner.size());
    if (c.tail) {
        EXPECT_EQ(tail, expand(*c.tail, dir.path()));
    } else {
        EXPECT_EQ(tail.find("Error"), std::string::npos) << tail;
        EXPECT_GT(target().size(), 37u);
    }
    EXPECT_EQ(listDir(dir.path()), c.filesAfter);
    EXPECT_EQ(readBytes(dir.file("song.mid")), song);
    EXPECT_EQ(timing.clockRate, c.clockRate);
    EXPECT_EQ(timing.tempoBpm, c.tempoBpm);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

class AskStringsTest : public PelkonTest {};

// Answers are stored as typed; prompts come only after the source was loaded.
TEST_F(AskStringsTest, PromptsAfterLoadingAndAnswersKeptAsTyped) {
    writeBytes(dir.file("song.mid"), midiFile(0, 96, {Track().end()}));
    fake.answers = {" My title ", std::string(39, 'c'), ""};
    ASSERT_EQ(run({dir.file("song.mid"), dir.file("out.kbx"), "/p"}), 0) << fake.output;
    std::string prompts = " Enter music title:  Enter name of composer:  Enter music remark: \n";
    EXPECT_NE(fake.output.find(prompts), std::string::npos) << fake.output;
    EXPECT_EQ(job.musicTitle, " My title ");
    EXPECT_EQ(job.composerName, std::string(39, 'c'));
    EXPECT_EQ(job.musicRemark, "");
}

TEST_F(AskStringsTest, InputEndingEarlyLeavesTheRestEmpty) {
    writeBytes(dir.file("song.mid"), midiFile(0, 96, {Track().end()}));
    fake.answers = {"Only title"};
    ASSERT_EQ(run({dir.file("song.mid"), dir.file("out.kbx"), "/P"}), 0) << fake.output;
    EXPECT_EQ(job.musicTitle, "Only title");
    EXPECT_EQ(job.composerName, "");
    EXPECT_EQ(job.musicRemark, "");
}

TEST_F(AskStringsTest, NoPromptWhenTheSourceCannotBeOpened) {
    fake.answers = {"never read"};
    EXPECT_EQ(run({dir.file("missing.mid"), dir.file("out.kbx"), "/P"}), 1);
    EXPECT_EQ(fake.output.find("Enter"), std::string::npos) << fake.output;
    EXPECT_EQ(fake.answers.size(), 1u);
}

// Answers that leave the music no 16-bit offset are refused right after the
// prompts: no instrument is asked for, and the old target stays. One byte
// less and the run goes on to the instrument prompt.
TEST_F(AskStringsTest, StringsTooLongAreRefusedBeforeAnyInstrumentIsAsked) {
    Track t;
    t.event(0, {0xC0, 5}).event(0, {0x90, 60, 100}).end();
    writeBytes(dir.file("song.mid"), midiFile(0, 96, {t}));
    placeOldTarget();
    const std::string prompts = " Enter music title:  Enter name of composer:  Enter music remark: \n";
    fake.answers = {std::string(65000, 't'), "", std::string(497, 'r'), "piano"};
    EXPECT_EQ(run({dir.file("song.mid"), dir.file("out.kbx"), "/P"}), 1);
    EXPECT_EQ(fake.output,
              kBanner + prompts + "\nError XX19 : Title, composer and remark too long for the music file\n");
    EXPECT_EQ(fake.answers, std::deque<std::string>{"piano"});
    EXPECT_EQ(target(), kOldTarget);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"out.kbx", "song.mid"}));

    resetProgramState();
    fake.output.clear();
    fake.answers = {std::string(65000, 't'), "", std::string(496, 'r'), ""};  // 37 + 65,001 + 497 = 65,535
    EXPECT_EQ(run({dir.file("song.mid"), dir.file("out.kbx"), "/P"}), 1);
    EXPECT_EQ(fake.output.find("Error"), std::string::npos) << fake.output.substr(0, 300);
    EXPECT_NE(fake.output.find(" Enter instrument name:"), std::string::npos);
    EXPECT_TRUE(fake.answers.empty());
    EXPECT_EQ(target(), kOldTarget);
}

class JobSetupTest : public PelkonTest {};

// The new target first, then the spill file, then the source; a failed
// setup leaves the old target as it was and no file of its own.
TEST_F(JobSetupTest, MissingSourceLeavesTheOldTarget) {
    placeOldTarget();
    EXPECT_EQ(run({dir.file("missing.mid"), dir.file("out.kbx")}), 1);
    EXPECT_EQ(fake.output, kBanner + "\nError XX04 : Cannot open file - " + upper(dir.file("missing.mid")) + "\n");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out.kbx"});
    EXPECT_EQ(target(), kOldTarget);
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
}

// The new target is the first file made; the spill file is tried in the
// target's directory, then in the temporary directory, and fails in both.
TEST_F(JobSetupTest, SpillFileCannotBeCreated) {
    writeBytes(dir.file("song.mid"), midiFile(0, 96, {Track().end()}));
    for (bool oldTarget : {false, true}) {
        SCOPED_TRACE(oldTarget ? "over an old target" : "no target before");
        resetProgramState();
        fake.output.clear();
        fake.createCalls = 0;
        fake.failCreateFrom = 2;
        if (oldTarget) placeOldTarget();
        EXPECT_EQ(run({dir.file("song.mid"), dir.file("out.kbx")}), 1);
        EXPECT_EQ(fake.output, kBanner + "\nError XX04 : Cannot open file - TEMP FILE\n");
        EXPECT_EQ(fake.createCalls, 3);
        EXPECT_EQ(listDir(dir.path()), oldTarget ? (std::vector<std::string>{"out.kbx", "song.mid"})
                                                 : std::vector<std::string>{"song.mid"});
        if (oldTarget) {
            EXPECT_EQ(target(), kOldTarget);
        }
        EXPECT_EQ(strayFiles(), std::vector<std::string>{});
    }
}

// An old target whose first bytes cannot be read is not replaced blindly:
// it might be the MIDI file the names were meant to keep.
TEST_F(JobSetupTest, UnreadableOldTargetIsKept) {
    writeBytes(dir.file("song.mid"), midiFile(0, 96, {Track().end()}));
    placeOldTarget();
    fake.failReadAt = 1;  // the look at the target's first bytes
    EXPECT_EQ(run({dir.file("song.mid"), dir.file("out.kbx")}), 1);
    EXPECT_EQ(fake.output, kBanner + "\nError XX05 : Cannot read file - " + upper(dir.file("out.kbx")) + "\n");
    EXPECT_EQ(target(), kOldTarget);
    EXPECT_EQ(strayFiles(), std::vector<std::string>{});
}

TEST_F(JobSetupTest, TargetInMissingDirectory) {
    writeBytes(dir.file("song.mid"), midiFile(0, 96, {Track().end()}));
    EXPECT_EQ(run({dir.file("song.mid"), dir.file("no/out.kbx")}), 1);
    EXPECT_EQ(fake.output, kBanner + "\nError XX04 : Cannot open file - " + upper(dir.file("no/out.kbx")) + "\n");
    EXPECT_EQ(fake.errors, "pelkon: cannot open " + dir.file("no/out.kbx") + ": No such file or directory\n");
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"song.mid"});
}

// A read failure of the source still counts as loaded: the prompts follow,
// and the run then fails without making the target.
TEST_F(JobSetupTest, SourceReadFailureStillPrompts) {
    writeBytes(dir.file("song.mid"), midiFile(0, 96, {Track().end()}));
    fake.failReadAt = 1;
    fake.answers = {"t", "c", "r"};
    EXPECT_EQ(run({dir.file("song.mid"), dir.file("out.kbx"), "/P"}), 1);
    EXPECT_NE(fake.output.find("\nError XX05 : Cannot read file - " + upper(dir.file("song.mid")) + "\n"),
              std::string::npos)
        << fake.output;
    // The header stage then finds no header in what was read.
    EXPECT_EQ(fake.errors, "pelkon: cannot read " + dir.file("song.mid") + ": Input/output error\npelkon: " +
                               dir.file("song.mid") + ": unknown file format (error 9)\n");
    EXPECT_NE(fake.output.find(" Enter music remark: "), std::string::npos);
    EXPECT_TRUE(fake.answers.empty());
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"song.mid"});
}

TEST_F(JobSetupTest, SwitchNumberRule) {
    const std::pair<const char*, uint16_t> cases[] = {
        {"", 0},       {"abc", 0},  {"+", 0},      {"-", 0},          {"  \t12", 12}, {"+90", 90},
        {"90x", 90},   {"- 5", 0},  {"-1", 65535}, {"70000", 4464},   {"65536", 0},   {"-65535", 1},
        {"007", 7},    {"1 2", 1},  {"++1", 0},    {"4294967297", 1},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(readSwitchNumber(text), value) << '"' << text << '"';
}

}  // namespace
}  // namespace pelkon::testing
