#include "job/errors.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/console.h"

namespace pelkon {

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

ReportState reports;

namespace {

void printReport(int code, const std::string& message) {
    consolePrint("\nError XX%02d : %s\n", code, message.c_str());
    reports.jobOk = false;
    if (code == errUnknownSwitch || code == errColonMissing) reports.misuse = true;
}

const char* messageOf(int code) {
    return (code >= 1 && code <= errorCount) ? errorTable[code - 1].message : "Unknown error";
}

}  // namespace

void reportError(int code) {
    printReport(code, messageOf(code));
}

void reportError(int code, char argument) {
    // "%c" with the end of the text as its character ends the message there.
    std::string message;
    for (const char* p = messageOf(code); *p; ++p) {
        if (p[0] == '%' && p[1] == 'c') {
            if (argument == '\0') break;
            message.push_back(argument);
            message += p + 2;
            break;
        }
        message.push_back(*p);
    }
    printReport(code, message);
}

void reportError(int code, const std::string& argument) {
    std::string message;
    const char* format = messageOf(code);
    for (const char* p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            message += argument;
            message += p + 2;
            break;
        }
        message.push_back(*p);
    }
    printReport(code, message);
}

void reportFileError(int code, const std::string& shownName, const std::string& path, int error) {
    if (code == errDiskFull) {
        reportError(code);
    } else {
        reportError(code, shownName);
    }
    const char* verb = code == errCannotOpen ? "open" : code == errCannotRead ? "read" : "write";
    // A read that found the file shorter than it was has no errno.
    const char* reason = error != 0 ? std::strerror(error) : "the file ended early";
    printDiagnostic(std::string("cannot ") + verb + " " + path + ": " + reason);
}

}  // namespace pelkon
