// The job: names, strings, handles and switches of one run.
#pragma once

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
};
extern JobState job;

}  // namespace pelkon
