// One event of one track: status with running status, channel remapping,
// delta time, output running status, and the handler for its kind.
#pragma once

#include <cstdint>
#include <vector>

#include "convert/time_base.h"
#include "job/errors.h"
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
};
extern ConvertState conv;

using ChannelHandler = void (*)(ByteCursor& cursor, int track, uint8_t channel, uint8_t status);
extern const ChannelHandler channelHandlers[8];

bool processEvent(int track);
// processEvent's general form, every step through its own function and the
// handler table.
bool processEventByTable(int track);
uint8_t mapChannel(int track, uint8_t status);
void markChannelUsed(uint8_t status);
void updateNoteCounter(uint8_t status, uint8_t velocity);
void copyTwoDataBytes(ByteCursor& cursor, int track, uint8_t channel, uint8_t status);
void copyOneDataByte(ByteCursor& cursor, int track, uint8_t channel, uint8_t status);
// A program change: the instrument number of its track and program (asked
// for when new). The running status stays the source's status byte.
void handleProgramChange(ByteCursor& cursor, int track, uint8_t channel, uint8_t status);
// The data byte of a program change: the instrument number of its key,
// asked for when new (`added`: written for a channel that sets none).
void writeInstrumentNumber(int track, uint8_t channel, uint8_t program, bool added);
// Whether source channel `channel` plays a note (a Note On with a velocity)
// in the track's events from `from` (an event, read with running status
// `running`) to `end`, before any program change of its own.
bool playsBeforeProgramChange(ByteCursor from, uint8_t running, uint64_t end, uint8_t channel);
// At the first event of a pair: where the map answers program 0 on its
// channel (by any key; on the drum channel by a drums or ch09 entry only)
// and it plays before setting its program, a program change for that
// answer is written first, at the same time (listed with "(no program
// change in the source)").
void addProgramIfMissing(int track, uint8_t channel, uint8_t outStatus, ByteCursor at, uint8_t running);
// A meta or system-exclusive event: listed; End of Track retires the track
// and Set Tempo changes the ratio.
void handleSystemEvent(ByteCursor& cursor, int track, uint8_t channel, uint8_t status);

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

// Note Off and a Note On of velocity 0 take one away, any other Note On
// adds one, by kind and whether the velocity is 0. Reckoned without
// branches: which kind comes next is anyone's guess.
inline constexpr int8_t kNoteCountStep[16][2] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
    {-1, -1},  // 0x8n note off
    {1, -1},   // 0x9n note on, and with velocity 0 a release
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
};

// A release of a note that is not sounding leaves the count at 0, and it
// stays at 255 at most. A step of one from 0 to 255 gives -1 to 256, and
// count >> 8 is -1, 0 or 1 there: one shift and one subtraction hold it.
inline void countSoundingNotes(uint8_t status, uint8_t velocity) {
    int count = conv.soundingNotes + kNoteCountStep[status >> 4][velocity == 0];
    conv.soundingNotes = static_cast<uint8_t>(count - (count >> 8));
}

// Only a live screen shows the count, so only there is it kept.
inline void updateNoteCounter(uint8_t status, uint8_t velocity) {
    if (!conv.liveScreen) return;
    countSoundingNotes(status, velocity);
    showNoteCounter();
}

// The common event in one go: a channel message with two data bytes, all
// of it in the image, from a pair already met, with a one-byte delta, room
// in the buffer and no counter on screen. Its bytes go out in one write,
// with no call and no error possible; anything else is left to the table
// (false, nothing changed).
[[gnu::always_inline]] inline bool convertCommonEvent(TrackState& tr, int track) {
    const uint32_t length = source.image.imageLength;
    const ByteCursor start = tr.cursor;
    if (start >= length || conv.liveScreen || !jobOk()) return false;
    const uint8_t* image = source.image.storage;
    // A status byte or a data byte under running status: anyone's guess,
    // so picked without a branch.
    uint8_t first = image[start];
    unsigned named = first >> 7;
    unsigned running = tr.runningStatus;
    auto status = static_cast<uint8_t>(running ^ ((first ^ running) & (0u - named)));
    ByteCursor at = start + named;
    // Kinds 0x8n to 0xBn and 0xEn: one bit each. Not a status 0 without
    // running status either.
    constexpr unsigned kTwoDataBytes = 1u << 0x8 | 1u << 0x9 | 1u << 0xA | 1u << 0xB | 1u << 0xE;
    if (((kTwoDataBytes >> (status >> 4)) & 1) == 0) return false;
    if (length - at < 2) return false;
    // A data byte with bit 7 set is left to the table, which refuses it.
    if (((image[at] | image[at + 1]) & 0x80) != 0) return false;
    uint8_t entry = conv.channelMap[static_cast<std::size_t>(track) * 16 + (status & 0x0F)];
    unsigned pos = outputBuffer.writePos;
    uint64_t time;
    uint8_t delta;
    if (entry == 0xFF || pos + 4 >= kOutputBufferSize || !peekShortDelta(timing.pendingDelta, time, delta)) return false;
    uint8_t out = static_cast<uint8_t>((status & 0xF0) + entry);
    uint8_t data1 = image[at], data2 = image[at + 1];
    takeSourceTicks(timing.pendingDelta, time);
    timing.pendingDelta = 0;
    uint8_t* buffer = outputBuffer.bytes;
    // Output running status: the data bytes overwrite a status that repeats.
    unsigned dataAt = pos + 2 - static_cast<unsigned>(out == conv.lastStatusOut);
    buffer[pos] = delta;
    buffer[pos + 1] = out;
    buffer[dataAt] = data1;
    buffer[dataAt + 1] = data2;
    pos = dataAt + 2;
    outputBuffer.writePos = static_cast<uint16_t>(pos);
    outputBuffer.freeCount = static_cast<uint16_t>(kOutputBufferSize - pos);
    conv.lastStatusOut = out;
    markChannelUsed(out);  // no live screen: no count to keep
    tr.runningStatus = status;
    tr.cursor = at + 2;
    return true;
}

[[gnu::always_inline]] inline bool processEvent(int track) {
    if (convertCommonEvent(conv.tracks[static_cast<std::size_t>(track)], track)) return true;
    return processEventByTable(track);
}

}  // namespace pelkon
