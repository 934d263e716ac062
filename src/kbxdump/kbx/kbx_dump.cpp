/*
 * Turns an already parsed KbxDocument into a text listing on a stream. writeDump prints the file
 * name and size, then runs the section writers in turn: header, strings, instruments, events and
 * summary. Header fields, strings, rows and totals come straight from the document, but the event
 * lines are decoded again by a MusicReader over doc.bytes, so the buffer behind that span must
 * still be alive. The describe functions and clockTime supply the words and times shown for each
 * event.
 */
#include "kbxdump/kbx/kbx_dump.h"
#include "kbxdump/common/text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace pelkon::kbxdump {

namespace {

__attribute__((format(printf, 2, 3))) void put(std::ostream& out, const char* text, ...) {
    va_list args;
    va_start(args, text);
    out << formattedList(text, args);
    va_end(args);
}

// Printable ASCII as it stands; quotes, backslashes and other bytes escaped.
std::string quoted(const std::string& text) {
    std::string shown = "\"";
    for (char c : text) {
        // char may be signed: without the cast a byte such as 0xE9 would be negative and %02X
        // would print it as FFFFFFE9.
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            shown += '\\';
            shown += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            shown += hex;
        }
    }
    return shown + "\"";
}

void writeHeader(std::ostream& out, const KbxHeader& h) {
    put(out, "Header\n");
    // The explicit length means magic needs no terminating zero, and a zero byte inside it is kept
    // and shown as \x00.
    put(out, "  %-22s %s\n", "magic", quoted(std::string(h.magic, 4)).c_str());
    put(out, "  %-22s 0x%04X\n", "version", h.version);
    put(out, "  %-22s %u\n", "instrumentBlockOffset", h.instrumentBlockOffset);
    put(out, "  %-22s %u\n", "musicBlockOffset", h.musicBlockOffset);
    put(out, "  %-22s %u\n", "ticksPerQuarter", h.ticksPerQuarter);
    put(out, "  %-22s %u\n", "clockTicksPerSecond", h.clockTicksPerSecond);
    put(out, "  %-22s %u\n", "titleOffset", h.titleOffset);
    put(out, "  %-22s %u\n", "composerOffset", h.composerOffset);
    put(out, "  %-22s %u\n", "remarkOffset", h.remarkOffset);
    std::string channels;
    int used = 0;
    for (int k = 0; k < kChannelCount; ++k) {
        if (h.channelInUse[k] == 0) continue;
        channels += std::to_string(k) + " ";
        ++used;
    }
    if (used == 0) {
        put(out, "  %-22s none\n", "channels in use");
    } else {
        // Each number in channels brings its own trailing space, so channels 0 and 9 print as "0 9
        // (2 channels)".
        put(out, "  %-22s %s(%d channel%s)\n", "channels in use", channels.c_str(), used, used == 1 ? "" : "s");
    }
    put(out, "  %-22s %u\n", "instrumentCount", h.instrumentCount);
}

void writeStrings(std::ostream& out, const KbxDocument& doc) {
    put(out, "\nStrings\n");
    for (const KbxString& s : doc.strings) {
        // The parser also clears an offset that points past the end of the file, so such a string
        // is listed as (none) too.
        if (s.offset == 0) {
            put(out, "  %-9s (none)\n", s.field);
        } else {
            put(out, "  %-9s at %-5u ", s.field, s.offset);
            out << quoted(s.text) << '\n';
        }
    }
}

void writeInstruments(std::ostream& out, const KbxDocument& doc) {
    put(out, "\nInstruments\n");
    if (doc.instruments.empty()) put(out, "  (none)\n");
    for (std::size_t n = 0; n < doc.instruments.size(); ++n) {
        const InstrumentRow& row = doc.instruments[n];
        put(out, "  %3zu  at %-5zu", n, row.offset);
        for (uint8_t b : row.bytes) put(out, " %02X", b);
        put(out, "\n");
    }
}

void writeEvents(std::ostream& out, const KbxDocument& doc) {
    uint16_t clock = doc.header.clockTicksPerSecond;
    if (!doc.musicFound) {
        put(out, "\nMusic data: none (musicBlockOffset %u is outside the music area)\n", doc.header.musicBlockOffset);
        return;
    }
    // musicFound guarantees that the offset is at most fileSize, so this subtraction cannot wrap;
    // an offset at the very end gives 0 bytes.
    put(out, "\nMusic data at %u (%zu bytes)\n", doc.header.musicBlockOffset, doc.fileSize - doc.header.musicBlockOffset);
    put(out, "  %8s %9s %11s %10s  %2s  %s\n", "offset", "delta", "ticks", "time", "ch", "event");
    // No log is passed: parsing has already recorded the stream's anomalies, and a second pass
    // with the log would count them twice.
    MusicReader reader(doc);
    MusicEvent ev;
    while (reader.next(ev)) {
        // End of Track keeps the dash because the low four bits of its status 0xFF would read as
        // channel 15.
        char channel[4] = "-";
        if (ev.kind != EventKind::EndOfTrack) std::snprintf(channel, sizeof channel, "%u", ev.channel());
        std::string data = describeData(ev);
        put(out, "  %8zu %9" PRIu32 " %11" PRIu64 " %10s  %2s  ", ev.offset, ev.delta, ev.time, clockTime(ev.time, clock).c_str(),
            channel);
        if (data.empty()) {
            out << describeKind(ev) << '\n';
        } else {
            put(out, "%-30s %s\n", describeKind(ev).c_str(), data.c_str());
        }
    }
}

void writeSummary(std::ostream& out, const KbxDocument& doc) {
    put(out, "\nSummary\n");
    for (int k = 0; k < kEventKindCount; ++k) {
        std::size_t count = doc.music.counts[static_cast<std::size_t>(k)];
        if (count > 0) put(out, "  %-18s %zu\n", kindName(static_cast<EventKind>(k)), count);
    }
    put(out, "  %-18s %zu\n", "events", doc.music.events);
    put(out, "  %-18s %" PRIu64 " clock ticks, %s\n", "duration", doc.duration(),
        clockTime(doc.duration(), doc.header.clockTicksPerSecond).c_str());
}

}  // namespace

std::string clockTime(uint64_t ticks, uint16_t clockRate) {
    if (clockRate == 0) return "-";
    uint64_t seconds = ticks / clockRate;
    // Only the remainder is multiplied by 1000, so large tick counts cannot overflow, and half the
    // rate is added to round. At rate 120, 7290 ticks give 60 seconds and remainder 90: (90000 +
    // 60) / 120 = 750, printed as 1:00.750.
    uint64_t millis = ((ticks % clockRate) * 1000 + clockRate / 2) / clockRate;
    // Rounding can reach a full second: 2999 ticks at rate 3000 give 1000 ms, which must carry to
    // print 0:01.000.
    if (millis == 1000) {
        ++seconds;
        millis = 0;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ".%03" PRIu64, seconds / 60, seconds % 60, millis);
    return text;
}

std::string describeKind(const MusicEvent& ev) {
    if (ev.kind == EventKind::ProgramChange) return "Program Change (instrument " + std::to_string(ev.data[0]) + ")";
    return kindName(ev.kind);
}

std::string describeData(const MusicEvent& ev) {
    // Starts empty so that Program Change and End of Track return "", which writeEvents takes as
    // the sign to print no data column.
    char text[64] = "";
    unsigned a = ev.data[0];
    unsigned b = ev.data[1];
    switch (ev.kind) {
        case EventKind::NoteOff:
        case EventKind::NoteOn:
            std::snprintf(text, sizeof text, "key %u velocity %u", a, b);
            break;
        case EventKind::KeyPressure:
            std::snprintf(text, sizeof text, "key %u pressure %u", a, b);
            break;
        case EventKind::ControlChange:
            std::snprintf(text, sizeof text, "controller %u value %u", a, b);
            break;
        case EventKind::ChannelPressure:
            std::snprintf(text, sizeof text, "pressure %u", a);
            break;
        case EventKind::PitchBend: {
            // The first byte holds the low 7 bits, the second the high 7, and 8192 is the centre:
            // bytes 00 40 give 8192 (+0). The masks matter because the reader reports a data byte
            // with bit 7 set but still hands it over.
            unsigned value = ((b & 0x7F) << 7) | (a & 0x7F);
            std::snprintf(text, sizeof text, "value %u (%+d)", value, static_cast<int>(value) - 8192);
            break;
        }
        case EventKind::ProgramChange:
        case EventKind::EndOfTrack:
            break;
    }
    return text;
}

void writeDump(std::ostream& out, const KbxDocument& doc, const std::string& fileName) {
    out << fileName;
    put(out, ": %zu bytes\n\n", doc.fileSize);
    if (!doc.headerComplete) {
        put(out, "Header: incomplete (%zu of %d bytes)\n", doc.fileSize, kHeaderSize);
        return;
    }
    writeHeader(out, doc.header);
    writeStrings(out, doc);
    writeInstruments(out, doc);
    writeEvents(out, doc);
    writeSummary(out, doc);
}

}  // namespace pelkon::kbxdump
