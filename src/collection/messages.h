// What the collection says beside its result lines: "pelkon: ..." lines on
// standard error, written at once and never through the console.
#pragma once

#include <string>

namespace pelkon {

// "pelkon: MESSAGE" as one line on standard error, the message escaped whole
// (platform/escape.h): pass names as they are, never escaped beforehand.
void sayError(const std::string& message);
// Standard output: on a terminal, text taken from files (names, listings)
// shows its control bytes as '.', as the console does, so it can never act
// as a control sequence; pipes and files get the bytes as they are.
void writeOutput(const std::string& text);
// A job's console (-v) on standard output, at a terminal or not, with every
// control byte but the line end shown as '.', as the terminal writer shows
// it (platform/terminal.h).
void writeListing(const std::string& text);
// A result line, a summary or the answers' map lines, on standard output.
void writeResult(const std::string& text);
// -q: writeResult and writeOutput write nothing.
void setResultsQuiet(bool on);
// All of `text` to a descriptor, as far as it takes it.
void writeAll(int fd, const std::string& text);

}  // namespace pelkon
