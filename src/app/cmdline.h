// The command-line stage: switches, names, target and spill file, source.
#pragma once

#include <cstdint>
#include <string>

#include "job/job.h"

namespace pelkon {

bool setupJob(int argc, char** argv);
bool createOutputFiles();
int createSpillFile(std::string& spillPath);
void askStrings();
// The decimal rule of /C: and /T:.
uint16_t readSwitchNumber(const char* text);
void printUsage();

}  // namespace pelkon
