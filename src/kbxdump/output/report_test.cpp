// The report folder's file handling against a platform that fails on
// purpose: a picture that cannot be written, a flush the disk refuses, a
// folder that cannot be put in place. Each says so and leaves nothing: no
// report, no hidden folder, an old report as it was.
#include "kbxdump/output/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "files.h"
#include "platform/platform.h"

namespace pelkon::kbxdump {
namespace {

namespace fs = std::filesystem;

class FailingFolders : public ForwardingPlatform {
public:
    int writeFailsAt = 0;  // that writeNewFile call fails with ENOSPC (counted from 1)
    int flushError = 0;    // what every flushFile returns
    int placeError = 0;    // what putFolderInPlace returns
    int writes = 0;
    int flushes = 0;

    FailingFolders() : previous_(installPlatform(this)) {}
    ~FailingFolders() override { installPlatform(previous_); }

    int writeNewFile(const std::string& path, const void* bytes, std::size_t size) override {
        if (++writes == writeFailsAt) return ENOSPC;
        return target().writeNewFile(path, bytes, size);
    }
    int flushFile(const std::string& path) override {
        ++flushes;
        return flushError != 0 ? flushError : target().flushFile(path);
    }
    int putFolderInPlace(const std::string& built, const std::string& place, bool replacing) override {
        return placeError != 0 ? placeError : target().putFolderInPlace(built, place, replacing);
    }

private:
    Platform* previous_;
};

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A report of `pictures` pictures at `target`; false with `error` at the
// first step that fails.
bool makeReport(const std::string& target, int pictures, std::string& error) {
    ReportFolder report;
    if (!report.begin(target, error)) return false;
    for (int i = 0; i < pictures; ++i) {
        if (!report.writeFile(pictureName(static_cast<std::size_t>(i), "p.kbx"), "<svg/>\n", error)) return false;
    }
    return report.finish(reportPage({}, "0 files", 50), error);
}

TEST(ReportFolder, EveryFileIsFlushedBeforeTheFolderTakesItsPlace) {
    testing::TempDir dir;
    FailingFolders fake;
    std::string error;
    ASSERT_TRUE(makeReport(dir.file("report"), 40, error)) << error;
    EXPECT_EQ(fake.flushes, 41);  // the pictures and index.html
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"report"});
    EXPECT_EQ(namesIn(dir.file("report")).size(), 41u);
}

TEST(ReportFolder, AFailureLeavesNoReportAndTheOldOneAsItWas) {
    struct Case {
        const char* what;
        int writeFailsAt, flushError, placeError;
        const char* said;
    } cases[] = {
        {"a picture", 3, 0, 0, "0003-p.svg: No space left on device"},
        {"index.html", 6, 0, 0, "index.html: No space left on device"},
        {"a flush", 0, EIO, 0, "cannot write the report"},
        {"the rename", 0, 0, EXDEV, "cannot put the report in place"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        std::string error;
        // An old report, then a new one that fails.
        ASSERT_TRUE(makeReport(dir.file("report"), 2, error)) << error;
        std::vector<std::string> old = namesIn(dir.file("report"));
        FailingFolders fake;
        fake.writeFailsAt = c.writeFailsAt;
        fake.flushError = c.flushError;
        fake.placeError = c.placeError;
        EXPECT_FALSE(makeReport(dir.file("report"), 5, error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"report"});  // no hidden folder left
        EXPECT_EQ(namesIn(dir.file("report")), old);
    }
}

}  // namespace
}  // namespace pelkon::kbxdump
