// Program changes become instrument numbers: each new pair of track and
// program (or, where a channel entry of the map answers, each new track,
// channel and program) asks for an instrument file whose 16 bytes join the
// instrument block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instruments/instrument_map.h"
#include "instruments/survey.h"
#include "kbx_out/kbx_format.h"

namespace pelkon {

constexpr int64_t kInstrumentDataOffset = 36;

struct InstrumentNode {
    std::string name;  // as answered, upper-cased, without its extension
    uint8_t number = 0;
    uint32_t key = 0;
    InstrumentNode* next = nullptr;
};

struct InstrumentState {
    uint8_t instrumentTable[kMaxInstruments][kInstrumentBytes] = {};
    uint8_t instrumentCount = 0;
    InstrumentNode* instrumentList = nullptr;  // newest first
    std::string foundPath;
    InstrumentMap map;  // answers given by --instruments
    std::string mapFile;  // the file the map was read from: never the target
    // Set for a dry run: program changes are counted there, nothing is
    // asked or loaded.
    InstrumentSurvey* survey = nullptr;
};
extern InstrumentState instruments;

// Track index x 256 + program. Kept wider than 16 bits so that tracks past
// the 256th never share keys.
inline uint32_t programKey(int track, uint8_t program) {
    return static_cast<uint32_t>(track) * 256u + program;
}

// The key of an instrument of its own for one source channel of a track:
// the program key with the channel and a flag above the track (at most
// 65535 tracks, so never a program key).
constexpr uint32_t kChannelKeyFlag = 1u << 28;
inline uint32_t channelProgramKey(int track, uint8_t channel, uint8_t program) {
    return kChannelKeyFlag | static_cast<uint32_t>(channel & 0x0F) << 24 | programKey(track, program);
}
inline uint32_t keyTrack(uint32_t key) { return (key >> 8) & 0xFFFF; }
inline uint8_t keyProgram(uint32_t key) { return static_cast<uint8_t>(key & 0xFF); }
inline bool keyHasChannel(uint32_t key) { return (key & kChannelKeyFlag) != 0; }
inline uint8_t keyChannel(uint32_t key) { return static_cast<uint8_t>((key >> 24) & 0x0F); }

// The key that a program change of `program` on source channel `channel` of
// `track` is remembered by: of its own channel where a channel entry of the
// map answers it, else of the track and program.
uint32_t instrumentKey(int track, uint8_t channel, uint8_t program);
// The map's answer for the program change of `key`; nullopt when a person
// would be asked.
std::optional<MapAnswer> mappedAnswer(uint32_t key);
// True when the map has a channel entry answering program 0 on `channel` of
// `track`: a channel that plays before any program change of its own gets
// one for that answer.
bool channelNeedsProgram(int track, uint8_t channel);

const InstrumentNode* findInstrumentByKey(uint32_t key);
// Asks for the instrument of a new key and loads it. True with the number
// the program change carries; false when the job ends here.
bool addInstrument(uint32_t key, uint8_t& number);
// The prompt for the program change of `key`: the map's answer when it has
// one, else a line of input. False for an empty answer, the end of input, or
// a name not found that cannot be asked again (reported as error 4).
bool askInstrumentFile(std::string& answer, uint32_t key);
// The first of the map's names whose file is found: its index, with
// `answer` the name upper-cased and with its extension and foundPath set;
// -1 with foundPath empty when none is. `tried` gets each name as searched.
int findMappedFile(const std::vector<std::string>& names, std::string& answer, std::vector<std::string>& tried);
// The console has said "Instrument file not found!"; standard error names
// every name tried and where they were looked for, and when the job ends
// here (`final`) error 4 names the first of them.
void reportNotFound(const std::vector<std::string>& tried, bool final);
void setExtension(std::string& name, const std::string& extension);
void searchInstrumentFile(const std::string& name);
// Reads the current directory and each place of SOUND once: the searches
// of this process and of the processes it starts then take the names from
// there instead of reading those places for every file (a collection; a
// place that cannot be read is searched as before). What is made in them
// later is not seen. forgetInstrumentPlaces goes back to reading them.
void listInstrumentPlaces();
void forgetInstrumentPlaces();
bool findOrAddInstrument(const std::string& name, uint32_t key, uint8_t& number);
void loadInstrumentData(const std::string& path);
void releaseInstrumentList();

}  // namespace pelkon
