// Which track is due next: a tournament tree over the tracks' due times.
// Every node holds the key (due time, track) of the winner of its subtree:
// the smallest time, and among equal times the lowest track, so taking
// winners one by one yields the due tracks in file order. Changing one
// track's time replays only its path to the root.
#pragma once

#include <cstdint>
#include <vector>

namespace pelkon {

class DueTree {
public:
    static constexpr uint64_t kNever = UINT64_MAX;

    explicit DueTree(uint32_t tracks) {
        size_ = 2;  // at least two leaves: every leaf has a neighbour
        while (size_ < tracks) size_ <<= 1;
        node_.assign(size_ * 2, Key{0});
        for (uint32_t leaf = 0; leaf < size_; ++leaf) node_[size_ + leaf] = keyOf(kNever, leaf);
        for (uint32_t n = size_ - 1; n >= 1; --n) node_[n] = lesser(node_[2 * n], node_[2 * n + 1]);
    }

    uint32_t top() const { return trackOf(node_[1]); }
    uint64_t topTime() const { return timeOf(node_[1]); }
    uint64_t timeOf(uint32_t track) const { return timeOf(node_[size_ + track]); }

    void set(uint32_t track, uint64_t time) {
        uint32_t n = size_ + track;
        node_[n] = keyOf(time, track);
        for (n >>= 1; n >= 1; n >>= 1) node_[n] = lesser(node_[2 * n], node_[2 * n + 1]);
    }

    // The first due track, its time, and the time of the track due after it.
    void peek(uint32_t& first, uint64_t& firstAt, uint64_t& secondAt) const {
        first = top();
        firstAt = timeOf(node_[1]);
        secondAt = timeOf(runnerUp(first));
    }

    // Every track due at `now`, in file order, taken out of the tree.
    void takeDue(uint64_t now, std::vector<uint32_t>& due) {
        due.clear();
        while (topTime() == now) {
            uint32_t t = top();
            due.push_back(t);
            set(t, kNever);
        }
    }

    // The track due after `track` when `track` is the winner: the best of
    // the subtrees beside its path.
    uint32_t runnerUp(uint32_t track) const {
        uint32_t n = size_ + track;
        Key best = node_[n ^ 1u];
        for (n >>= 1; n > 1; n >>= 1) best = lesser(best, node_[n ^ 1u]);
        return trackOf(best);
    }

private:
    using Key = unsigned __int128;

    static Key keyOf(uint64_t time, uint32_t track) { return (static_cast<Key>(time) << 16) | track; }
    static uint64_t timeOf(Key key) { return static_cast<uint64_t>(key >> 16); }
    static uint32_t trackOf(Key key) { return static_cast<uint32_t>(key & 0xFFFF); }
    static Key lesser(Key a, Key b) { return b < a ? b : a; }

    uint32_t size_ = 2;
    std::vector<Key> node_;  // 1 is the root, size_ + t the leaf of track t
};

// The same for a few tracks: a plain scan over their times costs less than
// walking a tree.
class DueScan {
public:
    static constexpr uint64_t kNever = UINT64_MAX;
    static constexpr uint32_t kLimit = 64;

    explicit DueScan(uint32_t tracks) : due_(tracks, kNever) {}

    uint64_t timeOf(uint32_t track) const { return due_[track]; }
    void set(uint32_t track, uint64_t time) { due_[track] = time; }

    void peek(uint32_t& first, uint64_t& firstAt, uint64_t& secondAt) const {
        uint64_t best = kNever, next = kNever;
        uint32_t at = 0;
        for (uint32_t t = 0; t < due_.size(); ++t) {
            uint64_t v = due_[t];
            bool earlier = v < best;
            uint64_t other = earlier ? best : v;  // the one that is not the new best
            next = other < next ? other : next;
            at = earlier ? t : at;
            best = earlier ? v : best;
        }
        first = at;
        firstAt = best;
        secondAt = next;
    }

    void takeDue(uint64_t now, std::vector<uint32_t>& due) {
        due.clear();
        for (uint32_t t = 0; t < due_.size(); ++t) {
            if (due_[t] == now) {
                due.push_back(t);
                due_[t] = kNever;
            }
        }
    }

private:
    std::vector<uint64_t> due_;
};

}  // namespace pelkon
