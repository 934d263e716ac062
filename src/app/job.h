// The job: names, strings, handles and switches of one run.
#pragma once

#include <cstdint>
#include <string>

namespace pelkon {

struct JobState {
    bool promptStrings = false;
    // Upper-cased, as messages show them and the equal-name test compares.
    std::string sourceName;
    std::string targetName;
    // As typed; what the files are opened by (names are case-sensitive here).
    std::string sourcePath;
    std::string targetPath;
    // The program's directory, then the spill file's full path.
    std::string spillPath;
    int targetHandle = -1;
    int spillHandle = -1;
    bool spillCreated = false;
    std::string musicTitle;
    std::string composerName;
    std::string musicRemark;
    bool usageShown = false;
    // Dash options: --exact-timing, and the map file of --instruments ("" for none).
    bool exactTiming = false;
    std::string instrumentMapPath;
};
extern JobState job;

// The command-line stage: switches, names, target and spill file, source.
bool setupJob(int argc, char** argv);
bool createOutputFiles();
int createSpillFile(std::string& spillPath);
void askStrings();
// The decimal rule of /C: and /T:.
uint16_t readSwitchNumber(const char* text);
void printUsage();

}  // namespace pelkon
