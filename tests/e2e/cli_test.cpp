#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "cli_text.h"
#include "files.h"
#include "midi_builder.h"

namespace pelkon::testing {
namespace {

Bytes song() {
    return midiFile(0, 96, {Track().event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end()});
}
const Bytes kSongMusic{0x00, 0x90, 60, 100, 0x20, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00};
const Bytes kOldKbx{'K', 'W', 'A', 'Z', 'o', 'l', 'd'};

// What the open descriptors of a process lead to, by their links in /proc.
std::vector<std::string> openFilesOf(pid_t pid) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> found;
    for (const std::string& fd : listDir(fds)) {
        char link[4096];
        ssize_t n = readlink((fds + "/" + fd).c_str(), link, sizeof link);
        if (n > 0) found.emplace_back(link, static_cast<std::size_t>(n));
    }
    return found;
}

// The built program linked into a temp directory: the program's directory,
// and for most runs the target's too. `scratch` is the runs' TMPDIR.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        program = dir.file("pelkon");
        ASSERT_EQ(symlink(PELKON_BINARY, program.c_str()), 0);
        writeBytes(dir.file("song.mid"), song());
    }
    RunResult runIn(const std::vector<std::string>& args, const std::string& input = "") {
        RunOptions options;
        options.workingDirectory = dir.path();
        options.input = input;
        options.environment = {tmpdir()};
        return runCommand(program, args, options);
    }
    std::vector<std::string> files() const { return listDir(dir.path()); }
    std::string tmpdir() const { return "TMPDIR=" + scratch.path(); }
    // Spill files and stand-ins in the program's directory or TMPDIR.
    std::vector<std::string> strays() const { return strayFiles({dir.path(), scratch.path()}); }

    TempDir dir;
    TempDir scratch;
    std::string program;
    const std::vector<std::string> untouched{"pelkon", "song.mid"};
    const std::vector<std::string> converted{"out.kbx", "pelkon", "song.mid"};
};

TEST_F(CliTest, NoArgumentsPrintsUsage) {
    RunResult r = runIn({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.output, kBanner + kUsage);
    EXPECT_EQ(r.errors,
              "pelkon: the MIDI file name and the KBX file name are missing\n"
              "Try 'pelkon --help' for more information.\n");
    EXPECT_EQ(files(), untouched);
}

TEST_F(CliTest, HelpAndVersion) {
    RunResult help = runIn({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.compare(0, kBanner.size() + kUsage.size(), kBanner + kUsage), 0) << help.output;
    for (const char* part : {"--instruments FILE", "--exact-timing", "-h, --help", "--version", "SOUND", "':' or ';'",
                             "Exit status", "128+N"}) {
        EXPECT_NE(help.output.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(help.errors, "");
    EXPECT_EQ(runIn({"-h"}).output, help.output);
    RunResult version = runIn({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, "pelkon " PELKON_VERSION "\n" + kVersionNotice);
    EXPECT_EQ(files(), untouched);
}

// After "--" every argument is a file name: "--help" is a source like any
// other, converted, and neither the help nor a refusal.
TEST_F(CliTest, HelpAfterTheEndOfOptionsIsAFileName) {
    writeBytes(dir.file("--help"), song());
    RunResult r = runIn({"--", "--help", "out.kbx"});
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_EQ(r.output.find("USAGE"), std::string::npos) << r.output;
    Bytes kbx = readBytes(dir.file("out.kbx"));
    ASSERT_GE(kbx.size(), kSongMusic.size());
    EXPECT_EQ(Bytes(kbx.end() - static_cast<long>(kSongMusic.size()), kbx.end()), kSongMusic);
    // Before "--" it is the help, wherever it stands.
    RunResult help = runIn({"song.mid", "other.kbx", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Options (before --"), std::string::npos) << help.output;
    EXPECT_FALSE(exists(dir.file("other.kbx")));
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string tail;  // what follows the banner
};

// Test names in listings, not the bytes of the case.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const RefusalCase kRefusals[] = {
    {"UnknownSwitch", {"song.mid", "out.kbx", "/x"}, 2, "\nError XX01 : Unknown switch - /X\n"},
    {"PWithMore", {"/Px", "song.mid", "out.kbx"}, 2, "\nError XX01 : Unknown switch - /P\n"},
    {"BareSlash", {"song.mid", "/", "out.kbx"}, 2, "\nError XX01 : Unknown switch - /\n"},
    {"ColonMissing", {"song.mid", "out.kbx", "/c64"}, 2, "\nError XX02 : ':' missing in switch /C\n"},
    {"OneName", {"song.mid", "/P"}, 2, kUsage},
    {"SameNameOtherCase", {"song.mid", "SONG.MID"}, 1, "\nError XX12 : Same filename for source and target\n"},
    {"SameFileDotSlash", {"song.mid", "./song.mid"}, 1, "\nError XX12 : Same filename for source and target\n"},
    {"SameFileHardLink", {"song.mid", "hard.mid"}, 1, "\nError XX12 : Same filename for source and target\n"},
    {"SameFileSymlink", {"soft.mid", "song.mid"}, 1, "\nError XX12 : Same filename for source and target\n"},
};

class CliRefusalTest : public CliTest, public ::testing::WithParamInterface<RefusalCase> {};

// Nothing is created and the source is left as it was.
TEST_P(CliRefusalTest, RefusedBeforeAnyFile) {
    const RefusalCase& c = GetParam();
    ASSERT_EQ(link(dir.file("song.mid").c_str(), dir.file("hard.mid").c_str()), 0);
    ASSERT_EQ(symlink("song.mid", dir.file("soft.mid").c_str()), 0);
    RunResult r = runIn(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, kBanner + c.tail);
    EXPECT_EQ(files(), (std::vector<std::string>{"hard.mid", "pelkon", "soft.mid", "song.mid"}));
    EXPECT_EQ(readBytes(dir.file("song.mid")), song());
}

INSTANTIATE_TEST_SUITE_P(Table, CliRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(CliTest, ConvertsWithRelativeAndAbsoluteNames) {
    RunResult r = runIn({"song.mid", "out.kbx"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find('\033'), std::string::npos);  // no terminal: no control sequence
    EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
    Bytes relative = readBytes(dir.file("out.kbx"));
    EXPECT_EQ(Bytes(relative.begin() + 37, relative.end()), kSongMusic);
    EXPECT_EQ(files(), converted);

    RunResult a = runIn({"--", dir.file("song.mid"), dir.file("abs.kbx")});
    EXPECT_EQ(a.status, 0) << a.output;
    EXPECT_EQ(readBytes(dir.file("abs.kbx")), relative);
    EXPECT_EQ(files(), (std::vector<std::string>{"abs.kbx", "out.kbx", "pelkon", "song.mid"}));
}

// Music data far beyond the 8192-byte buffer and the 65,520-byte copy step:
// spilled, copied back in order, and the spill file gone afterwards.
TEST_F(CliTest, LargeMusicGoesThroughTheSpillFile) {
    Track track;
    Bytes expected;
    track.event(0, {0x90, 0, 1});
    append(expected, {0x00, 0x90, 0, 1});
    for (uint32_t i = 1; i < 70000; ++i) {
        uint8_t key = static_cast<uint8_t>(i % 128), velocity = static_cast<uint8_t>(1 + i % 127);
        track.event(i % 4 == 0 ? 2 : 0, {key, velocity});  // running status; 2 ticks = 1 output tick
        append(expected, {static_cast<uint8_t>(i % 4 == 0 ? 1 : 0), key, velocity});
    }
    track.end();
    append(expected, {0x00, 0xFF, 0x2F, 0x00});
    writeBytes(dir.file("big.mid"), midiFile(0, 64, {track}));
    RunResult r = runIn({"big.mid", "big.kbx"});
    EXPECT_EQ(r.status, 0) << r.output.substr(0, 300);
    Bytes out = readBytes(dir.file("big.kbx"));
    ASSERT_GT(expected.size(), 3 * 65520u);
    ASSERT_EQ(out.size(), 37 + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 37));
    EXPECT_EQ(files(), (std::vector<std::string>{"big.kbx", "big.mid", "pelkon", "song.mid"}));
}

// A file-size limit ends the spill write short: "Disk full", not the end of
// the process; the old target stays as it was and no file of the run is
// left.
TEST_F(CliTest, FileSizeLimitIsDiskFull) {
    Track track;
    track.event(0, {0x90, 60, 100});
    for (int i = 0; i < 20000; ++i) track.event(0, {60, 100});
    track.end();
    writeBytes(dir.file("big.mid"), midiFile(0, 96, {track}));
    writeBytes(dir.file("big.kbx"), kOldKbx);
    ChildProcess child(program, {"big.mid", "big.kbx"}, dir.path(), 2 * 8192, "", {tmpdir()});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 1) << child.output().substr(0, 300);
    EXPECT_EQ(countOf(child.output(), "\nError XX07 : Disk full\n"), 1) << child.output().substr(0, 300);
    EXPECT_EQ(readBytes(dir.file("big.kbx")), kOldKbx);
    EXPECT_EQ(files(), (std::vector<std::string>{"big.kbx", "big.mid", "pelkon", "song.mid"}));
    EXPECT_EQ(strays(), std::vector<std::string>{});
}

TEST_F(CliTest, ExistingTargetIsReplaced) {
    writeBytes(dir.file("out.kbx"), Bytes(5000, 0xEE));
    RunResult r = runIn({"song.mid", "out.kbx"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readBytes(dir.file("out.kbx")).size(), 37 + kSongMusic.size());
}

TEST_F(CliTest, TargetThatCannotBeCreated) {
    RunResult r = runIn({"song.mid", "nodir/out.kbx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, kBanner + "\nError XX04 : Cannot open file - NODIR/OUT.KBX\n");
    EXPECT_EQ(files(), untouched);
}

// The old target stays as it was; the new target and the spill file made
// before the source was opened leave nothing behind.
TEST_F(CliTest, MissingSource) {
    writeBytes(dir.file("out.kbx"), {1, 2, 3});
    RunResult r = runIn({"missing.mid", "out.kbx", "/P"}, "never\nread\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, kBanner + "\nError XX04 : Cannot open file - MISSING.MID\n");
    EXPECT_EQ(readBytes(dir.file("out.kbx")), (Bytes{1, 2, 3}));
    EXPECT_EQ(files(), converted);
    EXPECT_EQ(strays(), std::vector<std::string>{});
}

TEST_F(CliTest, ConversionFailureLeavesTheOldTarget) {
    writeBytes(dir.file("bad.mid"), trackChunk({0x00, 0xFF, 0x2F, 0x00}));
    writeBytes(dir.file("out.kbx"), kOldKbx);
    RunResult r = runIn({"bad.mid", "out.kbx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, kBanner + "\nError XX09 : Unknown file format\n");
    EXPECT_EQ(readBytes(dir.file("out.kbx")), kOldKbx);
    EXPECT_EQ(files(), (std::vector<std::string>{"bad.mid", "out.kbx", "pelkon", "song.mid"}));
    EXPECT_EQ(strays(), std::vector<std::string>{});
}

struct PromptCase {
    const char* name;
    std::string input;
    std::string title, composer, remark;
};

// Test names in listings, not the bytes of the case.
void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

const PromptCase kPrompts[] = {
    {"LineFeeds", "My title\nJ. S. Bach\n a remark \n", "My title", "J. S. Bach", " a remark "},
    {"CarriageReturnLineFeeds", "A\r\nBB\r\nCCC\r\n", "A", "BB", "CCC"},
    {"LoneCarriageReturnKept", "A\rB\n\nlast", "A\rB", "", "last"},
    {"InputEndsEarly", "only\n", "only", "", ""},
    {"ZeroByteEndsAnAnswer", std::string("ab\0cd\nC\0\nR\n", 11), "ab", "C", "R"},
};

class CliPromptTest : public CliTest, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(CliPromptTest, AnswersGoIntoTheTarget) {
    const PromptCase& c = GetParam();
    RunResult r = runIn({"/p", "song.mid", "out.kbx"}, c.input);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string prompts =
        kBanner + " Enter music title:  Enter name of composer:  Enter music remark: \n";
    EXPECT_EQ(r.output.compare(0, prompts.size(), prompts), 0) << r.output;
    Bytes out = readBytes(dir.file("out.kbx"));
    ASSERT_GE(out.size(), 37u);
    Bytes expected(out.begin(), out.begin() + 37);
    std::size_t next = 37;
    const std::pair<const std::string*, std::size_t> fields[] = {{&c.title, 14}, {&c.composer, 16}, {&c.remark, 18}};
    for (const auto& [text, field] : fields) {
        EXPECT_EQ(le16(out, field), text->empty() ? 0 : next);
        if (text->empty()) continue;
        expected.insert(expected.end(), text->begin(), text->end());
        expected.push_back(0);
        next += text->size() + 1;
    }
    EXPECT_EQ(le16(out, 8), next);
    append(expected, kSongMusic);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(files(), converted);
}

INSTANTIATE_TEST_SUITE_P(Table, CliPromptTest, ::testing::ValuesIn(kPrompts),
                         [](const ::testing::TestParamInfo<PromptCase>& info) { return info.param.name; });

// Each prompt is on the screen before the program waits for its answer.
TEST_F(CliTest, PromptShownBeforeTheAnswerIsRead) {
    ChildProcess child(program, {"song.mid", "out.kbx", "/P"}, dir.path());
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.readUntil(" Enter music title: ")) << child.output();
    child.write("Title\n");
    ASSERT_TRUE(child.readUntil(" Enter name of composer: ")) << child.output();
    child.write("Composer\n");
    ASSERT_TRUE(child.readUntil(" Enter music remark: ")) << child.output();
    child.write("Remark\n");
    EXPECT_EQ(child.wait(), 0) << child.output();
    Bytes out = readBytes(dir.file("out.kbx"));
    ASSERT_GE(out.size(), 37u);
    EXPECT_EQ(le16(out, 14), 37);
    EXPECT_EQ(le16(out, 16), 43);
    EXPECT_EQ(le16(out, 18), 52);
    EXPECT_EQ(le16(out, 8), 59);
}

// While the program waits at the first prompt, the new target and the spill
// file are open without a name, in the target's directory: no file of the
// run is seen there, in the program's directory or in TMPDIR, and an old
// target is still there as it was. Argument 0, with or without a directory,
// plays no part.
TEST_F(CliTest, NoFileOfTheRunHasANameWhileItLasts) {
    for (bool bareName : {false, true}) {
        SCOPED_TRACE(bareName ? "argument 0 without directory, over an old target"
                              : "argument 0 with directory, no target before");
        TempDir work;
        writeBytes(work.file("song.mid"), song());
        if (bareName) writeBytes(work.file("out.kbx"), kOldKbx);
        const std::vector<std::string> before = listDir(work.path());
        ChildProcess child(program, {"song.mid", "out.kbx", "/P"}, work.path(), 0, bareName ? "pelkon" : "",
                           {tmpdir()});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.readUntil(" Enter music title: ")) << child.output();
        EXPECT_EQ(listDir(work.path()), before);
        if (bareName) {
            EXPECT_EQ(readBytes(work.file("out.kbx")), kOldKbx);
        }
        EXPECT_EQ(files(), untouched);
        EXPECT_EQ(strays(), std::vector<std::string>{});
        int unnamedBesideTheTarget = 0;
        for (const std::string& open : openFilesOf(child.pid())) {
            bool unnamed = open.size() > 10 && open.compare(open.size() - 10, 10, " (deleted)") == 0;
            EXPECT_FALSE(unnamed && open.rfind(work.path() + "/", 0) != 0) << open;
            if (unnamed && open.rfind(work.path() + "/", 0) == 0) ++unnamedBesideTheTarget;
        }
        EXPECT_EQ(unnamedBesideTheTarget, 2);  // the new target and the spill file
        child.write("\n\n\n");
        EXPECT_EQ(child.wait(), 0) << child.output();
        EXPECT_EQ(files(), untouched);
        EXPECT_EQ(strays(), std::vector<std::string>{});
        EXPECT_EQ(listDir(work.path()), (std::vector<std::string>{"out.kbx", "song.mid"}));
        EXPECT_EQ(readBytes(work.file("out.kbx")).size(), 37 + kSongMusic.size());
    }
}

// Argument 0 without a directory part: the run is the same, and leaves
// nothing but the target.
TEST_F(CliTest, ProgramWithoutDirectoryPart) {
    RunOptions options;
    options.workingDirectory = dir.path();
    options.environment = {tmpdir()};
    RunResult r = runCommand("pelkon", {"song.mid", "out.kbx"}, options);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(files(), converted);
    EXPECT_EQ(strays(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelkon::testing
