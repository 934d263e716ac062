#include "convert/due_calendar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace pelkon {
namespace {

// The calendar against a plain ordered set of (time, track), through random
// steps as the merge makes them: take the next time, its tracks in file
// order, give each a later time (near, far beyond the ring, or none).
void checkAgainstOrderedSet(uint32_t tracks, uint32_t seed, uint64_t farGap) {
    std::mt19937_64 random(seed);
    DueCalendar calendar(tracks);
    std::set<std::pair<uint64_t, uint32_t>> expected;
    for (uint32_t t = 0; t < tracks; ++t) {
        uint64_t at = random() % 8 == 0 ? farGap + random() % 100 : random() % 50;
        calendar.add(t, at);
        expected.emplace(at, t);
    }
    std::vector<uint32_t> due(tracks);
    const int steps = static_cast<int>(std::min<uint64_t>(20000, 4'000'000 / tracks));
    for (int step = 0; step < steps && !expected.empty(); ++step) {
        // A look ahead sees the same time and leaves it to be taken.
        uint64_t ahead;
        ASSERT_TRUE(calendar.peek(ahead));
        ASSERT_EQ(ahead, expected.begin()->first) << "step " << step;
        uint64_t at;
        ASSERT_TRUE(calendar.next(at));
        ASSERT_EQ(at, ahead) << "step " << step;
        std::vector<uint32_t> wanted;
        for (auto it = expected.begin(); it != expected.end() && it->first == at;) {
            wanted.push_back(it->second);
            it = expected.erase(it);
        }
        uint32_t count = calendar.takeDue(at, due.data());
        ASSERT_EQ(std::vector<uint32_t>(due.begin(), due.begin() + count), wanted) << "step " << step;
        for (uint32_t t : wanted) {
            uint64_t roll = random() % 100;
            if (roll < 3) continue;  // ended
            uint64_t next = roll < 10 ? at + farGap + random() % 1000 : at + 1 + random() % 40;
            calendar.add(t, next);
            expected.emplace(next, t);
        }
    }
    uint64_t at;
    if (expected.empty()) {
        EXPECT_FALSE(calendar.peek(at));
        EXPECT_FALSE(calendar.next(at));
    }
}

TEST(DueCalendar, MatchesAnOrderedSet) {
    struct Case {
        uint32_t tracks;
        uint64_t farGap;
    };
    // Up to 64 tracks a slot is one word of bits; from 65 on, a chain.
    for (Case c : {Case{1, 5000}, Case{2, 4095}, Case{16, 4096}, Case{16, 100000}, Case{64, 4096},
                   Case{65, 4096}, Case{1000, 10000}, Case{65535, 1u << 20}}) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(::testing::Message() << c.tracks << " tracks, gap " << c.farGap << ", seed " << seed);
            checkAgainstOrderedSet(c.tracks, seed, c.farGap);
        }
    }
}

// Ties across the whole ring and beyond it come out in track order.
TEST(DueCalendar, TiesComeOutInTrackOrder) {
    for (uint32_t tracks : {5u, 100u}) {
        SCOPED_TRACE(::testing::Message() << tracks << " tracks");
        DueCalendar calendar(tracks);
        calendar.add(3, 10000);  // beyond the ring at first
        calendar.add(1, 10000);
        calendar.add(4, 7);
        calendar.add(0, 10000);
        std::vector<uint32_t> due(tracks);
        uint64_t at;
        ASSERT_TRUE(calendar.next(at));
        EXPECT_EQ(at, 7u);
        ASSERT_EQ(calendar.takeDue(at, due.data()), 1u);
        EXPECT_EQ(due[0], 4u);
        ASSERT_TRUE(calendar.next(at));
        EXPECT_EQ(at, 10000u);
        ASSERT_EQ(calendar.takeDue(at, due.data()), 3u);
        EXPECT_EQ(std::vector<uint32_t>(due.begin(), due.begin() + 3), (std::vector<uint32_t>{0, 1, 3}));
        EXPECT_FALSE(calendar.next(at));
    }
}

}  // namespace
}  // namespace pelkon
