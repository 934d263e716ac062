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

}  // namespace pelkon
