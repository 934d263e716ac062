/*
 * Reads the channel count, clock rate and length in ticks out of KBX bytes. kbxFileFacts loads a
 * file whole and hands it to kbxFacts, which decodes the header and runs the music through a
 * MusicClock.
 */
#include "collection/target_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "app/music_clock.h"
#include "kbx_out/kbx_format.h"

namespace pelkon {

JobFacts kbxFacts(const uint8_t* data, std::size_t size) {
    JobFacts facts;
    if (size < static_cast<std::size_t>(kHeaderSize)) return facts;
    KbxHeader header = decodeHeader(data);
    for (uint8_t used : header.channelInUse) facts.channels += used ? 1 : 0;
    facts.clockRate = header.clockTicksPerSecond;
    // With no bytes at the music's offset the ticks stay 0, but the header's facts still count as
    // valid.
    if (header.musicBlockOffset < size) {
        MusicClock clock;
        clock.feed(data + header.musicBlockOffset, size - header.musicBlockOffset);
        facts.clockTicks = clock.ticks();
    }
    facts.valid = 1;
    return facts;
}

JobFacts kbxFileFacts(const std::string& path) {
    std::vector<uint8_t> bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return JobFacts{};
    uint8_t buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    close(fd);
    return kbxFacts(bytes.data(), bytes.size());
}

}  // namespace pelkon
