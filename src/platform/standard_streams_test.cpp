#include "platform/standard_streams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fake_platform.h"

namespace pelkon {
namespace {

// A write the stream takes only in part goes on with the rest; one that
// fails ends it, errno saying why, with what went before it kept.
TEST(StandardStreams, AWriteThatFailsMidwayEndsWithItsReason) {
    const std::string text = "pelkon: 12 converted, 0 failed\n";
    struct Case {
        const char* what;
        int failAt, failWith, shortAt;
        bool whole;
        int error;
        std::size_t kept;
    } cases[] = {
        {"interrupted", 1, EINTR, 0, true, 0, text.size()},
        {"closed pipe", 1, EPIPE, 0, false, EPIPE, 0},
        {"disk full midway", 0, 0, 1, false, ENOSPC, text.size() / 2},
        {"disk full after a signal", 1, EINTR, 2, false, ENOSPC, text.size() / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FakePlatform fake;
        fake.keepStandardStreams = true;
        fake.failWriteAt = c.failAt;
        fake.failWriteWith = c.failWith;
        fake.shortWriteAt = c.shortAt;
        errno = 0;
        EXPECT_EQ(writeStream(STDOUT_FILENO, text), c.whole);
        if (!c.whole) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(fake.standardOutput, text.substr(0, c.kept));
    }
}

bool stopCame = false;
bool stopped() { return stopCame; }

// Lines read one at a time: the line end (LF or CR LF) taken off, a line
// cut at its zero byte, the last line without its end still a line, then
// the end of input; an interrupted read goes on unless the stop came.
TEST(StandardStreams, ALineReadUpToItsEndTheInputsEndOrTheStop) {
    struct Case {
        const char* what;
        std::string input;
        int interruptAt;
        bool stop;
        std::vector<std::string> lines;  // each line read before the first false
        std::string left;                // what stays unread
    } cases[] = {
        {"lines", std::string("one\r\ntw\0o\nthree", 15), 0, false, {"one", "tw", "three"}, ""},
        {"empty line", "\nrest\n", 0, false, {"", "rest"}, ""},
        {"no input", "", 0, false, {}, ""},
        {"interrupted, no stop", "yes\nno\n", 2, false, {"yes", "no"}, ""},
        {"interrupted by the stop", "yes\nno\n", 2, true, {}, "es\nno\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FakePlatform fake;
        fake.scriptedInput = true;
        fake.standardInput = c.input;
        fake.interruptInputAt = c.interruptAt;
        stopCame = c.stop;
        std::vector<std::string> lines;
        std::string line;
        while (readInputLine(line, stopped)) lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
        // Nothing past the line is taken from the input.
        EXPECT_EQ(fake.standardInput, c.left);
    }
    stopCame = false;
}

}  // namespace
}  // namespace pelkon
