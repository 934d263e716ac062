// The instrument map: answers to the instrument prompt written in a file, so
// that a conversion runs without a person. One entry a line, a key and one
// or more names separated by blanks:
//
//   7        PIANO      program 7 on any track
//   1:7      HARP       program 7 on track 1 (the listing's "Track #")
//   ch09     DRUM###    every program on source channel 09 (the listing's
//                       "on Channel 09"); "drums" is the same as ch09
//   ch09:25  BRUSHES    program 25 on source channel 09 ("drums:25" too)
//   *        GM### PIANO  every other program; GM### first, PIANO when no
//                       GM### file is found
//
// In the names of the "*" and "chNN" entries each run of '#' becomes the
// program number, zero-padded to the run's length. A name may be quoted
// ("my sounds/GM###"), and inside the quotes \" and \\ stand for " and \;
// an unquoted name holds no blank. A '#' at the start of a line, or at the
// start of an unquoted word after the first name, begins a comment; blank
// lines are skipped; a line may end in CR LF. The most specific entry wins:
// TRACK:PROGRAM, chNN:PROGRAM, chNN, PROGRAM, "*". A key given twice is
// refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "general_midi/general_midi.h"

namespace pelkon {

constexpr uint32_t kMaxMapTrack = 65535;
// A map is a few lines a program; anything far larger is another file.
constexpr std::size_t kMaxMapBytes = std::size_t{16} << 20;

// Where and why a map was refused.
struct MapFault {
    int line = 0;  // 1-based
    std::string what;
};

// The kinds of key, most specific first.
enum class MapKey { trackProgram, channelProgram, channel, program, any };

// The map's answer for one program change.
struct MapAnswer {
    // As written (program numbers put in), tried in order: the first whose
    // file is found answers. Never empty, no name empty.
    std::vector<std::string> names;
    // Given by a chNN or chNN:PROGRAM entry: the instrument is then one of
    // its own for the track, the channel and the program.
    bool byChannel = false;
    // The entry that gives it: its kind, its line in the map file (0 for an
    // entry added in memory) and its key as that line writes it.
    MapKey from = MapKey::any;
    int line = 0;
    std::string key{};

    // The same answer, wherever it is written.
    bool operator==(const MapAnswer& other) const { return names == other.names && byChannel == other.byChannel; }
};

// One entry of the map file: its line, its key as written, its kind and
// the channel of a chNN or chNN:PROGRAM key.
struct MapLine {
    int line = 0;
    std::string key{};
    MapKey kind = MapKey::any;
    uint8_t channel = 0;
};

class InstrumentMap {
public:
    // Reads the whole text of a map. False at the first bad line, with the
    // map left as it was.
    bool parse(std::string_view text, MapFault& fault);
    // The answer for a program change of `program` on source channel
    // `channel` (0 to 15) of track `track`; nullopt when the map does not
    // cover it and a person would be asked.
    std::optional<MapAnswer> answerFor(uint32_t track, uint8_t channel, uint8_t program) const;
    // The answer that no channel entry gives: TRACK:PROGRAM, PROGRAM, "*".
    std::optional<MapAnswer> answerIgnoringChannels(uint32_t track, uint8_t program) const;
    bool hasChannelEntries() const { return channelEntries_ != 0; }
    bool empty() const;
    // The entries read from the file, in the order of their lines.
    const std::vector<MapLine>& lines() const { return lines_; }

    // More entries in memory, as if the map file had the lines
    // "PROGRAM NAME..." and "chNN:PROGRAM NAME..." (a collection's answers).
    // False, and nothing changed, when that key is there already, a name
    // list is empty or a name is empty, or the channel is above 15.
    bool addProgramEntry(uint8_t program, std::vector<std::string> names);
    bool addChannelEntry(uint8_t channel, uint8_t program, std::vector<std::string> names);
    // As if the map file had the line "* NAME..."; false, and nothing
    // changed, when it has one or a name is empty.
    bool addAnyEntry(std::vector<std::string> names);

private:
    // The names of an entry and where the map file gives them.
    struct Given {
        std::vector<std::string> names;
        int line = 0;
        std::string key;
    };
    static MapAnswer answer(const Given& given, bool byChannel, MapKey from, std::vector<std::string> names);
    std::map<std::pair<uint32_t, uint8_t>, Given> byTrack_;
    std::map<std::pair<uint8_t, uint8_t>, Given> byChannelProgram_;
    std::array<std::optional<Given>, 16> byChannel_;
    std::map<uint8_t, Given> byProgram_;
    std::optional<Given> anyProgram_;
    unsigned channelEntries_ = 0;
    std::vector<MapLine> lines_;
};

// Each run of '#' in `pattern` replaced by `program`, zero-padded to the
// run's length (a shorter run still shows every digit).
std::string expandProgramNumber(const std::string& pattern, uint8_t program);

// `name` as a map line writes it so that the reader gives it back: as it is
// where it can stand unquoted, else in quotes with " and \ escaped (a name
// with a blank, one that begins with '"' or '#', an empty one):
// `ins d"q/piano` is written "ins d\"q/piano". Nothing for a name with a
// control byte other than the tab, which no map line holds.
std::optional<std::string> mapLineName(const std::string& name);

// Reads the map file at `path` into `map`. False after one line on standard
// error: "pelkon: PATH:LINE: what is wrong", "pelkon: cannot open|read PATH:
// reason" when the file cannot be read, or "pelkon: PATH: larger than 16
// MiB ..." past kMaxMapBytes (a map of exactly that size is read).
bool loadInstrumentMap(const std::string& path, InstrumentMap& map);

}  // namespace pelkon
