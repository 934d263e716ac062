#include "convert/events.h"

#include <charconv>
#include <string>
#include <cstring>
#include <new>

#include "convert/scheduler.h"
#include "convert/time_base.h"
#include "instruments/instruments.h"
#include "job/errors.h"
#include "kbx_out/kbx_file.h"
#include "kbx_out/output_stream.h"
#include "listing/listing.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/services.h"

namespace pelkon {

ConvertState conv;

namespace {

// "Channel used: %2d\n" at its place, without the cost of a formatted print.
void drawCounter() {
    conv.counterDirty = false;
    uint16_t where = getCursor(0);
    setCursor(kCounterPosition, 0);
    char text[32] = "Channel used: ";
    char* end = text + sizeof "Channel used: " - 1;
    if (conv.soundingNotes < 10) *end++ = ' ';
    end = std::to_chars(end, text + sizeof text, static_cast<unsigned>(conv.soundingNotes)).ptr;
    *end++ = '\n';
    consoleWrite(text, static_cast<std::size_t>(end - text));
    setCursor(where, 0);
    conv.counterDrawn = true;
    conv.counterShown = conv.soundingNotes;
    conv.outputSerialAfterDraw = consoleOutputSerial();
}

// Before other text goes out, the counter catches up.
void drawPendingCounter() {
    if (conv.counterDirty) drawCounter();
}

}  // namespace

const ChannelHandler channelHandlers[8] = {
    copyTwoDataBytes,     // 0x8n note off
    copyTwoDataBytes,     // 0x9n note on
    copyTwoDataBytes,     // 0xAn key pressure
    copyTwoDataBytes,     // 0xBn control change
    handleProgramChange,  // 0xCn program change
    copyOneDataByte,      // 0xDn channel pressure
    copyTwoDataBytes,     // 0xEn pitch bend
    handleSystemEvent,    // 0xF0-0xFF
};

bool allocateTrackTables(uint32_t tracks) {
    std::size_t mapBytes = static_cast<std::size_t>(tracks) * 16;
    conv.channelMap = static_cast<uint8_t*>(platform().allocate(mapBytes));
    if (conv.channelMap) {
        try {
            conv.tracks.assign(tracks, TrackState{});
        } catch (const std::bad_alloc&) {
            platform().release(conv.channelMap);
            conv.channelMap = nullptr;
        }
    }
    if (!conv.channelMap) {
        reportError(errMemory, std::string("Track-Chn"));
        return false;
    }
    std::memset(conv.channelMap, 0xFF, mapBytes);
    conv.liveScreen = consoleIsTerminal();
    if (conv.liveScreen) setBeforeOutputHook(drawPendingCounter);
    return true;
}

void freeTrackTables() {
    if (conv.channelMap) platform().release(conv.channelMap);
    conv.channelMap = nullptr;
    conv.tracks.clear();
    conv.tracks.shrink_to_fit();
}

void giveNewChannel(uint8_t& entry) {
    entry = conv.nextChannel++;
    if (conv.nextChannel > 16) reportError(errTooManyChannels);
}

void showNoteCounter() {
    // Nothing visible would change: same value, and nothing printed since.
    if (conv.counterDrawn && conv.counterShown == conv.soundingNotes &&
        conv.outputSerialAfterDraw == consoleOutputSerial()) {
        return;
    }
    conv.counterDirty = true;
    if ((++conv.eventsSinceDraw & 255) == 0) drawCounter();
}

void copyTwoDataBytes(ByteCursor& cursor, int, uint8_t, uint8_t) {
    if (bytesLeft(cursor) >= 2) {  // both bytes there: no end of input to note
        emitTwoBytes(source.image.storage[cursor], source.image.storage[cursor + 1]);
        cursor += 2;
        return;
    }
    emitByte(nextByte(cursor));
    emitByte(nextByte(cursor));
}

void copyOneDataByte(ByteCursor& cursor, int, uint8_t, uint8_t) {
    emitByte(nextByte(cursor));
}

void handleProgramChange(ByteCursor& cursor, int track, uint8_t channel, uint8_t) {
    uint8_t program = nextByte(cursor);
    consolePrint(" Change instrument to %02d on Channel %02d\n", program, channel);
    uint32_t key = programKey(track, program);
    if (const InstrumentNode* known = findInstrumentByKey(key)) {
        emitByte(known->number);
        consolePrint(" Instrument name defined : %s\n\n", known->name.c_str());
        return;
    }
    uint8_t number = 0;
    if (addInstrument(key, number)) emitByte(number);
}

namespace {

// What a meta event does to the conversion; the listing prints the rest.
struct MetaAction {
    uint8_t type;
    MetaPrinter handler;
};
const MetaAction metaActions[] = {
    {0x2F, handleEndOfTrack},  // retires the track
    {0x51, handleSetTempo},    // changes the time ratio
};

MetaPrinter metaActionOf(uint8_t type) {
    for (const MetaAction& action : metaActions) {
        if (action.type == type) return action.handler;
    }
    return nullptr;
}

}  // namespace

void handleSystemEvent(ByteCursor& cursor, int track, uint8_t, uint8_t status) {
    if (status == 0xFF) {
        uint8_t type = nextByte(cursor);
        uint32_t length = readVarLen(cursor);
        const MetaEntry* entry = findMeta(type);
        if (!entry) {
            printUnnamedMeta(cursor, type, length);
            return;
        }
        printMetaHeading(*entry, track);
        MetaPrinter payload = entry->printer ? entry->printer : metaActionOf(type);
        payload(cursor, length, track);
    } else if (status == 0xF0 || status == 0xF7) {
        printSysex(cursor, readVarLen(cursor));
    }
    // 0xF1 to 0xFE: nothing is read, nothing listed.
}

namespace {

// Data bytes of a channel message of kind 0x8n to 0xEn.
constexpr uint8_t kDataBytes[8] = {2, 2, 2, 2, 1, 1, 2, 0};

// False after error 22 when a byte of the message's data has bit 7 set: a
// status byte where a data byte belongs, which no reader takes the same way.
bool dataBytesValid(int track, ByteCursor data, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        if (source.image.storage[data + i] > 0x7F) [[unlikely]] {
            reportError(errStatusInData, "track " + std::to_string(track + 1) + " at byte " + std::to_string(data + i));
            return false;
        }
    }
    return true;
}

}  // namespace

bool processEventByTable(int track) {
    TrackState& tr = conv.tracks[static_cast<std::size_t>(track)];
    ByteCursor at = tr.cursor;
    if (at >= source.image.imageLength) [[unlikely]] {  // the bytes ran out
        source.endOfInput = true;
        return jobOk();
    }
    // A status byte, or a data byte under running status (the last channel
    // status: meta and system-exclusive events leave it as it was).
    uint8_t first = source.image.storage[at];
    bool named = first > 0x7F;
    uint8_t status = named ? first : tr.runningStatus;
    if (status == 0) [[unlikely]] {
        reportError(errNoRunningStatus);
        return false;
    }
    ByteCursor data = at + named;
    if (status < 0xF0) {
        unsigned count = kDataBytes[(status >> 4) & 7];
        if (bytesLeft(data) < count) [[unlikely]] {  // cut off inside the event: it is not written
            tr.cursor = source.image.imageLength;
            source.endOfInput = true;
            return jobOk();
        }
        if (!dataBytesValid(track, data, count)) return false;
        tr.runningStatus = status;
    }
    tr.cursor = data;
    uint8_t channel = status & 0x0F;
    if (status < 0xF0) {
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
