#include "collection/collection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace pelkon {
namespace {

int collect(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return runCollection(static_cast<int>(args.size()), argv.data());
}

// A target folder the run may not write in, or one missing that cannot be
// made, ends the run before anything is read, with exit status 2 and the
// reason on standard error.
TEST(CollectionTargetFolder, AFolderThatTakesNoFilesEndsTheRunFirst) {
    char pattern[] = "/tmp/pelkon-collection-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string top = pattern, readOnly = top + "/ro", missing = top + "/none";
    ASSERT_EQ(::mkdir(readOnly.c_str(), 0777), 0);
    struct Case {
        std::string dir;
        std::string said;
    } cases[] = {
        {readOnly, "pelkon: cannot write in the target folder " + readOnly + ": Read-only file system\n"},
        {missing, "pelkon: target folder " + missing + ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        testing::FakePlatform fake;
        fake.keepStandardStreams = true;
        fake.readOnlyFolder = readOnly;
        fake.failFolderMake = missing;
        EXPECT_EQ(collect({"pelkon", "-t", c.dir, top + "/song.mid"}), 2);
        EXPECT_EQ(fake.standardError, c.said);
        EXPECT_EQ(fake.standardOutput, "");
    }
    ASSERT_EQ(std::system(("rm -rf '" + top + "'").c_str()), 0);
}

}  // namespace
}  // namespace pelkon
