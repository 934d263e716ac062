// The KBX music file's layout, the one place it is written down: a 37-byte
// little-endian header, the optional strings (each closed by a 0 byte), the
// 16-byte instrument rows and the music data closed by FF 2F 00. The
// converter writes it and kbxdump reads it through these names alone.
#pragma once

#include <cstdint>
#include <cstring>

namespace pelkon {

constexpr int kHeaderSize = 37;
constexpr int kChannelCount = 16;
constexpr int kMaxInstruments = 128;
constexpr int kInstrumentBytes = 16;

constexpr char kKbxMagic[4] = {'K', 'W', 'A', 'Z'};
constexpr uint16_t kKbxVersion = 0x0100;

// Field offsets in the header.
constexpr int kMagicAt = 0;
constexpr int kVersionAt = 4;
constexpr int kInstrumentOffsetAt = 6;
constexpr int kMusicOffsetAt = 8;
constexpr int kTicksPerQuarterAt = 10;
constexpr int kClockRateAt = 12;
constexpr int kTitleOffsetAt = 14;
constexpr int kComposerOffsetAt = 16;
constexpr int kRemarkOffsetAt = 18;
constexpr int kChannelsAt = 20;
constexpr int kInstrumentCountAt = 36;

// The stream's closing event.
constexpr uint8_t kEndOfTrack[3] = {0xFF, 0x2F, 0x00};

struct KbxHeader {
    char magic[4] = {0, 0, 0, 0};
    uint16_t version = 0;
    uint16_t instrumentBlockOffset = 0;
    uint16_t musicBlockOffset = 0;
    uint16_t ticksPerQuarter = 0;
    uint16_t clockTicksPerSecond = 0;
    uint16_t titleOffset = 0;
    uint16_t composerOffset = 0;
    uint16_t remarkOffset = 0;
    uint8_t channelInUse[kChannelCount] = {};
    uint8_t instrumentCount = 0;
};

inline void putLe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>(value >> 8);
}

inline uint16_t getLe16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// The 37 bytes of the header as they go into the file.
inline void encodeHeader(const KbxHeader& h, uint8_t out[kHeaderSize]) {
    std::memcpy(out + kMagicAt, h.magic, 4);
    putLe16(out + kVersionAt, h.version);
    putLe16(out + kInstrumentOffsetAt, h.instrumentBlockOffset);
    putLe16(out + kMusicOffsetAt, h.musicBlockOffset);
    putLe16(out + kTicksPerQuarterAt, h.ticksPerQuarter);
    putLe16(out + kClockRateAt, h.clockTicksPerSecond);
    putLe16(out + kTitleOffsetAt, h.titleOffset);
    putLe16(out + kComposerOffsetAt, h.composerOffset);
    putLe16(out + kRemarkOffsetAt, h.remarkOffset);
    std::memcpy(out + kChannelsAt, h.channelInUse, kChannelCount);
    out[kInstrumentCountAt] = h.instrumentCount;
}

// Header fields by name, as the file stores them.
inline KbxHeader decodeHeader(const uint8_t bytes[kHeaderSize]) {
    KbxHeader h;
    std::memcpy(h.magic, bytes + kMagicAt, 4);
    h.version = getLe16(bytes + kVersionAt);
    h.instrumentBlockOffset = getLe16(bytes + kInstrumentOffsetAt);
    h.musicBlockOffset = getLe16(bytes + kMusicOffsetAt);
    h.ticksPerQuarter = getLe16(bytes + kTicksPerQuarterAt);
    h.clockTicksPerSecond = getLe16(bytes + kClockRateAt);
    h.titleOffset = getLe16(bytes + kTitleOffsetAt);
    h.composerOffset = getLe16(bytes + kComposerOffsetAt);
    h.remarkOffset = getLe16(bytes + kRemarkOffsetAt);
    std::memcpy(h.channelInUse, bytes + kChannelsAt, kChannelCount);
    h.instrumentCount = bytes[kInstrumentCountAt];
    return h;
}

// Ticks per quarter note at a tempo, saturating at 65535 (also for tempo 0).
inline uint16_t computeTicksPerQuarter(uint16_t clockRate, uint16_t tempoBpm) {
    if (tempoBpm == 0) return 0xFFFF;
    uint32_t ticks = (60u * clockRate) / tempoBpm;
    return static_cast<uint16_t>(ticks > 0xFFFF ? 0xFFFF : ticks);
}

}  // namespace pelkon
