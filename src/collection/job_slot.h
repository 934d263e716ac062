// The facts a collection's job hands to its collection: a slot of memory
// shared between the two (mapped before the job's process starts), which
// the job fills as it goes and the collection reads once the job has ended.
// Nothing in it is text to be scanned: counts, numbers and strings each in
// a place of its own, so nothing a MIDI file says can stand for a fact.
//
// What the slot carries, and when the job writes it:
//   - as each message goes to standard error: its words, as the job said
//     them (before any escaping), and their count (the warnings);
//   - just before the target takes its name: the target's facts, read from
//     the bytes the job wrote into it (channels in use, the clock, the
//     music's length in clock ticks) and the instruments it uses, in the
//     order of their numbers; then, once the name is taken, `targetNamed`;
//   - at the end of the job: the first failure's number, its console words
//     and its words on standard error (job/errors.h), then `ended`.
// A job that dies leaves what it had written: the collection tells from
// `targetNamed` whether its target is the new one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelkon {

// Strings kept one after another, each its length (4 bytes) and its bytes,
// in a fixed area; a string that does not fit is left out and counted.
template <std::size_t Size>
struct SlotStrings {
    uint32_t count = 0;    // strings kept
    uint32_t dropped = 0;  // strings left out for want of room
    uint32_t used = 0;
    char bytes[Size];

    void add(const char* text, std::size_t length) {
        if (length > Size - used || Size - used - length < 4) {
            ++dropped;
            return;
        }
        auto size = static_cast<uint32_t>(length);
        for (int i = 0; i < 4; ++i) bytes[used + i] = static_cast<char>(size >> (8 * i));
        for (std::size_t i = 0; i < length; ++i) bytes[used + 4 + i] = text[i];
        used += 4 + size;
        ++count;
    }
    void add(const std::string& text) { add(text.data(), text.size()); }
    void clear() { count = dropped = used = 0; }

    // Every string kept, read within the area whatever it holds.
    std::vector<std::string> all() const {
        std::vector<std::string> strings;
        std::size_t at = 0, end = used < Size ? used : Size;
        for (uint32_t n = 0; n < count && end - at >= 4; ++n) {
            uint32_t size = 0;
            for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
            at += 4;
            if (size > end - at) break;
            strings.emplace_back(bytes + at, size);
            at += size;
        }
        return strings;
    }
};

struct JobSlot {
    uint32_t warnings = 0;  // messages on standard error
    SlotStrings<16 * 1024> messages;

    // The target, as written (`factsValid`: its header was written whole).
    uint32_t factsValid = 0;
    uint32_t channels = 0;
    uint32_t clockRate = 0;
    uint64_t clockTicks = 0;
    SlotStrings<16 * 1024> instruments;
    volatile uint32_t targetNamed = 0;  // the new target has its name (or a device or FIFO took it whole)

    int32_t failureNumber = 0;
    SlotStrings<4 * 1024> failure;  // the console's words, then the words on standard error
    int32_t exitStatus = 0;
    volatile uint32_t ended = 0;  // the job filled the slot and went on to exit
};

// Slots in memory that survives a fork shared, one for each job that may
// run at once (one for each starter of jobs), all mapped before the first
// job starts.
class JobSlots {
public:
    explicit JobSlots(std::size_t count);
    ~JobSlots();
    JobSlots(const JobSlots&) = delete;
    JobSlots& operator=(const JobSlots&) = delete;

    std::size_t size() const { return count_; }
    JobSlot* at(std::size_t i) { return i < count_ ? slots_ + i : nullptr; }
    // Slot `i` cleared for a new job.
    void clear(std::size_t i);

private:
    JobSlot* slots_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace pelkon
