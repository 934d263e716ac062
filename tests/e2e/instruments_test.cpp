// The real binary asking for instrument files: answers on standard input,
// SOUND in the environment, instrument files in temp directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "conv_support.h"
#include "files.h"
#include "midi_builder.h"

namespace pelkon::testing {
namespace {

const char kPrompt[] = " Enter instrument name:";

// Each test gets a fixture object of its own, so its temp directory starts without files. The
// program runs in work, which is its current directory, while snd1 and snd2 stand ready to be
// named in SOUND. The tests place instrument files in these three, then call convert, which keeps
// the target in targetBytes.
class InstrumentsBinary : public ::testing::Test {
protected:
    void SetUp() override {
        char real[PATH_MAX];
        // A failed assertion in SetUp keeps the test body from running. With root left empty, the
        // mkdir calls below would aim at /work and its like instead of the temp directory.
        ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
        root = real;
        for (const char* sub : {"work", "snd1", "snd2"}) ::mkdir((root + "/" + sub).c_str(), 0755);
    }

    // The program sees a pipe or file as standard input, holding the whole of input from the
    // start. Names in unset are taken out of the environment, so a SOUND set on the developer's
    // machine cannot supply files. The tests of failing runs read an empty targetBytes as no
    // target written.
    RunResult convert(const Bytes& midi, const std::string& input, const std::vector<std::string>& environment,
                      const std::vector<std::string>& unset = {}) {
        writeBytes(root + "/work/in.mid", midi);
        RunOptions options;
        options.workingDirectory = root + "/work";
        options.input = input;
        options.environment = environment;
        options.unset = unset;
        RunResult r = runCommand(PELKON_BINARY, {"in.mid", "out.kbx"}, options);
        targetBytes = readBytes(root + "/work/out.kbx");
        return r;
    }

    TempDir dir;
    std::string root;  // the temp dir as the system reports it
    Bytes targetBytes;
};

TEST_F(InstrumentsBinary, SeveralTracksAndInstrumentsWithAnswersOnStandardInput) {
    writeBytes(root + "/work/PIANO.TVQ", instrumentFile(1));
    writeBytes(root + "/snd1/bass.tvq", instrumentFile(2));
    writeBytes(root + "/snd2/DRUMS.TVQ", instrumentFile(3));
    writeBytes(root + "/snd2/PIANO.TVQ", instrumentFile(4));  // the current directory's wins
    Track piano, bass, drums;
    piano.event(0, {0xC0, 0}).event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end();
    bass.event(0, {0xC1, 32}).event(0, {0x91, 40, 100}).event(96, {0x81, 40, 0}).end();
    drums.event(0, {0xC9, 0}).event(48, {0x99, 36, 100}).event(0, {0x89, 36, 0}).end();
    // The three answers differ in form on purpose: lower case for PIANO.TVQ, a carriage return
    // before the line end for bass.tvq, and another extension for DRUMS.TVQ. The last two files
    // lie in different directories, so both parts of SOUND, split at the semicolon, must be
    // searched.
    RunResult r = convert(midiFile(1, 96, {piano, bass, drums}), "piano\nbass\r\nDRUMS.INS\n",
                          {"SOUND=" + root + "/snd1;" + root + "/snd2"});
    ASSERT_EQ(r.status, 0) << r.output;

    EXPECT_NE(r.output.find(" Change instrument to 00 on Channel 00\n Enter instrument name:\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(" Change instrument to 32 on Channel 01\n Enter instrument name:\n"), std::string::npos);
    EXPECT_NE(r.output.find(" Change instrument to 00 on Channel 09\n Enter instrument name:\n"), std::string::npos);
    EXPECT_EQ(countIn(r.output, kPrompt), 3u);

    // The 16-bit values are low byte first. The instrument block starts at 37, after 20 header
    // bytes, 16 channel flags and one count byte; three 16-byte rows put the music at 37 + 48 =
    // 85. A quarter note without a Set Tempo lasts half a second, 32 ticks of the 64 Hz clock.
    Bytes expected{'K', 'W', 'A', 'Z', 0x00, 0x01, 37, 0x00, 85, 0x00, 32, 0x00, 64, 0x00, 0, 0, 0, 0, 0, 0};
    // One flag for each output channel. Three are set, the first three, because source channel 09
    // is moved to output channel 2.
    Bytes inUse(16, 0);
    inUse[0] = inUse[1] = inUse[2] = 1;
    append(expected, inUse);
    expected.push_back(3);
    append(expected, instrumentRow(1));
    append(expected, instrumentRow(2));
    append(expected, instrumentRow(3));
    // The first byte of an event is its distance in ticks from the event before, so 48 source
    // ticks become 48 x 32 / 96 = 16, or 0x10. Tracks are merged by time, and events at the same
    // time keep track order. A program change carries the instrument's row number, not the source
    // program: 32 becomes 1.
    append(expected, {0x00, 0xC0, 0x00, 0x00, 0x90, 60, 100,   // track 0 -> channel 0, instrument 0
                      0x00, 0xC1, 0x01, 0x00, 0x91, 40, 100,   // track 1 -> channel 1, instrument 1
                      0x00, 0xC2, 0x02,                        // track 2 -> channel 2, instrument 2
                      0x10, 0x92, 36, 100, 0x00, 0x82, 36, 0,  // time 48
                      0x10, 0x80, 60, 0, 0x00, 0x81, 40, 0,    // time 96
                      0x00, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(targetBytes, expected);
}

// Answers from a file or a pipe: a name not found ends the job, so no later
// answer slips onto another prompt (the terminal, where the prompt repeats,
// is tried in tests/scripts/terminal_tmux_test.sh).
TEST_F(InstrumentsBinary, PipedTypoEndsTheJob) {
    writeBytes(root + "/work/PIANO.TVQ", instrumentFile(1));
    writeBytes(root + "/work/BASS.TVQ", instrumentFile(2));
    Track piano, bass;
    piano.event(0, {0xC0, 0}).event(0, {0x90, 60, 100}).end();
    bass.event(0, {0xC1, 32}).event(0, {0x91, 40, 100}).end();
    // Both real names follow the typo. If the prompt were repeated, bass would answer for program
    // 0 and piano for program 32, and the job would end well with the instruments swapped.
    RunResult r = convert(midiFile(1, 96, {piano, bass}), "pinao\nbass\npiano\n", {}, {"SOUND"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(" Change instrument to 00 on Channel 00\n Enter instrument name:\n"
                            "Instrument file not found!\n\nError XX04 : Cannot open file - PINAO.TVQ\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(countIn(r.output, kPrompt), 1u);
    EXPECT_EQ(r.output.find("Change instrument to 32"), std::string::npos) << r.output;
    EXPECT_EQ(r.errors,
              "pelkon: in.mid: instrument file PINAO.TVQ not found in the current directory (SOUND is not set) "
              "(error 4)\n");
    EXPECT_TRUE(targetBytes.empty());
}

TEST_F(InstrumentsBinary, EmptyAnswerOrEndOfInputEndsTheJob) {
    writeBytes(root + "/work/PIANO.TVQ", instrumentFile(1));
    Track t;
    t.event(0, {0xC0, 5}).event(0, {0x90, 60, 100}).end();
    struct Case {
        const char* input;
        std::size_t prompts;
    };
    // The last case puts a valid name after the empty line: an empty answer must end the job
    // there, not lead to a second try that reads piano.
    for (const Case& c : {Case{"", 1}, Case{"\n", 1}, Case{"\npiano\n", 1}}) {
        SCOPED_TRACE(c.input);
        const char* input = c.input;
        RunResult r = convert(midiFile(0, 96, {t}), input, {}, {"SOUND"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output.find("Error"), std::string::npos) << r.output;
        EXPECT_EQ(r.errors, "pelkon: in.mid: no answer for the instrument of program 5 (Electric Piano 2) on track 0\n");
        EXPECT_TRUE(targetBytes.empty());
        EXPECT_EQ(countIn(r.output, kPrompt), c.prompts);
        EXPECT_NE(r.output.find(" Change instrument to 05 on Channel 00\n"), std::string::npos);
    }
}

TEST_F(InstrumentsBinary, FileThatCannotBeOpenedNamesItsPath) {
    // A socket or a FIFO exists and is no directory, but it is no file to
    // read: error 4, also for root, and no wait for a writer.
    Track t;
    t.event(0, {0xC0, 5}).end();
    for (const char* kind : {"socket", "fifo"}) {
        SCOPED_TRACE(kind);
        std::string path = root + "/snd1/PIANO.TVQ";
        ::unlink(path.c_str());
        if (std::string(kind) == "socket") {
            makeSocketFile(path);
        } else {
            // mkfifo fails when the name exists, so the unlink above has to clear the socket left
            // by the round before.
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        }
        auto started = std::chrono::steady_clock::now();
        RunResult r = convert(midiFile(0, 96, {t}), "piano\n", {"SOUND=" + root + "/snd1"});
        // A plain open of a FIFO for reading blocks until a writer comes, and none does here; the
        // time limit tells such a wait from a prompt refusal.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 10.0);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("\nError XX04 : Cannot open file - " + path + "\n"), std::string::npos) << r.output;
        EXPECT_TRUE(targetBytes.empty());
    }
}

// Reads from `fd` until `text` has arrived or the time is up.
bool waitFor(int fd, std::string& seen, const std::string& text, int milliseconds) {
    // The deadline is fixed once, so output that trickles in cannot stretch the wait. Because seen
    // is kept between calls, text split over two reads is still found, and text that came early
    // counts for a later call.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (seen.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the remaining time decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return seen.find(text) != std::string::npos;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

TEST_F(InstrumentsBinary, PromptReachesAPipeBeforeTheProgramWaits) {
    writeBytes(root + "/work/PIANO.TVQ", instrumentFile(1));
    writeBytes(root + "/work/ORGAN.TVQ", instrumentFile(2));
    Track t;
    t.event(0, {0xC0, 5}).event(0, {0xC0, 6}).end();
    writeBytes(root + "/work/in.mid", midiFile(0, 96, {t}));
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        // The child must drop its own copy of toChild[1]; while any write end is open, its
        // standard input never reaches the end.
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
        // _exit leaves without running the cleanup inherited from the parent test process. Either
        // status fails the check for 0 below.
        if (::chdir((root + "/work").c_str()) != 0) ::_exit(126);
        ::unsetenv("SOUND");
        ::execl(PELKON_BINARY, PELKON_BINARY, "in.mid", "out.kbx", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::string seen;
    // Each answer is written only once its prompt has arrived.
    bool first = waitFor(fromChild[0], seen, " Change instrument to 05 on Channel 00\n Enter instrument name:", 10000);
    EXPECT_TRUE(first) << seen;
    if (first) {
        EXPECT_EQ(::write(toChild[1], "piano\n", 6), 6);
    }
    bool second = first && waitFor(fromChild[0], seen, " Change instrument to 06 on Channel 00\n Enter instrument name:", 10000);
    EXPECT_TRUE(second) << seen;
    if (second) {
        EXPECT_EQ(::write(toChild[1], "organ\n", 6), 6);
    }
    ::close(toChild[1]);
    // The text is one the program does not print, so the call reads on until the output closes or
    // the time is up, and the result is ignored. Draining the pipe also keeps the child from
    // blocking on a full one.
    waitFor(fromChild[0], seen, "\x01\x02never", 10000);  // the rest, up to the end of the output
    ::close(fromChild[0]);
    int status = 0;
    // A child that missed a prompt may still be running, and waitpid would then hang. The
    // assertion comes only after this, so the child is reaped and the pipes are closed even when
    // the test fails.
    if (!second) ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_EQ(instrumentBlock(readBytes(root + "/work/out.kbx")), concat({instrumentRow(1), instrumentRow(2)}));
}

TEST_F(InstrumentsBinary, UnreadablePermissionsWhenNotRoot) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens files whatever their permissions";
    writeBytes(root + "/snd1/PIANO.TVQ", instrumentFile(1));
    ::chmod((root + "/snd1/PIANO.TVQ").c_str(), 0);
    Track t;
    t.event(0, {0xC0, 5}).end();
    // SOUND ends in a slash here, and the expected path below has just one slash before the file
    // name.
    RunResult r = convert(midiFile(0, 96, {t}), "piano\n", {"SOUND=" + root + "/snd1/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("\nError XX04 : Cannot open file - " + root + "/snd1/PIANO.TVQ\n"), std::string::npos)
        << r.output;
    EXPECT_TRUE(targetBytes.empty());
}

}  // namespace
}  // namespace pelkon::testing
