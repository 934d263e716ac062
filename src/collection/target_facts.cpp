/*
 * Takes the bytes of a KBX target in pieces of whatever size and keeps only the header and a
 * running count. The header gives the offset of the music, bytes before it are skipped, and the
 * rest goes to the clock. Pieces must come in order, without gaps.
 */
#include "collection/target_facts.h"

#include <algorithm>

namespace pelkon {

void WrittenKbx::feed(const uint8_t* bytes, std::size_t count) {
    if (seen_ < kHeaderSize) {
        std::size_t take = std::min<std::size_t>(count, kHeaderSize - static_cast<std::size_t>(seen_));
        std::copy(bytes, bytes + take, header_ + seen_);
        seen_ += take;
        bytes += take;
        count -= take;
        if (seen_ < kHeaderSize) return;
        musicAt_ = decodeHeader(header_).musicBlockOffset;
    }
    // The strings and the instrument block lie between the header and the music.
    if (seen_ < musicAt_) {
        // Ten bytes short of the music, a piece of 30 loses 10 here and gives the clock 20.
        std::size_t skip = std::min<std::size_t>(count, static_cast<std::size_t>(musicAt_ - seen_));
        seen_ += skip;
        bytes += skip;
        count -= skip;
    }
    clock_.feed(bytes, count);
    seen_ += count;
}

JobFacts WrittenKbx::facts() const {
    JobFacts facts;
    if (seen_ < kHeaderSize) return facts;
    KbxHeader header = decodeHeader(header_);
    for (uint8_t used : header.channelInUse) facts.channels += used ? 1 : 0;
    facts.clockRate = header.clockTicksPerSecond;
    facts.clockTicks = clock_.ticks();
    facts.valid = 1;
    return facts;
}

JobFacts kbxFacts(const uint8_t* data, std::size_t size) {
    WrittenKbx kbx;
    kbx.feed(data, size);
    return kbx.facts();
}

}  // namespace pelkon
