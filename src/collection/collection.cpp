#include "collection/collection.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/driver.h"
#include "collection/messages.h"
#include "collection/options.h"
#include "collection/walk.h"
#include "collection/workers.h"
#include "instruments/instrument_map.h"
#include "platform/process.h"

namespace pelkon {

namespace {

// DIR must be a folder this process may make files in.
bool targetFolderUsable(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        sayError("target folder " + dir + ": " + std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        sayError("target folder " + dir + ": " + std::strerror(ENOTDIR));
        return false;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        sayError("cannot write in the target folder " + dir + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

bool newer(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// -u: a target that exists and is newer than its source and the map.
void markUpToDate(std::vector<CollectionFile>& files, const std::string& mapPath) {
    struct stat map {};
    bool haveMap = !mapPath.empty() && stat(mapPath.c_str(), &map) == 0;
    for (CollectionFile& file : files) {
        struct stat target {}, source {};
        if (!file.problem.empty() || stat(file.target.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
        if (stat(file.source.c_str(), &source) != 0) continue;
        file.skipped = newer(target.st_mtim, source.st_mtim) && (!haveMap || newer(target.st_mtim, map.st_mtim));
    }
}

[[noreturn]] void dieBy(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void printPlan(const std::vector<CollectionFile>& files) {
    std::string text;
    for (const CollectionFile& file : files) {
        text += std::string(file.skipped ? "skip" : "convert") + "\t" + file.source + "\t" + file.target + "\n";
    }
    writeAll(STDOUT_FILENO, text);
}

}  // namespace

int runCollection(int argc, char** argv) {
    CollectionOptions options;
    if (!readCollectionOptions(argc, argv, options)) return kExitMisuse;
    if (!targetFolderUsable(options.targetDir)) return kExitMisuse;
    InstrumentMap map;
    if (!options.mapPath.empty() && !loadInstrumentMap(options.mapPath, map)) return kExitMisuse;

    std::vector<CollectionFile> files = walkSources(options.sources, options.targetDir);
    std::vector<std::string> clashes = findClashes(files);
    for (const std::string& clash : clashes) sayError(clash);
    if (!clashes.empty()) return kExitMisuse;
    if (options.update) markUpToDate(files, options.mapPath);
    if (options.dryRun) {
        printPlan(files);
        return kExitOk;
    }

    installStopHandlers();
    Tally tally;
    RunSettings settings{options.jobs, options.verbose, options.passedOn};
    int stoppedBy = runFiles(files, settings, tally);
    writeAll(STDOUT_FILENO, summaryLine(tally));
    if (stoppedBy) dieBy(stoppedBy);
    return tally.failed > 0 ? kExitFailure : kExitOk;
}

int runPelkon(int argc, char** argv) {
    if (wantsHelpText(argc, argv)) {
        int status = runProgram(argc, argv);
        writeAll(STDOUT_FILENO, kCollectionHelp);
        return status;
    }
    if (wantsCollection(argc, argv)) return runCollection(argc, argv);
    setLastWords("\nError XX03 : Memory allocation error -WORK MEMORY\n", 1);
    installInterruptHandlers();
    return runProgram(argc, argv);
}

}  // namespace pelkon
