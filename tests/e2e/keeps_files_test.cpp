// The user's files survive every slip and failure: the built program run on
// real files, each file checked byte for byte afterwards.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli_process.h"
#include "files.h"
#include "midi_builder.h"
#include "sanitizers.h"

namespace pelkon::testing {
namespace {

// Two program changes (two prompts) and a note.
Bytes song() {
    return midiFile(0, 96,
                    {Track().event(0, {0xC0, 1}).event(0, {0xC1, 2}).event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end()});
}

Bytes instrument(uint8_t seed) {
    Bytes file(52, 0xEE);
    for (int i = 0; i < 16; ++i) file[36 + static_cast<std::size_t>(i)] = static_cast<uint8_t>(seed + i);
    return file;
}

const Bytes kOldKbx = {'K', 'W', 'A', 'Z', 'o', 'l', 'd'};

class KeepsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        writeBytes(dir.file("song.mid"), song());
        writeBytes(dir.file("PIANO.TVQ"), instrument(1));
        writeBytes(dir.file("BASS.TVQ"), instrument(2));
    }
    RunResult run(const std::vector<std::string>& args, const std::string& input = "piano\nbass\n") {
        RunOptions options;
        options.workingDirectory = dir.path();
        options.input = input;
        options.unset = {"SOUND"};
        return runCommand(PELKON_BINARY, args, options);
    }
    // Every file of the directory with its bytes (links by their target).
    std::map<std::string, Bytes> snapshot() const {
        std::map<std::string, Bytes> all;
        for (const std::string& name : listDir(dir.path())) {
            char link[512];
            ssize_t n = readlink(dir.file(name).c_str(), link, sizeof link);
            struct stat st {};
            if (n >= 0) {
                all[name] = Bytes(link, link + n);
            } else if (stat(dir.file(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                all[name] = Bytes{'/'};  // a directory, and what it holds
                for (const std::string& inner : listDir(dir.file(name))) all[name + "/" + inner] = readBytes(dir.file(name + "/" + inner));
            } else {
                all[name] = readBytes(dir.file(name));
            }
        }
        return all;
    }
    Bytes converted() {
        TempDir other;
        writeBytes(other.file("song.mid"), song());
        writeBytes(other.file("PIANO.TVQ"), instrument(1));
        writeBytes(other.file("BASS.TVQ"), instrument(2));
        RunOptions options;
        options.workingDirectory = other.path();
        options.input = "piano\nbass\n";
        options.unset = {"SOUND"};
        EXPECT_EQ(runCommand(PELKON_BINARY, {"song.mid", "good.kbx"}, options).status, 0);
        return readBytes(other.file("good.kbx"));
    }
    TempDir dir;
};

struct Slip {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string line;  // the console's last line
    int status;
};

void PrintTo(const Slip& s, std::ostream* os) { *os << s.name; }

class Slips : public KeepsFiles, public ::testing::WithParamInterface<Slip> {};

// With a good song.kbx and three MIDI files in the folder, nothing is
// created, emptied or changed.
TEST_P(Slips, TouchNoFile) {
    const Slip& s = GetParam();
    writeBytes(dir.file("song.kbx"), converted());
    writeBytes(dir.file("b.mid"), song());
    writeBytes(dir.file("c.mid"), song());
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d", dir.file("linkdir").c_str()), 0);
    auto before = snapshot();
    RunResult r = run(s.args, s.input);
    EXPECT_EQ(r.status, s.status) << r.output;
    EXPECT_NE(r.output.find(s.line), std::string::npos) << r.output;
    EXPECT_TRUE(snapshot() == before) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Slips,
    ::testing::Values(
        Slip{"NamesSwapped", {"song.kbx", "song.mid"}, "", "Error XX21 : Target is a Standard MIDI File - SONG.MID\n", 1},
        Slip{"WildcardOfThreeMidiFiles", {"b.mid", "c.mid", "song.mid"}, "",
             "Error XX21 : Target is a Standard MIDI File - C.MID\n", 1},
        Slip{"MistypedSource", {"snog.mid", "song.kbx"}, "", "Error XX04 : Cannot open file - SNOG.MID\n", 1},
        Slip{"EmptyAnswer", {"song.mid", "song.kbx"}, "\n", " Enter instrument name:\n", 1},
        Slip{"EndOfInputAtTheSecondPrompt", {"song.mid", "song.kbx"}, "piano\n", " Enter instrument name:\n", 1},
        Slip{"TargetIsADirectory", {"song.mid", "."}, "", "Error XX04 : Cannot open file - .\n", 1},
        Slip{"TargetIsALinkToADirectory", {"song.mid", "linkdir"}, "", "Error XX04 : Cannot open file - LINKDIR\n", 1},
        Slip{"TargetWithATrailingSlash", {"song.mid", "new.kbx/"}, "", "Error XX04 : Cannot open file - NEW.KBX/\n", 1},
        Slip{"EmptyTargetName", {"song.mid", ""}, "piano\nbass\n", "Error XX04 : Cannot open file - \n", 1}),
    [](const ::testing::TestParamInfo<Slip>& info) { return std::string(info.param.name); });

TEST_F(KeepsFiles, FailureLeavesNoFileWhereNoneWas) {
    RunResult r = run({"song.mid", "new.kbx"}, "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"BASS.TVQ", "PIANO.TVQ", "song.mid"}));
}

TEST_F(KeepsFiles, SuccessReplacesTheOldTargetWhole) {
    writeBytes(dir.file("song.kbx"), kOldKbx);
    RunResult r = run({"song.mid", "song.kbx"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readBytes(dir.file("song.kbx")), converted());
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"BASS.TVQ", "PIANO.TVQ", "song.kbx", "song.mid"}));
}

// A link at the target's name is replaced by the new file; the file it led
// to stays as it was, whether the run fails or succeeds.
TEST_F(KeepsFiles, LinkAtTheTargetIsReplacedNotFollowed) {
    writeBytes(dir.file("victim"), kOldKbx);
    ASSERT_EQ(symlink("victim", dir.file("link.kbx").c_str()), 0);
    EXPECT_EQ(run({"missing.mid", "link.kbx"}).status, 1);
    char held[64] = {};
    EXPECT_EQ(readlink(dir.file("link.kbx").c_str(), held, sizeof held - 1), 6);
    EXPECT_EQ(readBytes(dir.file("victim")), kOldKbx);

    ASSERT_EQ(run({"song.mid", "link.kbx"}).status, 0);
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("link.kbx").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readBytes(dir.file("link.kbx")), converted());
    EXPECT_EQ(readBytes(dir.file("victim")), kOldKbx);
}

// Through a link to a device or a pipe the output is written as it is: the
// link stays, and so does what it leads to.
TEST_F(KeepsFiles, LinkToADeviceIsWrittenThrough) {
    ASSERT_EQ(symlink("/dev/null", dir.file("null.kbx").c_str()), 0);
    RunResult r = run({"song.mid", "null.kbx"});
    ASSERT_EQ(r.status, 0) << r.output;
    char held[64] = {};
    EXPECT_EQ(readlink(dir.file("null.kbx").c_str(), held, sizeof held - 1), 9);
    EXPECT_STREQ(held, "/dev/null");
    struct stat st {};
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A new file gets 0666 less the umask; a replaced file keeps its mode.
TEST_F(KeepsFiles, ModeOfTheNewTarget) {
    writeBytes(dir.file("old.kbx"), kOldKbx);
    ASSERT_EQ(chmod(dir.file("old.kbx").c_str(), 0604), 0);
    for (const char* name : {"fresh.kbx", "old.kbx"}) {
        RunOptions options;
        options.workingDirectory = dir.path();
        options.input = "piano\nbass\n";
        RunResult r = runCommand("/bin/sh", {"-c", std::string("umask 027; exec \"$0\" song.mid ") + name, PELKON_BINARY},
                                 options);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    struct stat fresh {}, old {};
    ASSERT_EQ(stat(dir.file("fresh.kbx").c_str(), &fresh), 0);
    ASSERT_EQ(stat(dir.file("old.kbx").c_str(), &old), 0);
    EXPECT_EQ(fresh.st_mode & 07777, 0640u);
    EXPECT_EQ(old.st_mode & 07777, 0604u);
}

// The program started by its full path from a directory it cannot write:
// the spill file and the new target go where the target goes.
TEST_F(KeepsFiles, ReadOnlyProgramAndCurrentDirectories) {
    TempDir out;
    std::string bin = dir.file("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(PELKON_BINARY, (bin + "/pelkon").c_str()), 0);
    ASSERT_EQ(chmod(bin.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    RunOptions options;
    options.workingDirectory = dir.path();
    options.input = "piano\nbass\n";
    RunResult r = runCommand(bin + "/pelkon", {"song.mid", out.file("song.kbx")}, options);
    chmod(dir.path().c_str(), 0755);
    chmod(bin.c_str(), 0755);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readBytes(out.file("song.kbx")), converted());
    EXPECT_EQ(listDir(out.path()), (std::vector<std::string>{"song.kbx"}));
}

// Many runs at once in one folder, half of them over old targets.
TEST_F(KeepsFiles, SixtyFourParallelRunsInOneFolder) {
    constexpr int kRuns = 64;
    // Each spills (more than 8 KiB of music) and has a note of its own;
    // under running status and delta 0 the music is the track as it is.
    auto sourceOf = [](int k) {
        auto key = static_cast<uint8_t>(k);
        Track t;
        t.raw({0x00, 0x90, key, 64});
        for (int i = 0; i < 3000 + 10 * k; ++i) t.raw({0x00, key, 64});
        return midiFile(0, 96, {t.end()});
    };
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int k = 0; k < kRuns; ++k) {
        std::string n = std::to_string(k);
        writeBytes(dir.file("s" + n + ".mid"), sourceOf(k));
        if (k % 2) writeBytes(dir.file("o" + n + ".kbx"), kOldKbx);
        runs.push_back(std::make_unique<ChildProcess>(PELKON_BINARY, std::vector<std::string>{"s" + n + ".mid", "o" + n + ".kbx"},
                                                      dir.path()));
    }
    for (int k = 0; k < kRuns; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(runs[static_cast<std::size_t>(k)]->wait(), 0);
        Bytes target = readBytes(dir.file("o" + std::to_string(k) + ".kbx"));
        Bytes source = sourceOf(k);
        ASSERT_GE(target.size(), 37u);
        EXPECT_EQ(Bytes(target.begin() + le16(target, 8), target.end()), Bytes(source.begin() + 22, source.end()));
    }
    for (const std::string& name : listDir(dir.path())) {
        EXPECT_TRUE(name.find("pelkon") == std::string::npos) << name;
    }
    EXPECT_EQ(listDir(dir.path()).size(), 3u + 2u * kRuns);
}

// ---- Out of memory ----


struct LimitedRun {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
};

// One run under an address-space limit, its console to a file.
LimitedRun runLimited(const TempDir& dir, rlim_t bytes, const std::vector<std::string>& args) {
    std::string console = dir.file("console.txt");
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || chdir(dir.path().c_str()) != 0) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(124);
        std::vector<char*> argv{const_cast<char*>(PELKON_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PELKON_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    LimitedRun r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    Bytes text = readBytes(console);
    r.output.assign(text.begin(), text.end());
    return r;
}

// From the limit where the program first prints its banner up to the one
// where the conversion succeeds, in fine steps: every run ends with the
// target converted or with error 3, the old target untouched and no file
// left; never a crash or an abort.
TEST(OutOfMemory, EveryLimitEndsCleanly) {
#ifdef PELKON_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer needs more address space than any limit leaves";
#endif
    TempDir dir;
    Track t;
    t.text(0, 0x01, std::string(1500000, 'x'));  // a long text: the console buffers it
    for (int i = 0; i < 100000; ++i) t.event(0, {0x90, 60, 64});
    writeBytes(dir.file("big.mid"), midiFile(0, 96, {t.end()}));
    writeBytes(dir.file("out.kbx"), kOldKbx);

    auto succeeds = [&](rlim_t limit) { return runLimited(dir, limit, {"big.mid", "out.kbx"}).status == 0; };
    auto starts = [&](rlim_t limit) {
        return runLimited(dir, limit, {"big.mid", "out.kbx"}).output.find("Standard Midi File") != std::string::npos;
    };
    rlim_t low = 1 << 20, high = rlim_t{1} << 31;
    ASSERT_TRUE(succeeds(high));
    writeBytes(dir.file("out.kbx"), kOldKbx);
    for (rlim_t a = low, b = high; b - a > 4096;) {  // the smallest limit that succeeds
        rlim_t mid = a + (b - a) / 2;
        (succeeds(mid) ? b : a) = mid;
        high = b;
        writeBytes(dir.file("out.kbx"), kOldKbx);
    }
    for (rlim_t a = low, b = high; b - a > 4096;) {  // the smallest that reaches the banner
        rlim_t mid = a + (b - a) / 2;
        (starts(mid) ? b : a) = mid;
        low = b;
    }
    ASSERT_LT(low, high);
    int failures = 0;
    const rlim_t step = (high - low) / 200 + 1;
    for (rlim_t limit = low; limit <= high; limit += step) {
        SCOPED_TRACE(limit);
        LimitedRun r = runLimited(dir, limit, {"big.mid", "out.kbx"});
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.output.substr(0, 400);
        if (r.status == 1) {
            ++failures;
            EXPECT_NE(r.output.find("Error XX03 : Memory allocation error -"), std::string::npos) << r.output.substr(0, 400);
            EXPECT_EQ(readBytes(dir.file("out.kbx")), kOldKbx);
        }
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"big.mid", "console.txt", "out.kbx"}));
        writeBytes(dir.file("out.kbx"), kOldKbx);
    }
    EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace pelkon::testing
