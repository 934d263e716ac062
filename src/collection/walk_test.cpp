#include "collection/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fake_platform.h"
#include "files.h"

namespace pelkon {
namespace {

TEST(CollectionWalk, TakesTheMidiExtensionsInAnyCase) {
    struct Case {
        const char* name;
        bool taken;
    } cases[] = {
        {"a.mid", true},   {"a.MID", true},      {"a.Midi", true},  {"b.kar", true},     {"c.SMF", true},
        {"d.kbx", false},  {"e.mid.txt", false}, {"mid", false},    {"dir.mid/x", false}, {"x.midx", false},
        {"x.mi", false},   {".mid", false},  {".KAR", false},     {".x.mid", true},   {"a/.Mid", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isMidiFileName(c.name), c.taken) << c.name;
}

TEST(CollectionWalk, TargetNamesEndInKbx) {
    EXPECT_EQ(kbxNameFor("song.mid"), "song.kbx");
    EXPECT_EQ(kbxNameFor("rock/Song.MIDI"), "rock/Song.kbx");
    EXPECT_EQ(kbxNameFor("a.b/c"), "a.b/c.kbx");  // a dot in a folder is no extension
    EXPECT_EQ(kbxNameFor("noext"), "noext.kbx");
    EXPECT_EQ(kbxNameFor(".hidden"), ".hidden.kbx");
    EXPECT_EQ(kbxNameFor(".mid"), ".mid.kbx");  // no extension: a named file keeps its whole name
    EXPECT_EQ(kbxNameFor("d/.x.mid"), "d/.x.kbx");
    EXPECT_EQ(kbxNameFor("two.dots.kar"), "two.dots.kbx");
    EXPECT_EQ(joinPath("out", "a.kbx"), "out/a.kbx");
    EXPECT_EQ(joinPath("out/", "a.kbx"), "out/a.kbx");
    EXPECT_EQ(joinPath("/", "a.kbx"), "/a.kbx");
}

class CollectionTreeTest : public ::testing::Test {
protected:
    void file(const std::string& below) {
        std::string path = top_ + "/" + below;
        std::string dir = path.substr(0, path.rfind('/'));
        ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
        std::ofstream(path) << "x";
    }
    testing::TempDir dir_;
    const std::string top_ = dir_.path();
    std::vector<std::string> notes_;
};

TEST_F(CollectionTreeTest, WalksInNameOrderAndMirrorsTheTree) {
    file("m/b.mid");
    file("m/a/z.KAR");
    file("m/a/y.txt");
    file("m/c d/e.smf");
    file("m/out/old.mid");  // the target folder: not walked
    ASSERT_EQ(symlink((top_ + "/m/a").c_str(), (top_ + "/m/link").c_str()), 0);  // a link to a folder: not followed
    std::vector<CollectionFile> files = walkSources({top_ + "/m/", top_ + "/m/a/y.txt"}, top_ + "/m/out", notes_);
    std::vector<std::pair<std::string, std::string>> got;
    for (const CollectionFile& f : files) got.emplace_back(f.source.substr(top_.size()), f.target.substr(top_.size()));
    std::vector<std::pair<std::string, std::string>> want = {
        {"/m/a/z.KAR", "/m/out/a/z.kbx"},
        {"/m/b.mid", "/m/out/b.kbx"},
        {"/m/c d/e.smf", "/m/out/c d/e.kbx"},
        {"/m/a/y.txt", "/m/out/y.kbx"},  // named: taken whatever its name
    };
    EXPECT_EQ(got, want);
}

TEST_F(CollectionTreeTest, ClashesAreNamedAndOneFileTwiceIsOne) {
    file("m/x.mid");
    file("m/x.MIDI");
    file("n/x.mid");
    std::vector<CollectionFile> files = walkSources({top_ + "/m", top_ + "/m/x.mid", top_ + "/m/../m/x.mid"}, top_ + "/o", notes_);
    std::vector<std::string> clashes = findClashes(files);
    ASSERT_EQ(clashes.size(), 1u);
    EXPECT_EQ(clashes[0], top_ + "/m/x.MIDI and " + top_ + "/m/x.mid would both become " + top_ + "/o/x.kbx");
    EXPECT_EQ(files.size(), 2u);  // the same file named again is dropped, whichever it meets first
    std::vector<CollectionFile> two = walkSources({top_ + "/m/x.mid", top_ + "/n/x.mid"}, top_ + "/o", notes_);
    EXPECT_EQ(findClashes(two).size(), 1u);
}

TEST_F(CollectionTreeTest, ATargetThatIsTheFolderOfAnotherClashes) {
    // a.mid would become o/a.kbx, where a.kbx/x.mid needs a folder: which
    // one fails would hang on the order the jobs run in.
    file("f/a.mid");
    file("f/a.kbx/x.mid");
    file("f/a.kbx-x.mid");
    std::vector<CollectionFile> files = walkSources({top_ + "/f"}, top_ + "/o", notes_);
    std::vector<std::string> clashes = findClashes(files);
    ASSERT_EQ(clashes.size(), 1u);
    EXPECT_EQ(clashes[0], top_ + "/f/a.mid and " + top_ + "/f/a.kbx/x.mid would both need " + top_ +
                              "/o/a.kbx, as a file and as a folder");
}


// What the walk could not read becomes a file that fails before its job,
// named by its path below the source, with the walk's reason.
TEST_F(CollectionTreeTest, WalkFailuresBecomeFailingFiles) {
    file("m/a.mid");
    file("m/sub/b.mid");
    file("m/sub/c.mid");
    file("m/z.mid");
    testing::FakePlatform fake;
    fake.failListingIn = "sub";
    fake.failExamining = "z.mid";
    std::vector<std::pair<std::string, std::string>> got;
    for (const CollectionFile& f : walkSources({top_ + "/m"}, top_ + "/out", notes_))
        got.emplace_back(f.source.substr(top_.size()), f.problem);
    std::vector<std::pair<std::string, std::string>> want = {
        {"/m/a.mid", ""},
        {"/m/sub", "cannot read the folder: Input/output error"},
        {"/m/z.mid", "cannot examine the name: Input/output error"},
    };
    EXPECT_EQ(got, want);
}

// A source that cannot be examined is taken as a file named on the command
// line (its job fails on it), not walked.
TEST_F(CollectionTreeTest, ASourceThatCannotBeExaminedIsTakenAsAFile) {
    file("m/a.mid");
    testing::FakePlatform fake;
    fake.failExamining = top_ + "/m";
    std::vector<CollectionFile> files = walkSources({top_ + "/m/"}, top_ + "/out", notes_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].source, top_ + "/m/");
    EXPECT_EQ(files[0].target, top_ + "/out/m.kbx");
    EXPECT_EQ(files[0].problem, "");
}

}  // namespace
}  // namespace pelkon
