#include "convert/scheduler.h"

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "convert/due_calendar.h"
#include "convert/events.h"
#include "convert/time_base.h"
#include "job/errors.h"
#include "kbx_out/output_stream.h"
#include "midi_in/header.h"
#include "platform/console.h"

namespace pelkon {

const FormatHandler formatHandlers[3] = {convertFormat0, convertFormat1, refuseFormat2};

namespace {

constexpr uint32_t kEnded = 0xFFFFFFFF;

// A track's end: by its End of Track event, or where its chunk runs out.
void retireTrack(int track) {
    TrackState& tr = conv.tracks[static_cast<std::size_t>(track)];
    conv.endOfTrackSeen = true;
    tr.ended = true;
    tr.ticksToNext = kEnded;
    --header.tracksRemaining;
    if (header.tracksRemaining == 0) {
        source.endOfInput = true;
        emitDelta(timing.pendingDelta);
        timing.pendingDelta = 0;
        emitByte(0xFF);
        emitByte(0x2F);
        emitByte(0x00);
    }
}

// Reads the delta time before the track's next event, ending the track
// where its chunk ends. Returns the track's ticksToNext.
[[gnu::always_inline]] inline uint32_t readNextDelta(TrackState& tr, int track) {
    if (tr.cursor >= tr.chunkEnd) {
        retireTrack(track);
        return kEnded;
    }
    uint32_t ticks = readVarLen(tr.cursor);
    tr.ticksToNext = ticks;
    if (!source.endOfInput && tr.cursor >= tr.chunkEnd) {
        retireTrack(track);
        return kEnded;
    }
    return ticks;
}

void readNextDelta(int track) {
    readNextDelta(conv.tracks[static_cast<std::size_t>(track)], track);
}

bool running() {
    return jobOk() && !source.endOfInput;
}

// Each due track's leading note releases, track by track.
void runReleasePass(std::span<const uint32_t> due) {
    if (!running()) return;
    for (uint32_t t : due) {
        TrackState& tr = conv.tracks[t];
        tr.ticksToNext = 0;  // due now
        while (isNoteRelease(static_cast<int>(t))) {
            processEvent(static_cast<int>(t));
            readNextDelta(tr, static_cast<int>(t));
            if (!running()) return;
            if (tr.ticksToNext != 0) break;
        }
    }
}

// One track's events while they are due; the first is. An End of Track
// ends them, and no delta time is read after it. Leaves the track's
// ticksToNext in `ticks`; false when the conversion stops.
[[gnu::always_inline]] inline bool runTrackWhileDue(uint32_t t, uint32_t& ticks) {
    TrackState& tr = conv.tracks[t];
    conv.endOfTrackSeen = false;
    do {
        // A common event is never an End of Track, nor a failure.
        if (!convertCommonEvent(tr, static_cast<int>(t)) &&
            (!processEventByTable(static_cast<int>(t)) || conv.endOfTrackSeen)) {
            ticks = tr.ticksToNext;
            return running();
        }
        ticks = readNextDelta(tr, static_cast<int>(t));
        // The end of the input also stands for a failure while the last
        // track's end was written: that end sets it first.
        if (source.endOfInput) return false;
    } while (ticks == 0);
    return true;
}

// Each due track's events, track by track; then the track goes back into
// the calendar at the time of its next event.
void runDuePass(std::span<const uint32_t> due, DueCalendar& queue, uint64_t now) {
    if (!running()) return;
    for (uint32_t t : due) {
        const TrackState& tr = conv.tracks[t];
        uint32_t ticks = tr.ticksToNext;
        if (ticks == 0 && !runTrackWhileDue(t, ticks)) return;
        if (!tr.ended) queue.add(t, now + ticks);
        __builtin_prefetch(source.image.storage + tr.cursor + 64);
    }
}

}  // namespace

namespace {

// "M:SS.T" of an output time in clock ticks, to the nearest tenth of a second.
std::string musicTime(uint64_t clockTicks) {
    uint64_t rate = timing.clockRate ? timing.clockRate : 1;
    uint64_t tenths = (clockTicks * 10 + rate / 2) / rate;
    char text[48];
    std::snprintf(text, sizeof text, "%llu:%02u.%u", static_cast<unsigned long long>(tenths / 600),
                  static_cast<unsigned>(tenths % 600 / 10), static_cast<unsigned>(tenths % 10));
    return text;
}

}  // namespace

void endCutOffMusic() {
    if (!jobOk() || !source.endOfInput || header.tracksRemaining == 0 || conv.tracks.empty()) return;
    // The track whose chunk runs past the file's end; the chunks lie one
    // after another, so it is the last one opened.
    std::size_t cut = 0;
    for (std::size_t t = 0; t < conv.tracks.size(); ++t) {
        if (!conv.tracks[t].ended && conv.tracks[t].chunkEnd > source.image.imageLength) cut = t;
    }
    // The music so far gets its ending as the last End of Track writes it.
    header.tracksRemaining = 1;
    retireTrack(static_cast<int>(cut));
    sayAboutSource("the file ends inside track " + std::to_string(cut) + " at byte " +
                   std::to_string(source.image.imageLength) + "; the music stops at " + musicTime(timing.emittedTime));
}

void initTracksFormat0(ByteCursor& cursor) {
    // One track is read, whatever the header announces.
    header.tracksRemaining = 1;
    if (!allocateTrackTables(1)) return;
    uint32_t length = 0;
    ByteCursor walk = cursor;
    if (!openTrackChunk(walk, length, 1, 1)) return;
    conv.tracks[0].cursor = walk;
    conv.tracks[0].chunkEnd = static_cast<uint64_t>(walk) + length;
}

void convertFormat0(ByteCursor& cursor) {
    initTracksFormat0(cursor);
    while (running()) {
        TrackState& tr = conv.tracks[0];
        if (tr.cursor >= tr.chunkEnd) {
            retireTrack(0);
            break;
        }
        uint32_t delta = readVarLen(tr.cursor);
        if (source.endOfInput) break;  // no event after a delta that ran out
        if (tr.cursor >= tr.chunkEnd) {
            retireTrack(0);
            break;
        }
        timing.pendingDelta += delta;
        processEvent(0);
    }
    endCutOffMusic();
    freeTrackTables();
}

void initTracksFormat1(ByteCursor& cursor) {
    if (header.trackCount == 0) {
        reportError(errNoTracks);
        return;
    }
    if (!allocateTrackTables(header.trackCount)) return;
    ByteCursor walk = cursor;
    for (uint32_t i = 0; i < header.trackCount; ++i) {
        uint32_t length = 0;
        if (!openTrackChunk(walk, length, i + 1, header.trackCount)) return;
        TrackState& tr = conv.tracks[i];
        tr.cursor = walk;
        tr.chunkEnd = static_cast<uint64_t>(walk) + length;
        readNextDelta(static_cast<int>(i));
        uint64_t next = static_cast<uint64_t>(walk) + length;
        walk = next > UINT32_MAX ? UINT32_MAX : static_cast<ByteCursor>(next);
    }
}

namespace {

// One track due alone at `now`: its leading releases and then its other
// events are just its events in order. While its next time comes before
// `others`, the earliest time of every other track, it is the one track
// due then too, and runs again without going back into the calendar.
// Returns false when the conversion stops or no track is due any more;
// otherwise `now` is the next time due, made the calendar's current time.
bool runLoneTrack(uint32_t t, DueCalendar& queue, uint64_t& now) {
    uint64_t others = 0;
    bool haveOthers = queue.peek(others);  // known before the track runs
    for (;;) {
        uint32_t ticks;
        if (!runTrackWhileDue(t, ticks)) return false;
        const TrackState& tr = conv.tracks[t];
        __builtin_prefetch(source.image.storage + tr.cursor + 64);
        if (tr.ended) break;
        uint64_t next = now + ticks;
        if (haveOthers && next >= others) {
            queue.add(t, next);
            break;
        }
        timing.pendingDelta += next - now;
        now = next;
    }
    if (!haveOthers) return false;
    timing.pendingDelta += others - now;
    now = others;
    queue.moveTo(now);
    return true;
}

// The format 1 steps: each takes the smallest time until a track's next
// event; at that time the leading releases of every due track go first, then
// the other due events, track by track.
void mergeTracks(DueCalendar& queue) {
    auto trackCount = static_cast<uint32_t>(conv.tracks.size());
    for (uint32_t t = 0; t < trackCount; ++t) {
        if (!conv.tracks[t].ended) queue.add(t, conv.tracks[t].ticksToNext);
    }
    std::vector<uint32_t> due(trackCount);
    uint64_t now = 0;
    uint64_t at;
    if (!queue.next(at)) return;
    timing.pendingDelta += at;  // the smallest time until a track's next event
    now = at;
    // Each step leaves the conversion running, or returns.
    if (!running()) return;
    for (;;) {
        std::span<const uint32_t> dueNow(due.data(), queue.takeDue(now, due.data()));
        if (dueNow.size() == 1) {
            if (!runLoneTrack(dueNow[0], queue, now)) return;
            continue;
        }
        runReleasePass(dueNow);
        runDuePass(dueNow, queue, now);
        if (!running() || !queue.next(at)) return;
        timing.pendingDelta += at - now;
        now = at;
    }
}

}  // namespace

void convertFormat1(ByteCursor& cursor) {
    initTracksFormat1(cursor);
    if (!conv.channelMap) return;
    DueCalendar queue(static_cast<uint32_t>(conv.tracks.size()));
    mergeTracks(queue);
    endCutOffMusic();
    freeTrackTables();
}

void refuseFormat2(ByteCursor&) {
    static const char kRefusal[] = "Process on independant track ! Program abort";
    consolePrint(" %s\n", kRefusal);
    reportToldFailure("format 2 (independent tracks) cannot be converted", kRefusal);
}

bool isNoteRelease(int track) {
    const TrackState& tr = conv.tracks[static_cast<std::size_t>(track)];
    uint8_t status = peekByte(tr.cursor, 0);
    uint32_t velocityAt = 2;
    if (status <= 0x7F) {
        status = tr.runningStatus;
        velocityAt = 1;
    }
    if (status >= 0xF0) return false;
    if ((status & 0xF0) == 0x80) return true;
    return status == 0x90 && peekByte(tr.cursor, velocityAt) == 0;
}

void handleEndOfTrack(ByteCursor&, uint32_t, int track) {
    retireTrack(track);
    consolePrint("\n");
}

}  // namespace pelkon
