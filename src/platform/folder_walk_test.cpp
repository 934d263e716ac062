/*
 * Builds small trees on disk, walks them and compares the entries with expected lists. The fixture
 * gives each of its tests a fresh temporary folder, and walk() turns every entry into one line of
 * text. Whole vectors are compared, so a wrong order fails just as a missing entry does. Failures
 * come from the tree itself, such as folder modes, or from the fake platform. The name functions
 * are checked first, on plain strings without a disk.
 */
#include "platform/folder_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace pelkon {
namespace {

TEST(FolderWalkNames, ExtensionsInAnyCaseAndHiddenNamesWithout) {
    // Only the last component counts, and only its last '.': "dir.mid/x" and "e.mid.txt" are
    // neither kind. "..mid" is a MIDI name because its last '.' is the second character, not the
    // first.
    struct Case {
        const char* name;
        bool midi;
        bool kbx;
    } cases[] = {
        {"a.mid", true, false},  {"a.MID", true, false},   {"a.Midi", true, false},   {"b.kar", true, false},
        {"c.SMF", true, false},  {"d.kbx", false, true},   {"d.KbX", false, true},    {"e.mid.txt", false, false},
        {"mid", false, false},   {"dir.mid/x", false, false}, {"x.midx", false, false}, {"x.mi", false, false},
        {".mid", false, false},  {".KAR", false, false},   {".kbx", false, false},    {"d/.mid", false, false},
        {".x.mid", true, false}, {"..mid", true, false},   {"a.b/.kbx", false, false}, {"a.", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isMidiFileName(c.name), c.midi) << c.name;
        EXPECT_EQ(isKbxFileName(c.name), c.kbx) << c.name;
    }
    // The '.' at index 1 belongs to the folder "a.b", not to the name "c".
    EXPECT_EQ(extensionAt("a.b/c"), std::string::npos);
    // Of the dots at 1, 5 and 7 the last one wins, counted from the start of the whole path and
    // not of the name.
    EXPECT_EQ(extensionAt("a.b/c.d.mid"), 7u);
    EXPECT_EQ(joinPath("out", "a.kbx"), "out/a.kbx");
    EXPECT_EQ(joinPath("out/", "a.kbx"), "out/a.kbx");
    EXPECT_EQ(joinPath("/", "a.kbx"), "/a.kbx");
    EXPECT_EQ(joinPath("out", ""), "out");
}

class FolderWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array; top_ is
        // set only once the folder exists.
        char pattern[] = "/tmp/pelkon-folder-walk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        top_ = pattern;
    }
    void TearDown() override {
        // The modes are restored first: a test may leave folders of mode 0 or 0444, which an
        // ordinary user could not list or empty.
        ASSERT_EQ(std::system(("chmod -R u+rwx '" + top_ + "' && rm -rf '" + top_ + "'").c_str()), 0);
    }
    // Makes a file of one byte with the folders above it. The shell quotes allow a blank in the
    // path ("c d") but not a single quote.
    void file(const std::string& below) {
        std::string path = top_ + "/" + below;
        ASSERT_EQ(std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
        std::ofstream(path) << "x";
    }
    // `to` is stored as it stands, so a relative target counts from the link's own folder:
    // "loop.mid" at m/loop.mid leads to itself. The folder that holds the link must exist already.
    void link(const std::string& to, const std::string& below) {
        ASSERT_EQ(symlink(to.c_str(), (top_ + "/" + below).c_str()), 0) << below;
    }
    // "f relative", "! relative: reason" and "- relative" (left out), in walk order.
    std::vector<std::string> walk(const std::string& root, const WalkSettings& settings) {
        std::vector<std::string> seen;
        // Lines are added as the calls come in, so the vector records the walk's order as well as
        // its findings.
        walkFolder(root, settings, [&](const WalkEntry& e) {
            if (e.kind == WalkEntry::file) seen.push_back("f " + e.relative);
            if (e.kind == WalkEntry::failure) seen.push_back("! " + e.relative + ": " + e.reason);
            if (e.kind == WalkEntry::leftOut) seen.push_back("- " + e.relative);
        });
        return seen;
    }
    // The other settings keep their defaults: recursive, nothing left out, a missing root
    // reported.
    static WalkSettings kind(FileKind k) {
        WalkSettings s;
        s.kind = k;
        return s;
    }
    std::string top_;
};

TEST_F(FolderWalkTest, TakesRegularFilesOfItsKindInNameOrder) {
    file("m/b.MID");
    file("m/a/z.mid");
    file("m/a.b/x.Kar");
    file("m/c d/e.smf");
    file("m/.hid/y.midi");  // a hidden folder is walked
    file("m/.x.mid");       // a hidden name with an extension is taken
    file("m/.mid");         // one without is not
    file("m/notes.txt");
    file("m/k.kbx");
    file("m/a/k.KBX");
    link(top_ + "/m/a/z.mid", "m/l.mid");   // a link to a file is taken
    link(top_ + "/m/a", "m/lf");            // a link to a folder is not followed
    link(top_ + "/m/none.mid", "m/dl.mid");  // a dangling link,
    link("loop.mid", "m/loop.mid");          // a loop,
    link("/dev/null", "m/dev.mid");          // a device
    // Opening a FIFO to read normally waits for a writer, so a walk that opened this one to
    // examine it could hang here.
    ASSERT_EQ(mkfifo((top_ + "/m/p.mid").c_str(), 0644), 0);  // and a FIFO are left alone
    // '.' (0x2E) sorts before the letters, which puts the hidden names first, and "a" comes before
    // "a.b", which it begins.
    EXPECT_EQ(walk(top_ + "/m", kind(FileKind::midi)),
              (std::vector<std::string>{"f .hid/y.midi", "f .x.mid", "f a/z.mid", "f a.b/x.Kar", "f b.MID", "f c d/e.smf",
                                        "f l.mid"}));
    // The '/' at the end of the root leaves no trace in the relative paths.
    EXPECT_EQ(walk(top_ + "/m/", kind(FileKind::kbx)), (std::vector<std::string>{"f a/k.KBX", "f k.kbx"}));
    WalkSettings flat = kind(FileKind::midi);
    // What lies in .hid, a, a.b and "c d" drops out, while the link l.mid stays, being one of the
    // root's own names.
    flat.recursive = false;
    EXPECT_EQ(walk(top_ + "/m", flat), (std::vector<std::string>{"f .x.mid", "f b.MID", "f l.mid"}));
    // The root itself may be reached through a link.
    link(top_ + "/m/a", "root");
    EXPECT_EQ(walk(top_ + "/root", kind(FileKind::midi)), (std::vector<std::string>{"f z.mid"}));
}

TEST_F(FolderWalkTest, LeavesOutOneFolderByWhatItIs) {
    file("m/a.mid");
    file("m/out/b.mid");
    file("m/z/c.mid");
    // The link stands beside m, not in it, so the walk of m does not meet it.
    link(top_ + "/m/out", "t");
    WalkSettings settings;
    settings.leaveOut = identityOf(top_ + "/t");  // the same folder by another name
    // With an empty leaveOut no folder would be left out, and the walks below would test nothing
    // of it.
    ASSERT_TRUE(settings.leaveOut);
    // The left-out folder keeps its place in the order, between a.mid and z, and b.mid inside it
    // is not reported.
    EXPECT_EQ(walk(top_ + "/m", settings), (std::vector<std::string>{"f a.mid", "- out", "f z/c.mid"}));
    // The root is walked even when it is that folder.
    EXPECT_EQ(walk(top_ + "/m/out", settings), (std::vector<std::string>{"f b.mid"}));
}

// Faults a real disk seldom shows, through the fake platform: each is the
// failure of the path it struck, and the walk goes on with the rest.
TEST_F(FolderWalkTest, ReadsThatFailMidwayAreFailuresOfTheirPath) {
    file("m/a.mid");
    file("m/sub/b.mid");
    file("m/sub/c.mid");
    file("m/sub/d.mid");
    file("m/sub/deep/e.mid");
    file("m/z.mid");
    // `fault` sets one field of the fake; lambdas without captures convert to this plain function
    // pointer. `seen` is the whole walk expected under that fault, so it also shows which
    // neighbours are still found.
    struct Case {
        const char* what;
        void (*fault)(testing::FakePlatform&);
        std::vector<std::string> seen;
    } cases[] = {
        {"a listing that fails after its first name: nothing of that folder is taken",
         [](testing::FakePlatform& f) { f.failListingIn = "sub"; },
         {"f a.mid", "! sub: cannot read the folder: Input/output error", "f z.mid"}},
        {"the root's listing fails", [](testing::FakePlatform& f) { f.failListingIn = "m"; },
         {"! : cannot read the folder: Input/output error"}},
        {"a name that cannot be examined", [](testing::FakePlatform& f) { f.failExamining = "c.mid"; },
         {"f a.mid", "f sub/b.mid", "! sub/c.mid: cannot examine the name: Input/output error", "f sub/d.mid",
          "f sub/deep/e.mid", "f z.mid"}},
        {"a folder that cannot be examined", [](testing::FakePlatform& f) { f.failExamining = "deep"; },
         {"f a.mid", "f sub/b.mid", "f sub/c.mid", "f sub/d.mid",
          "! sub/deep: cannot examine the name: Input/output error", "f z.mid"}},
        {"a file gone between the listing and its examination is no failure",
         [](testing::FakePlatform& f) { f.vanishing = "c.mid"; },
         {"f a.mid", "f sub/b.mid", "f sub/d.mid", "f sub/deep/e.mid", "f z.mid"}},
        {"nor is a folder gone meanwhile", [](testing::FakePlatform& f) { f.vanishing = "sub"; },
         {"f a.mid", "f z.mid"}},
    };
    for (const Case& c : cases) {
        // A new fake for each row, so that no fault is still set when the next row runs.
        testing::FakePlatform fake;
        c.fault(fake);
        EXPECT_EQ(walk(top_ + "/m", WalkSettings{}), c.seen) << c.what;
    }
}

TEST_F(FolderWalkTest, AMissingRootIsAFailureUnlessAsked) {
    file("f.mid");
    // The root's relative path is empty, hence nothing between "! " and the colon.
    EXPECT_EQ(walk(top_ + "/gone", WalkSettings{}),
              (std::vector<std::string>{"! : cannot read the folder: No such file or directory"}));
    WalkSettings quiet;
    quiet.missingRootIsEmpty = true;
    EXPECT_TRUE(walk(top_ + "/gone", quiet).empty());
    // The setting covers a root that is a file (ENOTDIR) as well as one that is missing (ENOENT).
    EXPECT_TRUE(walk(top_ + "/f.mid", quiet).empty());
    EXPECT_EQ(walk(top_ + "/f.mid", WalkSettings{}),
              (std::vector<std::string>{"! : cannot read the folder: Not a directory"}));
}

// What root may open whatever its mode is refused to another user: as root
// the walk runs in a child that has become nobody.
TEST_F(FolderWalkTest, FoldersThatCannotBeReadOrEnteredAreFailures) {
    file("m/a.mid");
    file("m/closed/b.mid");
    file("m/readonly/c.mid");
    file("m/readonly/sub/d.mid");
    file("m/z.mid");
    ASSERT_EQ(mkdir((top_ + "/m/empty444").c_str(), 0444), 0);  // nothing to enter for: no failure
    // The modes change only after the files are in place, since an ordinary user could not make
    // them afterwards. Mode 0 refuses the listing itself; 0444 allows the listing but not the use
    // of its names, so `readonly` gives one failure for the folder and none for c.mid or sub.
    ASSERT_EQ(chmod((top_ + "/m/closed").c_str(), 0), 0);
    ASSERT_EQ(chmod((top_ + "/m/readonly").c_str(), 0444), 0);
    // mkdtemp makes its folder with mode 0700, which would stop nobody at the top.
    ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
    const std::vector<std::string> want{"f a.mid", "! closed: cannot read the folder: Permission denied",
                                        "! readonly: cannot enter the folder: Permission denied", "f z.mid"};
    if (geteuid() != 0) {
        EXPECT_EQ(walk(top_ + "/m", WalkSettings{}), want);
        return;
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The groups and the group id go first, while the process is still root; after setuid it
        // would have no right to change them. 77 tells the parent that the change of user failed,
        // apart from 1 for a wrong walk.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
        // The child has its own copy of memory, so it compares here and passes on only an exit
        // code. _exit keeps it from running the parent's exit handlers or flushing its buffered
        // output a second time.
        _exit(walk(top_ + "/m", WalkSettings{}) == want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to read below.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "root cannot become nobody here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the walk as nobody found other entries";
}

// Deeper than PATH_MAX and than the folders it keeps open: every level's
// file is found, also those after the way back up.
TEST_F(FolderWalkTest, GoesDeeperThanAPathCanBeLong) {
    const std::string name(40, 'd');
    const int levels = 200;  // 8,200 bytes of path
    // The tree is built through descriptors, one level at a time, because its full path would be
    // too long for a single call.
    int fd = open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> want;
    std::string relative;
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int file = openat(fd, "z.mid", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(file, 0);
        close(file);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        // Closed before `next` is checked, so the parent's descriptor is released even when the
        // open failed, and no more than two folders are open at once.
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        // Taken before `relative` grows: level 0 gives "f z.mid", level 1 "f ddd.../z.mid" with
        // forty d's. 'd' sorts before 'z', so the walk goes down before it takes a level's own
        // file.
        want.push_back("f " + relative + "z.mid");
        relative += name + "/";
    }
    close(fd);
    std::vector<std::string> got = walk(top_, WalkSettings{});
    // The deepest level's file comes first, the top's last.
    std::vector<std::string> reversed(want.rbegin(), want.rend());
    EXPECT_EQ(got, reversed);
}

}  // namespace
}  // namespace pelkon
