// The job: names, strings, handles and switches of one run.
#pragma once

#include <string>

#include "platform/new_file.h"

namespace pelkon {

struct JobState {
    bool promptStrings = false;
    // Upper-cased, as messages show them and the equal-name test compares.
    std::string sourceName;
    std::string targetName;
    // As typed; what the files are opened by (names are case-sensitive here).
    std::string sourcePath;
    std::string targetPath;
    // The spill file has no name; this is what messages call it.
    std::string spillPath = "TEMP FILE";
    // Where it is, for the reason of a failed write (set when it is made).
    std::string spillWhere;
    // The new target, named only when the conversion has finished.
    NewFile target;
    int spillHandle = -1;
    std::string musicTitle;
    std::string composerName;
    std::string musicRemark;
    bool usageShown = false;
    // The map file of --instruments ("" for none).
    std::string instrumentMapPath;
    // --dry-run: the instruments, channels and duration shown, nothing made.
    bool dryRun = false;
    // The source is standard input ("-"): no prompt can be answered there.
    bool sourceIsInput = false;
};
extern JobState job;

}  // namespace pelkon
