// The one-go path for common events against the general path through the
// handler table: from the same state, both leave the same bytes and the same
// state behind, and the one-go path takes exactly the events it is meant for.
#include <cstring>
#include <string>
#include <vector>

#include "app/driver.h"
#include "convert/events.h"
#include "convert/time_base.h"
#include "fixture.h"
#include "job/errors.h"
#include "kbx_out/kbx_file.h"
#include "kbx_out/output_stream.h"

namespace pelkon::testing {
namespace {

struct Case {
    const char* name;
    Bytes image;            // the event at offset 0, nothing after it
    uint8_t runningStatus;  // the track's input running status
    bool pairMet;           // its track and channel have an output channel
    uint64_t pending;       // source ticks waiting in pendingDelta
    uint64_t elapsed;       // source ticks already written
    uint16_t writePos;
    uint8_t lastStatusOut;
    bool common;  // taken by the one-go path
};

// Everything an event can change, copied out for comparison.
struct Snapshot {
    Bytes buffer;
    uint16_t writePos, freeCount;
    uint64_t elapsedTicks, emittedTime, pendingDelta;
    uint8_t nextChannel, lastStatusOut, soundingNotes;
    Bytes channelMap, channelInUse;
    ByteCursor cursor;
    uint8_t runningStatus;
    bool jobOk, endOfInput;
    std::string console;

    bool operator==(const Snapshot&) const = default;
};

class CommonEventPath : public PelkonTest {
protected:
    void prepare(const Case& c) {
        resetProgramState();
        fake.output.clear();
        loadImage(c.image);
        timing.division = 96;
        initTickRatio();  // 64 Hz at 120 beats per minute: 1/3 output tick per source tick
        ASSERT_TRUE(allocateTrackTables(2));
        conv.tracks[0].runningStatus = c.runningStatus;
        uint8_t status = c.image[0] > 0x7F ? c.image[0] : c.runningStatus;
        if (c.pairMet) {
            conv.channelMap[status & 0x0F] = 5;
            conv.nextChannel = 6;
        }
        timing.elapsedTicks = c.elapsed;
        timing.emittedTime = outputTimeOf(c.elapsed);
        timing.pendingDelta = c.pending;
        std::memset(outputBuffer.bytes, 0xAA, sizeof outputBuffer.bytes);
        outputBuffer.writePos = c.writePos;
        outputBuffer.freeCount = static_cast<uint16_t>(kOutputBufferSize - c.writePos);
        conv.lastStatusOut = c.lastStatusOut;
        conv.soundingNotes = 7;
    }

    Snapshot snapshot() const {
        Snapshot s;
        s.buffer.assign(outputBuffer.bytes, outputBuffer.bytes + kOutputBufferSize);
        s.writePos = outputBuffer.writePos;
        s.freeCount = outputBuffer.freeCount;
        s.elapsedTicks = timing.elapsedTicks;
        s.emittedTime = timing.emittedTime;
        s.pendingDelta = timing.pendingDelta;
        s.nextChannel = conv.nextChannel;
        s.lastStatusOut = conv.lastStatusOut;
        s.soundingNotes = conv.soundingNotes;
        s.channelMap.assign(conv.channelMap, conv.channelMap + 32);
        s.channelInUse.assign(kbxHeader.channelInUse, kbxHeader.channelInUse + kChannelCount);
        s.cursor = conv.tracks[0].cursor;
        s.runningStatus = conv.tracks[0].runningStatus;
        s.jobOk = jobOk();
        s.endOfInput = source.endOfInput;
        s.console = fake.output;
        return s;
    }
};

TEST_F(CommonEventPath, LeavesWhatTheTablePathLeaves) {
    const uint64_t farAway = (uint64_t{1} << 32) - 1;
    const std::vector<Case> cases = {
        {"note on", {0x90, 60, 100}, 0, true, 0, 0, 0, 0, true},
        {"note on, status repeats", {0x93, 60, 100}, 0, true, 6, 30, 100, 0x95, true},
        {"note on of velocity 0", {0x91, 60, 0}, 0x91, true, 3, 9, 17, 0x95, true},
        {"note off", {0x80, 1, 2}, 0, true, 12, 0, 200, 0x90, true},
        {"key pressure", {0xA4, 5, 6}, 0, true, 0, 0, 1, 0xA5, true},
        {"control change", {0xB2, 7, 8}, 0, true, 1, 2, 3, 0, true},
        {"pitch bend", {0xEF, 0, 64}, 0, true, 2, 1, 4, 0, true},
        {"running status", {60, 100}, 0x92, true, 0, 0, 5, 0x95, true},
        {"running status, new output status", {60, 100}, 0xE2, true, 1, 0, 5, 0x95, true},
        {"largest one-byte delta", {0x90, 60, 100}, 0, true, 382, 0, 0, 0, true},  // 127.7 output ticks
        {"two-byte delta", {0x90, 60, 100}, 0, true, 383, 0, 0, 0, false},
        {"long delta", {0x90, 60, 100}, 0, true, 1000000, 0, 0, 0, false},
        {"source time past 32 bits", {0x90, 60, 100}, 0, true, 1, farAway, 0, 0, false},
        {"first meeting of the pair", {0x90, 60, 100}, 0, false, 0, 0, 0, 0, false},
        {"room for exactly four bytes", {0x90, 60, 100}, 0, true, 0, 0, 8187, 0, true},
        {"program change", {0xC3, 9}, 0, true, 0, 0, 0, 0, false},
        {"channel pressure", {0xD1, 9}, 0, true, 0, 0, 0, 0, false},
        {"channel pressure, running status", {9}, 0xD1, true, 0, 0, 0, 0, false},
        {"second data byte missing", {0x90, 60}, 0, true, 0, 0, 0, 0, false},
        {"running status, byte missing", {60}, 0x90, true, 0, 0, 0, 0, false},
        {"no running status", {60, 100}, 0, true, 0, 0, 0, 0, false},
        {"meta event", {0xFF, 0x01, 1, 'x'}, 0, true, 4, 0, 0, 0x90, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c);
        bool taken = convertCommonEvent(conv.tracks[0], 0);
        EXPECT_EQ(taken, c.common);
        Snapshot viaOneGo = snapshot();
        if (!taken) {
            // Declined: nothing may have changed before the table takes over.
            prepare(c);
            EXPECT_TRUE(viaOneGo == snapshot());
        }
        prepare(c);
        bool general = processEventByTable(0);
        Snapshot viaTable = snapshot();
        prepare(c);
        EXPECT_EQ(processEvent(0), general);
        EXPECT_TRUE(snapshot() == viaTable);
        if (taken) {
            EXPECT_TRUE(viaOneGo == viaTable);
            EXPECT_EQ(viaOneGo.buffer, viaTable.buffer);
            EXPECT_EQ(viaOneGo.writePos, viaTable.writePos);
            EXPECT_EQ(viaOneGo.emittedTime, viaTable.emittedTime);
        }
    }
}

// Four-byte events run up to the end of the 8192-byte buffer: the one that
// fills it exactly sends it to the spill file at once, and one that finds
// fewer than four bytes of room is split across the spill. Either way the
// music data is every event's bytes in order.
TEST_F(CommonEventPath, EventsAtTheBufferBoundary) {
    // Three-byte channel pressure events first shift where the note events
    // meet the end of the buffer: 0 bytes of room left (an exact fill), 1,
    // 2 or 3 bytes.
    for (int leadIn : {0, 1, 2, 3}) {
        SCOPED_TRACE(leadIn);
        resetProgramState();
        Track track;
        Bytes expected;
        for (int i = 0; i < leadIn; ++i) {
            auto pressure = static_cast<uint8_t>(0xD0 + i);  // a status of its own each
            track.event(0, {pressure, 0x10});
            append(expected, {0x00, pressure, 0x10});
        }
        // Note on and note off by turns: every status is written, so each
        // event is four bytes (delta 0, status, two data bytes).
        std::size_t room = kOutputBufferSize - expected.size();
        for (std::size_t i = 0; i < room / 4 + 2; ++i) {
            uint8_t status = i % 2 ? 0x80 : 0x90;
            uint8_t velocity = i % 2 ? 0 : 100;
            track.event(0, {status, 60, velocity});
            append(expected, {0x00, status, 60, velocity});
        }
        track.end();
        append(expected, {0x00, 0xFF, 0x2F, 0x00});
        ASSERT_EQ(convert(midiFile(0, 96, {track})), 0) << fake.output;
        EXPECT_EQ(music(), expected);
    }
}

// On a live terminal the counter is drawn, which only the table path does.
TEST_F(CommonEventPath, LeavesALiveCounterToTheTable) {
    prepare({"note on", {0x90, 60, 100}, 0, true, 0, 0, 0, 0, true});
    conv.liveScreen = true;
    EXPECT_FALSE(convertCommonEvent(conv.tracks[0], 0));
    EXPECT_EQ(outputBuffer.writePos, 0);
}

}  // namespace
}  // namespace pelkon::testing
