// Signals through the built programs: whatever ends a run by a signal, the
// process dies by that same signal (so a shell loop or xargs stops), the old
// target is whole or the new one is, and no stand-in survives, also where
// unnamed files cannot be made.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli_process.h"
#include "files.h"
#include "midi_builder.h"
#include "sanitizers.h"

namespace pelkon::testing {
namespace {

const Bytes kOld = {'K', 'W', 'A', 'Z', 'o', 'l', 'd'};

// One program change (one prompt) and a note.
Bytes promptSong() {
    return midiFile(0, 96, {Track().event(0, {0xC0, 5}).event(0, {0x90, 60, 64}).event(96, {0x80, 60, 0}).end()});
}

// Some megabytes of running-status notes: a conversion that lasts a while.
Bytes longSong() {
    Bytes body{0x00, 0x90, 0x3C, 0x40};
    body.reserve(3 * 10'000'000 + 8);
    for (int i = 0; i < 10'000'000; ++i) append(body, {0x00, 0x3C, static_cast<uint8_t>(0x40 * (i & 1))});
    append(body, {0x00, 0xFF, 0x2F, 0x00});
    Bytes file = headerChunk(0, 1, 96);
    append(file, trackChunk(body));
    return file;
}

bool waitFor(const std::string& path, int millis = 20000) {
    for (int i = 0; i < millis / 10; ++i) {
        if (exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Signals : public ::testing::Test {
protected:
    void SetUp() override {
        writeBytes(dir.file("prompt.mid"), promptSong());
        writeBytes(dir.file("PIANO.TVQ"), Bytes(52, 0x11));
        writeBytes(dir.file("old.kbx"), kOld);
    }
    std::vector<std::string> env(bool noUnnamed, const std::vector<std::string>& more = {}) const {
        std::vector<std::string> e{"SOUND=", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        if (noUnnamed) {
            e.push_back(std::string("LD_PRELOAD=") + PELKON_FS_SHIM);
            e.push_back("PELKON_SHIM_NO_TMPFILE=1");
        }
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    void expectNothingLeft(const std::string& what) {
        EXPECT_EQ(strayFiles({dir.path()}), std::vector<std::string>{}) << what;
        EXPECT_EQ(readBytes(dir.file("old.kbx")), kOld) << what;
    }
    TempDir dir;
};

struct Ending {
    int signal;
    const char* name;
};

// The signals whose default is to end the process, a few of each kind.
const std::vector<Ending> kEndings = {
    {SIGINT, "INT"},   {SIGTERM, "TERM"}, {SIGHUP, "HUP"},   {SIGQUIT, "QUIT"},         {SIGUSR1, "USR1"},
    {SIGUSR2, "USR2"}, {SIGALRM, "ALRM"}, {SIGPWR, "PWR"},   {SIGIO, "IO"},             {SIGRTMIN + 3, "RTMIN+3"},
    {SIGRTMAX, "RTMAX"}, {SIGSEGV, "SEGV"}, {SIGABRT, "ABRT"}, {SIGBUS, "BUS"},
};

TEST_F(Signals, AtAPromptEachEndsTheProcessByItselfAndLeavesNoStandIn) {
    for (bool noUnnamed : {false, true}) {
        for (const Ending& e : kEndings) {
#ifdef PELKON_UNDER_ASAN
            // A sanitizer build leaves the faults to the sanitizer, which reports them.
            if (e.signal == SIGSEGV || e.signal == SIGBUS) continue;
#endif
            std::string what = std::string("SIG") + e.name + (noUnnamed ? " without unnamed files" : "");
            ChildProcess run(PELKON_BINARY, {"prompt.mid", "old.kbx"}, dir.path(), 0, "", env(noUnnamed));
            ASSERT_TRUE(run.started());
            ASSERT_TRUE(run.readUntil(" Enter instrument name:")) << what << ": " << run.output();
            if (noUnnamed) {
                // The stand-in has its name by now: the handler must remove it.
                EXPECT_EQ(strayFiles({dir.path()}).size(), 1u) << what;
            }
            kill(run.pid(), e.signal);
            run.wait();
            EXPECT_EQ(run.endingSignal(), e.signal) << what << ": " << run.output();
            expectNothingLeft(what);
        }
    }
}

TEST_F(Signals, DuringAConversionTheProcessDiesByTheSignal) {
    writeBytes(dir.file("long.mid"), longSong());
    for (bool noUnnamed : {false, true}) {
        for (int sig : {SIGTERM, SIGQUIT, SIGUSR1}) {
            std::string what = std::to_string(sig) + (noUnnamed ? " without unnamed files" : "");
            ChildProcess run(PELKON_BINARY, {"long.mid", "old.kbx"}, dir.path(), 0, "", env(noUnnamed));
            ASSERT_TRUE(run.started());
            // Its output reaches the pipe at the end: the signal comes after a
            // fixed wait, a fraction of the conversion's time.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            kill(run.pid(), sig);
            int status = run.wait();
            if (run.endingSignal() == 0) {
                ADD_FAILURE() << what << ": the run ended before the signal, status " << status;
                continue;
            }
            EXPECT_EQ(run.endingSignal(), sig) << what;
            expectNothingLeft(what);
        }
    }
}

TEST_F(Signals, KbxdumpDiesByTheSignalToo) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // Waiting for its input on a pipe that stays open.
        ChildProcess run(KBXDUMP_BINARY, {"--midi", "out.mid", "-"}, dir.path(), 0, "", env(false));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(run.pid(), sig);
        run.wait();
        EXPECT_EQ(run.endingSignal(), sig);
        EXPECT_FALSE(exists(dir.file("out.mid")));
        expectNothingLeft("kbxdump");
    }
}

// A signal that comes while the finished file is being named: the naming
// finishes, the new target stands whole, and the process ends by the signal.
TEST_F(Signals, DuringTheNamingTheNamingFinishesAndTheProcessDiesByTheSignal) {
    for (bool noUnnamed : {false, true}) {
        std::string mark = dir.file("naming");
        unlink(mark.c_str());
        ChildProcess run(PELKON_BINARY, {"prompt.mid", "old.kbx"}, dir.path(), 0, "",
                         env(true, {"PELKON_SHIM_NO_TMPFILE=" + std::string(noUnnamed ? "1" : "0"),
                                    "PELKON_SHIM_RENAME_DELAY_MS=400", "PELKON_SHIM_MARK=" + mark}));
        ASSERT_TRUE(run.readUntil(" Enter instrument name:")) << run.output();
        run.write("piano\n");
        ASSERT_TRUE(waitFor(mark)) << run.output();
        kill(run.pid(), SIGTERM);
        run.wait();
        EXPECT_EQ(run.endingSignal(), SIGTERM) << run.output();
        Bytes now = readBytes(dir.file("old.kbx"));
        ASSERT_GE(now.size(), 4u);
        EXPECT_EQ(std::string(now.begin(), now.begin() + 4), "KWAZ");
        EXPECT_NE(now, kOld);
        EXPECT_EQ(strayFiles({dir.path()}), std::vector<std::string>{});
        RunResult check = runCommand(KBXDUMP_BINARY, {"-q", dir.file("old.kbx")});
        EXPECT_EQ(check.status, 0) << check.errors;
        writeBytes(dir.file("old.kbx"), kOld);
    }
}

// A collection ended by any of these signals ends its job under way by
// the same signal and waits for it: no job goes on behind the caller's
// back to name its target after the run has ended.
TEST_F(Signals, ACollectionEndsItsJobsByTheSignalAndWaitsForThem) {
    writeBytes(dir.file("all.map"), {'*', ' ', 'P', 'I', 'A', 'N', 'O', '\n'});
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    for (const Ending& e : kEndings) {
        if (e.signal == SIGSEGV || e.signal == SIGABRT || e.signal == SIGBUS) continue;
        SCOPED_TRACE(e.name);
        std::string mark = dir.file("naming");
        unlink(mark.c_str());
        ChildProcess run(PELKON_BINARY, {"--instruments", "all.map", "-j", "1", "-t", "out", "prompt.mid"},
                         dir.path(), 0, "",
                         env(true, {"PELKON_SHIM_RENAME_WAIT_MS=1500", "PELKON_SHIM_MARK=" + mark}));
        ASSERT_TRUE(waitFor(mark)) << run.output();
        kill(run.pid(), e.signal);
        run.wait();
        EXPECT_EQ(run.endingSignal(), e.signal) << run.output();
        // The job was in its naming: it finished it before it ended.
        EXPECT_EQ(strayFiles({dir.path(), dir.file("out")}), std::vector<std::string>{});
        if (exists(dir.file("out/prompt.kbx"))) {
            EXPECT_EQ(runCommand(KBXDUMP_BINARY, {"-q", dir.file("out/prompt.kbx")}).status, 0);
            unlink(dir.file("out/prompt.kbx").c_str());
        }
    }
}

// SIGKILL between the stand-in's naming and the rename leaves the stand-in
// (the whole new file) beside the old target, which stays; the next run
// over the same target removes it, and a stand-in of another target stays.
TEST_F(Signals, AStandInThatSigkillLeftIsRemovedByTheNextRunOverTheTarget) {
    std::string mark = dir.file("naming");
    ChildProcess run(PELKON_BINARY, {"prompt.mid", "old.kbx"}, dir.path(), 0, "",
                     env(true, {"PELKON_SHIM_NO_TMPFILE=0", "PELKON_SHIM_RENAME_WAIT_MS=5000", "PELKON_SHIM_MARK=" + mark}));
    ASSERT_TRUE(run.readUntil(" Enter instrument name:")) << run.output();
    run.write("piano\n");
    ASSERT_TRUE(waitFor(mark)) << run.output();
    kill(run.pid(), SIGKILL);
    run.wait();
    std::vector<std::string> left = strayFiles({dir.path()});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(readBytes(dir.file("old.kbx")), kOld);
    Bytes standIn = readBytes(left[0]);
    ASSERT_GE(standIn.size(), 4u);
    EXPECT_EQ(std::string(standIn.begin(), standIn.begin() + 4), "KWAZ");
    writeBytes(dir.file(".pelkon-zzzzzzzz"), {'k', 'e', 'e', 'p'});  // not of this target

    RunResult again = runCommand(PELKON_BINARY, {"prompt.mid", "old.kbx"}, {dir.path(), "piano\n", {}, {"SOUND"}});
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(strayFiles({dir.path()}), std::vector<std::string>{dir.file(".pelkon-zzzzzzzz")});
    EXPECT_EQ(readBytes(dir.file("old.kbx")), standIn);
    unlink(dir.file(".pelkon-zzzzzzzz").c_str());
    writeBytes(dir.file("old.kbx"), kOld);
}

// A stand-in whose own run is moving it onto the name is no leftover: a
// second run over the same target in that instant leaves it alone, and the
// first run names its file, alone or as a collection's job (it failed with
// "No such file or directory" when the stand-in's lock went with its
// descriptor before the rename).
TEST_F(Signals, AStandInBeingNamedIsNoLeftoverOfAnotherRun) {
    writeBytes(dir.file("all.map"), {'*', ' ', 'P', 'I', 'A', 'N', 'O', '\n'});
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    const std::vector<std::string> forms[] = {{"prompt.mid", "out/prompt.kbx"},
                                              {"--instruments", "all.map", "-j", "1", "-t", "out", "prompt.mid"}};
    for (const std::vector<std::string>& args : forms) {
        SCOPED_TRACE(args.back());
        writeBytes(dir.file("out/prompt.kbx"), kOld);
        std::string mark = dir.file("naming");
        unlink(mark.c_str());
        ChildProcess first(PELKON_BINARY, args, dir.path(), 0, "",
                           env(true, {"PELKON_SHIM_NO_TMPFILE=0", "PELKON_SHIM_RENAME_WAIT_MS=1500", "PELKON_SHIM_MARK=" + mark}));
        if (args.size() == 2) {
            ASSERT_TRUE(first.readUntil(" Enter instrument name:")) << first.output();
            first.write("piano\n");
        }
        ASSERT_TRUE(waitFor(mark)) << first.output();
        RunResult second = runCommand(PELKON_BINARY, {"prompt.mid", "out/prompt.kbx"}, {dir.path(), "piano\n", {}, {"SOUND"}});
        EXPECT_EQ(second.status, 0) << second.output << second.errors;
        EXPECT_EQ(first.wait(), 0) << first.output();
        EXPECT_EQ(strayFiles({dir.path(), dir.file("out")}), std::vector<std::string>{});
        EXPECT_EQ(runCommand(KBXDUMP_BINARY, {"-q", dir.file("out/prompt.kbx")}).status, 0);
    }
}

// The hold over the export's naming is undone at once: a Ctrl-C after the
// export is named ends the run before the picture is written.
TEST_F(Signals, KbxdumpTakesASignalRightAfterTheExportIsNamed) {
    RunResult made = runCommand(PELKON_BINARY, {"prompt.mid", "song.kbx"}, {dir.path(), "piano\n", {}, {"SOUND"}});
    ASSERT_EQ(made.status, 0) << made.output;
    std::string mark = dir.file("second");
    ChildProcess run(KBXDUMP_BINARY, {"--midi", "m.mid", "--svg", "r.svg", "song.kbx"}, dir.path(), 0, "",
                     env(false, {std::string("LD_PRELOAD=") + PELKON_FS_SHIM, "PELKON_SHIM_TMPFILE_DELAY=2:3000",
                                 "PELKON_SHIM_MARK=" + mark}));
    ASSERT_TRUE(waitFor(mark)) << run.output();
    auto sent = std::chrono::steady_clock::now();
    kill(run.pid(), SIGINT);
    run.wait();
    EXPECT_EQ(run.endingSignal(), SIGINT);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2000)) << "the signal was held";
    EXPECT_TRUE(exists(dir.file("m.mid")));
    EXPECT_FALSE(exists(dir.file("r.svg")));
    EXPECT_EQ(strayFiles({dir.path()}), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelkon::testing
