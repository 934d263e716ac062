#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "files.h"

namespace pelkon {
namespace {

using testing::TempDir;

// Stand-ins armed at once, one of them a name as long as a path can be
// with its terminating zero (4,096 bytes: never made, so never armed). A
// signal still removes every other one, whole: the long one may take no
// byte of a slot beside its own.
TEST(InterruptRemovals, ALongestNameLeavesTheOthersWhole) {
    TempDir dir;
    const std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    for (const std::string& path : {a, b, c}) testing::writeBytes(path, {1});
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        installInterruptHandlers();
        removeOnInterrupt(a);
        removeOnInterrupt(b);
        removeOnInterrupt(c);
        forgetOnInterrupt(a);  // its slot, the first, is free again
        removeOnInterrupt(std::string(4096, 'x'));
        removeOnInterrupt(dir.file(std::string(200, 'd')));
        raise(SIGTERM);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(testing::exists(a));  // forgotten: kept
    EXPECT_FALSE(testing::exists(b));
    EXPECT_FALSE(testing::exists(c));
}

}  // namespace
}  // namespace pelkon
