/*
 * Runs the new-file calls on real files in a temporary directory, with a fake platform that can
 * refuse unnamed files or fail a chosen close. The file tests create and fill a file through the
 * fixture, finish it, then look at the directory, mode or bytes left behind; refused names stop at
 * creation. The last test stands apart and compares the process's signal mask before, inside and
 * after nested holds.
 */
#include "platform/new_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "files.h"
#include "platform/process.h"

namespace pelkon::testing {

using Bytes = std::vector<uint8_t>;
namespace {

// The fake, and where unnamed files cannot be made when asked.
class NoUnnamedPlatform : public FakePlatform {
public:
    bool unnamed = true;
    SysResult createUnnamed(const std::string& dir) override {
        if (!unnamed) return SysResult{-1, EOPNOTSUPP};
        return FakePlatform::createUnnamed(dir);
    }
};

class NewFileTest : public ::testing::Test {
protected:
    NoUnnamedPlatform fake;
    TempDir dir;
    // Must stay below dir, since members are initialised in order of declaration.
    std::string path = dir.file("out.kbx");

    int makeWith(const Bytes& bytes, NewFile& file) {
        // The file is left open and unfinished, so each test decides how it ends.
        if (int error = createNewFile(file, path); error != 0) return error;
        return ::write(file.handle, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
    }
};

TEST_F(NewFileTest, AFailedCloseLeavesNoNewTargetWhereThereWasNone) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "stand-in");
        fake.unnamed = unnamed;
        NewFile file;
        ASSERT_EQ(makeWith({'K', 'W', 'A', 'Z'}, file), 0);
        fake.failCloseOf = file.handle;
        EXPECT_EQ(finishNewFile(file), EIO);
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{});
        // Descriptor numbers are reused: a stale one could fail an unrelated close in the next
        // round.
        fake.failCloseOf = -1;
    }
}

TEST_F(NewFileTest, NoSetuidSetgidOrStickyBitIsCarriedOver) {
    writeBytes(path, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(path.c_str(), 07754), 0);
    NewFile file;
    ASSERT_EQ(makeWith({'n', 'e', 'w'}, file), 0);
    ASSERT_EQ(finishNewFile(file), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Masking with 07777 keeps the special bits in view. The execute bits in 0754 can only come
    // from the old file, as 0666 has none.
    EXPECT_EQ(st.st_mode & 07777, 0754u);
    EXPECT_EQ(readBytes(path), (Bytes{'n', 'e', 'w'}));
}

TEST_F(NewFileTest, NothingUnderDevOrProcIsMade) {
    for (const char* name : {"/dev/pelkon-test-new.kbx", "/proc/pelkon-test.kbx", "/dev/shm/../pelkon-test.kbx"}) {
        NewFile file;
        EXPECT_EQ(createNewFile(file, name), EPERM) << name;
        EXPECT_NE(file.refusal, nullptr) << name;
        EXPECT_EQ(file.handle, -1);
    }
}

sigset_t currentMask() {
    sigset_t now;
    // With a null set the mask is only read, and the first argument is ignored.
    sigprocmask(SIG_SETMASK, nullptr, &now);
    return now;
}

// The hold is undone exactly, a nested one too: what was blocked before
// stays blocked, and SIGINT is let through again.
TEST(InterruptsHeldTest, NestedHoldsPutTheMaskBackExactly) {
    sigset_t before = currentMask();
    sigset_t extra;
    sigemptyset(&extra);
    sigaddset(&extra, SIGUSR2);  // blocked by the caller before any hold
    sigprocmask(SIG_BLOCK, &extra, nullptr);
    // Taken after SIGUSR2 is blocked, so this, not before, is what the holds must restore.
    sigset_t outside = currentMask();
    {
        InterruptsHeld outer;
        sigset_t held = currentMask();
        EXPECT_EQ(sigismember(&held, SIGINT), 1);
        {
            InterruptsHeld inner;
            sigset_t held = currentMask();
            EXPECT_EQ(sigismember(&held, SIGTERM), 1);
            EXPECT_EQ(sigismember(&held, SIGRTMIN), 1);
            EXPECT_EQ(sigismember(&held, SIGSEGV), 0);  // faults are never held
        }
        sigset_t afterInner = currentMask();
        EXPECT_EQ(sigismember(&afterInner, SIGINT), 1) << "the inner hold ended the outer one";
    }
    sigset_t after = currentMask();
    for (int s = 1; s < SIGRTMAX; ++s) EXPECT_EQ(sigismember(&after, s), sigismember(&outside, s)) << s;
    // The loop would also pass had SIGINT been blocked from the start.
    EXPECT_EQ(sigismember(&after, SIGINT), 0);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace pelkon::testing
