/*
 * Makes the MIDI file in memory in two passes over the music: the first adds up the track's exact
 * length, the second writes the bytes. The length stands in front of the events, so both passes
 * must agree on each event's size. chooseTiming() supplies the division and tempo beforehand, and
 * the second pass asks EventMapper for the channel and program of what it writes.
 */
#include "kbxdump/output/midi_export.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pelkon::kbxdump {

namespace {

// A MIDI division has 15 bits for ticks per quarter note; the top bit would select SMPTE time
// instead.
constexpr uint16_t kLargestDivision = 0x7FFF;
constexpr uint16_t kNoClockDivision = 64;  // the converter's default clock
constexpr uint32_t kOneSecond = 1000000;

// MIDI stores its numbers with the high byte first.
void putBe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void putVarLen(std::vector<uint8_t>& out, uint32_t value) {
    // 32 bits in groups of seven need at most five. They are collected from the low end and
    // written from the high end, with bit 7 set on all but the last: 200 becomes 81 48. A value of
    // 0 still gives one byte.
    uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

}  // namespace

MidiTiming chooseTiming(uint16_t clockRate) {
    MidiTiming t;
    char text[256];
    if (clockRate == 0) {
        t.division = kNoClockDivision;
        t.microsPerQuarter = kOneSecond;
        std::snprintf(text, sizeof text,
                      "clock rate 0 in the header gives no time base; MIDI division %u is used, as for a %u Hz clock",
                      kNoClockDivision, kNoClockDivision);
        t.note = text;
    } else if (clockRate > kLargestDivision) {
        // Half the rate as division; the tempo keeps one MIDI tick one clock
        // tick long, rounded to a whole microsecond per quarter note when the
        // rate is odd.
        t.division = static_cast<uint16_t>(clockRate / 2);
        // 64 bits are needed: at a rate of 65535 this is 1000000 * 32767, far above 32 bits.
        uint64_t exact = static_cast<uint64_t>(kOneSecond) * t.division;  // microseconds per quarter times clockRate
        // Adding half the divisor rounds to the nearest: a rate of 32769 gives 499984.74, stored
        // as 499985.
        t.microsPerQuarter = static_cast<uint32_t>((exact + clockRate / 2) / clockRate);
        // Multiplied back, so that rounding shows up as a difference between whole numbers. For
        // 65535 it is 24280 in 32767000000, or 2.7 ms per hour.
        uint64_t made = static_cast<uint64_t>(t.microsPerQuarter) * clockRate;
        double drift = std::fabs(static_cast<double>(made) - static_cast<double>(exact)) / static_cast<double>(exact);
        int n = std::snprintf(text, sizeof text,
                              "clock rate %u is above the largest MIDI division (%u); division %u with %u microseconds "
                              "per quarter note keeps one MIDI tick per clock tick",
                              clockRate, kLargestDivision, t.division, t.microsPerQuarter);
        // The addition is made only when the first text fitted, as n is then its true length.
        if (made != exact && n > 0 && n < static_cast<int>(sizeof text)) {
            std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " (rounded: %.1f ms per hour)", drift * 3.6e6);
        }
        t.note = text;
    } else {
        t.division = clockRate;
        t.microsPerQuarter = kOneSecond;
    }
    return t;
}

namespace {

// Must match the number of bytes putVarLen() writes: 1 up to 127, 2 from 128.
std::size_t varLenSize(uint32_t value) {
    std::size_t n = 1;
    while (value >>= 7) ++n;
    return n;
}

// The channel and, for a program change, the program an event goes out
// with: the KBX file's own, or the source's where it was paired.
class EventMapper {
public:
    explicit EventMapper(const SourceChannels* source) : source_(source) {}

    uint8_t status(const MusicEvent& ev) const {
        uint8_t k = ev.channel();
        if (!source_ || !source_->paired[k]) return ev.status;
        // The high half keeps the kind of event and the low half takes the source channel: C1 sent
        // back to channel 5 becomes C5.
        return static_cast<uint8_t>((ev.status & 0xF0) | (source_->channel[k] & 0x0F));
    }
    // Called once for each program change, in stream order.
    uint8_t program(const MusicEvent& ev) {
        uint8_t k = ev.channel();
        // Counts program changes per output channel, so the nth one gets the source's nth program.
        // Once that list is used up, the file's own number is used.
        std::size_t n = seen_[k]++;
        if (!source_ || !source_->paired[k] || n >= source_->programs[k].size()) return ev.data[0] & 0x7F;
        return source_->programs[k][n] & 0x7F;
    }

private:
    const SourceChannels* source_;
    std::array<std::size_t, kChannelCount> seen_{};
};

}  // namespace

bool buildMidi(const KbxDocument& doc, const MidiTiming& timing, std::vector<uint8_t>& out, std::string& error,
               const SourceChannels* source) {
    // The track's exact length first, so that the file is made in one block.
    const uint8_t tempo[] = {0x00, 0xFF, 0x51, 0x03, static_cast<uint8_t>(timing.microsPerQuarter >> 16),
                             static_cast<uint8_t>(timing.microsPerQuarter >> 8), static_cast<uint8_t>(timing.microsPerQuarter)};
    // The 3 is FF 2F 00; the delta time in front of it is added after the loop.
    uint64_t trackSize = sizeof tempo + 3;
    uint64_t last = 0;
    MusicEvent ev;
    {
        MusicReader reader(doc);
        // The file's own End of Track is left out of both passes, because one is written at the
        // end in any case.
        while (reader.next(ev) && ev.kind != EventKind::EndOfTrack) {
            // A file delta holds at most 28 bits, so every gap fits a MIDI delta.
            trackSize += varLenSize(static_cast<uint32_t>(ev.time - last)) + 1 + ev.dataCount;
            last = ev.time;
        }
    }
    trackSize += varLenSize(static_cast<uint32_t>(doc.duration() - last));
    // A chunk length has 32 bits. Leaving here keeps `out` as the caller passed it.
    if (trackSize > UINT32_MAX) {
        error = "the music is too long for one MIDI track chunk";
        return false;
    }
    out.clear();
    // 22 is the 14 bytes of the header chunk and the 8 bytes that open the track chunk.
    out.reserve(static_cast<std::size_t>(trackSize) + 22);
    out.insert(out.end(), {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1});
    out.push_back(static_cast<uint8_t>(timing.division >> 8));
    out.push_back(static_cast<uint8_t>(timing.division));
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    putBe32(out, static_cast<uint32_t>(trackSize));
    out.insert(out.end(), std::begin(tempo), std::end(tempo));
    EventMapper mapper(source);
    MusicReader reader(doc);
    last = 0;
    while (reader.next(ev) && ev.kind != EventKind::EndOfTrack) {
        putVarLen(out, static_cast<uint32_t>(ev.time - last));
        last = ev.time;
        out.push_back(mapper.status(ev));
        if (ev.kind == EventKind::ProgramChange) {
            out.push_back(mapper.program(ev));
        } else {
            // A data byte with bit 7 set would be read as a status byte, so E4 goes out as 64.
            for (uint8_t i = 0; i < ev.dataCount; ++i) out.push_back(ev.data[i] & 0x7F);
        }
    }
    // Covers the time up to the file's End of Track, or 0 when the last event is the end of the
    // music.
    putVarLen(out, static_cast<uint32_t>(doc.duration() - last));
    out.insert(out.end(), {0xFF, 0x2F, 0x00});
    return true;
}

}  // namespace pelkon::kbxdump
