// The command-line stage: switches, names, target and spill file, source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/job.h"
#include "platform/option_parser.h"

namespace pelkon {

bool setupJob(int argc, char** argv);
bool createOutputFiles();
int createSpillFile(std::string& spillPath);
void askStrings();
// The name that stands for standard input as the source and standard
// output as the target ("./-" names a file called "-").
inline constexpr char kStandardStream[] = "-";
// loadSource of job.sourcePath, or of standard input for "-".
bool loadJobSource();
// Before the banner: when the target is "-", descriptor 1 is moved aside
// for the KBX file and the console goes to standard error. False when the
// descriptors cannot be moved (said on standard error).
bool prepareStandardOutputTarget(const std::vector<ParsedArgument>& parsed);
// The decimal rule of /C: and /T:.
uint16_t readSwitchNumber(const char* text);
void printUsage();

}  // namespace pelkon
