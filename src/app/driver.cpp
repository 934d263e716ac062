#include "app/driver.h"

#include <new>
#include <string>
#include <vector>

#include "app/assembly.h"
#include "app/cmdline.h"
#include "app/dry_run.h"
#include "app/options.h"
#include "convert/events.h"
#include "convert/scheduler.h"
#include "convert/time_base.h"
#include "instruments/instruments.h"
#include "job/errors.h"
#include "kbx_out/kbx_file.h"
#include "kbx_out/output_stream.h"
#include "midi_in/header.h"
#include "midi_in/source_image.h"
#include "platform/console.h"
#include "platform/new_file.h"
#include "platform/services.h"

namespace pelkon {

namespace {

const char kBannerFirstLine[] = "Standard Midi File to Vostrel Music File Convertor  Version 1.00b\n";

int exitStatus() {
    if (jobOk()) return kExitOk;
    return reports.misuse ? kExitMisuse : kExitFailure;
}

}  // namespace

void printBanner() {
    consolePrint("%s", kBannerFirstLine);
    consolePrint("Converts a Standard MIDI File (format 0 or 1) into a KBX music file\n");
    consolePrint("\n");
}

void resetProgramState() {
    setBeforeOutputHook(nullptr);
    reports = ReportState{};
    job = JobState{};
    services = ServiceState{};
    releaseSource();
    source = SourceState{};
    header = HeaderState{};
    timing = TimeBase{};
    freeTrackTables();
    conv = ConvertState{};
    releaseInstrumentList();
    instruments = InstrumentState{};
    kbxHeader = KbxHeader{};
    outputBuffer = OutputBuffer{};
}

bool runHeaderStage(ByteCursor& cursor) {
    if (!readHeaderChunk(cursor)) return false;
    timing.division = header.division;
    initTickRatio();
    return jobOk();
}

void runConversionStages() {
    ByteCursor cursor = 0;
    runHeaderStage(cursor);
    if (!source.endOfInput && jobOk()) formatHandlers[header.smfFormat](cursor);
    if (jobOk()) assembleTarget();
}

void cleanUp() {
    abandonNewFile(job.target);  // a finished target has its name already
    closeFile(job.spillHandle);
    job.spillHandle = -1;
    releaseSource();
    releaseInstrumentList();
}

namespace {

int runJob(int argc, char** argv) {
    std::vector<ParsedArgument> parsed = readPelkonArguments(argc, argv);
    // --help and --version are answered whatever follows them.
    if (hasOption(parsed, optVersion)) {
        printVersion();
        consoleFlush();
        return kExitOk;
    }
    bool help = hasOption(parsed, optHelp);
    // A wrong option says so on standard error alone.
    if (!help && !checkDashOptions(parsed)) return kExitMisuse;
    // -q: nothing on the console but the prompts (the help is still shown).
    setConsoleQuiet(!help && hasOption(parsed, optQuiet));
    // A dry run prints its lines alone: no banner, no screen.
    if (!hasOption(parsed, optDryRun) && !help && !prepareStandardOutputTarget(parsed)) return kExitFailure;
    if (!hasOption(parsed, optDryRun)) {
        setVideoMode(3);
        printBanner();
    }
    if (help) {
        printHelp();
        consoleFlush();
        return kExitOk;
    }
    if (!setupJob(argc, argv)) {
        cleanUp();  // whatever the stage made before it failed
        consoleFlush();
        return job.usageShown || reports.misuse ? kExitMisuse : kExitFailure;
    }
    if (job.dryRun) {
        int status = runDryRun(hasOption(parsed, optJson));
        cleanUp();
        return status;
    }
    runConversionStages();
    // A failed header or conversion leaves the old target as it was.
    cleanUp();
    consoleFlush();
    return exitStatus();
}

// Memory refused anywhere else (a string, the console's buffer, a table)
// ends the job as a refused block does: error 3, the clean-up, exit 1.
int endForLackOfMemory() {
    cleanUp();
    try {
        reportError(errMemory, std::string("WORK MEMORY"));
        consoleFlush();
    } catch (const std::bad_alloc&) {
        clearJobOk();  // not even the message fits; the status still tells
    }
    return kExitFailure;
}

}  // namespace

int runProgramWithMap(int argc, char** argv, const InstrumentMap& map, const std::string& mapFile) {
    try {
        instruments.map = map;  // setupJob leaves it unless --instruments names a file
        instruments.mapFile = mapFile;
    } catch (const std::bad_alloc&) {
        return endForLackOfMemory();
    }
    return runProgram(argc, argv);
}

int runProgram(int argc, char** argv) {
    try {
        return runJob(argc, argv);
    } catch (const std::bad_alloc&) {
        return endForLackOfMemory();
    }
}

}  // namespace pelkon
