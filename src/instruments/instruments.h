// Program changes become instrument numbers: each new pair of track and
// program asks for an instrument file whose 16 bytes join the instrument
// block.
#pragma once

#include <cstdint>
#include <string>

#include "instruments/instrument_map.h"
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
};
extern InstrumentState instruments;

// Track index x 256 + program. Kept wider than 16 bits so that tracks past
// the 256th never share keys.
inline uint32_t programKey(int track, uint8_t program) {
    return static_cast<uint32_t>(track) * 256u + program;
}

const InstrumentNode* findInstrumentByKey(uint32_t key);
// Asks for the instrument of a new key and loads it. True with the number
// the program change carries; false when the job ends here.
bool addInstrument(uint32_t key, uint8_t& number);
// The prompt for the program change of `key`: the map's answer when it has
// one, else a line of input. False for an empty answer, the end of input, or
// a name not found that cannot be asked again (reported as error 4).
bool askInstrumentFile(std::string& answer, uint32_t key);
void setExtension(std::string& name, const std::string& extension);
void searchInstrumentFile(const std::string& name);
bool findOrAddInstrument(const std::string& name, uint32_t key, uint8_t& number);
void loadInstrumentData(const std::string& path);
void releaseInstrumentList();

}  // namespace pelkon
