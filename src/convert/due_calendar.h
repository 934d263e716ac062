// Which tracks are due next, as a calendar: a ring of time slots just ahead
// of the current time, each holding the tracks due then. Times beyond the
// ring wait in a heap until the ring reaches them. Finding the next time,
// taking its tracks and putting a track back at a later time cost a few
// steps whatever the number of tracks; the tracks of a shared time come out
// in file order.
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
    // Up to 64 tracks, a slot holds its tracks as the bits of one word, so
    // they come out in file order as they are; more tracks are chained.
    explicit DueCalendar(uint32_t tracks) : asBits_(tracks <= 64) {
        if (asBits_) {
            bits_.assign(kSlots, 0);
        } else {
            link_.assign(tracks, kNone);
            head_.assign(kSlots, kNone);
        }
    }

    // Puts a track that the calendar does not hold at its next due time,
    // which is never earlier than the current one.
    [[gnu::always_inline]] void add(uint32_t track, uint64_t time) {
        if (time - base_ < kSlots) {
            insert(track, static_cast<uint32_t>(time % kSlots));
        } else {
            waiting_.emplace(time, track);
        }
    }

    // The next time at which a track is due; it becomes the current time.
    // False when the calendar holds no track.
    bool next(uint64_t& at) {
        if (!peek(at)) return false;
        moveTo(at);
        return true;
    }

    // The next time at which a track is due, the current time left as it is.
    bool peek(uint64_t& at) const {
        if (nextSlot(at)) return true;
        if (waiting_.empty()) return false;
        at = waiting_.top().first;  // the ring is empty: the first waiting track
        return true;
    }

    // Makes a time that peek gave the current time, and brings in the
    // waiting tracks that the ring now reaches.
    void moveTo(uint64_t time) {
        base_ = time;
        if (!waiting_.empty() && waiting_.top().first - base_ < kSlots) bringInWaiting();
    }

    // Takes every track due at the current time `now` out of the calendar
    // into `due`, in file order, and returns how many there are.
    uint32_t takeDue(uint64_t now, uint32_t* due) {
        auto slot = static_cast<uint32_t>(now % kSlots);
        vacate(slot);
        uint32_t count = 0;
        if (asBits_) {
            uint64_t tracks = bits_[slot];
            bits_[slot] = 0;
            // An occupied slot holds one track at least; mostly just one.
            do {
                due[count++] = static_cast<uint32_t>(__builtin_ctzll(tracks));
                tracks &= tracks - 1;
            } while (tracks != 0);
            return count;
        }
        for (uint32_t t = head_[slot]; t != kNone; t = link_[t]) due[count++] = t;
        if (count > 1) std::sort(due, due + count);
        head_[slot] = kNone;
        return count;
    }

private:
    static constexpr uint32_t kSlots = 4096;
    static constexpr uint32_t kWords = kSlots / 64;
    static_assert(kWords == 64, "one summary word covers the ring");
    static constexpr uint32_t kNone = UINT32_MAX;

    [[gnu::noinline]] void bringInWaiting() {
        while (!waiting_.empty() && waiting_.top().first - base_ < kSlots) {
            std::pair<uint64_t, uint32_t> entry = waiting_.top();
            waiting_.pop();
            insert(entry.second, static_cast<uint32_t>(entry.first % kSlots));
        }
    }

    [[gnu::always_inline]] void insert(uint32_t track, uint32_t slot) {
        if (asBits_) {
            bits_[slot] |= uint64_t{1} << track;
        } else {
            link_[track] = head_[slot];
            head_[slot] = track;
        }
        occupied_[slot / 64] |= uint64_t{1} << (slot % 64);
        summary_ |= uint64_t{1} << (slot / 64);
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

    bool asBits_;
    std::vector<uint64_t> bits_;   // each slot's tracks, one bit each
    std::vector<uint32_t> link_;   // the next track in the same slot
    std::vector<uint32_t> head_;   // each slot's first track
    uint64_t occupied_[kWords] = {};
    uint64_t summary_ = 0;         // bit w: occupied_[w] is not empty
    uint64_t base_ = 0;            // the ring holds the times base_ to base_ + kSlots - 1
    std::priority_queue<std::pair<uint64_t, uint32_t>, std::vector<std::pair<uint64_t, uint32_t>>,
                        std::greater<std::pair<uint64_t, uint32_t>>>
        waiting_;
};

}  // namespace pelkon
