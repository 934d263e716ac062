/*
 * Runs the service calls on files in a temporary directory, through a platform whose write and
 * read results can be queued in advance. Interruptions, partial transfers and disk errors thus
 * come at a chosen call, while the bytes accepted still reach a file that can be read back. The
 * fixture resets the global `services` state around each test, because the flag and the errno
 * outlive a call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "files.h"
#include "midi_builder.h"
#include "platform/services.h"

namespace pelkon::testing {
namespace {

// Write and read calls answered from a script: an error, or how many of the
// asked bytes the call takes. Calls beyond the script go to the real files.
class ScriptedPlatform : public FakePlatform {
public:
    std::deque<SysResult> writes, reads;
    // Holds the size of every write request, failed ones too, which shows where a retry resumed.
    std::vector<std::size_t> askedWrites;

    SysResult write(int fd, const void* buf, std::size_t count) override {
        askedWrites.push_back(count);
        if (writes.empty()) return FakePlatform::write(fd, buf, count);
        SysResult r = writes.front();
        writes.pop_front();
        if (!r.ok()) return r;
        // The scripted value is an upper limit: takes(100) with 3 bytes asked writes 3. The bytes
        // are really written, so the file's content can be checked as well as the count.
        return posixPlatform().write(fd, buf, std::min<std::size_t>(count, static_cast<std::size_t>(r.value)));
    }
    SysResult read(int fd, void* buf, std::size_t count) override {
        if (reads.empty()) return FakePlatform::read(fd, buf, count);
        SysResult r = reads.front();
        reads.pop_front();
        if (!r.ok()) return r;
        return posixPlatform().read(fd, buf, std::min<std::size_t>(count, static_cast<std::size_t>(r.value)));
    }
};

SysResult takes(int64_t n) { return SysResult{n, 0}; }
SysResult fails(int error) { return SysResult{-1, error}; }

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override { services = ServiceState{}; }
    void TearDown() override { services = ServiceState{}; }
    int createIn(const std::string& name) {
        int fd = createFile(dir.file(name));
        EXPECT_GE(fd, 0);
        return fd;
    }
    ScriptedPlatform fake;
    TempDir dir;
};

// Each byte equals its offset, so a value read back also tells the position it came from.
const Bytes kTen{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

TEST_F(ServicesTest, WriteRetriesInterruptedAndPartialWrites) {
    int fd = createIn("out");
    // The requests run 10 (interrupted), 10 (takes 3), 7 (interrupted), 7 (takes 4) and 3 (takes
    // the rest). An interruption must not move the start, and a partial write must move it by
    // exactly what was taken.
    fake.writes = {fails(EINTR), takes(3), fails(EINTR), takes(4), takes(100)};
    EXPECT_EQ(writeFile(fd, kTen.data(), kTen.size()), 10u);
    EXPECT_FALSE(services.lastCallFailed);
    EXPECT_EQ(fake.askedWrites, (std::vector<std::size_t>{10, 10, 7, 7, 3}));
    closeFile(fd);
    EXPECT_EQ(readBytes(dir.file("out")), kTen);
}

// A full disk or a size limit shortens the write without a failure.
TEST_F(ServicesTest, DiskFullGivesAShortCount) {
    for (int error : {ENOSPC, EDQUOT, EFBIG}) {
        SCOPED_TRACE(error);
        int fd = createIn("out");
        // Four bytes are taken and the request for the other six is refused, so the count stays at
        // 4. Creating "out" again empties it for the next error.
        fake.writes = {takes(4), fails(error)};
        EXPECT_EQ(writeFile(fd, kTen.data(), kTen.size()), 4u);
        EXPECT_FALSE(services.lastCallFailed);
        closeFile(fd);
        EXPECT_EQ(readBytes(dir.file("out")), Bytes(kTen.begin(), kTen.begin() + 4));
    }
}

TEST_F(ServicesTest, OtherWriteErrorsFail) {
    int fd = createIn("out");
    fake.writes = {takes(4), fails(EIO)};
    writeFile(fd, kTen.data(), kTen.size());
    EXPECT_TRUE(services.lastCallFailed);
    EXPECT_EQ(services.lastError, EIO);
    closeFile(fd);
    // The successful close has cleared the flag, which is why a write's outcome must be read
    // before closing.
    EXPECT_FALSE(services.lastCallFailed);
}

TEST_F(ServicesTest, RealFullDevice) {
    // On Linux this device opens normally and refuses each write with ENOSPC, so the error here
    // comes from the system and not from the script.
    int fd = createFile("/dev/full");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(writeFile(fd, kTen.data(), kTen.size()), 0u);
    EXPECT_FALSE(services.lastCallFailed);
    closeFile(fd);
}

TEST_F(ServicesTest, ReadToTheEndAndPastInterruptions) {
    writeBytes(dir.file("in"), kTen);
    int fd = openForReading(dir.file("in"));
    ASSERT_GE(fd, 0);
    fake.reads = {fails(EINTR), takes(6)};
    uint8_t buffer[16] = {};
    EXPECT_EQ(readFile(fd, buffer, sizeof buffer), 6u);
    // The script is used up, so this read goes straight to the file and gets the 4 bytes left
    // after the first 6.
    EXPECT_EQ(readFile(fd, buffer + 6, sizeof buffer), 4u);
    EXPECT_EQ(Bytes(buffer, buffer + 10), kTen);
    EXPECT_EQ(readFile(fd, buffer, sizeof buffer), 0u);
    EXPECT_FALSE(services.lastCallFailed);
    // The count is 0 as at the end of the file just above; this time the flag has to make the
    // difference.
    fake.reads = {fails(EIO)};
    EXPECT_EQ(readFile(fd, buffer, sizeof buffer), 0u);
    EXPECT_TRUE(services.lastCallFailed);
    closeFile(fd);
}

TEST_F(ServicesTest, CreateFileEmptiesAnExistingFile) {
    writeBytes(dir.file("out"), kTen);
    int fd = createIn("out");
    closeFile(fd);
    EXPECT_TRUE(readBytes(dir.file("out")).empty());
}

// Only open, create, close, read and write touch the flag.
TEST_F(ServicesTest, FailedOpenStaysUntilTheNextFileCall) {
    EXPECT_LT(openForReading(dir.file("missing")), 0);
    EXPECT_TRUE(services.lastCallFailed);
    // The slash is needed because createUniqueFile puts its name directly behind the given text.
    std::string where = dir.path() + "/";
    int spill = createUniqueFile(where);
    ASSERT_GE(spill, 0);
    seekFile(spill, 0);
    fileLength(spill);
    // The file does not exist, and even this failed removal must leave the flag alone.
    deleteFile(dir.file("missing"));
    freeParagraphs(allocateParagraphs(4));
    EXPECT_TRUE(services.lastCallFailed);
    uint8_t byte = 0;
    // The new file is empty, so 0 is its end, and the read clears the flag left by the failed
    // open.
    EXPECT_EQ(readFile(spill, &byte, 1), 0u);
    EXPECT_FALSE(services.lastCallFailed);
    closeFile(spill);
}

TEST_F(ServicesTest, FailedCreateReportsAndLeavesNothing) {
    EXPECT_LT(createFile(dir.file("no/such/out")), 0);
    EXPECT_TRUE(services.lastCallFailed);
    // A plain POSIX open for reading accepts a directory, so the refusal is expected from the
    // platform's openRead.
    EXPECT_LT(openForReading(dir.path()), 0);  // a directory is no file to read
    EXPECT_TRUE(services.lastCallFailed);
}

TEST_F(ServicesTest, UniqueFileInTheGivenDirectory) {
    std::string first = dir.path() + "/";
    // Copied before the first call, which replaces `first` with the full path of its file.
    std::string second = first;
    int a = createUniqueFile(first);
    int b = createUniqueFile(second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_NE(first, second);
    for (const std::string& path : {first, second}) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        ASSERT_EQ(path.rfind(dir.path() + "/", 0), 0u) << path;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Readable and writable through the one handle.
    EXPECT_EQ(writeFile(a, kTen.data(), kTen.size()), 10u);
    // The write left the position at 10, where a read would find nothing.
    EXPECT_EQ(seekFile(a, 0), 0);
    uint8_t buffer[10] = {};
    EXPECT_EQ(readFile(a, buffer, sizeof buffer), 10u);
    EXPECT_EQ(Bytes(buffer, buffer + 10), kTen);
    closeFile(a);
    closeFile(b);
    EXPECT_EQ(listDir(dir.path()).size(), 2u);
}

TEST_F(ServicesTest, UniqueFileFailureLeavesFlagAndPathAlone) {
    std::string missing = dir.path() + "/none/";
    // Both earlier values are tried, since one alone would miss a call that always sets or always
    // clears the flag.
    for (bool before : {false, true}) {
        services.lastCallFailed = before;
        std::string path = missing;
        EXPECT_LT(createUniqueFile(path), 0);
        EXPECT_EQ(path, missing);
        EXPECT_EQ(services.lastCallFailed, before);
    }
}

TEST_F(ServicesTest, UniqueFileInTheCurrentDirectory) {
    std::vector<char> cwd(4096);
    ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string path;
    int fd = createUniqueFile(path);
    // The working directory belongs to the whole process, so it is put back before the ASSERT
    // below can leave the test.
    EXPECT_EQ(chdir(cwd.data()), 0);
    ASSERT_GE(fd, 0);
    closeFile(fd);
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{path});
}

TEST_F(ServicesTest, LengthLeavesThePositionAlone) {
    writeBytes(dir.file("in"), kTen);
    int fd = openForReading(dir.file("in"));
    uint8_t buffer[10] = {};
    ASSERT_EQ(readFile(fd, buffer, 3), 3u);
    // The length is found by seeking to the end; the position must return to 3, so that the next
    // read yields 7 bytes, the first of them 3.
    EXPECT_EQ(fileLength(fd), 10);
    EXPECT_EQ(readFile(fd, buffer, 10), 7u);
    EXPECT_EQ(buffer[0], 3);
    closeFile(fd);
}

TEST_F(ServicesTest, ParagraphRequests) {
    // Sixteen times this count does not fit in size_t, so the request is refused and not wrapped.
    EXPECT_EQ(allocateParagraphs(UINT64_MAX / 8), nullptr);
    // 257 paragraphs are 4112 bytes, so offset 4096 is the first byte of the last paragraph.
    void* block = allocateParagraphs(4096 / 16 + 1);
    ASSERT_NE(block, nullptr);
    static_cast<uint8_t*>(block)[4096] = 1;  // the whole request is usable
    freeParagraphs(block);
    freeParagraphs(nullptr);
}

}  // namespace
}  // namespace pelkon::testing
