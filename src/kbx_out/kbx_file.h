// The KBX music file: a 37-byte little-endian header, the optional strings,
// the instrument block and the music data.
#pragma once

#include <cstdint>

namespace pelkon {

constexpr int kHeaderSize = 37;
constexpr int kChannelCount = 16;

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
extern KbxHeader kbxHeader;

// Fills the fields known only at the end (offsets, clock, ticks).
void fillHeaderFields();
// The 37 bytes of the header as they go into the file.
void encodeHeader(const KbxHeader& header, uint8_t out[kHeaderSize]);
uint16_t computeTicksPerQuarter(uint16_t clockRate, uint16_t tempoBpm);

bool writeHeaderAndStrings();
bool writeInstrumentBlock();
bool copySpillFile();
void flushOutputBuffer();
// The four steps in order, each only after the one before succeeded.
void assembleTarget();

}  // namespace pelkon
