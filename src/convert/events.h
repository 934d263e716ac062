// One event of one track: status with running status, channel remapping,
// delta time, output running status, and the handler for its kind.
#pragma once

#include <cstdint>
#include <vector>

#include "midi_in/source_image.h"

namespace pelkon {

struct TrackState {
    ByteCursor cursor = 0;
    uint32_t ticksToNext = 0;
    uint8_t runningStatus = 0;
    bool ended = false;
    // First byte past the track's chunk: a track is never read beyond it.
    uint64_t chunkEnd = UINT64_MAX;
};

struct ConvertState {
    std::vector<TrackState> tracks;
    uint8_t* channelMap = nullptr;  // trackCount x 16 entries, 0xFF = not met yet
    uint8_t nextChannel = 0;
    uint8_t lastStatusOut = 0;
    uint8_t soundingNotes = 0;
    bool endOfTrackSeen = false;
    // The on-screen counter: drawn only on a live terminal.
    bool liveScreen = false;
    bool counterDrawn = false;
    bool counterDirty = false;
    unsigned eventsSinceDraw = 0;
    uint8_t counterShown = 0;
    uint64_t outputSerialAfterDraw = 0;
};
extern ConvertState conv;

using ChannelHandler = void (*)(ByteCursor& cursor, int track, uint8_t channel, uint8_t status);
extern const ChannelHandler channelHandlers[8];

constexpr uint16_t kCounterPosition = 0x063C;  // row 6, column 60

bool processEvent(int track);
uint8_t mapChannel(int track, uint8_t status);
void markChannelUsed(uint8_t status);
void updateNoteCounter(uint8_t status, uint8_t velocity);
void copyTwoDataBytes(ByteCursor& cursor, int track, uint8_t channel, uint8_t status);
void copyOneDataByte(ByteCursor& cursor, int track, uint8_t channel, uint8_t status);

// Sets up the track table and the channel map; false after error 3.
bool allocateTrackTables(uint32_t tracks);
void freeTrackTables();

}  // namespace pelkon
