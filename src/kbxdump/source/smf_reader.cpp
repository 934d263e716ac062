#include "kbxdump/source/smf_reader.h"

#include <cstring>

#include "kbxdump/kbx/kbx_reader.h"

namespace pelkon::kbxdump {

namespace {

constexpr uint64_t kFirstTrackAt = 14;

// Four bytes compared with `id`; false when the buffer ends inside them.
bool readChunkId(SmfCursor& c, const char* id) {
    char got[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && !c.ended(); ++i) got[i] = static_cast<char>(c.next());
    return !c.ended() && std::memcmp(got, id, 4) == 0;
}

void refuse(SmfFile& file, uint64_t at, const char* why) {
    file.problem = why;
    file.problemAt = at;
    file.tracks.clear();
}

}  // namespace

SmfFile readSmf(std::span<const uint8_t> bytes) {
    SmfFile file;
    file.bytes = bytes;
    SmfCursor c(bytes, 0);
    if (!readChunkId(c, kMidiFileMagic)) {
        refuse(file, 0, "not a Standard MIDI File (no \"MThd\" chunk at the start)");
        return file;
    }
    c.be32();  // the header length: the first track follows at 14 whatever it says
    file.format = c.be16();
    if (file.format > 2) {
        refuse(file, 8, "format above 2");
        return file;
    }
    file.trackCount = c.be16();
    file.division = c.be16();
    if (file.division > 0x7FFF) {
        refuse(file, 12, "a time-code division");
        return file;
    }
    if (c.ended()) {
        file.cutShort = true;  // nothing is converted, and nothing refused
        return file;
    }
    if (file.division == 0) {
        refuse(file, 12, "division 0 gives no time base");
        return file;
    }
    if (file.format == 2) {
        refuse(file, 8, "format 2 (independent tracks) is not converted");
        return file;
    }
    if (file.format == 1 && file.trackCount == 0) {
        refuse(file, 10, "format 1 without tracks");
        return file;
    }
    // Format 0 reads one track whatever the header announces.
    uint32_t chunks = file.format == 0 ? 1 : file.trackCount;
    uint64_t walk = kFirstTrackAt;
    for (uint32_t i = 0; i < chunks; ++i) {
        c.moveTo(walk);
        if (!readChunkId(c, "MTrk")) {
            refuse(file, walk, "no track chunk (\"MTrk\") where a track was expected");
            return file;
        }
        uint32_t length = c.be32();
        SmfTrackChunk t;
        t.start = c.at();
        t.end = t.start + length;
        file.tracks.push_back(t);
        walk = t.end > UINT32_MAX ? UINT32_MAX : t.end;
    }
    // A length cut short by the end of the file: the conversion finds the
    // end of the input before its first event.
    file.cutShort = c.ended();
    return file;
}

namespace {

class MidiShape : public InputShape {
public:
    std::string refusal(std::span<const uint8_t> first) const override {
        return std::memcmp(first.data(), kMidiFileMagic, first.size()) == 0 ? std::string() : "not a Standard MIDI File";
    }
    std::optional<std::size_t> contentEnd(std::span<const uint8_t>) const override { return std::nullopt; }
};

}  // namespace

const InputShape& midiShape() {
    static const MidiShape shape;
    return shape;
}

}  // namespace pelkon::kbxdump
