#include "app/driver.h"

#include <csignal>
#include <cstring>
#include <string>

#include "app/errors.h"
#include "app/interrupt.h"
#include "app/job.h"
#include "app/options.h"
#include "convert/events.h"
#include "convert/scheduler.h"
#include "convert/time_base.h"
#include "instruments/instruments.h"
#include "kbx_out/kbx_file.h"
#include "kbx_out/output_stream.h"
#include "midi_in/header.h"
#include "midi_in/source_image.h"
#include "platform/console.h"
#include "platform/services.h"

namespace pelkon {

namespace {

const char kBannerFirstLine[] = "Standard Midi File to Vostrel Music File Convertor  Version 1.00b\n";

bool wantsHelp(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], flag) == 0) return true;
    }
    return false;
}

// A spill file made before the command-line stage failed goes too.
void cleanUpFailedSetup() {
    closeFile(job.targetHandle);
    closeFile(job.spillHandle);
    releaseSource();
    if (job.spillCreated) deleteFile(job.spillPath);
    disarmInterruptCleanup();
}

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

void runConversionStages() {
    ByteCursor cursor = 0;
    readHeaderChunk(cursor);
    if (!source.endOfInput && jobOk()) formatHandlers[header.smfFormat](cursor);
    if (jobOk()) assembleTarget();
}

void cleanUp() {
    armInterruptTarget(-1);  // the target is final from here on
    closeFile(job.targetHandle);
    job.targetHandle = -1;
    closeFile(job.spillHandle);
    job.spillHandle = -1;
    releaseSource();
    deleteFile(job.spillPath);
    job.spillCreated = false;
    disarmInterruptCleanup();
    releaseInstrumentList();
}

int runProgram(int argc, char** argv) {
    // A file-size limit must end a write short, reported as "Disk full" with
    // the clean-up done, not end the process with the spill file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    if (wantsHelp(argc, argv, "--version")) {
        printVersion();
        consoleFlush();
        return kExitOk;
    }
    setVideoMode(3);
    printBanner();
    if (wantsHelp(argc, argv, "--help") || wantsHelp(argc, argv, "-h")) {
        printHelp();
        consoleFlush();
        return kExitOk;
    }
    if (!setupJob(argc, argv)) {
        cleanUpFailedSetup();
        consoleFlush();
        return job.usageShown || reports.misuse ? kExitMisuse : kExitFailure;
    }
    runConversionStages();
    // A failed header or conversion leaves the target empty.
    cleanUp();
    consoleFlush();
    return exitStatus();
}

}  // namespace pelkon
