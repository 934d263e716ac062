// One event of one track: status with running status, channel remapping,
// delta time, output running status, and the handler for its kind.
#pragma once

#include <cstdint>
#include <vector>

#include "app/errors.h"
#include "convert/time_base.h"
#include "kbx_out/kbx_file.h"
#include "kbx_out/output_stream.h"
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

// The slow sides of the above: a pair met for the first time, and the
// counter on a live screen.
void giveNewChannel(uint8_t& entry);
void showNoteCounter();

// Sets up the track table and the channel map; false after error 3.
bool allocateTrackTables(uint32_t tracks);
void freeTrackTables();

// The per-event path is inline, so that the drivers' loops hold it.

inline uint8_t mapChannel(int track, uint8_t status) {
    uint8_t& entry = conv.channelMap[static_cast<std::size_t>(track) * 16 + (status & 0x0F)];
    if (entry == 0xFF) [[unlikely]] giveNewChannel(entry);
    return jobOk() ? static_cast<uint8_t>((status & 0xF0) + entry) : status;
}

inline void markChannelUsed(uint8_t status) {
    kbxHeader.channelInUse[status & 0x0F] = 1;
}

inline void updateNoteCounter(uint8_t status, uint8_t velocity) {
    // Note Off and a Note On of velocity 0 take one away, any other Note On
    // adds one. Reckoned without branches: which kind comes next is anyone's
    // guess.
    unsigned kind = status & 0xF0u;
    unsigned isOn = kind == 0x90u;
    unsigned releases = (kind == 0x80u) | (isOn & (velocity == 0));
    unsigned presses = isOn & (velocity != 0);
    conv.soundingNotes = static_cast<uint8_t>(conv.soundingNotes + presses - releases);
    if (conv.liveScreen) showNoteCounter();
}

inline bool processEvent(int track) {
    TrackState& tr = conv.tracks[static_cast<std::size_t>(track)];
    ByteCursor at = tr.cursor;
    if (at >= source.image.imageLength) [[unlikely]] {  // the bytes ran out
        source.endOfInput = true;
        return jobOk();
    }
    // A status byte, or a data byte under running status.
    uint8_t first = source.image.storage[at];
    bool named = first > 0x7F;
    uint8_t status = named ? first : tr.runningStatus;
    if (status == 0) [[unlikely]] {
        reportError(errNoRunningStatus);
        return false;
    }
    tr.cursor = at + named;
    tr.runningStatus = status;
    uint8_t channel = status & 0x0F;
    if (status < 0xF0) [[likely]] {
        uint8_t velocity = peekByte(tr.cursor, 1);
        status = mapChannel(track, status);
        if (jobOk()) {
            emitDelta(timing.pendingDelta);
            timing.pendingDelta = 0;
            if (status != conv.lastStatusOut) {
                emitByte(status);
                conv.lastStatusOut = status;
            }
            markChannelUsed(status);
            updateNoteCounter(status, velocity);
        }
    }
    if (jobOk()) channelHandlers[(status & 0x7F) >> 4](tr.cursor, track, channel, status);
    return jobOk();
}

}  // namespace pelkon
