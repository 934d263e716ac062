#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "files.h"

namespace pelkon {
namespace {

class FoldersTest : public ::testing::Test {
protected:
    bool isFolder(const std::string& below) {
        struct stat st {};
        return ::stat((top_ + below).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    testing::TempDir dir_;
    const std::string top_ = dir_.path();
};

// A folder that cannot be made is named in the failure, and the ones made
// above it are listed, so the collection can take them away again.
TEST_F(FoldersTest, AFolderThatCannotBeMadeIsNamedAndTheOnesAboveAreKept) {
    testing::FakePlatform fake;
    fake.failFolderMake = top_ + "/a/b";
    std::vector<std::string> made;
    EXPECT_EQ(makeFoldersFor(top_ + "/a/b/c/x.kbx", "", &made), "cannot make the folder " + top_ + "/a/b: Permission denied");
    EXPECT_EQ(made, std::vector<std::string>{top_ + "/a"});
    EXPECT_TRUE(isFolder("/a"));
    EXPECT_FALSE(isFolder("/a/b"));
    fake.failFolderMake.clear();
    made.clear();
    EXPECT_EQ(makeFoldersFor(top_ + "/a/b/c/x.kbx", "", &made), "");
    EXPECT_EQ(made, (std::vector<std::string>{top_ + "/a/b", top_ + "/a/b/c"}));
    EXPECT_EQ(makeFolder(top_ + "/a/b/c"), EEXIST);
}

TEST_F(FoldersTest, AFolderThatCannotBeRemovedStays) {
    ASSERT_EQ(::mkdir((top_ + "/empty").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((top_ + "/full").c_str(), 0777), 0);
    std::ofstream(top_ + "/full/f") << "x";
    testing::FakePlatform fake;
    fake.failFolderRemoval = top_ + "/empty";
    EXPECT_FALSE(removeEmptyFolder(top_ + "/empty"));
    EXPECT_TRUE(isFolder("/empty"));
    EXPECT_FALSE(removeEmptyFolder(top_ + "/full"));
    EXPECT_TRUE(isFolder("/full"));
    fake.failFolderRemoval.clear();
    EXPECT_TRUE(removeEmptyFolder(top_ + "/empty"));
    EXPECT_FALSE(isFolder("/empty"));
    EXPECT_EQ(fake.foldersRemoved, std::vector<std::string>{top_ + "/empty"});
}

// Whether files may be made in a folder, and whether it is there at all:
// a read-only one is there (its files cannot be written), a file or a
// missing name is not.
TEST_F(FoldersTest, AFolderThatTakesNoNewFilesSaysWhy) {
    ASSERT_EQ(::mkdir((top_ + "/d").c_str(), 0777), 0);
    std::ofstream(top_ + "/f") << "x";
    testing::FakePlatform fake;
    fake.readOnlyFolder = top_ + "/ro";
    ASSERT_EQ(::mkdir(fake.readOnlyFolder.c_str(), 0777), 0);
    struct Case {
        std::string below;
        int error;
        bool there;
    } cases[] = {{"/d", 0, true}, {"/ro", EROFS, true}, {"/f", ENOTDIR, false}, {"/none", ENOENT, false}, {"/f/x", ENOTDIR, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.below);
        bool there = !c.there;
        EXPECT_EQ(folderTakesNewFiles(top_ + c.below, there), c.error);
        EXPECT_EQ(there, c.there);
    }
}

}  // namespace
}  // namespace pelkon
