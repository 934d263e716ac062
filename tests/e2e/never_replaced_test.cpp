// What the built program never replaces, and the files it reads that are
// never its target: names of its own descriptors written through, another
// user's link to a device refused, a FIFO target waited for, the map and an
// instrument file refused as target, and each new pair asked once.
#include <fcntl.h>
#include <sys/mount.h>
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

namespace pelkon::testing {
namespace {

const uid_t kOtherUser = 65534;

Bytes song() {
    return midiFile(0, 96, {Track().event(0, {0xC0, 5}).event(0, {0x90, 60, 64}).event(96, {0x80, 60, 0}).end()});
}

class NeverReplaced : public ::testing::Test {
protected:
    void SetUp() override {
        writeBytes(dir.file("song.mid"), song());
        writeBytes(dir.file("PIANO.TVQ"), Bytes(52, 0x11));
    }
    RunResult run(const std::vector<std::string>& args, const std::string& input = "piano\n") {
        RunOptions options;
        options.workingDirectory = dir.path();
        options.input = input;
        options.environment = {"SOUND=" + dir.path()};
        return runCommand(PELKON_BINARY, args, options);
    }
    RunResult shell(const std::string& script, const std::string& input = "piano\n") {
        RunOptions options;
        options.workingDirectory = dir.path();
        options.input = input;
        options.environment = {"SOUND=" + dir.path()};
        return runCommand("/bin/sh", {"-c", script, PELKON_BINARY}, options);
    }
    bool kbxOk(const std::string& path) { return runCommand(KBXDUMP_BINARY, {"-q", path}).status == 0; }
    std::string linkText(const std::string& path) {
        char text[256] = {};
        ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
        return n < 0 ? "" : std::string(text, static_cast<std::size_t>(n));
    }
    TempDir dir;
};

// A link of one's own to /proc/self/fd/3, and /dev/fd/3 itself: the file
// on descriptor 3 gets the KBX file; the links stay as they are.
TEST_F(NeverReplaced, NamesOfTheProcessDescriptorsAreWrittenThrough) {
    ASSERT_EQ(symlink("/proc/self/fd/3", dir.file("out.kbx").c_str()), 0);
    for (const char* target : {"out.kbx", "/dev/fd/3", "/proc/self/fd/3"}) {
        SCOPED_TRACE(target);
        unlink(dir.file("o.kbx").c_str());
        RunResult r = shell(std::string("exec \"$0\" song.mid ") + target + " 3>o.kbx");
        ASSERT_EQ(r.status, 0) << r.output << r.errors;
        Bytes written = readBytes(dir.file("o.kbx"));
        ASSERT_GE(written.size(), 37u);
        EXPECT_EQ(std::string(written.begin(), written.begin() + 4), "KWAZ");
        EXPECT_TRUE(kbxOk(dir.file("o.kbx")));
        EXPECT_EQ(linkText(dir.file("out.kbx")), "/proc/self/fd/3");
        EXPECT_EQ(strayFiles({dir.path()}), std::vector<std::string>{});
    }
    // Appended where the descriptor stands, as a shell's >> asks.
    writeBytes(dir.file("o.kbx"), {'x'});
    RunResult r = shell("exec \"$0\" song.mid out.kbx 3>>o.kbx");
    ASSERT_EQ(r.status, 0) << r.output;
    Bytes appended = readBytes(dir.file("o.kbx"));
    ASSERT_GE(appended.size(), 5u);
    EXPECT_EQ(std::string(appended.begin(), appended.begin() + 5), "xKWAZ");
}

// kbxdump's outputs go through the same rules.
TEST_F(NeverReplaced, KbxdumpWritesThroughDescriptorNamesToo) {
    ASSERT_EQ(run({"song.mid", "song.kbx"}).status, 0);
    ASSERT_EQ(symlink("/proc/self/fd/3", dir.file("x.mid").c_str()), 0);
    RunOptions options;
    options.workingDirectory = dir.path();
    RunResult r = runCommand("/bin/sh", {"-c", "exec \"$0\" --midi x.mid song.kbx 3>o.mid", KBXDUMP_BINARY}, options);
    ASSERT_EQ(r.status, 0) << r.errors;
    Bytes exported = readBytes(dir.file("o.mid"));
    ASSERT_GE(exported.size(), 14u);
    EXPECT_EQ(std::string(exported.begin(), exported.begin() + 4), "MThd");
    EXPECT_EQ(linkText(dir.file("x.mid")), "/proc/self/fd/3");
    r = runCommand(KBXDUMP_BINARY, {"--svg", "/dev/pelkon-test-roll.svg", dir.file("song.kbx")});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists("/dev/pelkon-test-roll.svg"));
}

// In a directory everyone may write to, a link that another user planted
// at the target's name and that leads to a device or a FIFO is refused
// (error 4 and the reason); the device, the FIFO and the link stay.
TEST_F(NeverReplaced, AnotherUsersLinkToADeviceOrAFifoIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
    for (const std::string& leadsTo : {std::string("/dev/null"), dir.file("fifo")}) {
        SCOPED_TRACE(leadsTo);
        std::string link = shared + "/out.kbx";
        unlink(link.c_str());
        ASSERT_EQ(symlink(leadsTo.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), kOtherUser, kOtherUser), 0);
        RunResult r = run({"song.mid", link});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find("Error XX04 : Cannot open file"), std::string::npos) << r.output;
        EXPECT_NE(r.errors.find("another user's link to a device or FIFO"), std::string::npos) << r.errors;
        EXPECT_EQ(linkText(link), leadsTo);
        // The user's own link is written through.
        ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
        if (leadsTo == "/dev/null") {
            EXPECT_EQ(run({"song.mid", link}).status, 0);
        }
    }
}

// The user's own link that leads on to a link another user planted there
// is no way round the refusal: every link on the way must be the user's.
TEST_F(NeverReplaced, AnOwnLinkToAnotherUsersLinkToADeviceIsRefusedToo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(run({"song.mid", "song.kbx"}).status, 0);
    std::string planted = shared + "/out.kbx";
    ASSERT_EQ(symlink("/dev/null", planted.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(symlink("shared/out.kbx", dir.file("mine.kbx").c_str()), 0);
    RunResult r = run({"song.mid", "mine.kbx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("another user's link to a device or FIFO"), std::string::npos) << r.errors;
    r = runCommand(KBXDUMP_BINARY, {"--midi", dir.file("mine.kbx"), dir.file("song.kbx")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("another user's link to a device or FIFO"), std::string::npos) << r.errors;
    EXPECT_EQ(linkText(planted), "/dev/null");
    EXPECT_EQ(linkText(dir.file("mine.kbx")), "shared/out.kbx");
}

// On a read-only file system the reason says so, for an existing target as
// for a new one.
TEST_F(NeverReplaced, AReadOnlyFileSystemIsNamedAsTheReason) {
    std::string ro = dir.file("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
    if (mount("tmpfs", ro.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a file system here";
    writeBytes(ro + "/old.kbx", {'o', 'l', 'd'});
    bool readOnly = mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    if (readOnly) {
        for (const char* name : {"old.kbx", "new.kbx"}) {
            SCOPED_TRACE(name);
            RunResult r = run({"song.mid", ro + "/" + name});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.errors.find(ro + "/" + name + ": Read-only file system"), std::string::npos) << r.errors;
        }
        EXPECT_EQ(readBytes(ro + "/old.kbx"), (Bytes{'o', 'l', 'd'}));
    }
    umount(ro.c_str());
    if (!readOnly) GTEST_SKIP() << "cannot make the file system read-only";
}

// A FIFO target waits for its reader, as `cat > fifo` does.
TEST_F(NeverReplaced, AFifoTargetWaitsForItsReader) {
    std::string fifo = dir.file("out.kbx");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ChildProcess child(PELKON_BINARY, {"song.mid", "out.kbx"}, dir.path(), 0, "", {"SOUND=" + dir.path()});
    child.write("piano\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int reader = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    Bytes got;
    char buffer[4096];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) got.insert(got.end(), buffer, buffer + n);
    close(reader);
    EXPECT_EQ(child.wait(), 0) << child.output();
    writeBytes(dir.file("got.kbx"), got);
    EXPECT_TRUE(kbxOk(dir.file("got.kbx")));
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(NeverReplaced, AFifoSourceSaysWhatItIs) {
    ASSERT_EQ(mkfifo(dir.file("in.mid").c_str(), 0666), 0);
    RunResult r = run({"in.mid", "out.kbx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.errors.find("in.mid: a FIFO (named pipe), not a regular file"), std::string::npos) << r.errors;
    EXPECT_FALSE(exists(dir.file("out.kbx")));
}

// The map and an instrument file are read by the run: neither is ever its
// target (error 12, the file kept byte for byte).
TEST_F(NeverReplaced, TheMapAndAnInstrumentFileAreNeverTheTarget) {
    writeBytes(dir.file("my.map"), Bytes{'*', ' ', 'P', 'I', 'A', 'N', 'O', '\n'});
    RunResult r = run({"--instruments", "my.map", "song.mid", "my.map"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("Error XX12 : Same filename for source and target"), std::string::npos) << r.output;
    EXPECT_EQ(readBytes(dir.file("my.map")), (Bytes{'*', ' ', 'P', 'I', 'A', 'N', 'O', '\n'}));

    for (const char* target : {"PIANO.TVQ", "./PIANO.TVQ"}) {
        r = run({"song.mid", target});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("Error XX12 : Same filename for source and target"), std::string::npos) << r.output;
        EXPECT_EQ(readBytes(dir.file("PIANO.TVQ")), Bytes(52, 0x11));
    }
    EXPECT_EQ(strayFiles({dir.path()}), std::vector<std::string>{});

    // The collection's map is held against every target too: sub/my.mid
    // converted into . would be ./my.kbx, the map itself.
    const Bytes map{'*', ' ', 'P', 'I', 'A', 'N', 'O', '\n'};
    writeBytes(dir.file("my.kbx"), map);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    writeBytes(dir.file("sub/my.mid"), readBytes(dir.file("song.mid")));
    r = run({"--instruments", "my.kbx", "-t", ".", "sub/my.mid"});
    EXPECT_EQ(r.status, 1) << r.output << r.errors;
    EXPECT_NE(r.errors.find("the target is the instrument map"), std::string::npos) << r.errors;
    EXPECT_EQ(readBytes(dir.file("my.kbx")), map);
    EXPECT_EQ(strayFiles({dir.path()}), std::vector<std::string>{});

    // An instrument file the map names is held against the target as an
    // answer typed is: here PIANO.TVQ found through SOUND is the target.
    ASSERT_EQ(mkdir(dir.file("sound").c_str(), 0755), 0);
    ASSERT_EQ(rename(dir.file("PIANO.TVQ").c_str(), dir.file("out.kbx").c_str()), 0);
    ASSERT_EQ(symlink("../out.kbx", dir.file("sound/PIANO.TVQ").c_str()), 0);
    writeBytes(dir.file("all.map"), map);
    RunOptions options;
    options.workingDirectory = dir.path();
    options.environment = {"SOUND=" + dir.file("sound")};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--instruments", "all.map", "song.mid", "out.kbx"},
          std::vector<std::string>{"--instruments", "all.map", "-t", ".", "sub/my.mid"}}) {
        if (args[2] == "-t") {  // the collection's target ./my.kbx is the instrument file now
            ASSERT_EQ(rename(dir.file("out.kbx").c_str(), dir.file("my.kbx").c_str()), 0);
            ASSERT_EQ(unlink(dir.file("sound/PIANO.TVQ").c_str()), 0);
            ASSERT_EQ(symlink("../my.kbx", dir.file("sound/PIANO.TVQ").c_str()), 0);
        }
        SCOPED_TRACE(args[2]);
        r = runCommand(PELKON_BINARY, args, options);
        EXPECT_EQ(r.status, 1) << r.output << r.errors;
        EXPECT_NE(r.errors.find("the target is the instrument file"), std::string::npos) << r.errors;
        EXPECT_EQ(readBytes(dir.file("sound/PIANO.TVQ")), Bytes(52, 0x11));
    }
}

// A target path near the path limit whose stand-in's name would pass it:
// replacing works as creating does, with and without unnamed files.
TEST_F(NeverReplaced, APathNearTheLimitIsReplacedAsItIsCreated) {
    std::string deep = dir.path();
    const std::size_t want = 4090;  // the target's path, in bytes (the limit is 4095)
    while (deep.size() + 1 + 200 + 6 < want) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    deep += "/" + std::string(want - deep.size() - 1 - 6, 'e');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    std::string target = deep + "/a.kbx";
    ASSERT_EQ(target.size(), want);
    for (const char* noUnnamed : {"0", "1"}) {
        SCOPED_TRACE(noUnnamed);
        unlink(target.c_str());
        for (int round = 0; round < 2; ++round) {  // made, then replaced
            RunOptions options;
            options.workingDirectory = dir.path();
            options.input = "piano\n";
            options.environment = {"SOUND=" + dir.path(), std::string("LD_PRELOAD=") + PELKON_FS_SHIM,
                                   std::string("PELKON_SHIM_NO_TMPFILE=") + noUnnamed,
                                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
            RunResult r = runCommand(PELKON_BINARY, {"song.mid", target}, options);
            EXPECT_EQ(r.status, 0) << (round ? "replacing: " : "creating: ") << r.output << r.errors;
            EXPECT_TRUE(kbxOk(target));
            EXPECT_EQ(strayFiles({deep}), std::vector<std::string>{});
        }
    }
}

// An answer that names an instrument already loaded: the pair is
// remembered, so its next program change asks nothing, and an answers file
// with one line per new pair stays in step.
TEST_F(NeverReplaced, EachNewPairAsksOnce) {
    writeBytes(dir.file("DRUMS.TVQ"), Bytes(52, 0x22));
    Track a, b;
    a.event(0, {0xC0, 1}).event(0, {0x90, 60, 64}).end(10);
    b.event(0, {0xC1, 2}).event(5, {0xC1, 2}).event(5, {0xC1, 3}).end();
    writeBytes(dir.file("two.mid"), midiFile(1, 96, {a, b}));
    RunResult r = run({"two.mid", "two.kbx"}, "piano\npiano\ndrums\n");
    ASSERT_EQ(r.status, 0) << r.output;
    std::size_t prompts = 0;
    for (std::size_t at = 0; (at = r.output.find("Enter instrument name:", at)) != std::string::npos; ++at) ++prompts;
    EXPECT_EQ(prompts, 3u) << r.output;
    EXPECT_NE(r.output.find(" Instrument name defined : PIANO\n"), std::string::npos) << r.output;
    Bytes kbx = readBytes(dir.file("two.kbx"));
    ASSERT_GT(kbx.size(), 37u);
    EXPECT_EQ(kbx[36], 2);  // PIANO and DRUMS
    EXPECT_TRUE(kbxOk(dir.file("two.kbx")));
}

}  // namespace
}  // namespace pelkon::testing
