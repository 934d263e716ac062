/*
 * Decodes a KBX buffer into a KbxDocument and logs each departure from the expected layout instead
 * of failing. Parser runs the header, strings, instrument and music steps in file order, and each
 * layout step hands the next the offset where its block should begin. The music goes through
 * MusicReader, a forward-only decoder that works the same with a log (the checking pass) or
 * without one. kbxContentEnd uses it without a log to find where the content stops in a partly
 * received input. Decoded documents and readers borrow the buffer, so it must outlive them.
 */
#include "kbxdump/kbx/kbx_reader.h"
#include "kbxdump/common/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace pelkon::kbxdump {

namespace {

constexpr std::size_t kInstrumentRow = kInstrumentBytes;
const std::string kKbxMagicText(kKbxMagic, sizeof kKbxMagic);
// Four groups of 7 bits make at most 28 bits, so a delta within this limit cannot overflow its
// uint32_t.
constexpr int kMaxDeltaBytes = 4;

// Both tables are indexed together with the offsets array in readStrings, so all three must keep
// the same order.
const char* const kStringFields[3] = {"title", "composer", "remark"};
const char* const kStringOffsetNames[3] = {"titleOffset", "composerOffset", "remarkOffset"};


// Good for one run: run() moves the document out of the parser.
class Parser {
public:
    Parser(const uint8_t* data, std::size_t size, AnomalyLog& anomalies) : data_(data), size_(size), anomalies_(anomalies) {
        doc_.bytes = std::span<const uint8_t>(data, size);
        doc_.fileSize = size;
    }

    // A buffer shorter than the header is reported and returned with headerComplete and musicFound
    // still false, so a MusicReader over that document yields nothing. Music comes last because
    // its reader takes the music offset and instrument count from the decoded header.
    KbxDocument run() {
        if (size_ < static_cast<std::size_t>(kHeaderSize)) {
            report(size_, formatted("file ends inside the header (%zu of %d bytes)", size_, kHeaderSize));
            return doc_;
        }
        doc_.headerComplete = true;
        doc_.header = decodeHeader(data_);
        checkHeader();
        std::size_t next = readStrings();
        next = readInstruments(next);
        checkMusicOffset(next);
        if (doc_.musicFound) decodeMusic();
        // doc_ is a member, so a plain return would copy its strings and instrument rows.
        return std::move(doc_);
    }

private:
    // Either path counts the anomaly exactly once, as add() raises the total itself.
    void report(std::size_t offset, std::string message) {
        if (anomalies_.full()) {
            anomalies_.countOne();
            return;
        }
        anomalies_.add(offset, std::move(message));
    }

    // Only records what is odd. Parsing goes on even after a bad magic or too high an instrument
    // count; later steps rely on their own bounds checks.
    void checkHeader() {
        const KbxHeader& h = doc_.header;
        if (std::memcmp(h.magic, kKbxMagic, 4) != 0) {
            report(0, "bad magic \"" + shownMagic(std::span(data_, 4)) + "\" (\"" + kKbxMagicText + "\" expected)");
        }
        if (h.version != kKbxVersion) report(kVersionAt, formatted("version 0x%04X (0x0100 expected)", h.version));
        for (int k = 0; k < kChannelCount; ++k) {
            if (h.channelInUse[k] > 1) {
                report(kChannelsAt + k, formatted("channelInUse[%d] is %u (0 or 1 expected)", k, h.channelInUse[k]));
            }
        }
        if (h.instrumentCount > kMaxInstruments) {
            report(kInstrumentCountAt, formatted("instrumentCount %u exceeds %u", h.instrumentCount, kMaxInstruments));
        }
    }

    // The strings follow the header in the order title, composer, remark,
    // each present one right after the one before. Returns where the block
    // after them should start.
    std::size_t readStrings() {
        // Tracks the first byte after the last string read. A title "Abc" at 37 has its zero at
        // 40, so the next block is expected at 37 + 3 + 1 = 41.
        std::size_t next = kHeaderSize;
        const uint16_t offsets[3] = {doc_.header.titleOffset, doc_.header.composerOffset, doc_.header.remarkOffset};
        for (int i = 0; i < 3; ++i) {
            KbxString& s = doc_.strings[static_cast<std::size_t>(i)];
            s.field = kStringFields[i];
            s.offset = offsets[i];
            std::size_t fieldAt = kTitleOffsetAt + 2 * static_cast<std::size_t>(i);
            // An absent string takes no room, so the expected offset stays as it was.
            if (s.offset == 0) continue;
            if (s.offset >= size_) {
                report(fieldAt, formatted("%s %u is past the end of the file (%zu bytes)", kStringOffsetNames[i], s.offset, size_));
                // Cleared so that the document shows the string as absent, in line with its empty
                // text. Skipping it also keeps size_ - s.offset below from wrapping.
                s.offset = 0;
                continue;
            }
            // A misplaced string is still read where its offset points, and the layout expected
            // after it follows from that real position.
            if (s.offset != next) {
                report(fieldAt, formatted("%s %u does not follow the layout (%zu expected)", kStringOffsetNames[i], s.offset, next));
            }
            const uint8_t* start = data_ + s.offset;
            const void* zero = std::memchr(start, 0, size_ - s.offset);
            std::size_t length = zero ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - start) : size_ - s.offset;
            s.text.assign(reinterpret_cast<const char*>(start), length);
            if (!zero) {
                report(s.offset, formatted("%s at %u is not zero-terminated", s.field, s.offset));
                // The string took everything up to the end of the file, so nothing can be expected
                // earlier than that.
                next = size_;
            } else {
                if (length == 0) report(s.offset, formatted("%s at %u is empty (an empty string has offset 0)", s.field, s.offset));
                next = s.offset + length + 1;
            }
        }
        return next;
    }

    // Returns where the music should start, given the instrument block. Without instruments that
    // is the offset passed in.
    std::size_t readInstruments(std::size_t next) {
        const KbxHeader& h = doc_.header;
        std::size_t count = h.instrumentCount;
        std::size_t at = h.instrumentBlockOffset;
        if (count == 0) {
            if (at != 0) report(kInstrumentOffsetAt, formatted("instrumentBlockOffset %zu with no instruments (0 expected)", at));
            return next;
        }
        if (at == 0) {
            report(kInstrumentOffsetAt, formatted("instrumentBlockOffset is 0 but instrumentCount is %zu", count));
            // No row can be read without an offset, but the music is still expected after the
            // space that count rows would take.
            return next + kInstrumentRow * count;
        }
        if (at != next) {
            report(kInstrumentOffsetAt, formatted("instrumentBlockOffset %zu does not follow the layout (%zu expected)", at, next));
        }
        std::size_t end = at + kInstrumentRow * count;
        if (end > size_) {
            report(kInstrumentOffsetAt, formatted("instrument block of %zu rows at %zu runs past the end of the file (%zu bytes)",
                                               count, at, size_));
        }
        // Tests the end of each row, so a block that is cut short yields its whole rows and drops
        // the partial one.
        for (std::size_t row = 0; row < count && at + kInstrumentRow * (row + 1) <= size_; ++row) {
            InstrumentRow r;
            r.offset = at + kInstrumentRow * row;
            std::memcpy(r.bytes.data(), data_ + r.offset, kInstrumentRow);
            doc_.instruments.push_back(r);
        }
        // May lie past the end of the file. Music inside the file is then reported as off the
        // layout too.
        return end;
    }

    // An offset equal to the file size is accepted: the music is then empty, and the reader
    // reports the missing End of Track. An offset that merely breaks the layout is reported, yet
    // the music is still decoded from it.
    std::size_t checkMusicOffset(std::size_t expected) {
        std::size_t at = doc_.header.musicBlockOffset;
        if (at < static_cast<std::size_t>(kHeaderSize)) {
            report(kMusicOffsetAt, formatted("musicBlockOffset %zu lies inside the header", at));
            return at;
        }
        if (at > size_) {
            report(kMusicOffsetAt, formatted("musicBlockOffset %zu is past the end of the file (%zu bytes)", at, size_));
            return at;
        }
        if (at != expected) {
            report(kMusicOffsetAt, formatted("musicBlockOffset %zu does not follow the layout (%zu expected)", at, expected));
        }
        doc_.musicFound = true;
        return at;
    }

    // One checking pass over the stream, keeping only what it adds up to.
    void decodeMusic() {
        // This pass hands over the log; a later reader made without one can repeat the events
        // without recording their anomalies twice. The reader copies what it needs from doc_, so
        // filling in the summary during the loop does not disturb it.
        MusicReader reader(doc_, &anomalies_);
        MusicEvent ev;
        MusicSummary& sum = doc_.music;
        while (reader.next(ev)) {
            ++sum.counts[static_cast<std::size_t>(ev.kind)];
            ++sum.events;
            sum.duration = ev.time;
            // End of Track has no channel: its status 0xFF would pass for channel 15 through the
            // low four bits.
            if (ev.kind == EventKind::EndOfTrack) {
                doc_.endOfTrack = true;
            } else {
                sum.channelSeen[ev.channel()] = true;
            }
        }
        // After a break the remaining events are unknown, and a marked channel might be used only
        // there, so the comparison would give false reports.
        if (!reader.readToEnd()) return;
        // The whole stream was read: the header's channel table must match it.
        for (int k = 0; k < kChannelCount; ++k) {
            bool marked = doc_.header.channelInUse[k] != 0;
            bool seen = doc_.music.channelSeen[static_cast<std::size_t>(k)];
            if (seen && !marked) {
                report(kChannelsAt + k, formatted("channel %d has events but channelInUse[%d] is 0", k, k));
            } else if (!seen && marked) {
                report(kChannelsAt + k, formatted("channelInUse[%d] is set but no event uses channel %d", k, k));
            }
        }
    }

    const uint8_t* data_;
    std::size_t size_;
    AnomalyLog& anomalies_;
    KbxDocument doc_;
};

}  // namespace

// Counts past the limit as well: after 1200 anomalies, 1000 are kept and dropped() gives 200.
void AnomalyLog::add(std::size_t offset, std::string message) {
    ++total_;
    if (kept_.size() < kMaxKept) kept_.push_back(Anomaly{offset, std::move(message)});
}

// Both must be reset together, since dropped() subtracts the kept count from the total.
void AnomalyLog::clear() {
    kept_.clear();
    total_ = 0;
}

// The names stand in the order of EventKind; a value outside it gives "?".
const char* kindName(EventKind kind) {
    static const char* const names[kEventKindCount] = {
        "Note Off", "Note On", "Key Pressure", "Control Change", "Program Change", "Channel Pressure", "Pitch Bend", "End of Track",
    };
    auto index = static_cast<std::size_t>(kind);
    return index < kEventKindCount ? names[index] : "?";
}

// Relies on EventKind following the order of the status nibbles: 0x90 gives 9 - 8 = 1, NoteOn, and
// 0xE0 gives 14 - 8 = 6, PitchBend. The mask keeps the result within 0 to 7 for any byte.
EventKind kindOfStatus(uint8_t status) {
    return static_cast<EventKind>(((status >> 4) - 8) & 7);
}

uint8_t dataBytesOf(EventKind kind) {
    if (kind == EventKind::EndOfTrack) return 0;
    return (kind == EventKind::ProgramChange || kind == EventKind::ChannelPressure) ? 1 : 2;
}

// Starts out finished when no music was found, or when the bytes held are not the whole file the
// document describes.
MusicReader::MusicReader(const KbxDocument& doc, AnomalyLog* log)
    : data_(doc.bytes.data()),
      size_(doc.bytes.size()),
      pos_(doc.header.musicBlockOffset),
      instrumentCount_(doc.header.instrumentCount),
      log_(log),
      done_(!doc.musicFound || doc.bytes.size() != doc.fileSize) {}

// Formats the text only when the log will keep it, so a heavily damaged stream costs little more
// than counting.
void MusicReader::report(std::size_t offset, const char* text, ...) {
    if (!log_) return;
    if (log_->full()) {
        log_->countOne();
        return;
    }
    va_list args;
    va_start(args, text);
    std::string line = formattedList(text, args);
    va_end(args);
    log_->add(offset, std::move(line));
}

// Works on a local position and stores pos_ and now_ only once an event is whole. After a failure,
// position() therefore still marks the end of the last whole event, further calls return false,
// and ev may be partly filled.
bool MusicReader::next(MusicEvent& ev) {
    if (done_) return false;
    done_ = true;  // until the event is whole
    std::size_t pos = pos_;
    if (pos >= size_) {
        report(size_, "missing End of Track (FF 2F 00) at the end of the music data");
        // Both flags are set: the bytes were read to their end without a break, yet a longer input
        // could continue the stream.
        readToEnd_ = true;
        ranOut_ = true;
        return false;
    }
    ev = MusicEvent{};
    ev.offset = pos;
    for (int n = 0;; ++n) {
        // Tested before the length limit, so bytes that end after four continuation bytes count as
        // running out, not as a delta that is too long.
        if (pos == size_) {
            report(ev.offset, "truncated delta time: the file ends inside it");
            ranOut_ = true;
            return false;
        }
        if (n == kMaxDeltaBytes) {
            report(ev.offset, "delta time longer than %d bytes", kMaxDeltaBytes);
            return false;
        }
        uint8_t b = data_[pos++];
        // Seven bits per byte, highest group first: 81 48 gives 1, then 1 * 128 + 72 = 200. A
        // clear bit 7 ends the number.
        ev.delta = (ev.delta << 7) | (b & 0x7Fu);
        if (!(b & 0x80)) break;
    }
    ev.time = now_ + ev.delta;
    std::size_t eventAt = pos;
    if (pos == size_) {
        report(eventAt, "truncated event: the file ends after its delta time");
        ranOut_ = true;
        return false;
    }
    uint8_t first = data_[pos];
    if (first == 0xFF) {
        // Compares only the bytes present, so FF 2F at the very end matches so far and is treated
        // as cut short. A mismatch whose second byte is 2F must come from the third byte, which is
        // therefore there to be printed.
        std::size_t held = size_ - pos < 3 ? size_ - pos : 3;
        if (std::memcmp(data_ + pos, kEndOfTrack, held) != 0) {
            // The first byte matched, so at least two are held.
            if (data_[pos + 1] == 0x2F) {
                report(eventAt, "End of Track with length byte 0x%02X (0x00 expected)", data_[pos + 2]);
            } else {
                report(eventAt, "meta event FF %02X in the music data (only End of Track, FF 2F 00, belongs there)",
                       data_[pos + 1]);
            }
            return false;
        }
        if (held < 3) {
            report(eventAt, "truncated event: End of Track is cut short");
            ranOut_ = true;
            return false;
        }
        ev.kind = EventKind::EndOfTrack;
        ev.status = 0xFF;
        ev.statusInStream = true;
        pos += 3;
        // Trailing bytes are an anomaly but do not undo the end: done_ stays true, and position()
        // is right after FF 2F 00.
        if (pos < size_) report(pos, "%zu byte%s after End of Track", size_ - pos, size_ - pos == 1 ? "" : "s");
        pos_ = pos;
        now_ = ev.time;
        readToEnd_ = true;
        return true;  // and the stream is over
    }
    if (first >= 0xF0) {
        report(eventAt, "status 0x%02X is not a channel message", first);
        return false;
    }
    // A byte with bit 7 set becomes the new running status. Otherwise the last one applies and the
    // byte is left in place as data: after 90 3C 64, the bytes 00 3E 64 are a delta of 0 and
    // another Note On. Zero can stand for "none yet", as a stored status is at least 0x80.
    if (first & 0x80) {
        running_ = first;
        ev.statusInStream = true;
        ++pos;
    } else if (running_ == 0) {
        report(eventAt, "data byte 0x%02X before any status byte", first);
        return false;
    }
    ev.status = running_;
    ev.kind = kindOfStatus(running_);
    ev.dataCount = dataBytesOf(ev.kind);
    if (size_ - pos < ev.dataCount) {
        report(eventAt, "truncated event: %s needs %u data bytes, the file ends after %zu", kindName(ev.kind), ev.dataCount,
               size_ - pos);
        ranOut_ = true;
        return false;
    }
    for (uint8_t i = 0; i < ev.dataCount; ++i) {
        ev.data[i] = data_[pos + i];
        // The byte is still taken as data and stepped over, even though its value could be a
        // status.
        if (ev.data[i] & 0x80) report(pos + i, "data byte 0x%02X of %s has bit 7 set", ev.data[i], kindName(ev.kind));
    }
    // Instruments count from 0, so with 3 in the file a program of 3 is the first to be reported.
    // The event is delivered all the same.
    if (ev.kind == EventKind::ProgramChange && ev.data[0] >= instrumentCount_) {
        report(pos, "Program Change selects instrument %u, but the file holds %u instruments", ev.data[0], instrumentCount_);
    }
    pos_ = pos + ev.dataCount;
    now_ = ev.time;
    done_ = false;
    return true;
}

KbxDocument parseKbx(const uint8_t* data, std::size_t size, AnomalyLog& anomalies) {
    // With size 0, run() returns before it touches the pointer.
    if (!data) size = 0;
    return Parser(data, size, anomalies).run();
}

bool isStandardMidiFile(std::span<const uint8_t> bytes) {
    return bytes.size() >= sizeof kMidiFileMagic && std::memcmp(bytes.data(), kMidiFileMagic, sizeof kMidiFileMagic) == 0;
}

// The bytes 4B 00 come out as K\x00.
std::string shownMagic(std::span<const uint8_t> bytes) {
    std::string shown;
    for (uint8_t byte : bytes) {
        shown += (byte >= 0x20 && byte < 0x7F) ? std::string(1, static_cast<char>(byte)) : formatted("\\x%02X", byte);
    }
    return shown;
}

// Takes the furthest end of all parts, since offsets may place them in any order. An offset beyond
// the held bytes is no error here, unlike in the parser: the part may still arrive, so the answer
// is nothing yet.
std::optional<std::size_t> kbxContentEnd(std::span<const uint8_t> held) {
    if (held.size() < static_cast<std::size_t>(kHeaderSize)) return std::nullopt;
    KbxHeader h = decodeHeader(held.data());
    std::size_t end = kHeaderSize;
    // The strings, each up to its 0 byte.
    for (uint16_t at : {h.titleOffset, h.composerOffset, h.remarkOffset}) {
        if (at == 0) continue;
        if (at >= held.size()) return std::nullopt;
        const void* zero = std::memchr(held.data() + at, 0, held.size() - at);
        if (!zero) return std::nullopt;
        end = std::max(end, static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - held.data()) + 1);
    }
    if (h.instrumentCount > 0 && h.instrumentBlockOffset != 0) {
        std::size_t rows = h.instrumentBlockOffset + kInstrumentRow * h.instrumentCount;
        if (rows > held.size()) return std::nullopt;
        end = std::max(end, rows);
    }
    // No music where the offset lies inside the header; else up to where
    // the stream ends or breaks.
    if (h.musicBlockOffset < kHeaderSize) return end;
    if (h.musicBlockOffset > held.size()) return std::nullopt;
    // Fills in just what MusicReader takes from a document. fileSize must equal the held size, or
    // the reader would start out finished.
    KbxDocument doc;
    doc.bytes = held;
    doc.fileSize = held.size();
    doc.headerComplete = true;
    doc.header = h;
    doc.musicFound = true;
    MusicReader reader(doc);
    MusicEvent ev;
    while (reader.next(ev)) {
    }
    // A stream that broke does not set this flag; its content ends after the last whole event.
    if (reader.ranOut()) return std::nullopt;
    return std::max(end, reader.position());
}

namespace {

class KbxShape : public InputShape {
public:
    // An empty result accepts the input. The comparison covers first.size() bytes, so the caller
    // must pass no more than the magic's length; a shorter beginning passes if it matches that
    // far.
    std::string refusal(std::span<const uint8_t> first) const override {
        if (isStandardMidiFile(first)) return "a Standard MIDI File, not a KBX music file";
        if (std::memcmp(first.data(), kKbxMagic, first.size()) == 0) return {};
        return "not a KBX music file (it begins with \"" + shownMagic(first) + "\", not \"" + kKbxMagicText + "\")";
    }
    std::optional<std::size_t> contentEnd(std::span<const uint8_t> held) const override { return kbxContentEnd(held); }
};

}  // namespace

// One stateless object, built on the first call and shared by all callers.
const InputShape& kbxShape() {
    static const KbxShape shape;
    return shape;
}

}  // namespace pelkon::kbxdump
