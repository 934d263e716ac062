#include "collection/progress.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_platform.h"

namespace pelkon {
namespace {

// The line is cut one column short of the terminal's width, so that it
// never wraps and "\r" goes back to its start; a terminal that tells no
// width (or one of a column) is taken as 80 wide.
TEST(CollectionProgress, TheLineFitsTheTerminalsWidth) {
    const std::string line = "pelkon: " + ProgressLine::text(3, 10, 1, 0);
    ASSERT_LT(line.size(), 79u);
    struct Case {
        unsigned width;
        std::size_t shown;
    } cases[] = {{30, 29}, {static_cast<unsigned>(line.size()), line.size() - 1}, {0, line.size()}, {1, line.size()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        testing::FakePlatform fake;
        fake.keepStandardStreams = true;
        fake.errorTerminal = true;
        fake.terminalWidth = c.width;
        ProgressLine progress(10, true);
        progress.show(3, 1);
        progress.erase();
        EXPECT_EQ(fake.standardError, "\r" + line.substr(0, c.shown) + "\x1b[K\r\x1b[K");
    }
}

}  // namespace
}  // namespace pelkon
