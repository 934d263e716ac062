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
        calendar.set(t, at);
        expected.emplace(at, t);
    }
    std::vector<uint32_t> due;
    const int steps = static_cast<int>(std::min<uint64_t>(20000, 4'000'000 / tracks));
    for (int step = 0; step < steps && !expected.empty(); ++step) {
        uint32_t first;
        uint64_t at;
        bool shared;
        ASSERT_TRUE(calendar.peek(first, at, shared));
        auto top = *expected.begin();
        ASSERT_EQ(at, top.first) << "step " << step;
        std::vector<uint32_t> wanted;
        for (auto it = expected.begin(); it != expected.end() && it->first == at;) {
            wanted.push_back(it->second);
            it = expected.erase(it);
        }
        ASSERT_EQ(shared, wanted.size() > 1) << "step " << step;
        if (!shared) {
            ASSERT_EQ(first, top.second) << "step " << step;
        }
        if (shared || random() % 2) {
            calendar.takeDue(at, due);
            ASSERT_EQ(due, wanted);
        } else {
            due = wanted;
        }
        for (uint32_t t : due) {
            uint64_t roll = random() % 100;
            uint64_t next = roll < 3 ? DueCalendar::kNever
                            : roll < 10 ? at + farGap + random() % 1000
                                        : at + 1 + random() % 40;
            calendar.set(t, next);
            if (next != DueCalendar::kNever) expected.emplace(next, t);
        }
    }
    uint32_t first;
    uint64_t at;
    bool shared;
    if (expected.empty()) {
        EXPECT_FALSE(calendar.peek(first, at, shared));
    }
}

TEST(DueCalendar, MatchesAnOrderedSet) {
    struct Case {
        uint32_t tracks;
        uint64_t farGap;
    };
    for (Case c : {Case{1, 5000}, Case{2, 4095}, Case{16, 4096}, Case{16, 100000}, Case{1000, 10000},
                   Case{65535, 1u << 20}}) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(::testing::Message() << c.tracks << " tracks, gap " << c.farGap << ", seed " << seed);
            checkAgainstOrderedSet(c.tracks, seed, c.farGap);
        }
    }
}

// Ties across the whole ring and beyond it come out in track order.
TEST(DueCalendar, TiesComeOutInTrackOrder) {
    DueCalendar calendar(5);
    calendar.set(3, 10000);  // beyond the ring at first
    calendar.set(1, 10000);
    calendar.set(4, 7);
    calendar.set(0, 10000);
    uint32_t first;
    uint64_t at;
    bool shared;
    ASSERT_TRUE(calendar.peek(first, at, shared));
    EXPECT_EQ(first, 4u);
    EXPECT_EQ(at, 7u);
    EXPECT_FALSE(shared);
    calendar.set(4, DueCalendar::kNever);
    ASSERT_TRUE(calendar.peek(first, at, shared));
    EXPECT_EQ(at, 10000u);
    EXPECT_TRUE(shared);
    std::vector<uint32_t> due;
    calendar.takeDue(at, due);
    EXPECT_EQ(due, (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_FALSE(calendar.peek(first, at, shared));
}

}  // namespace
}  // namespace pelkon
