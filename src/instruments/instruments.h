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
#include "platform/folders.h"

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
    // The map lines whose melodic answer the drum channel took, told once.
    std::vector<int> drumAnswerLines;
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
// True when the map answers program 0 on `channel` of `track`, by any key
// (the drum channel: by a drums or ch09 entry only): a channel that plays
// before any program change of its own gets one for that answer.
bool channelNeedsProgram(int track, uint8_t channel);
// A program change on the drum channel: where the map answers it with a "*"
// or PROGRAM line, a melody instrument, standard error says so once per
// line (unless told not to) and a dry run keeps it.
void noteDrumAnswer(int track, uint8_t program);
// Off for the jobs of a collection, which tells it once for all its files.
void tellDrumAnswers(bool tell);
// "channel 09 (drums) gets I000 from gm.map:2 ('*'); a 'drums' line gives it
// a drum kit", with " in 3 files" after the key where `files` is not 0.
std::string drumAnswerWords(const std::string& names, const std::string& mapFile, int line, const std::string& key,
                            unsigned files = 0);
// "25 (Acoustic Guitar (steel))": a program number with its General MIDI
// name; on the drum channel "0 (drums)"; the number alone past 127.
std::string programWithName(unsigned program, bool drums);
// "instrument file A.TVQ not found in the current directory (SOUND is not
// set)": the names as searched and where they were looked for.
std::string notFoundWords(const std::vector<std::string>& tried);

const InstrumentNode* findInstrumentByKey(uint32_t key);
// Asks for the instrument of a new key (met on source channel `channel`)
// and loads it. True with the number the program change carries; false when
// the job ends here.
bool addInstrument(uint32_t key, uint8_t channel, uint8_t& number);
// The prompt for the program change of `key`: the map's answer when it has
// one, else a line of input. False for an empty answer, the end of input, or
// a name not found that cannot be asked again (reported as error 4).
bool askInstrumentFile(std::string& answer, uint32_t key);
// An instrument file read by the run is never its target: true after
// error 12 when `path` is the target's file.
bool instrumentFileIsTheTarget(const std::string& path);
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
// The newest instrument file (a name ending in .TVQ, any case) in the places
// the search looks first, the current directory and each place of SOUND, as
// listInstrumentPlaces read them; -u converts again what is older than it.
std::optional<FileStamp> newestInstrumentFile();
bool findOrAddInstrument(const std::string& name, uint32_t key, uint8_t& number);
void loadInstrumentData(const std::string& path);
void releaseInstrumentList();

}  // namespace pelkon
