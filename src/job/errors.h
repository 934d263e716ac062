// Numbered errors and the job's success flag.
#pragma once

#include <cstdint>
#include <string>

namespace pelkon {

enum ErrorNumber : int {
    errUnknownSwitch = 1,
    errColonMissing = 2,
    errMemory = 3,
    errCannotOpen = 4,
    errCannotRead = 5,
    errCannotWrite = 6,
    errDiskFull = 7,
    errDivisionFormat = 8,
    errFileFormat = 9,
    errTooManyInstruments = 10,
    errTooManyChannels = 11,
    errSameName = 12,
    // Codes of this platform: divisors and ranges the time base cannot take,
    // and track shapes that cannot be converted.
    errTempoZero = 13,
    errTimeBase = 14,
    errSetTempoZero = 15,
    errDeltaTooLarge = 16,
    errNoTracks = 17,
    errNoRunningStatus = 18,
    errStringsTooLong = 19,
    errClockZero = 20,
    errTargetIsMidi = 21,
    errStatusInData = 22,
    errorCount = 22
};

struct ErrorCode {
    const char* message;  // print format with at most one placeholder
    bool takesArgument;
};

// Entry n - 1 belongs to error n.
extern const ErrorCode errorTable[errorCount];

struct ReportState {
    bool jobOk = true;
    bool misuse = false;      // errors 1 and 2: the command line was wrong
};
extern ReportState reports;

// Prints "\nError XX%02d : %s\n" and clears jobOk. Never ends the program.
void reportError(int code);
void reportError(int code, char argument);
void reportError(int code, const std::string& argument);

inline bool jobOk() { return reports.jobOk; }
inline void clearJobOk() { reports.jobOk = false; }

// A numbered file error (4 to 7) with its reason: the console line as
// reportError prints it, naming `shownName` (codes 4 to 6), then
// "pelkon: cannot open|read|write PATH: REASON" on standard error, with the
// path as given and the system's text for `error` (an errno value).
void reportFileError(int code, const std::string& shownName, const std::string& path, int error);

}  // namespace pelkon
