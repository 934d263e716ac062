// The command-line stage: switches, names, target and spill file, source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job/job.h"
#include "platform/option_parser.h"

namespace pelkon {

bool setupJob(int argc, char** argv);
// The target checked before anything is made, as the run checks it: not
// the source (error 12), not the instrument map (12), no MIDI file (21) and
// readable when it exists (5). False after the numbered error.
bool targetIsSafe();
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
