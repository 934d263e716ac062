/*
 * Turns a failure into up to three outputs: a numbered line on the console, plainer words on
 * standard error, and a record in the shared reports. The numbered reports go through printReport,
 * which fills the message, marks the job as failed and keeps the failure; the variants differ in
 * whose words follow on standard error. Failures without a number skip the console line but fill
 * the same record. Only the first failure is kept, so its facts have to be stored before its
 * words.
 */
#include "job/errors.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "job/job.h"
#include "platform/console.h"
#include "platform/option_parser.h"
#include "platform/platform.h"

namespace pelkon {

// A code is its row plus one, so rows may not be reordered: error 10 is errorTable[9], the
// instrument limit. New entries go at the same index in both tables. With fewer rows than
// errorCount this still compiles, but leaves a null message for fill to read.
const ErrorCode errorTable[errorCount] = {
    {"Unknown switch - /%c", true},
    {"':' missing in switch /%c", true},
    {"Memory allocation error -%s", true},
    {"Cannot open file - %s", true},
    {"Cannot read file - %s", true},
    {"Cannot write file - %s", true},
    {"Disk full", false},
    {"Not recognized second format of DIVISION", false},
    {"Unknown file format", false},
    {"Instrument number exceeds 128", false},
    {"Not enough channel", false},
    {"Same filename for source and target", false},
    {"Music tempo of 0 gives no time base", false},
    {"Division and tempo give less than one tick per second", false},
    {"Set Tempo of 0 microseconds per quarter note", false},
    {"Delta time too large for the music file", false},
    {"Format 1 file without tracks", false},
    {"Data byte without running status", false},
    {"Title, composer and remark too long for the music file", false},
    {"System clock speed of 0 puts every note at time 0", false},
    {"Target is a Standard MIDI File - %s", true},
    {"Byte with bit 7 set where a data byte belongs - %s", true},
};

// Beside errorTable, entry for entry.
const ErrorWords errorWords[errorCount] = {
    {"unknown switch /%c", false},
    {"switch /%c needs ':' and a number", false},
    {"not enough memory (%s)", true},
    {"cannot open %s", true},
    {"cannot read %s", true},
    {"cannot write %s", true},
    {"the disk is full", true},
    {"the division counts SMPTE frames, which cannot be converted", true},
    {"unknown file format", true},
    {"more than 128 instruments", true},
    {"more than 16 pairs of track and channel, one output channel each", true},
    {"the source and the target are the same file", true},
    {"a music tempo of 0 (/T:0) gives no time base", true},
    {"the division and the tempo give less than one tick per second", true},
    {"a Set Tempo of 0 microseconds per quarter note", true},
    {"a delta time too large for the music file", true},
    {"a format 1 file without tracks", true},
    {"a data byte without running status", true},
    {"title, composer and remark too long for the music file", true},
    {"a system clock speed of 0 (/C:0) puts every note at time 0", false},
    {"the target %T is a Standard MIDI File, kept as it is (are the names swapped?)", true},
    {"a byte with bit 7 set where a data byte belongs (%s)", true},
};

ReportState reports;

namespace {

bool knownCode(int code) {
    return code >= 1 && code <= errorCount;
}

// Accepts any number, so the console line can be printed for a code outside the table; such a code
// gets no words from sayOnStandardError.
const char* messageOf(int code) {
    return knownCode(code) ? errorTable[code - 1].message : "Unknown error";
}

// `format` with its one placeholder filled: `%c` or `%s` by `argument`
// (a '\0' character ends the text there), `%T` by the target as typed.
std::string fill(const char* format, const std::string& argument) {
    std::string text;
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && (p[1] == 'c' || p[1] == 's' || p[1] == 'T')) {
            // With no character to show, the text ends before the placeholder: "Unknown switch -
            // /%c" becomes "Unknown switch - /".
            if (p[1] == 'c' && argument.empty()) break;
            text += p[1] == 'T' ? job.targetPath : argument;
            // The rest is copied unscanned, so a second placeholder would stay as typed, and a '%'
            // inside the argument is never taken for one.
            text += p + 2;
            break;
        }
        text.push_back(*p);
    }
    return text;
}

// "SOURCE: " while the source is known, else nothing.
std::string sourcePrefix() {
    return job.sourcePath.empty() ? std::string() : job.sourcePath + ": ";
}

// The first failure only; the words of a numbered one follow its console line.
void keepFailure(int code, const std::string& consoleWords) {
    FailureFacts& kept = reports.failure;
    if (kept.kept) return;
    kept.number = code;
    kept.consoleWords = consoleWords;
    kept.kept = true;
}

// Does nothing until keepFailure has run, and never replaces words already kept, so a later
// failure leaves the first one's account alone.
void keepFailureWords(const std::string& words) {
    FailureFacts& kept = reports.failure;
    if (kept.kept && kept.words.empty()) kept.words = words;
}

void sayOnStandardError(int code, const std::string& argument) {
    if (!knownCode(code)) return;
    const ErrorWords& entry = errorWords[code - 1];
    if (!entry.words) return;  // a code added without its words says nothing here
    std::string words = fill(entry.words, argument) + " (error " + std::to_string(code) + ")";
    // Kept before the console check below, so the record has the words even when nothing is
    // printed here. The source prefix is left out of the record.
    keepFailureWords(words);
    // Where both outputs end up in one place, the numbered console line has already told the
    // failure.
    if (consoleSharesErrorOutput()) return;
    printDiagnostic((entry.namesSource ? sourcePrefix() : std::string()) + words);
}

// The numbered line on the console, then, when `withWords`, its words on
// standard error.
void printReport(int code, const std::string& argument, bool withWords) {
    std::string consoleWords = fill(messageOf(code), argument);
    consolePrint("\nError XX%02d : %s\n", code, consoleWords.c_str());
    reports.jobOk = false;
    if (code == errUnknownSwitch || code == errColonMissing) reports.misuse = true;
    keepFailure(code, consoleWords);
    if (withWords) sayOnStandardError(code, argument);
}

}  // namespace

void reportError(int code) {
    printReport(code, std::string(), true);
}

void reportError(int code, char argument) {
    // An empty string, not a one-character string holding '\0', is what makes fill stop at the
    // placeholder.
    printReport(code, argument == '\0' ? std::string() : std::string(1, argument), true);
}

void reportError(int code, const std::string& argument) {
    printReport(code, argument, true);
}

// The code must have words in errorWords, since they are read here without the checks of
// sayOnStandardError. The console shows shownName, while the diagnostic shows path.
void reportFileError(int code, const std::string& shownName, const std::string& path, int error) {
    // The system's reason takes the place of the words, on every standard
    // error: "pelkon: cannot open|read|write PATH: REASON".
    printReport(code, code == errDiskFull ? std::string() : shownName, false);
    // A full disk keeps its own number and console line, but its words come from the "cannot write
    // %s" entry, which has room for the path.
    int wordsOf = code == errDiskFull ? errCannotWrite : code;
    // A read that found the file shorter than it was has no errno.
    const char* reason = error != 0 ? std::strerror(error) : "the file ended early";
    std::string words = fill(errorWords[wordsOf - 1].words, path) + ": " + reason;
    keepFailureWords(words);
    printDiagnostic(words);
}

// The line is printed as given, with neither source prefix nor error number.
void reportErrorSaying(int code, const std::string& argument, const std::string& line) {
    printReport(code, argument, false);
    printDiagnostic(line);
}

void reportErrorWithWords(int code, const std::string& argument, const std::string& words) {
    printReport(code, argument, false);
    keepFailureWords(words + " (error " + std::to_string(code) + ")");
    printDiagnostic(sourcePrefix() + words + " (error " + std::to_string(code) + ")");
}

void tellAboutSource(const std::string& words) {
    printDiagnostic(sourcePrefix() + words);
}

void reportFailure(const std::string& words) {
    clearJobOk();
    keepFailure(0, std::string());
    keepFailureWords(words);
    tellAboutSource(words);
}

// For a failure the console has already shown: consoleWords are only recorded, under number 0, and
// standard error repeats the failure only when it is separate from the console.
void reportToldFailure(const std::string& words, const std::string& consoleWords) {
    clearJobOk();
    keepFailure(0, consoleWords);
    keepFailureWords(words);
    if (!consoleSharesErrorOutput()) tellAboutSource(words);
}

// Leaves the reports untouched. The hint is written raw by pointer and length, so its newline is
// added by hand.
void reportUsageError(const std::string& words) {
    printDiagnostic(words);
    std::string hint = usageHint("pelkon") + "\n";
    platform().errorWrite(hint.data(), hint.size());
}

}  // namespace pelkon
