// Reading a KBX music file back: header, strings, instrument block and music
// data, with every departure from the layout recorded as an anomaly. The
// parser reads only inside the buffer it is given, whatever the bytes say.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kbx_out/kbx_format.h"

namespace pelkon::kbxdump {

struct Anomaly {
    std::size_t offset = 0;  // byte offset in the file
    std::string message;
};

enum class EventKind : uint8_t {
    NoteOff,
    NoteOn,
    KeyPressure,
    ControlChange,
    ProgramChange,
    ChannelPressure,
    PitchBend,
    EndOfTrack,
};
constexpr int kEventKindCount = 8;

const char* kindName(EventKind kind);

struct MusicEvent {
    std::size_t offset = 0;  // where its delta time starts
    uint32_t delta = 0;      // clock ticks since the event before
    uint64_t time = 0;       // clock ticks since the start of the music
    EventKind kind = EventKind::EndOfTrack;
    uint8_t status = 0;          // kind and output channel; 0xFF for End of Track
    bool statusInStream = false; // false when running status left it out
    uint8_t dataCount = 0;
    uint8_t data[2] = {0, 0};

    uint8_t channel() const { return static_cast<uint8_t>(status & 0x0F); }
};

struct KbxString {
    const char* field = "";  // "title", "composer" or "remark"
    uint16_t offset = 0;     // 0 when the file has none
    std::string text;        // up to its 0 byte, or the end of the file
};

struct InstrumentRow {
    std::size_t offset = 0;
    std::array<uint8_t, kInstrumentBytes> bytes{};
};

struct KbxDocument {
    std::size_t fileSize = 0;
    bool headerComplete = false;  // the file holds all 37 header bytes
    KbxHeader header;
    std::array<KbxString, 3> strings;
    std::vector<InstrumentRow> instruments;  // the rows the file holds
    bool musicFound = false;                 // musicBlockOffset lies inside the file
    std::vector<MusicEvent> events;
    bool endOfTrack = false;  // the stream closes with FF 2F 00

    // Time of the last event decoded, in clock ticks.
    uint64_t duration() const { return events.empty() ? 0 : events.back().time; }
};

// Decodes `size` bytes at `data` (which may be null when size is 0). Each
// anomaly is appended to `anomalies`; the file is well-formed when none is.
KbxDocument parseKbx(const uint8_t* data, std::size_t size, std::vector<Anomaly>& anomalies);

}  // namespace pelkon::kbxdump
