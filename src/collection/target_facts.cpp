#include "collection/target_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "kbx_out/kbx_format.h"

namespace pelkon {

namespace {

// Sums the delta times of the music data from `at` to its End of Track.
uint64_t musicTicks(const uint8_t* data, std::size_t size, std::size_t at) {
    uint64_t ticks = 0;
    uint8_t status = 0;
    while (at < size) {
        uint64_t delta = 0;
        for (int i = 0; i < 4 && at < size; ++i) {
            uint8_t b = data[at++];
            delta = (delta << 7) | (b & 0x7F);
            if (!(b & 0x80)) break;
        }
        ticks += delta;
        if (at >= size) break;
        if (data[at] == kEndOfTrack[0]) break;
        if (data[at] & 0x80) status = data[at++];
        int kind = status >> 4;
        at += (kind == 0xC || kind == 0xD) ? 1 : 2;
    }
    return ticks;
}

}  // namespace

JobFacts kbxFacts(const uint8_t* data, std::size_t size) {
    JobFacts facts;
    if (size < static_cast<std::size_t>(kHeaderSize)) return facts;
    KbxHeader header = decodeHeader(data);
    for (uint8_t used : header.channelInUse) facts.channels += used ? 1 : 0;
    facts.clockRate = header.clockTicksPerSecond;
    facts.clockTicks = musicTicks(data, size, header.musicBlockOffset);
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
