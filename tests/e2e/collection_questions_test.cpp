// The collection's instrument questions through the built pelkon, with its
// standard error on a pseudo-terminal: what is asked, what an empty answer
// leaves open, and that nothing is asked unless standard input is the
// terminal too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "conv_support.h"
#include "files.h"
#include "midi_builder.h"

namespace pelkon::testing {
namespace {

// pelkon in `cwd` with standard error on a fresh pseudo-terminal, standard
// output in `outFile` (the terminal too for ""), and standard input the
// terminal too, or a pipe holding `piped` when that is given.
class TerminalRun {
public:
    TerminalRun(const std::vector<std::string>& args, const std::string& cwd, const std::string& outFile,
                const std::string* piped = nullptr) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        std::string slave = ::ptsname(master_);
        int in[2] = {-1, -1};
        if (piped && ::pipe(in) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setsid();
            int tty = ::open(slave.c_str(), O_RDWR);
            int out = outFile.empty() ? ::dup(tty) : ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (tty < 0 || out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::dup2(piped ? in[0] : tty, 0);
            ::dup2(out, 1);
            ::dup2(tty, 2);
            if (piped) {
                ::close(in[0]);
                ::close(in[1]);
            }
            ::unsetenv("SOUND");
            std::vector<char*> argv{const_cast<char*>(PELKON_BINARY)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(PELKON_BINARY, argv.data());
            ::_exit(127);
        }
        if (piped) {
            ::close(in[0]);
            if (::write(in[1], piped->data(), piped->size()) != static_cast<ssize_t>(piped->size())) {
                // the test sees what the program read
            }
            ::close(in[1]);
        }
    }
    ~TerminalRun() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    bool started() const { return pid_ > 0; }
    // Reads the terminal until `text` has appeared `times` times, for at
    // most ten seconds.
    bool waitFor(const std::string& text, std::size_t times = 1) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (countIn(screen_, text) < times) {
            if (std::chrono::steady_clock::now() > until || !readSome(100)) {
                if (std::chrono::steady_clock::now() > until) return false;
            }
        }
        return true;
    }
    void type(const std::string& text) {
        if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "type";
    }
    // Waits for the end (ten seconds at most); the exit status, or -1.
    int finish() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (status_ < 0 && std::chrono::steady_clock::now() < until) {
            readSome(50);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        while (readSome(0)) {
        }
        return status_;
    }
    const std::string& screen() const { return screen_; }

private:
    bool readSome(int millis) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, millis) <= 0) return false;
        char buffer[4096];
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        screen_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    std::string screen_;
};

// One program change and a note on `channel`.
Bytes song(uint8_t channel, std::vector<uint8_t> programs) {
    Track t;
    for (uint8_t program : programs) {
        t.event(0, {static_cast<uint8_t>(0xC0 | channel), program});
        t.event(0, {static_cast<uint8_t>(0x90 | channel), 60, 100}).event(48, {static_cast<uint8_t>(0x80 | channel), 60, 0});
    }
    t.end();
    return midiFile(0, 96, {t});
}

class CollectionQuestions : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(dir.file("midi").c_str(), 0755);
        ::mkdir(dir.file("out").c_str(), 0755);
        writeBytes(dir.file("midi/a.mid"), song(0, {25}));
        writeBytes(dir.file("midi/b.mid"), song(1, {33}));
        writeBytes(dir.file("midi/c.mid"), song(2, {25, 33}));
        writeBytes(dir.file("BASS.TVQ"), instrumentFile(3));
    }
    std::string results() const {
        Bytes out = readBytes(dir.file("run.out"));
        return std::string(out.begin(), out.end());
    }
    TempDir dir;
};

// An empty answer leaves its program open, its files fail, and the next
// question is still asked and answered.
TEST_F(CollectionQuestions, AnEmptyAnswerLeavesOneProgramOpen) {
    TerminalRun run({"-t", "out", "midi"}, dir.path(), dir.file("run.out"));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.waitFor("pelkon: program 25 (Acoustic Guitar (steel)), used by 2 files")) << run.screen();
    ASSERT_TRUE(run.waitFor(" Enter instrument name:")) << run.screen();
    run.type("\n");
    ASSERT_TRUE(run.waitFor("pelkon: program 33 (Electric Bass (finger)), used by 2 files")) << run.screen();
    ASSERT_TRUE(run.waitFor(" Enter instrument name:", 2)) << run.screen();
    run.type("bass\n");
    EXPECT_EQ(run.finish(), 1) << run.screen();
    std::string out = results();
    EXPECT_NE(out.find("failed\tmidi/a.mid\tout/a.kbx\t"), std::string::npos) << out;
    EXPECT_NE(out.find("converted\tmidi/b.mid\tout/b.kbx\tinstruments=BASS\t"), std::string::npos) << out;
    EXPECT_NE(out.find("failed\tmidi/c.mid\tout/c.kbx\t"), std::string::npos) << out;
    EXPECT_TRUE(exists(dir.file("out/b.kbx")));
    EXPECT_FALSE(exists(dir.file("out/a.kbx")));
}

// Standard error a terminal but standard input a pipe: the pipe is no
// person, nothing is asked, and the files that need an answer fail.
TEST_F(CollectionQuestions, NothingIsAskedFromAPipe) {
    std::string typedAhead = "bass\nbass\n";
    TerminalRun run({"-t", "out", "midi"}, dir.path(), dir.file("run.out"), &typedAhead);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.finish(), 1) << run.screen();
    EXPECT_EQ(run.screen().find("Enter instrument name"), std::string::npos) << run.screen();
    EXPECT_EQ(run.screen().find("used by"), std::string::npos) << run.screen();
    std::string out = results();
    EXPECT_EQ(countIn(out, "failed\t"), 3u) << out;
    EXPECT_EQ(listDir(dir.file("out")), std::vector<std::string>{});
}

// At a terminal without a map: the questions count down; a file left
// without an answer fails in words that speak of no map, said once (its
// result line, standard output and error being the one terminal).
TEST_F(CollectionQuestions, WithoutAMapNothingSpeaksOfOne) {
    TerminalRun run({"-t", "out", "midi"}, dir.path(), "", nullptr);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.waitFor("pelkon: program 25 (Acoustic Guitar (steel)), used by 2 files (question 1 of 2)\r\n"))
        << run.screen();
    run.type("\n");
    ASSERT_TRUE(run.waitFor("pelkon: program 33 (Electric Bass (finger)), used by 2 files (question 2 of 2)\r\n"))
        << run.screen();
    ASSERT_TRUE(run.waitFor(" Enter instrument name:", 2)) << run.screen();
    run.type("bass\n");
    EXPECT_EQ(run.finish(), 1) << run.screen();
    const std::string words =
        "no answer for program 25 (Acoustic Guitar (steel)); --instruments FILE answers it without asking";
    EXPECT_EQ(countIn(run.screen(), "failed\tmidi/a.mid\tout/a.kbx\t" + words + "\r\n"), 1u) << run.screen();
    EXPECT_EQ(countIn(run.screen(), words), 2u) << run.screen();  // a.mid and c.mid, once each
    EXPECT_EQ(run.screen().find("the map has"), std::string::npos) << run.screen();
    EXPECT_NE(run.screen().find("# the answers given, as lines for the map:\r\n33 bass  # Electric Bass (finger)\r\n"),
              std::string::npos)
        << run.screen();
}

// Without a terminal the same words go to standard error and the result
// line; the dry run's plan ends in its summary line.
TEST_F(CollectionQuestions, PlanSummaryAndFailuresInWords) {
    writeBytes(dir.file("midi/d.mid"), song(3, {5}));
    // Cut in its second track chunk's head: error 9 in the words of where.
    Bytes cut = headerChunk(1, 5, 96);
    append(cut, trackChunk(Track().event(0, {0x90, 60, 100}).end(10).data()));
    append(cut, trackChunk(Track().event(0, {0x91, 62, 100}).end(10).data()));
    append(cut, {'M', 'T', 'r'});
    writeBytes(dir.file("midi/e.mid"), cut);
    RunOptions options;
    options.workingDirectory = dir.path();
    options.unset = {"SOUND"};
    RunResult plan = runCommand(PELKON_BINARY, {"-n", "-t", "out", "midi"}, options);
    EXPECT_EQ(plan.status, 1);
    std::size_t last = plan.output.rfind('\n', plan.output.size() - 2);
    EXPECT_EQ(plan.output.substr(last + 1),
              "5 files: 0 would convert, 5 would fail; no answer for programs 5 (1 file), 25 (2 files), 33 (2 files)\n")
        << plan.output;

    RunResult r = runCommand(PELKON_BINARY, {"-t", "out", "midi"}, options);
    EXPECT_EQ(r.status, 1);
    const std::string cutWords = "the file ends before track chunk 3 of 5 (error 9)";
    EXPECT_NE(r.output.find("failed\tmidi/e.mid\tout/e.kbx\t" + cutWords + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.errors.find("pelkon: midi/e.mid: " + cutWords + "\n"), std::string::npos) << r.errors;
    EXPECT_NE(r.output.find("failed\tmidi/d.mid\tout/d.kbx\tno answer for program 5 (Electric Piano 2); --instruments "
                            "FILE answers it without asking\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.errors.find("pelkon: midi/c.mid: no answer for programs 25 (Acoustic Guitar (steel)), 33 (Electric Bass "
                            "(finger)); --instruments FILE answers them without asking\n"),
              std::string::npos)
        << r.errors;
    EXPECT_EQ(r.errors.find("map"), std::string::npos) << r.errors;

    // With the answers in a map, the plan counts what would convert.
    writeBytes(dir.file("gm.map"), {'*', ' ', 'B', 'A', 'S', 'S', '\n'});
    plan = runCommand(PELKON_BINARY, {"-n", "--instruments", "gm.map", "-t", "out", "midi"}, options);
    EXPECT_EQ(plan.status, 1);
    last = plan.output.rfind('\n', plan.output.size() - 2);
    EXPECT_EQ(plan.output.substr(last + 1), "5 files: 4 would convert, 1 would fail\n") << plan.output;
}

// A mapped instrument file not found: the collection and its dry run say
// where it was looked for, as the single form does.
TEST_F(CollectionQuestions, InstrumentFileNotFoundSaysWhere) {
    writeBytes(dir.file("gm.map"), {'*', ' ', 'I', '#', '#', '#', '\n'});
    const struct {
        std::vector<std::string> environment;
        std::vector<std::string> unset;
        std::string where;
    } cases[] = {
        {{}, {"SOUND"}, "in the current directory (SOUND is not set)"},
        {{"SOUND="}, {}, "in the current directory (SOUND is empty)"},
        {{"SOUND=/nonexistent/a:/nonexistent/b"}, {}, "in the current directory or in SOUND (/nonexistent/a:/nonexistent/b)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        RunOptions options;
        options.workingDirectory = dir.path();
        options.environment = c.environment;
        options.unset = c.unset;
        RunResult single = runCommand(PELKON_BINARY, {"--instruments", "gm.map", "midi/a.mid", "a.kbx"}, options);
        EXPECT_NE(single.errors.find("instrument file I025.TVQ not found " + c.where), std::string::npos) << single.errors;
        RunResult r = runCommand(PELKON_BINARY, {"--instruments", "gm.map", "-t", "out", "midi"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("failed\tmidi/a.mid\tout/a.kbx\tinstrument file I025.TVQ not found " + c.where + "\n"),
                  std::string::npos)
            << r.output;
        RunResult plan = runCommand(PELKON_BINARY, {"-n", "--instruments", "gm.map", "-t", "out", "midi"}, options);
        EXPECT_NE(plan.output.find("Instrument files needed:\n  instrument file I025.TVQ not found " + c.where + "\n"),
                  std::string::npos)
            << plan.output;
    }
}

}  // namespace
}  // namespace pelkon::testing
