// Which tracks are due next, as a calendar: a ring of time slots just ahead
// of the current time, each holding the tracks due then. Times beyond the
// ring wait in a heap until the ring reaches them. Taking the next time, and
// moving one track to a new time, cost a few steps whatever the number of
// tracks; the tracks of a shared time are put in file order when taken.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

namespace pelkon {

class DueCalendar {
public:
    static constexpr uint64_t kNever = UINT64_MAX;

    explicit DueCalendar(uint32_t tracks)
        : time_(tracks, kNever), next_(tracks, kNone), prev_(tracks, kNone), place_(tracks, kNowhere),
          head_(kSlots, kNone) {}

    // Sets a track's next due time (kNever: not due again). Times are never
    // earlier than the current time.
    void set(uint32_t track, uint64_t time) {
        remove(track);
        time_[track] = time;
        if (time == kNever) return;
        if (time - base_ < kSlots) {
            insert(track);
        } else {
            place_[track] = kWaiting;
            waiting_.emplace(time, track);
        }
    }

    // The next due time, and whether more than one track is due then. When
    // not shared, `first` is the track due. False when no track is due any
    // more.
    bool peek(uint32_t& first, uint64_t& at, bool& shared) {
        while (!nextSlot(at)) {
            dropStaleWaiting();
            if (waiting_.empty()) return false;
            advance(waiting_.top().first);  // the ring is empty: on to the waiting tracks
        }
        advance(at);
        first = head_[at % kSlots];
        shared = next_[first] != kNone;
        return true;
    }

    // Every track due at `now`, in file order, taken out of the calendar.
    void takeDue(uint64_t now, std::vector<uint32_t>& due) {
        due.clear();
        auto slot = static_cast<uint32_t>(now % kSlots);
        for (uint32_t t = head_[slot]; t != kNone; t = next_[t]) {
            due.push_back(t);
            time_[t] = kNever;
            place_[t] = kNowhere;
        }
        head_[slot] = kNone;
        vacate(slot);
        std::sort(due.begin(), due.end());
    }

private:
    static constexpr uint32_t kSlots = 4096;
    static constexpr uint32_t kWords = kSlots / 64;
    static_assert(kWords == 64, "one summary word covers the ring");
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr uint8_t kNowhere = 0, kInRing = 1, kWaiting = 2;

    void insert(uint32_t track) {
        auto slot = static_cast<uint32_t>(time_[track] % kSlots);
        uint32_t head = head_[slot];
        next_[track] = head;
        prev_[track] = kNone;
        if (head != kNone) prev_[head] = track;
        head_[slot] = track;
        place_[track] = kInRing;
        occupied_[slot / 64] |= uint64_t{1} << (slot % 64);
        summary_ |= uint64_t{1} << (slot / 64);
    }

    void remove(uint32_t track) {
        if (place_[track] == kInRing) {
            auto slot = static_cast<uint32_t>(time_[track] % kSlots);
            uint32_t before = prev_[track], after = next_[track];
            if (before != kNone) {
                next_[before] = after;
            } else {
                head_[slot] = after;
            }
            if (after != kNone) prev_[after] = before;
            if (head_[slot] == kNone) vacate(slot);
        }
        place_[track] = kNowhere;  // a waiting entry left in the heap is dropped when met
    }

    bool isStale(const std::pair<uint64_t, uint32_t>& entry) const {
        return place_[entry.second] != kWaiting || time_[entry.second] != entry.first;
    }

    void dropStaleWaiting() {
        while (!waiting_.empty() && isStale(waiting_.top())) waiting_.pop();
    }

    void vacate(uint32_t slot) {
        uint64_t& word = occupied_[slot / 64];
        word &= ~(uint64_t{1} << (slot % 64));
        if (word == 0) summary_ &= ~(uint64_t{1} << (slot / 64));
    }

    // The earliest occupied slot from the ring's start on: in the start
    // word at or after the start, else in the next occupied word round the
    // ring, else before the start in the start word.
    bool nextSlot(uint64_t& at) const {
        if (summary_ == 0) return false;
        auto start = static_cast<uint32_t>(base_ % kSlots);
        uint32_t word = start / 64;
        uint64_t bits = occupied_[word] & (~uint64_t{0} << (start % 64));
        if (bits == 0) {
            uint64_t later = word + 1 < kWords ? summary_ & (~uint64_t{0} << (word + 1)) : 0;
            uint64_t earlier = summary_ & ~(~uint64_t{0} << word);
            if (later) {
                word = static_cast<uint32_t>(__builtin_ctzll(later));
            } else if (earlier) {
                word = static_cast<uint32_t>(__builtin_ctzll(earlier));
            }
            bits = occupied_[word];
            if (word == start / 64) bits &= ~(~uint64_t{0} << (start % 64));  // only the start word is left
        }
        uint32_t slot = word * 64 + static_cast<uint32_t>(__builtin_ctzll(bits));
        at = base_ + (slot + kSlots - start) % kSlots;
        return true;
    }

    // Moves the ring's start to `time` and brings in the waiting tracks it
    // now reaches.
    void advance(uint64_t time) {
        base_ = time;
        while (!waiting_.empty() && waiting_.top().first - base_ < kSlots) {
            std::pair<uint64_t, uint32_t> entry = waiting_.top();
            waiting_.pop();
            if (!isStale(entry)) insert(entry.second);
        }
    }

    std::vector<uint64_t> time_;   // each track's due time
    std::vector<uint32_t> next_;   // the next track in the same slot
    std::vector<uint32_t> prev_;   // the one before it
    std::vector<uint8_t> place_;   // where the track is held
    std::vector<uint32_t> head_;   // each slot's first track
    uint64_t occupied_[kWords] = {};
    uint64_t summary_ = 0;         // bit w: occupied_[w] is not empty
    uint64_t base_ = 0;            // the ring holds the times base_ to base_ + kSlots - 1
    std::priority_queue<std::pair<uint64_t, uint32_t>, std::vector<std::pair<uint64_t, uint32_t>>,
                        std::greater<std::pair<uint64_t, uint32_t>>>
        waiting_;
};

}  // namespace pelkon
