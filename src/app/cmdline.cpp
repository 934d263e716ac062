#include <cerrno>
#include <cstring>
#include <string>

#include "app/assembly.h"
#include "app/cmdline.h"
#include "app/options.h"
#include "convert/time_base.h"
#include "instruments/instruments.h"
#include "job/errors.h"
#include "midi_in/source_image.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/new_file.h"
#include "platform/standard_output.h"
#include "platform/services.h"

namespace pelkon {

namespace {

void upperCase(std::string& text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
}

// A leading '/' is the switch character, but an absolute path holds another
// '/' later, which no switch does.
bool isSwitch(const std::string& arg) {
    return !arg.empty() && arg[0] == '/' && arg.find('/', 1) == std::string::npos;
}

// Returns false after reporting a switch error.
bool takeSwitch(const std::string& upper) {
    char letter = upper.size() > 1 ? upper[1] : '\0';
    switch (letter) {
        case 'C':
        case 'T':
            if (upper.size() < 3 || upper[2] != ':') {
                reportError(errColonMissing, letter);
                return false;
            }
            (letter == 'C' ? timing.clockRate : timing.tempoBpm) = readSwitchNumber(upper.c_str() + 3);
            return true;
        case 'P':
            if (upper.size() != 2) {
                reportError(errUnknownSwitch, letter);
                return false;
            }
            job.promptStrings = true;
            return true;
        default:
            reportError(errUnknownSwitch, letter);
            return false;
    }
}

void takeName(const std::string& typed, int& names) {
    std::string upper = typed;
    upperCase(upper);
    if (names == 0) {
        job.sourcePath = typed;
        job.sourceName = upper;
    } else if (names == 1) {
        job.targetPath = typed;
        job.targetName = upper;
    } else {  // a third name is ignored, with a word
        printDiagnostic("extra name ignored: " + typed);
    }
    ++names;
}

// Switches, options and names; false after a switch error. The options
// were checked by the driver before the banner.
bool readArguments(int argc, char** argv, int& names) {
    for (const ParsedArgument& arg : readPelkonArguments(argc, argv)) {
        if (arg.kind == ParsedArgument::option) {
            takeDashOption(arg);
        } else if (arg.kind == ParsedArgument::operand && !arg.afterEnd && isSwitch(arg.value)) {
            std::string upper = arg.value;
            upperCase(upper);
            if (!takeSwitch(upper)) return false;
        } else if (arg.kind == ParsedArgument::operand) {
            takeName(arg.value, names);
        }
    }
    return true;
}

// The descriptor the KBX file goes to when the target is "-", -1 while
// standard output is the console's.
int kbxOutput = -1;

void resetJobState() {
    reports = ReportState{};
    source.endOfInput = false;
    services.lastCallFailed = false;
    JobState fresh;
    fresh.promptStrings = job.promptStrings;
    job = fresh;
}

}  // namespace

uint16_t readSwitchNumber(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) value = (value * 10 + static_cast<uint32_t>(*text - '0')) & 0xFFFF;
    return static_cast<uint16_t>(negative ? (0x10000 - value) & 0xFFFF : value);
}

void printUsage() {
    consolePrint("USAGE: PELKON  SMF-filespec  KBX-filespec /P /C:nnn /T:nnn\n\n");
    consolePrint(" /P     - Allow user to enter messages eg. Music title\n");
    consolePrint(" /C:nnn - Define system clock speed (DEFAULT = 64 Hz)\n");
    consolePrint(" /T:nnn - Define music tempo (DEFAULT = 120)\n");
}

int createSpillFile(std::string& spillPath) {
    std::string dir = directoryOf(job.targetPath);
    job.spillWhere = "a temporary file in " + (dir.empty() ? std::string("./") : dir);
    SysResult made = createScratchFile(dir);
    if (!made.ok()) {
        reportFileError(errCannotOpen, spillPath, job.spillWhere, made.error);
        return -1;
    }
    return static_cast<int>(made.value);
}

// The first bytes of an existing target say "MThd": the names were swapped
// or a wildcard took a second MIDI file. False after error 5 when they
// cannot be read.
bool targetLooksSafe() {
    int handle = openForReading(job.targetPath);
    if (handle < 0) {
        // None, or no plain file (a directory, a device, a bad name: making
        // the new file reports those); but a file that exists and cannot be
        // read might be the MIDI file.
        int error = services.lastError;
        if (error == ENOENT || error == ENOTDIR || error == EISDIR || error == EINVAL || error == ENAMETOOLONG ||
            error == ELOOP) {
            return true;
        }
        reportFileError(errCannotRead, job.targetName, job.targetPath, error);
        return false;
    }
    char magic[4] = {};
    std::size_t got = readFile(handle, magic, sizeof magic);
    bool failed = services.lastCallFailed;
    int error = services.lastError;
    closeFile(handle);
    if (failed) {
        reportFileError(errCannotRead, job.targetName, job.targetPath, error);
        return false;
    }
    if (got == sizeof magic && std::memcmp(magic, "MThd", 4) == 0) {
        reportError(errTargetIsMidi, job.targetName);
        return false;
    }
    return true;
}

bool targetIsSafe() {
    // Equal names, or two spellings of one existing file: the target would
    // be emptied before the source is read.
    bool bothStreams = job.sourcePath == kStandardStream && kbxOutput >= 0;
    if (!bothStreams && (job.sourceName == job.targetName || platform().sameFile(job.sourcePath, job.targetPath))) {
        reportError(errSameName);
        return false;
    }
    // The map is read by the run too: it is never its target.
    if (!instruments.mapFile.empty() && platform().sameFile(instruments.mapFile, job.targetPath)) {
        reportError(errSameName);
        printDiagnostic(job.targetPath + ": the target is the instrument map " + instruments.mapFile);
        return false;
    }
    return targetLooksSafe();
}

bool createOutputFiles() {
    if (int error = createNewFile(job.target, job.targetPath); error != 0) {
        if (job.target.refusal) {  // a name that is never written: the reason in words
            reportError(errCannotOpen, job.targetName);
            printDiagnostic("cannot open " + job.targetPath + ": " + job.target.refusal);
        } else {
            reportFileError(errCannotOpen, job.targetName, job.targetPath, error);
        }
        return false;
    }
    job.spillHandle = createSpillFile(job.spillPath);
    return job.spillHandle >= 0;
}

void askStrings() {
    consolePrompt(" Enter music title: ");
    consoleReadLine(job.musicTitle);
    consolePrompt(" Enter name of composer: ");
    consoleReadLine(job.composerName);
    consolePrompt(" Enter music remark: ");
    consoleReadLine(job.musicRemark);
    consolePrint("\n");
}

bool loadJobSource() {
    job.sourceIsInput = job.sourcePath == kStandardStream;
    if (!job.sourceIsInput && platform().inspectPath(job.sourcePath).leadsTo == PathInfo::directory) {
        reportErrorSaying(errCannotOpen, job.sourceName,
                          job.sourcePath + " is a folder; convert a folder with: pelkon -t DIR " + job.sourcePath);
        return false;
    }
    if (job.sourceIsInput) return loadSourceStream(0, job.sourcePath, job.sourceName);
    return loadSource(job.sourcePath, job.sourceName);
}

bool prepareStandardOutputTarget(const std::vector<ParsedArgument>& parsed) {
    int names = 0;
    bool toOutput = false;
    for (const ParsedArgument& arg : parsed) {
        if (arg.kind != ParsedArgument::operand || (!arg.afterEnd && isSwitch(arg.value))) continue;
        if (names++ == 1) toOutput = arg.value == kStandardStream;
    }
    if (!toOutput || kbxOutput >= 0) return true;
    SysResult moved = moveStandardOutputAside();
    if (!moved.ok()) {
        printDiagnostic(std::string("cannot write to standard output: ") + std::strerror(moved.error));
        return false;
    }
    kbxOutput = static_cast<int>(moved.value);
    return true;
}

bool setupJob(int argc, char** argv) {
    resetJobState();
    int names = 0;
    if (!readArguments(argc, argv, names)) return false;
    if (job.targetPath == kStandardStream && kbxOutput >= 0) job.targetPath = "/dev/fd/" + std::to_string(kbxOutput);
    if (job.sourcePath == kStandardStream && job.promptStrings) {
        refuseCommandLine("/P cannot be used when standard input holds the source");
        return false;
    }
    if (names < (job.dryRun ? 1 : 2)) {
        printUsage();
        job.usageShown = true;
        reportUsageError(names == 0 ? "the MIDI file name and the KBX file name are missing"
                                    : "the KBX file name is missing");
        return false;
    }
    // Misuse of the command line (exit status 2), refused before any file
    // is made: a clock of 0 would put every note at time 0, and a map that
    // cannot be read would leave prompts unanswered half-way.
    if (timing.clockRate == 0) {
        reportError(errClockZero);
        reports.misuse = true;
        return false;
    }
    if (!job.instrumentMapPath.empty() && !loadInstrumentMap(job.instrumentMapPath, instruments.map)) {
        clearJobOk();
        reports.misuse = true;
        return false;
    }
    if (job.dryRun) return true;  // nothing is made: the source is read by the survey
    if (!job.instrumentMapPath.empty()) instruments.mapFile = job.instrumentMapPath;
    if (!targetIsSafe() || !createOutputFiles()) return false;
    if (!loadJobSource()) return false;
    if (!job.promptStrings) return true;
    askStrings();
    // Strings too long for the file are refused before any instrument is asked.
    if (!stringsFitTheHeader()) {
        reportError(errStringsTooLong);
        return false;
    }
    return true;
}

}  // namespace pelkon
