// The instrument map: answers to the instrument prompt written in a file, so
// that a conversion runs without a person. One entry a line, a key and a name
// separated by blanks:
//
//   7      PIANO     program 7 on any track
//   1:7    HARP      program 7 on track 1 (the listing's "Track #")
//   *      GM###     every other program; each run of '#' in the name becomes
//                    the program number, zero-padded to the run's length
//
// A '#' at the start of a line, or at the start of a word after the name,
// begins a comment; blank lines are skipped; a line may end in CR LF. The
// most specific entry wins: track and program, then program, then '*'. A key
// given twice is refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelkon {

constexpr uint32_t kMaxMapTrack = 65535;

// Where and why a map was refused.
struct MapFault {
    int line = 0;  // 1-based
    std::string what;
};

class InstrumentMap {
public:
    // Reads the whole text of a map. False at the first bad line, with the
    // map left as it was.
    bool parse(std::string_view text, MapFault& fault);
    // The name for a program change of `program` on track `track`, as the
    // person would have typed it; nullopt when the map does not cover it.
    std::optional<std::string> answerFor(uint32_t track, uint8_t program) const;
    bool empty() const { return byTrack_.empty() && byProgram_.empty() && !anyProgram_; }

private:
    std::map<std::pair<uint32_t, uint8_t>, std::string> byTrack_;
    std::map<uint8_t, std::string> byProgram_;
    std::optional<std::string> anyProgram_;
};

// Each run of '#' in `pattern` replaced by `program`, zero-padded to the
// run's length (a shorter run still shows every digit).
std::string expandProgramNumber(const std::string& pattern, uint8_t program);

// Reads the map file at `path` into `map`. False after one line on standard
// error: "pelkon: PATH:LINE: what is wrong", or "pelkon: cannot open|read
// PATH: reason" when the file cannot be read.
bool loadInstrumentMap(const std::string& path, InstrumentMap& map);

}  // namespace pelkon
