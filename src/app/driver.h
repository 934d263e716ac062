// One run: banner, command line, header, conversion, output, clean-up.
#pragma once

#include "instruments/instrument_map.h"
#include "midi_in/source_image.h"

namespace pelkon {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitMisuse = 2;

// The whole program; its result is the exit status.
int runProgram(int argc, char** argv);
// The program with its instrument map given in memory, as if read from a
// map file (a collection's map with the answers it collected added);
// `argv` then holds no --instruments, which would replace it. `mapFile`,
// the file it was read from ("" for none), is held against the target.
int runProgramWithMap(int argc, char** argv, const InstrumentMap& map, const std::string& mapFile = {});
// Every subsystem back to its state at program start.
void resetProgramState();

void printBanner();
// The header chunk, then the time base from its division; false when the
// conversion cannot go on.
bool runHeaderStage(ByteCursor& cursor);
void runConversionStages();
void cleanUp();

}  // namespace pelkon
