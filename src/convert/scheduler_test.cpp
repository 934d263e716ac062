#include "fixture.h"

namespace pelkon::testing {
namespace {

class MergeTest : public PelkonTest {};

// Two tracks due at once: the leading releases of every due track go first.
TEST_F(MergeTest, ReleasesOfEveryDueTrackComeFirst) {
    Track a, b;
    a.event(10, {0x90, 60, 100}).end();
    b.event(10, {0x80, 62, 0}).event(0, {0x90, 64, 100}).end();
    ASSERT_EQ(convert(midiFile(1, 96, {a, b})), 0) << fake.output;
    // Note Off B (track 1 -> channel 0), Note On A (track 0 -> channel 1), Note On C.
    Bytes expected{0x03, 0x80, 62, 0, 0x00, 0x91, 60, 100, 0x00, 0x90, 64, 100, 0x00, 0xFF, 0x2F, 0x00};
    EXPECT_EQ(music(), expected);
}

}  // namespace
}  // namespace pelkon::testing
