// Reading a KBX music file back: header, strings, instrument block and music
// data, with every departure from the layout recorded as an anomaly. The
// parser reads only inside the buffer it is given, whatever the bytes say.
// The music data is decoded on demand, event by event (MusicReader), so
// nothing grows with the number of events: a document is the file's bytes
// plus a few hundred bytes of description.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kbx_out/kbx_format.h"
#include "kbxdump/common/streams.h"

namespace pelkon::kbxdump {

struct Anomaly {
    std::size_t offset = 0;  // byte offset in the file
    std::string message;
};

// The anomalies of one file: the first kMaxKept in full, the others only
// counted, so that a file damaged at every event costs no more memory than
// a well-formed one.
class AnomalyLog {
public:
    static constexpr std::size_t kMaxKept = 1000;

    void add(std::size_t offset, std::string message);
    // True when the next anomaly is only counted: its text need not be made.
    bool full() const { return kept_.size() >= kMaxKept; }
    void countOne() { ++total_; }

    const std::vector<Anomaly>& kept() const { return kept_; }
    std::size_t total() const { return total_; }
    std::size_t dropped() const { return total_ - kept_.size(); }
    bool empty() const { return total_ == 0; }
    void clear();

private:
    std::vector<Anomaly> kept_;
    std::size_t total_ = 0;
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
// The kind of a channel status byte (0x80 to 0xEF).
EventKind kindOfStatus(uint8_t status);
// Data bytes that follow a channel status of that kind: 1 or 2 (0 for End of Track).
uint8_t dataBytesOf(EventKind kind);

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

// What one pass over the music data found.
struct MusicSummary {
    std::array<std::size_t, kEventKindCount> counts{};  // events of each kind
    std::size_t events = 0;                             // all events decoded, End of Track included
    uint64_t duration = 0;                              // time of the last event decoded, in clock ticks
    std::array<bool, kChannelCount> channelSeen{};
};

struct KbxDocument {
    // The bytes parsed. Not owned: the document and every MusicReader over
    // it are valid only while they live.
    std::span<const uint8_t> bytes;
    std::size_t fileSize = 0;
    bool headerComplete = false;  // the file holds all 37 header bytes
    KbxHeader header;
    std::array<KbxString, 3> strings;
    std::vector<InstrumentRow> instruments;  // the rows the file holds
    bool musicFound = false;                 // musicBlockOffset lies inside the file
    MusicSummary music;
    bool endOfTrack = false;  // the stream closes with FF 2F 00

    uint64_t duration() const { return music.duration; }
};

// Decodes the music data one event at a time: delta time, then the status
// byte unless running status leaves it out, then the data bytes of its
// kind; FF 2F 00 closes the stream. It stops at the first place the stream
// cannot be followed past. With a log, every anomaly of the stream goes
// there; each pass over one document yields the same events.
class MusicReader {
public:
    explicit MusicReader(const KbxDocument& doc, AnomalyLog* log = nullptr);

    // The next event; false at the end of the stream or where it cannot be
    // followed.
    bool next(MusicEvent& event);
    // After the last event: the stream was read to its end (its End of
    // Track, or the end of the file), not stopped where it broke.
    bool readToEnd() const { return readToEnd_; }
    // After the last event: the bytes ended inside the stream (an event cut
    // short, or no End of Track yet), so more bytes would go on with it.
    bool ranOut() const { return ranOut_; }
    // Where the reader stands: right after the last whole event.
    std::size_t position() const { return pos_; }

private:
    __attribute__((format(printf, 3, 4))) void report(std::size_t offset, const char* text, ...);

    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_;
    uint8_t instrumentCount_;
    AnomalyLog* log_;
    uint8_t running_ = 0;
    uint64_t now_ = 0;
    bool done_;
    bool readToEnd_ = false;
    bool ranOut_ = false;
};

// Decodes `size` bytes at `data` (which may be null when size is 0),
// making one checking pass over the music. The file is well-formed when
// the log stays empty.
KbxDocument parseKbx(const uint8_t* data, std::size_t size, AnomalyLog& anomalies);

// What a Standard MIDI File begins with: its header chunk's identifier.
constexpr char kMidiFileMagic[4] = {'M', 'T', 'h', 'd'};

// True when the bytes begin as a Standard MIDI File does.
bool isStandardMidiFile(std::span<const uint8_t> bytes);

// What a KBX file begins with, for input refused by its first bytes: the
// magic (a Standard MIDI File is named as such), and, for a stream, where
// its header and music end, past which little more is read.
const InputShape& kbxShape();

// How far the KBX content of `held` (the first bytes of an input that may
// go on) runs: its header, strings and instrument block, and its music up
// to its End of Track or to where it cannot be followed past. Nothing while
// more bytes could still belong to it.
std::optional<std::size_t> kbxContentEnd(std::span<const uint8_t> held);

// Four bytes of a magic as a listing shows them: printable ASCII as it is,
// any other byte as \xHH.
std::string shownMagic(std::span<const uint8_t> bytes);

}  // namespace pelkon::kbxdump
