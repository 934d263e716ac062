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

// What error n means in words, for the line on standard error:
// "pelkon: SOURCE: WORDS (error N)". `%c` and `%s` take the report's
// argument, `%T` the target as typed. Errors of the command line itself name
// no source.
struct ErrorWords {
    const char* words;
    bool namesSource;
};
extern const ErrorWords errorWords[errorCount];

// The job's first failure, kept for whoever runs the job (a collection's
// result line) as the console and standard error tell it.
struct FailureFacts {
    bool kept = false;
    int number = 0;             // the numbered error, 0 for a failure without one
    std::string consoleWords;   // "Unknown file format"; for one without a number, the console's own words or ""
    std::string words;          // its words on standard error, without "pelkon: SOURCE: "
};

struct ReportState {
    bool jobOk = true;
    bool misuse = false;      // errors 1 and 2: the command line was wrong
    FailureFacts failure;
};
extern ReportState reports;

// Prints "\nError XX%02d : %s\n" and clears jobOk. Never ends the program.
// The line of errorWords goes to standard error as well, unless standard
// error is the same file as standard output (the numbered line is there).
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

// A numbered error whose line on standard error is `line` as it is
// ("pelkon: LINE"), in place of the table's words.
void reportErrorSaying(int code, const std::string& argument, const std::string& line);

// A numbered error whose line on standard error says more than the table's
// words: "pelkon: SOURCE: WORDS (error N)", on every standard error.
void reportErrorWithWords(int code, const std::string& argument, const std::string& words);

// Failures without a number. "pelkon: SOURCE: WORDS" on standard error
// (just "pelkon: WORDS" before the source is known); jobOk is cleared.
// A failure the console has told already in its own words (the format 2
// refusal) is not repeated on a standard error that is standard output.
void reportFailure(const std::string& words);
// `consoleWords`: what the console said of it, without its leading blank.
void reportToldFailure(const std::string& words, const std::string& consoleWords);
// A wrong command line: "pelkon: WORDS", then "Try 'pelkon --help' for
// more information.".
void reportUsageError(const std::string& words);
// The line on standard error about the source as typed, whatever the job's
// state: "pelkon: SOURCE: WORDS".
void tellAboutSource(const std::string& words);

}  // namespace pelkon
