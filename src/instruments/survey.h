// The instruments a conversion would need, gathered without asking anyone or
// loading anything: what a dry run shows before converting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "instruments/instrument_map.h"

namespace pelkon {

// One distinct instrument of a conversion: a key (see instrumentKey) and
// the program changes that use it.
struct InstrumentNeed {
    uint32_t key = 0;
    uint32_t track = 0;
    uint8_t channel = 0;   // the source channel of its first program change
    uint8_t program = 0;
    bool byChannel = false;         // remembered for this channel alone
    unsigned programChanges = 0;    // all that use it, the added ones too
    unsigned added = 0;             // written for a channel that sets no program
    // The map's answer; nullopt where a prompt would ask a person.
    std::optional<MapAnswer> mapped;
    // The name that answers, as the map writes it (its first name when none
    // is found); "" where a person would be asked.
    std::string answer;
    // The file that would be loaded; "" when none is found (or asked).
    std::string path;
    // The names searched for, in order (NAME.TVQ).
    std::vector<std::string> tried;

    bool asksPerson() const { return !mapped; }
    bool found() const { return !path.empty(); }
};

// The drum channel given a melody instrument by a "*" or PROGRAM line.
struct DrumAnswer {
    int line = 0;      // of the map file
    std::string key;   // as the line writes it
    std::string name;  // the name that answers, as written
};

struct InstrumentSurvey {
    std::vector<InstrumentNeed> needs;  // in the order the prompts would come
    std::vector<DrumAnswer> drumAnswers;  // one a map line
    std::map<uint32_t, std::size_t> byKey;
    // Distinct instrument names whose files are found: what would be loaded.
    std::vector<std::string> loaded;
};

// Counts one program change of `key` (source channel `channel`; `added` for
// one written for a channel that sets no program). A new key is a new need,
// searched for as the map answers it. False after error 10, when the
// instruments already found fill the instrument block.
bool noteInstrumentNeed(InstrumentSurvey& survey, uint32_t key, uint8_t channel, bool added);

}  // namespace pelkon
