/*
 * Decodes a KBX file held in memory into a document and records each departure from the format as
 * an anomaly with a file offset, without throwing for bad content. `parseKbx` creates a `Parser`
 * that goes through header, strings, instruments and music in file order. Each stage hands the
 * next the offset where its block should begin, so a block that is out of place can be told from
 * one that is missing. Most anomalies do not stop the work; a short header, an unusable music
 * offset or a stream that cannot be followed does, and what was decoded up to then is still
 * returned.
 */
#include "kbxdump/kbx_reader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace pelkon::kbxdump {

namespace {

constexpr std::size_t kInstrumentRow = kInstrumentBytes;
// Seven bits per byte give at most 28 bits, so the largest delta is 0x0FFFFFFF.
constexpr int kMaxDeltaBytes = 4;

// Both tables share their index with the offsets gathered in `readStrings`; the three orders must
// stay the same.
const char* const kStringFields[3] = {"title", "composer", "remark"};
const char* const kStringOffsetNames[3] = {"titleOffset", "composerOffset", "remarkOffset"};

// Output is cut at 255 characters, so messages must stay short. The attribute lets the compiler
// check the arguments against the format text.
__attribute__((format(printf, 1, 2))) std::string format(const char* text, ...) {
    char line[256];
    va_list args;
    va_start(args, text);
    std::vsnprintf(line, sizeof line, text, args);
    va_end(args);
    return line;
}

// Needs a status from 0x80 to 0xEF and relies on the enumerators following the high nibble: 0x91
// >> 4 is 9, minus 8 gives 1, Note On. `decodeMusic` rejects 0xF0 and above before calling it.
EventKind kindOf(uint8_t status) {
    return static_cast<EventKind>((status >> 4) - 8);
}

// Meant for channel messages only; End of Track is handled before this is asked.
uint8_t dataBytesOf(EventKind kind) {
    return (kind == EventKind::ProgramChange || kind == EventKind::ChannelPressure) ? 1 : 2;
}

// Borrows the input bytes and the anomaly vector, both of which must outlive it. Meant for a
// single `run`, because that moves the document out.
class Parser {
public:
    Parser(const uint8_t* data, std::size_t size, std::vector<Anomaly>& anomalies)
        : data_(data), size_(size), anomalies_(anomalies) {
        doc_.fileSize = size;
    }

    KbxDocument run() {
        // `decodeHeader` reads the full header, so a shorter file has to be turned away first. The
        // document then goes back with just its file size filled in by this class.
        if (size_ < static_cast<std::size_t>(kHeaderSize)) {
            report(size_, format("file ends inside the header (%zu of %d bytes)", size_, kHeaderSize));
            return doc_;
        }
        doc_.headerComplete = true;
        doc_.header = decodeHeader(data_);
        checkHeader();
        std::size_t next = readStrings();
        next = readInstruments(next);
        std::size_t music = checkMusicOffset(next);
        // `checkMusicOffset` sets the flag only for an offset that `decodeMusic` can start from,
        // which is why the flag is tested and not the returned value.
        if (doc_.musicFound) decodeMusic(music);
        return std::move(doc_);
    }

private:
    void report(std::size_t offset, std::string message) {
        anomalies_.push_back(Anomaly{offset, std::move(message)});
    }

    void checkHeader() {
        const KbxHeader& h = doc_.header;
        if (std::memcmp(h.magic, kKbxMagic, 4) != 0) {
            std::string shown;
            for (char c : h.magic) {
                auto byte = static_cast<unsigned char>(c);
                // Bytes outside printable ASCII appear as an escape, for example \x01, so that a
                // binary file does not garble the message.
                shown += (byte >= 0x20 && byte < 0x7F) ? std::string(1, c) : format("\\x%02X", byte);
            }
            report(0, "bad magic \"" + shown + "\" (\"KWAZ\" expected)");
        }
        if (h.version != kKbxVersion) report(kVersionAt, format("version 0x%04X (0x0100 expected)", h.version));
        for (int k = 0; k < kChannelCount; ++k) {
            // A value above 1 is reported but still counts as marked when the table is later
            // compared with the events.
            if (h.channelInUse[k] > 1) {
                report(kChannelsAt + k, format("channelInUse[%d] is %u (0 or 1 expected)", k, h.channelInUse[k]));
            }
        }
        // Too large a count is only reported; the rows are still read as far as the file holds
        // them.
        if (h.instrumentCount > kMaxInstruments) {
            report(kInstrumentCountAt, format("instrumentCount %u exceeds %u", h.instrumentCount, kMaxInstruments));
        }
    }

    // The strings follow the header in the order title, composer, remark,
    // each present one right after the one before. Returns where the block
    // after them should start.
    std::size_t readStrings() {
        std::size_t next = kHeaderSize;
        const uint16_t offsets[3] = {doc_.header.titleOffset, doc_.header.composerOffset, doc_.header.remarkOffset};
        for (int i = 0; i < 3; ++i) {
            KbxString& s = doc_.strings[static_cast<std::size_t>(i)];
            s.field = kStringFields[i];
            s.offset = offsets[i];
            std::size_t fieldAt = kTitleOffsetAt + 2 * static_cast<std::size_t>(i);
            // Offset 0 means the string is absent, so the expected position for the next one stays
            // where it is.
            if (s.offset == 0) continue;
            if (s.offset >= size_) {
                report(fieldAt, format("%s %u is past the end of the file (%zu bytes)", kStringOffsetNames[i], s.offset, size_));
                // Marks the string as absent in the document, while the header keeps the value
                // found in the file.
                s.offset = 0;
                continue;
            }
            // A misplaced string is still read where its offset points, and the next expected
            // position follows from there. That way one wrong offset need not make the later ones
            // look wrong too.
            if (s.offset != next) {
                report(fieldAt, format("%s %u does not follow the layout (%zu expected)", kStringOffsetNames[i], s.offset, next));
            }
            const uint8_t* start = data_ + s.offset;
            // The search is limited to the bytes left in the file, and the check above guarantees
            // at least one.
            const void* zero = std::memchr(start, 0, size_ - s.offset);
            std::size_t length = zero ? static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - start) : size_ - s.offset;
            s.text.assign(reinterpret_cast<const char*>(start), length);
            if (!zero) {
                report(s.offset, format("%s at %u is not zero-terminated", s.field, s.offset));
                // An unterminated string swallows the rest of the file, so whatever follows could
                // only be expected at its end.
                next = size_;
            } else {
                if (length == 0) report(s.offset, format("%s at %u is empty (an empty string has offset 0)", s.field, s.offset));
                // Adds one for the terminator: "Hi" at 37 puts the next block at 37 + 2 + 1 = 40.
                next = s.offset + length + 1;
            }
        }
        return next;
    }

    // Returns where the music should start. The end is computed from the count in the header even
    // if rows are missing, so a cut-off block does not change the expected layout.
    std::size_t readInstruments(std::size_t next) {
        const KbxHeader& h = doc_.header;
        std::size_t count = h.instrumentCount;
        std::size_t at = h.instrumentBlockOffset;
        if (count == 0) {
            if (at != 0) report(kInstrumentOffsetAt, format("instrumentBlockOffset %zu with no instruments (0 expected)", at));
            return next;
        }
        if (at == 0) {
            report(kInstrumentOffsetAt, format("instrumentBlockOffset is 0 but instrumentCount is %zu", count));
            // Assumes the rows are there although their offset is missing: one instrument after a
            // header without strings gives 37 + 16 = 53, and music at 53 then causes no second
            // anomaly.
            return next + kInstrumentRow * count;
        }
        if (at != next) {
            report(kInstrumentOffsetAt, format("instrumentBlockOffset %zu does not follow the layout (%zu expected)", at, next));
        }
        std::size_t end = at + kInstrumentRow * count;
        if (end > size_) {
            report(kInstrumentOffsetAt, format("instrument block of %zu rows at %zu runs past the end of the file (%zu bytes)",
                                               count, at, size_));
        }
        // Only rows that lie completely inside the file are copied. With a block at 37 in a
        // 45-byte file, the first row would end at 53, so none is.
        for (std::size_t row = 0; row < count && at + kInstrumentRow * (row + 1) <= size_; ++row) {
            InstrumentRow r;
            r.offset = at + kInstrumentRow * row;
            std::memcpy(r.bytes.data(), data_ + r.offset, kInstrumentRow);
            doc_.instruments.push_back(r);
        }
        return end;
    }

    std::size_t checkMusicOffset(std::size_t expected) {
        std::size_t at = doc_.header.musicBlockOffset;
        if (at < static_cast<std::size_t>(kHeaderSize)) {
            report(kMusicOffsetAt, format("musicBlockOffset %zu lies inside the header", at));
            return at;
        }
        // An offset equal to the file size is accepted as empty music data; `decodeMusic` then
        // reports the missing End of Track.
        if (at > size_) {
            report(kMusicOffsetAt, format("musicBlockOffset %zu is past the end of the file (%zu bytes)", at, size_));
            return at;
        }
        // Music in an unexpected place is reported but decoded all the same.
        if (at != expected) {
            report(kMusicOffsetAt, format("musicBlockOffset %zu does not follow the layout (%zu expected)", at, expected));
        }
        doc_.musicFound = true;
        return at;
    }

    // Delta time, then the status byte unless running status leaves it out,
    // then the data bytes of its kind; FF 2F 00 closes the stream. Decoding
    // stops at the first place the stream cannot be followed past.
    void decodeMusic(std::size_t pos) {
        // Zero stands for "no status seen yet", which cannot clash with a real status because
        // those have bit 7 set.
        uint8_t running = 0;
        uint64_t now = 0;
        bool channelSeen[kChannelCount] = {};
        for (;;) {
            // Reached only between events. Leaving by `break` here, and after End of Track, leads
            // on to the channel check; the `return` statements skip it, since a partly read stream
            // cannot show which channels are unused.
            if (pos == size_) {
                report(pos, "missing End of Track (FF 2F 00) at the end of the music data");
                break;
            }
            MusicEvent ev;
            ev.offset = pos;
            for (int n = 0;; ++n) {
                if (pos == size_) {
                    report(ev.offset, "truncated delta time: the file ends inside it");
                    return;
                }
                // Four bytes have been taken and the last still had its continuation bit set. So
                // 81 81 81 81 is refused when a fifth byte follows, and counts as truncated when
                // the file ends there.
                if (n == kMaxDeltaBytes) {
                    report(ev.offset, format("delta time longer than %d bytes", kMaxDeltaBytes));
                    return;
                }
                uint8_t b = data_[pos++];
                // Seven bits per byte, highest first: 0x81 0x00 gives (1 << 7) | 0 = 128.
                ev.delta = (ev.delta << 7) | (b & 0x7Fu);
                if (!(b & 0x80)) break;
            }
            ev.time = now + ev.delta;
            std::size_t eventAt = pos;
            if (pos == size_) {
                report(eventAt, "truncated event: the file ends after its delta time");
                return;
            }
            uint8_t first = data_[pos];
            if (first == 0xFF) {
                                // Compares no more bytes than the file still has, so an End of
                                // Track cut after FF or FF 2F matches as a prefix and is reported
                                // as cut short further down.
                                std::size_t held = size_ - pos < 3 ? size_ - pos : 3;
                if (std::memcmp(data_ + pos, kEndOfTrack, held) != 0) {
                    // The first byte matched, so at least two are held.
                    if (data_[pos + 1] == 0x2F) {
                        // FF and 2F matched, so the difference must lie in the third byte, which
                        // proves that it is present.
                        report(eventAt, format("End of Track with length byte 0x%02X (0x00 expected)", data_[pos + 2]));
                    } else {
                        report(eventAt, format("meta event FF %02X in the music data (only End of Track, FF 2F 00, belongs there)",
                                               data_[pos + 1]));
                    }
                    return;
                }
                if (held < 3) {
                    report(eventAt, "truncated event: End of Track is cut short");
                    return;
                }
                ev.kind = EventKind::EndOfTrack;
                ev.status = 0xFF;
                ev.statusInStream = true;
                doc_.events.push_back(ev);
                doc_.endOfTrack = true;
                pos += 3;
                if (pos < size_) report(pos, format("%zu byte%s after End of Track", size_ - pos, size_ - pos == 1 ? "" : "s"));
                break;
            }
            if (first >= 0xF0) {
                report(eventAt, format("status 0x%02X is not a channel message", first));
                return;
            }
            if (first & 0x80) {
                // Stays in force for later events that begin with a data byte. Only 0x80 to 0xEF
                // get this far, which keeps `kindOf` within its range.
                running = first;
                ev.statusInStream = true;
                ++pos;
            } else if (running == 0) {
                report(eventAt, format("data byte 0x%02X before any status byte", first));
                return;
            }
            ev.status = running;
            ev.kind = kindOf(running);
            ev.dataCount = dataBytesOf(ev.kind);
            // `pos` never exceeds `size_` here, so the subtraction cannot wrap around.
            if (size_ - pos < ev.dataCount) {
                report(eventAt, format("truncated event: %s needs %u data bytes, the file ends after %zu", kindName(ev.kind),
                                       ev.dataCount, size_ - pos));
                return;
            }
            for (uint8_t i = 0; i < ev.dataCount; ++i) {
                // A byte with bit 7 set is reported but stored unchanged and still consumed as
                // data, so decoding goes on with the next event.
                ev.data[i] = data_[pos + i];
                if (ev.data[i] & 0x80) {
                    report(pos + i, format("data byte 0x%02X of %s has bit 7 set", ev.data[i], kindName(ev.kind)));
                }
            }
            // Instruments count from 0, so with one instrument only 0 is valid, and with none even
            // 0 is reported. `pos` still points at the data byte, which is the offset given.
            if (ev.kind == EventKind::ProgramChange && ev.data[0] >= doc_.header.instrumentCount) {
                report(pos, format("Program Change selects instrument %u, but the file holds %u instruments", ev.data[0],
                                   doc_.header.instrumentCount));
            }
            pos += ev.dataCount;
            channelSeen[ev.channel()] = true;
            now = ev.time;
            doc_.events.push_back(ev);
        }
        // The whole stream was read: the header's channel table must match it.
        for (int k = 0; k < kChannelCount; ++k) {
            bool marked = doc_.header.channelInUse[k] != 0;
            if (channelSeen[k] && !marked) {
                report(kChannelsAt + k, format("channel %d has events but channelInUse[%d] is 0", k, k));
            } else if (!channelSeen[k] && marked) {
                report(kChannelsAt + k, format("channelInUse[%d] is set but no event uses channel %d", k, k));
            }
        }
    }

    const uint8_t* data_;
    std::size_t size_;
    std::vector<Anomaly>& anomalies_;
    KbxDocument doc_;
};

}  // namespace

// The table must follow the order of the enumerators. A value outside it gives "?", so the result
// is never null and can go straight into a message.
const char* kindName(EventKind kind) {
    static const char* const names[kEventKindCount] = {
        "Note Off", "Note On", "Key Pressure", "Control Change", "Program Change", "Channel Pressure", "Pitch Bend", "End of Track",
    };
    auto index = static_cast<std::size_t>(kind);
    return index < kEventKindCount ? names[index] : "?";
}

KbxDocument parseKbx(const uint8_t* data, std::size_t size, std::vector<Anomaly>& anomalies) {
    // Null input is treated as an empty file, which `run` reports as ending inside the header. New
    // anomalies are appended to the caller's vector, which is not cleared first.
    if (!data) size = 0;
    return Parser(data, size, anomalies).run();
}

}  // namespace pelkon::kbxdump
