// Small Standard MIDI Files built in the tests, byte by byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kbx_out/kbx_format.h"

namespace pelkon::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes varLen(uint32_t value) {
    Bytes groups{static_cast<uint8_t>(value & 0x7F)};
    while (value >>= 7) groups.insert(groups.begin(), static_cast<uint8_t>(0x80 | (value & 0x7F)));
    return groups;
}

// Reserve, then push: g++ 12's whole-program optimiser takes a range
// insert into an empty vector for an overflow (-Wstringop-overflow).
inline void append(Bytes& to, const Bytes& more) {
    to.reserve(to.size() + more.size());
    for (uint8_t byte : more) to.push_back(byte);
}

// Events of one track: each call adds a delta time and the event's bytes.
class Track {
public:
    Track& event(uint32_t delta, std::initializer_list<uint8_t> bytes) {
        append(data_, varLen(delta));
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Track& meta(uint32_t delta, uint8_t type, const Bytes& payload) {
        append(data_, varLen(delta));
        data_.push_back(0xFF);
        data_.push_back(type);
        append(data_, varLen(static_cast<uint32_t>(payload.size())));
        append(data_, payload);
        return *this;
    }
    Track& text(uint32_t delta, uint8_t type, const std::string& text) {
        return meta(delta, type, Bytes(text.begin(), text.end()));
    }
    Track& tempo(uint32_t delta, uint32_t micros) {
        return meta(delta, 0x51, {uint8_t(micros >> 16), uint8_t(micros >> 8), uint8_t(micros)});
    }
    Track& end(uint32_t delta = 0) { return meta(delta, 0x2F, {}); }
    Track& raw(const Bytes& bytes) {
        append(data_, bytes);
        return *this;
    }
    const Bytes& data() const { return data_; }

private:
    Bytes data_;
};

inline Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
// A 16-bit value of a KBX file (little-endian) at `at`.
inline uint16_t le16(const Bytes& b, std::size_t at) { return getLe16(&b.at(at + 1) - 1); }
inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

inline Bytes headerChunk(uint16_t format, uint16_t tracks, uint16_t division) {
    Bytes out{'M', 'T', 'h', 'd'};
    append(out, be32(6));
    append(out, be16(format));
    append(out, be16(tracks));
    append(out, be16(division));
    return out;
}

inline Bytes trackChunk(const Bytes& events) {
    Bytes out{'M', 'T', 'r', 'k'};
    append(out, be32(static_cast<uint32_t>(events.size())));
    append(out, events);
    return out;
}

inline Bytes midiFile(uint16_t format, uint16_t division, std::initializer_list<Track> tracks) {
    Bytes out = headerChunk(format, static_cast<uint16_t>(tracks.size()), division);
    for (const Track& t : tracks) append(out, trackChunk(t.data()));
    return out;
}

}  // namespace pelkon::testing
