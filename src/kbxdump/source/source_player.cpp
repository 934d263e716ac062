#include "kbxdump/source/source_player.h"

#include <functional>
#include <queue>
#include <utility>
#include <vector>

namespace pelkon::kbxdump {

namespace {

// Stored as the delta of an ended track. Being nonzero, it stops the loops that go on while a
// delta is 0; the ended flag keeps it from being added to a time.
constexpr uint32_t kEnded = 0xFFFFFFFF;

class Player {
public:
    Player(const SmfFile& file, SourceVisitor& visitor)
        : file_(file), data_(file.bytes.data()), size_(file.bytes.size()), visitor_(visitor) {}

    PlayOutcome run() {
        if (!file_.problem.empty()) {
            outcome_.problem = file_.problem;
            outcome_.problemAt = file_.problemAt;
            return outcome_;
        }
        if (file_.cutShort || file_.tracks.empty()) return outcome_;
        tracks_.resize(file_.tracks.size());
        // Sixteen entries per track, 0xFF meaning no output channel yet. Track 2, channel 9 is
        // entry 2 * 16 + 9 = 41.
        channelMap_.assign(tracks_.size() * 16, 0xFF);
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            tracks_[i].pos = file_.tracks[i].start;
            tracks_[i].end = file_.tracks[i].end;
        }
        if (file_.format == 0) {
            playFormat0();
        } else {
            playFormat1();
        }
        // Cut off inside a track: the converter closes the music read so far.
        if (!outcome_.endOfTrack && endOfInput_ && !failed_ && remaining_ > 0) {
            outcome_.endOfTrack = true;
            outcome_.endTick = now_;
        }
        if (!outcome_.endOfTrack) outcome_.endTick = now_;
        return outcome_;
    }

private:
    struct Track {
        uint64_t pos = 0;
        uint64_t end = 0;
        uint32_t ticksToNext = 0;
        uint8_t running = 0;
        bool ended = false;
    };

    uint8_t next(uint64_t& pos) {
        // Past the end a read gives 0 and raises endOfInput_, so a caller may read several bytes
        // and test the flag once afterwards.
        if (pos >= size_) {
            endOfInput_ = true;
            return 0;
        }
        return data_[pos++];
    }
    uint8_t peek(uint64_t pos, uint64_t distance) const {
        return pos + distance < size_ ? data_[pos + distance] : 0;
    }
    // Seven bits per byte, highest first, with bit 7 set while more follow: 81 48 gives 1 * 128 +
    // 72 = 200. The number of bytes is not limited; a longer quantity wraps in 32 bits.
    uint32_t varLen(uint64_t& pos) {
        uint32_t value = 0;
        uint8_t b;
        do {
            b = next(pos);
            value = value * 128 + (b & 0x7Fu);
        } while (b > 0x7F && !endOfInput_);
        return value;
    }
    // A declared length is read no further than the end of the file.
    void skipBounded(uint64_t& pos, uint32_t count) {
        uint64_t left = pos < size_ ? size_ - pos : 0;
        if (count > left) {
            endOfInput_ = true;
            pos += left;
        } else {
            pos += count;
        }
    }

    bool running() const { return !failed_ && !endOfInput_; }

    void fail(uint64_t at, const char* why) {
        if (!failed_) {
            outcome_.problem = why;
            outcome_.problemAt = at;
        }
        failed_ = true;
    }

    // A track's end, by its End of Track or where its chunk runs out; the
    // last one to end closes the music.
    void retire(std::size_t t) {
        Track& tr = tracks_[t];
        endOfTrackSeen_ = true;
        tr.ended = true;
        tr.ticksToNext = kEnded;
        // While other tracks remain, only this one stops. The last one raises endOfInput_, which
        // makes running() false and unwinds the loops.
        if (--remaining_ == 0) {
            endOfInput_ = true;
            outcome_.endOfTrack = true;
            outcome_.endTick = now_;
        }
    }

    // The delta before the track's next event, ending the track where its
    // chunk ends. Returns the track's ticksToNext.
    uint32_t readNextDelta(std::size_t t) {
        Track& tr = tracks_[t];
        if (tr.pos >= tr.end) {
            retire(t);
            return kEnded;
        }
        tr.ticksToNext = varLen(tr.pos);
        // A delta cut off by the end of the file does not retire the track; remaining_ stays above
        // 0 and run() closes the music from that.
        if (!endOfInput_ && tr.pos >= tr.end) {
            retire(t);
            return kEnded;
        }
        return tr.ticksToNext;
    }

    bool processEvent(std::size_t t) {
        Track& tr = tracks_[t];
        if (tr.pos >= size_) {
            endOfInput_ = true;
            return !failed_;
        }
        uint64_t at = tr.pos;
        uint8_t first = data_[at];
        bool named = first > 0x7F;
        uint8_t status = named ? first : tr.running;
        if (status == 0) {
            fail(at, "an event starts with a data byte and its track has no running status");
            return false;
        }
        tr.pos = at + (named ? 1 : 0);
        // Meta and system-exclusive events leave the running status as it was.
        if (status >= 0xF0) {
            systemEvent(t, status);
            return !failed_;
        }
        uint8_t& entry = channelMap_[t * 16 + (status & 0x0F)];
        if (entry == 0xFF) {
            // Numbers 0 to 15 are handed out. The 17th new pair takes nextChannel_ to 17 and fails
            // before an event carries it.
            entry = nextChannel_++;
            if (nextChannel_ > 16) {
                fail(at, "a 17th pair of track and channel");
                return false;
            }
        }
        SourceEvent ev;
        ev.offset = at;
        ev.tick = now_;
        ev.track = static_cast<uint32_t>(t);
        ev.status = status;
        ev.outputChannel = entry;
        uint8_t kind = status >> 4;
        ev.dataCount = (kind == 0xC || kind == 0xD) ? 1 : 2;
        // Measured against the file, not the chunk: an event may run past tr.end, and the next
        // delta read then ends the track. tr.pos is at most size_ here, so the subtraction cannot
        // wrap.
        if (size_ - tr.pos < ev.dataCount) {  // cut off inside the event: not played
            tr.pos = size_;
            endOfInput_ = true;
            return !failed_;
        }
        // All data bytes are checked before one is consumed, so a bad byte sends no event, leaves
        // the running status alone and is reported at its own offset.
        for (uint8_t i = 0; i < ev.dataCount; ++i) {
            if (data_[tr.pos + i] > 0x7F) {
                fail(tr.pos + i, "a byte with bit 7 set where a data byte belongs");
                return false;
            }
        }
        tr.running = status;
        for (uint8_t i = 0; i < ev.dataCount; ++i) ev.data[i] = next(tr.pos);
        visitor_.channelEvent(ev);
        return !failed_;
    }

    // Meta and system-exclusive events: what each consumes, and the two
    // that matter for the music (End of Track, Set Tempo).
    void systemEvent(std::size_t t, uint8_t status) {
        uint64_t& pos = tracks_[t].pos;
        if (status == 0xF0 || status == 0xF7) {
            skipBounded(pos, varLen(pos));
            return;
        }
        if (status != 0xFF) return;  // 0xF1 to 0xFE: nothing is read
        uint8_t type = next(pos);
        uint32_t length = varLen(pos);
        switch (type) {
            case 0x00:  // Sequence Number
            case 0x59:  // Key Signature
                next(pos);
                next(pos);
                break;
            case 0x20:  // Midi Channel Prefix
                next(pos);
                break;
            case 0x54:  // SMPTE
                for (int i = 0; i < 5; ++i) next(pos);
                break;
            case 0x58: {  // Time Signature: numerator, denominator as a power of 2, then two bytes
                uint8_t numerator = next(pos);
                uint8_t power = next(pos);
                next(pos);
                next(pos);
                if (!endOfInput_) visitor_.timeSignature(now_, numerator, power);
                break;
            }
            case 0x2F:
                retire(t);
                break;
            case 0x51:
                setTempo(pos);
                break;
            default:  // text events, Specific Meta-Event and unknown types
                skipBounded(pos, length);
                break;
        }
    }

    // Exactly three bytes, whatever the stated length.
    void setTempo(uint64_t& pos) {
        uint64_t at = pos;
        // Highest byte first: 07 A1 20 gives 458752 + 41216 + 32 = 500000.
        uint32_t micros = static_cast<uint32_t>(next(pos)) << 16;
        micros |= static_cast<uint32_t>(next(pos)) << 8;
        micros |= next(pos);
        // Tested before the zero check, since missing bytes read as 0 and could pass for a tempo
        // of 0.
        if (endOfInput_) return;  // cut short: the conversion ends here
        if (micros == 0) {
            fail(at, "a Set Tempo of 0 microseconds per quarter note");
            return;
        }
        visitor_.tempoChange(now_, micros);
    }

    void playFormat0() {
        remaining_ = 1;
        Track& tr = tracks_[0];
        while (running()) {
            if (tr.pos >= tr.end) {
                retire(0);
                break;
            }
            uint32_t delta = varLen(tr.pos);
            if (endOfInput_) break;  // no event after a delta that ran out
            if (tr.pos >= tr.end) {
                retire(0);
                break;
            }
            now_ += delta;
            processEvent(0);
        }
    }

    // Judges the next event from the bytes ahead without consuming them. Status 0x8n counts on any
    // source channel, but velocity 0 only on 0x90 itself; 0x91 with velocity 0 waits for the
    // second pass.
    bool isNoteRelease(std::size_t t) const {
        const Track& tr = tracks_[t];
        uint8_t status = peek(tr.pos, 0);
        uint64_t velocityAt = 2;
        if (status <= 0x7F) {
            status = tr.running;
            velocityAt = 1;
        }
        if (status >= 0xF0) return false;
        if ((status & 0xF0) == 0x80) return true;
        return status == 0x90 && peek(tr.pos, velocityAt) == 0;
    }

    // One track's events while they are due; an End of Track ends them.
    bool runWhileDue(std::size_t t, uint32_t& ticks) {
        // retire() sets this for whichever track ends. Left over from another track, it would stop
        // this one after a single event.
        endOfTrackSeen_ = false;
        do {
            if (!processEvent(t) || endOfTrackSeen_) {
                ticks = tracks_[t].ticksToNext;
                return running();
            }
            ticks = readNextDelta(t);
            if (endOfInput_) return false;
        } while (ticks == 0);
        return true;
    }

    void playFormat1() {
        remaining_ = file_.trackCount;
        for (std::size_t t = 0; t < tracks_.size(); ++t) readNextDelta(t);
        using Due = std::pair<uint64_t, std::size_t>;  // (time, track): ties in track order
        std::priority_queue<Due, std::vector<Due>, std::greater<Due>> queue;
        for (std::size_t t = 0; t < tracks_.size(); ++t) {
            if (!tracks_[t].ended) queue.emplace(tracks_[t].ticksToNext, t);
        }
        std::vector<std::size_t> due;
        while (running() && !queue.empty()) {
            now_ = queue.top().first;
            due.clear();
            while (!queue.empty() && queue.top().first == now_) {
                due.push_back(queue.top().second);
                queue.pop();
            }
            // Leading note releases of every due track first.
            for (std::size_t t : due) {
                if (!running()) return;
                // Marks the track as still due for the second pass. If leading releases are
                // followed by a later delta, that delta replaces the 0 and the second pass only
                // queues the track again.
                tracks_[t].ticksToNext = 0;
                while (isNoteRelease(t)) {
                    processEvent(t);
                    readNextDelta(t);
                    if (!running()) return;
                    if (tracks_[t].ticksToNext != 0) break;
                }
            }
            // Then each due track's other events.
            for (std::size_t t : due) {
                if (!running()) return;
                uint32_t ticks = tracks_[t].ticksToNext;
                if (ticks == 0 && !runWhileDue(t, ticks)) return;
                // Queue times are absolute, so the delta is added to now_; an ended track is not
                // queued again.
                if (!tracks_[t].ended) queue.emplace(now_ + ticks, t);
            }
        }
    }

    const SmfFile& file_;
    const uint8_t* data_;
    uint64_t size_;
    SourceVisitor& visitor_;
    std::vector<Track> tracks_;
    std::vector<uint8_t> channelMap_;
    uint8_t nextChannel_ = 0;
    uint32_t remaining_ = 0;
    uint64_t now_ = 0;
    bool endOfInput_ = false;
    bool failed_ = false;
    bool endOfTrackSeen_ = false;
    PlayOutcome outcome_;
};

}  // namespace

PlayOutcome playSmf(const SmfFile& file, SourceVisitor& visitor) {
    return Player(file, visitor).run();
}

}  // namespace pelkon::kbxdump
