// Hostile inputs and real faults through the built program: every run ends
// in bounded time and memory with a clear outcome, and leaves no stray file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "midi_builder.h"
#include "sanitizers.h"

namespace pelkon::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One run of the program as a child process, with the limits the tests need.
struct Launch {
    std::string executable = PELKON_BINARY;
    std::string argv0;  // argument 0
    std::vector<std::string> args;
    std::string workingDirectory;
    std::vector<std::string> environment;  // "NAME=value" set for the child
    rlim_t fileSizeLimit = RLIM_INFINITY;  // with SIGXFSZ ignored
    rlim_t openFilesLimit = RLIM_INFINITY; // descriptors 0 to 2 are all it has besides
    double timeLimit = 10.0;               // seconds, then the child is killed
};

struct Finished {
    int status = -1;  // exit status, or 128 + signal
    bool timedOut = false;
    double seconds = 0;
    long peakRssKiB = 0;
    std::string output;
};

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Child {
public:
    // Standard input is empty; standard output and error go to `outputPath`.
    Child(const Launch& launch, const std::string& outputPath) : outputPath_(outputPath), limit_(launch.timeLimit) {
        std::vector<std::string> all{launch.argv0.empty() ? launch.executable : launch.argv0};
        all.insert(all.end(), launch.args.begin(), launch.args.end());
        started_ = Clock::now();
        pid_ = fork();
        if (pid_ != 0) return;
        int in = open("/dev/null", O_RDONLY);
        int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        if (!launch.workingDirectory.empty() && chdir(launch.workingDirectory.c_str()) != 0) _exit(126);
        for (const std::string& entry : launch.environment) {
            std::size_t equals = entry.find('=');
            if (equals != std::string::npos) setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
        }
        if (launch.openFilesLimit != RLIM_INFINITY) {
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            rlimit limit{launch.openFilesLimit, launch.openFilesLimit};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(123);
        }
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (launch.fileSizeLimit != RLIM_INFINITY) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{launch.fileSizeLimit, launch.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
        }
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(launch.executable.c_str(), argv.data());
        _exit(127);
    }

    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    Finished wait() {
        Finished f;
        reaped_ = true;
        int status = 0;
        rusage usage{};
        for (;;) {
            pid_t done = wait4(pid_, &status, WNOHANG, &usage);
            if (done == pid_) break;
            if (done < 0 && errno != EINTR) return f;
            if (std::chrono::duration<double>(Clock::now() - started_).count() > limit_) {
                kill(pid_, SIGKILL);
                wait4(pid_, &status, 0, &usage);
                f.timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        f.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        f.peakRssKiB = usage.ru_maxrss;
        f.output = readText(outputPath_);
        return f;
    }

private:
    std::string outputPath_;
    double limit_;
    Clock::time_point started_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

Bytes operator+(Bytes a, const Bytes& b) {
    append(a, b);
    return a;
}

Bytes repeat(const Bytes& unit, std::size_t times) {
    Bytes out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) append(out, unit);
    return out;
}

// The music data of a target (from its music block offset on).
Bytes musicOf(const Bytes& target) {
    if (target.size() < 37 || le16(target, 8) > target.size()) return {};
    return Bytes(target.begin() + le16(target, 8), target.end());
}

const Bytes kNoteOn{0x00, 0x90, 60, 64};
// What a file cut off inside its track gets after the music read so far.
const Bytes kCutOffEnding{0x00, 0xFF, 0x2F, 0x00};
const Bytes kEndOfTrack{0x00, 0xFF, 0x2F, 0x00};

// Format 0 with one track chunk holding `events` as they are.
Bytes format0(const Bytes& events) {
    return headerChunk(0, 1, 96) + trackChunk(events);
}

// A note and then `count` running-status notes of delta 0: the music data
// is the same bytes, so its size is known in advance.
Bytes runningStatusNotes(std::size_t count) {
    return kNoteOn + repeat({0x00, 60, 64}, count) + kEndOfTrack;
}

// A temp directory (the current and the target's) whose prog/ subdirectory
// holds the program (as a link), and a temp directory of its own as TMPDIR.
class Sandbox {
public:
    Sandbox() {
        mkdir(programDir().c_str(), 0700);
        if (symlink(PELKON_BINARY, program().c_str()) != 0) ADD_FAILURE() << "symlink failed";
    }
    std::string file(const std::string& name) const { return dir.file(name); }
    std::string programDir() const { return dir.file("prog"); }
    std::string program() const { return dir.file("prog/pelkon"); }
    // Spill files and stand-ins left anywhere a run could make them.
    std::vector<std::string> strayFiles() const {
        return pelkon::testing::strayFiles({dir.path(), programDir(), scratch.path()});
    }
    Launch launch(const std::vector<std::string>& args) const {
        Launch l;
        l.argv0 = program();
        l.args = args;
        l.workingDirectory = dir.path();
        l.environment = {"TMPDIR=" + scratch.path()};
        return l;
    }
    Finished run(const Launch& l) const { return Child(l, dir.file("console.txt")).wait(); }
    Finished convert(const Bytes& source, Launch l) const {
        writeBytes(file("in.mid"), source);
        l.args.insert(l.args.begin(), {"in.mid", "out.kbx"});
        return run(l);
    }

    TempDir dir;
    TempDir scratch;
};

const Bytes kOldKbx{'K', 'W', 'A', 'Z', 'o', 'l', 'd'};

// ---------------------------------------------------------------------------
// Hostile shapes: each ends quickly, its console output stays small, and the
// target holds exactly the music that the bytes present give, or is the old
// target still.

struct Shape {
    const char* name;
    std::function<Bytes()> source;
    int status;
    std::string shown;  // a line of the console output ("" for none)
    std::size_t errors;  // how many "Error XX" lines
    Bytes music;        // expected music data when the run succeeds
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

const Shape kShapes[] = {
    {"MetaLengthFFFFFFFF",
     [] { return format0(kNoteOn + Bytes{0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c'}); },
     0, " Meta event         Text Event Track # 0 abc\n", 0, kNoteOn + kCutOffEnding},
    {"UnknownMetaLengthFFFFFFFF",
     [] { return format0(kNoteOn + Bytes{0x00, 0xFF, 0x21, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x02}); },
     0, " Meta event         21 FFFFFFFF 01 02 \n", 0, kNoteOn + kCutOffEnding},
    {"SysexRunningToTheEnd",
     [] { return format0(kNoteOn + Bytes{0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x02, 0x03}); },
     0, " Sysex event        0FFFFFFF 01 02 03 \n", 0, kNoteOn + kCutOffEnding},
    {"VarLenOf100ContinuationBytesAsDelta",
     [] { return format0(repeat({0x80}, 100) + Bytes{0x00, 0x90, 60, 64} + kEndOfTrack); },
     0, " Meta event         End of Track Track # 0 \n", 0, kNoteOn + kEndOfTrack},
    {"VarLenOf100ContinuationBytesAsMetaLength",
     [] { return format0(kNoteOn + Bytes{0x00, 0xFF, 0x01} + repeat({0xFF}, 100) + Bytes{0x7F, 'a', 'b', 'c'}); },
     0, " Meta event         Text Event Track # 0 abc\n", 0, kNoteOn + kCutOffEnding},
    {"ChunkLengthFFFFFFFF",
     [] {
         Bytes f = headerChunk(0, 1, 96) + Bytes{'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xFF};
         return f + kNoteOn + kEndOfTrack;
     },
     0, " Meta event         End of Track Track # 0 \n", 0, kNoteOn + kEndOfTrack},
    {"Announced65535TracksOverAShortFile",
     [] { return headerChunk(1, 65535, 96) + trackChunk(kNoteOn + kEndOfTrack); }, 1,
     "\nError XX09 : Unknown file format\n", 1, {}},
    {"ThousandTinyTracksWithoutEndOfTrack",
     [] {
         // Track 0 holds a note released at source time 1000; tracks 1 to
         // 999 hold one marker at time i each and end where their chunk ends.
         Bytes f = headerChunk(1, 1000, 96) + trackChunk(kNoteOn + varLen(1000) + Bytes{0x80, 60, 0});
         for (uint32_t i = 1; i < 1000; ++i) f = f + trackChunk(varLen(i) + Bytes{0xFF, 0x06, 0x01, 'm'});
         return f;
     },
     // 1000 source ticks at 96 per quarter, 120 bpm, 64 Hz: 333 clock ticks.
     0, " Meta event         Marker Track #999 m\n", 0, kNoteOn + Bytes{0x82, 0x4D, 0x80, 60, 0} + kEndOfTrack},
};

class HostileShapeTest : public ::testing::TestWithParam<Shape> {};

TEST_P(HostileShapeTest, EndsQuicklyWithAClearOutcome) {
    const Shape& shape = GetParam();
    Sandbox box;
    Bytes source = shape.source();
    writeBytes(box.file("out.kbx"), kOldKbx);
    Launch l = box.launch({});
    l.timeLimit = 20;
    Finished f = box.convert(source, l);
    ASSERT_FALSE(f.timedOut) << "still running after " << l.timeLimit << " s";
    EXPECT_LT(f.seconds, 5.0);
    EXPECT_EQ(f.status, shape.status) << f.output.substr(0, 2000);
    if (!shape.shown.empty()) {
        EXPECT_NE(f.output.find(shape.shown), std::string::npos) << f.output.substr(0, 2000);
    }
    EXPECT_EQ(countOf(f.output, "Error XX"), shape.errors);
    // No dump of what is not in the file: the console grows with the source
    // (and the reports it gives), never with a declared length.
    EXPECT_LT(f.output.size(), 4096 + 64 * source.size() + 40 * shape.errors);
    Bytes target = readBytes(box.file("out.kbx"));
    if (shape.status == 0) {
        EXPECT_EQ(musicOf(target), shape.music);
        // Every file written with exit 0 passes the project's own check.
        RunResult check = runCommand(KBXDUMP_BINARY, {"-q", box.file("out.kbx")});
        EXPECT_EQ(check.status, 0) << check.errors;
    } else {
        EXPECT_EQ(target, kOldKbx);
    }
    EXPECT_EQ(box.strayFiles(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Robustness, HostileShapeTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// Written piece by piece: the test process stays small, since a child's peak
// RSS as the system reports it includes what its parent held at the fork.
std::size_t writeRunningStatusSource(const std::string& path, std::size_t notes) {
    Bytes events = runningStatusNotes(0);
    std::size_t eventBytes = events.size() + 3 * notes;
    Bytes head = headerChunk(0, 1, 96) + Bytes{'M', 'T', 'r', 'k'} + be32(static_cast<uint32_t>(eventBytes));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    out.write(reinterpret_cast<const char*>(kNoteOn.data()), static_cast<std::streamsize>(kNoteOn.size()));
    const Bytes block = repeat({0x00, 60, 64}, 1000);
    for (std::size_t done = 0; done < notes; done += 1000) {
        std::size_t n = std::min<std::size_t>(1000, notes - done);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(3 * n));
    }
    out.write(reinterpret_cast<const char*>(kEndOfTrack.data()), static_cast<std::streamsize>(kEndOfTrack.size()));
    return head.size() + eventBytes;
}

TEST(RobustnessBinary, TenMegabytesOfRunningStatusInLinearTimeAndBoundedMemory) {
    Sandbox box;
    const std::size_t notes = 10'000'000 / 3;
    std::size_t sourceSize = writeRunningStatusSource(box.file("in.mid"), notes);
    Launch l = box.launch({"in.mid", "out.kbx"});
    l.timeLimit = 60;
    Finished f = box.run(l);
    ASSERT_FALSE(f.timedOut);
    ASSERT_EQ(f.status, 0) << f.output.substr(0, 2000);
    EXPECT_LT(f.seconds, 30.0);
    // The source is held once; the music goes through the 8 KiB buffer and
    // the spill file, never into memory as a whole. (Under AddressSanitizer
    // its own runtime and shadow memory take about as much again as the
    // program, so the bound holds for the plain builds.)
#ifndef PELKON_UNDER_ASAN
    EXPECT_LT(static_cast<std::size_t>(f.peakRssKiB) * 1024, sourceSize + 16 * 1024 * 1024)
        << "peak RSS " << f.peakRssKiB << " KiB for a source of " << sourceSize << " bytes";
#else
    RecordProperty("peak_rss_kib_under_asan", std::to_string(f.peakRssKiB) + " for " + std::to_string(sourceSize) + " bytes");
#endif
    EXPECT_LT(f.output.size(), 4096u);
    Bytes music = musicOf(readBytes(box.file("out.kbx")));
    EXPECT_TRUE(music == runningStatusNotes(notes)) << "music of " << music.size() << " bytes differs";
    EXPECT_EQ(box.strayFiles(), std::vector<std::string>{});
    std::printf("10 MB source: %.2f s, peak RSS %ld KiB\n", f.seconds, f.peakRssKiB);
}

// ---------------------------------------------------------------------------
// Real faults.

constexpr rlim_t kFileSizeLimit = 20 * 1024;

TEST(RobustnessBinary, DiskFullDuringConversionLeavesTheOldTarget) {
    // 36 KB of music: the third spill block meets the 20 KB limit.
    Sandbox box;
    writeBytes(box.file("out.kbx"), kOldKbx);
    Launch l = box.launch({});
    l.fileSizeLimit = kFileSizeLimit;
    Finished f = box.convert(format0(runningStatusNotes(12'000)), l);
    ASSERT_FALSE(f.timedOut);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(countOf(f.output, "\nError XX07 : Disk full\n"), 1u) << f.output;
    EXPECT_EQ(countOf(f.output, "Error XX"), 1u) << f.output;
    EXPECT_EQ(readBytes(box.file("out.kbx")), kOldKbx);
    EXPECT_EQ(box.strayFiles(), std::vector<std::string>{});
}

TEST(RobustnessBinary, DiskFullWhileAssemblingLeavesTheOldTarget) {
    // 21,998 bytes of music: two spill blocks fit the limit, but header and
    // music together do not, so the new target meets the limit.
    Sandbox box;
    Bytes source = format0(runningStatusNotes(7330));
    Finished whole = box.convert(source, box.launch({}));
    ASSERT_EQ(whole.status, 0) << whole.output;
    ASSERT_EQ(readBytes(box.file("out.kbx")).size(), 37u + 21998u);
    ASSERT_GT(37u + 21998u, kFileSizeLimit);

    for (bool oldTarget : {true, false}) {
        SCOPED_TRACE(oldTarget ? "over an old target" : "no target before");
        unlink(box.file("out.kbx").c_str());
        if (oldTarget) writeBytes(box.file("out.kbx"), kOldKbx);
        Launch l = box.launch({});
        l.fileSizeLimit = kFileSizeLimit;
        Finished f = box.convert(source, l);
        ASSERT_FALSE(f.timedOut);
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(countOf(f.output, "\nError XX07 : Disk full\n"), 1u) << f.output;
        EXPECT_EQ(countOf(f.output, "Error XX"), 1u) << f.output;
        if (oldTarget) {
            EXPECT_EQ(readBytes(box.file("out.kbx")), kOldKbx);
        } else {
            EXPECT_FALSE(exists(box.file("out.kbx")));
        }
        EXPECT_EQ(box.strayFiles(), std::vector<std::string>{});
    }
}

TEST(RobustnessBinary, SourceThatIsADirectoryIsRefused) {
    Sandbox box;
    ASSERT_EQ(mkdir(box.file("song.d").c_str(), 0700), 0);
    Finished f = box.run(box.launch({"song.d", "out.kbx"}));
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.output.find("\nError XX04 : Cannot open file - SONG.D\n"), std::string::npos) << f.output;
    EXPECT_EQ(countOf(f.output, "Error XX"), 1u) << f.output;
    EXPECT_EQ(listDir(box.dir.path()), (std::vector<std::string>{"console.txt", "prog", "song.d"}));
    EXPECT_EQ(box.strayFiles(), std::vector<std::string>{});
}

TEST(RobustnessBinary, TargetInAMissingDirectoryIsRefused) {
    Sandbox box;
    writeBytes(box.file("song.mid"), format0(kNoteOn + kEndOfTrack));
    Finished f = box.run(box.launch({"song.mid", "nodir/out.kbx"}));
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.output.find("\nError XX04 : Cannot open file - NODIR/OUT.KBX\n"), std::string::npos) << f.output;
    EXPECT_FALSE(exists(box.file("nodir")));
    EXPECT_EQ(box.strayFiles(), std::vector<std::string>{});
    EXPECT_EQ(listDir(box.dir.path()), (std::vector<std::string>{"console.txt", "prog", "song.mid"}));
}

// With no descriptor left once the new target is open (root or not), the
// spill file can be made neither beside the target nor in TMPDIR.
TEST(RobustnessBinary, SpillFileThatCannotBeMadeIsTempFileError) {
#ifdef PELKON_UNDER_ASAN
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own under so tight a limit";
#endif
    Sandbox box;
    writeBytes(box.file("song.mid"), format0(kNoteOn + kEndOfTrack));
    for (bool oldTarget : {false, true}) {
        SCOPED_TRACE(oldTarget ? "over an old target" : "no target before");
        if (oldTarget) writeBytes(box.file("out.kbx"), kOldKbx);
        Launch l = box.launch({"song.mid", "out.kbx"});
        l.openFilesLimit = 4;
        Finished f = box.run(l);
        EXPECT_EQ(f.status, 1);
        EXPECT_NE(f.output.find("\nError XX04 : Cannot open file - TEMP FILE\n"), std::string::npos) << f.output;
        EXPECT_EQ(countOf(f.output, "Error XX"), 1u) << f.output;
        if (oldTarget) {
            EXPECT_EQ(readBytes(box.file("out.kbx")), kOldKbx);
        } else {
            EXPECT_FALSE(exists(box.file("out.kbx")));
        }
        EXPECT_EQ(box.strayFiles(), std::vector<std::string>{});
    }
    // Two descriptors more (the spill file, then the source) and it converts.
    Launch l = box.launch({"song.mid", "out.kbx"});
    l.openFilesLimit = 6;
    EXPECT_EQ(box.run(l).status, 0);
    EXPECT_EQ(musicOf(readBytes(box.file("out.kbx"))), kNoteOn + kEndOfTrack);
}

// ---------------------------------------------------------------------------
// Parallel runs in one directory, with one program's directory.

TEST(RobustnessBinary, SixteenParallelRunsInOneDirectory) {
    Sandbox box;
    constexpr int kRuns = 16;
    // Each source spills (more than 8 KiB of music) and has notes of its own.
    auto sourceOf = [](int k) {
        auto key = static_cast<uint8_t>(30 + k);
        return format0(Bytes{0x00, 0x90, key, 64} + repeat({0x00, key, 64}, 4000 + 100 * k) + kEndOfTrack);
    };
    std::vector<std::unique_ptr<Child>> children;
    for (int k = 0; k < kRuns; ++k) {
        std::string n = std::to_string(k);
        writeBytes(box.file("song" + n + ".mid"), sourceOf(k));
        Launch l = box.launch({"song" + n + ".mid", "out" + n + ".kbx"});
        l.timeLimit = 60;
        children.push_back(std::make_unique<Child>(l, box.file("console" + n + ".txt")));
    }
    for (int k = 0; k < kRuns; ++k) {
        SCOPED_TRACE(k);
        Finished f = children[static_cast<std::size_t>(k)]->wait();
        ASSERT_FALSE(f.timedOut);
        EXPECT_EQ(f.status, 0) << f.output;
        Bytes target = readBytes(box.file("out" + std::to_string(k) + ".kbx"));
        Bytes source = sourceOf(k);
        // Delta 0 throughout: the music data is the track's events as they are.
        EXPECT_TRUE(musicOf(target) == Bytes(source.begin() + 22, source.end()))
            << "music of run " << k << " differs (" << target.size() << " bytes)";
        EXPECT_EQ(target.size(), 37u + source.size() - 22u);
    }
    EXPECT_EQ(box.strayFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelkon::testing
