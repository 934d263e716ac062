// The KBX reader on arbitrary bytes: it must stay inside the buffer and
// describe what it decoded consistently.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kbxdump/kbx_reader.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "kbxdump_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace pelkon::kbxdump;
    // A copy of exactly `size` bytes, so that any read past it is caught.
    std::vector<uint8_t> bytes(data, data + size);
    std::vector<Anomaly> anomalies;
    KbxDocument doc = parseKbx(bytes.empty() ? nullptr : bytes.data(), bytes.size(), anomalies);

    if (doc.fileSize != size) fail("fileSize is not the size given");
    if (doc.headerComplete != (size >= static_cast<std::size_t>(pelkon::kHeaderSize))) fail("headerComplete disagrees with the size");
    for (const Anomaly& a : anomalies) {
        if (a.offset > size) fail("an anomaly offset lies past the end");
        if (a.message.empty()) fail("an anomaly without a message");
    }
    uint64_t time = 0;
    std::size_t lastOffset = 0;
    for (std::size_t i = 0; i < doc.events.size(); ++i) {
        const MusicEvent& e = doc.events[i];
        if (e.offset >= size) fail("an event starts past the end");
        if (i > 0 && e.offset <= lastOffset) fail("events out of file order");
        if (e.dataCount > 2) fail("more than two data bytes");
        if (static_cast<int>(e.kind) >= kEventKindCount) fail("an unknown event kind");
        time += e.delta;
        if (e.time != time) fail("an event time is not the sum of the deltas");
        lastOffset = e.offset;
    }
    if (doc.duration() != time) fail("duration is not the last event's time");
    if (doc.endOfTrack && (doc.events.empty() || doc.events.back().kind != EventKind::EndOfTrack)) {
        fail("endOfTrack without a closing End of Track event");
    }
    if (doc.instruments.size() > 255) fail("more instrument rows than the count can hold");
    for (const InstrumentRow& row : doc.instruments) {
        if (row.offset + 16 > size) fail("an instrument row past the end");
    }
    return 0;
}
