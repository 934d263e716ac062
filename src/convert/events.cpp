#include "convert/events.h"

#include <algorithm>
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

// "Channel used: %2d" on the terminal's status line ("Used: %2d" where the
// window is narrow), without the cost of a formatted print.
void drawCounter() {
    conv.counterDirty = false;
    char number[8];
    char* end = number;
    if (conv.soundingNotes < 10) *end++ = ' ';
    end = std::to_chars(end, number + sizeof number, static_cast<unsigned>(conv.soundingNotes)).ptr;
    auto digits = static_cast<std::size_t>(end - number);
    char full[32] = "Channel used: ";
    char brief[16] = "Used: ";
    constexpr std::size_t fullHead = sizeof "Channel used: " - 1, briefHead = sizeof "Used: " - 1;
    std::memcpy(full + fullHead, number, digits);
    std::memcpy(brief + briefHead, number, digits);
    consoleStatus(full, fullHead + digits, brief, briefHead + digits);
    conv.counterDrawn = true;
    conv.counterShown = conv.soundingNotes;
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
    // Nothing visible would change: the status line shows this value.
    if (conv.counterDrawn && conv.counterShown == conv.soundingNotes) return;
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
    writeInstrumentNumber(track, channel, program, false);
}

void writeInstrumentNumber(int track, uint8_t channel, uint8_t program, bool added) {
    uint32_t key = instrumentKey(track, channel, program);
    if (instruments.survey) {  // a dry run: counted, nothing asked
        if (noteInstrumentNeed(*instruments.survey, key, channel, added)) emitByte(0);
    } else if (const InstrumentNode* known = findInstrumentByKey(key)) {
        emitByte(known->number);
        consolePrint(" Instrument name defined : %s\n\n", known->name.c_str());
    } else {
        uint8_t number = 0;
        if (!addInstrument(key, channel, number)) return;
        emitByte(number);
    }
    if (channel == kDrumChannel && jobOk()) [[unlikely]] noteDrumAnswer(track, program);
}

namespace {

// Reads a variable-length quantity of at most four bytes below `end`; false
// when it runs out there.
bool skipVarLen(const uint8_t* image, uint64_t end, uint64_t& at, uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (at >= end) return false;
        uint8_t b = image[at++];
        value = value << 7 | (b & 0x7F);
        if (!(b & 0x80)) return true;
    }
    return true;
}

}  // namespace

bool playsBeforeProgramChange(ByteCursor from, uint8_t running, uint64_t end, uint8_t channel) {
    const uint8_t* image = source.image.storage;
    end = std::min<uint64_t>(end, source.image.imageLength);
    uint64_t at = from;
    uint32_t value = 0;
    for (bool first = true;; first = false) {
        if (!first && !skipVarLen(image, end, at, value)) return false;
        if (at >= end) return false;
        uint8_t status = image[at] & 0x80 ? image[at++] : running;
        if (status < 0x80) return false;  // no running status: the conversion stops there
        if (status >= 0xF0) {
            if (status == 0xFF && (at >= end || image[at++] == 0x2F)) return false;  // End of Track
            if (status == 0xFF || status == 0xF0 || status == 0xF7) {
                if (!skipVarLen(image, end, at, value)) return false;
                at += value;
            }
            continue;  // a system event leaves the channel's running status
        }
        running = status;
        uint8_t kind = status >> 4;
        if ((status & 0x0F) == channel) {
            if (kind == 0xC) return false;
            if (kind == 0x9 && at + 1 < end && image[at + 1] != 0) return true;
        }
        at += kind == 0xC || kind == 0xD ? 1 : 2;
    }
}

void addProgramIfMissing(int track, uint8_t channel, uint8_t outStatus, ByteCursor at, uint8_t running) {
    if (instruments.map.empty() || !channelNeedsProgram(track, channel)) return;
    if (!playsBeforeProgramChange(at, running, conv.tracks[static_cast<std::size_t>(track)].chunkEnd, channel)) return;
    uint8_t change = static_cast<uint8_t>(0xC0 | (outStatus & 0x0F));
    if (change != conv.lastStatusOut) {
        emitByte(change);
        conv.lastStatusOut = change;
    }
    consolePrint(" Change instrument to 00 on Channel %02d (no program change in the source)\n", channel);
    writeInstrumentNumber(track, channel, 0, true);
    emitByte(0);  // the source's own event follows at the same time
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
            reportError(errStatusInData, "track " + std::to_string(track) + " at byte " + std::to_string(data + i));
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
        bool newPair = conv.channelMap[static_cast<std::size_t>(track) * 16 + channel] == 0xFF;
        uint8_t sourceStatus = status;
        status = mapChannel(track, status);
        if (jobOk()) {
            emitDelta(timing.pendingDelta);
            timing.pendingDelta = 0;
            if (newPair) [[unlikely]] addProgramIfMissing(track, channel, status, at, sourceStatus);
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
