// Console text for the run: formatted prints and line input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelkon {

// Quiet (-q): nothing but the prompts reaches the console; every other
// print is dropped, so standard error says what the console would have.
void setConsoleQuiet(bool on);
bool consoleQuiet();
// For a console no one will read (a collection's job without -v, whose
// standard output is /dev/null): its text is not even made. Nothing else
// changes, the answers to consoleIsTerminal and the like neither.
void discardConsoleText(bool on);

// printf-style print to the console.
void consolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void consoleWrite(const std::string& text);
void consoleWrite(const char* text, std::size_t length);
// One answer line without its line end, up to its first zero byte; false at
// the end of input.
bool consoleReadLine(std::string& line);
void consoleFlush();
bool consoleIsTerminal();
// Text for the person who answers: a prompt that waits for a line, or what
// precedes a prompt asked again. When standard input is a terminal but
// standard output is not (`pelkon a.mid b.kbx > log`), it also goes to
// standard error, where that person sees it; standard output gets it either
// way.
void consolePrompt(const char* text);
// "pelkon: MESSAGE" as one line on standard error, after the console text
// printed before it; MESSAGE escaped by the one rule (platform/escape.h).
void printDiagnostic(const std::string& message);
// A taker of the messages printDiagnostic is given, as they are (before
// any escaping): a collection's job keeps them as facts for its collection.
// When it returns true the message is taken and not written to standard
// error. nullptr (the default) for none.
using DiagnosticTaker = bool (*)(const std::string& message);
void setDiagnosticTaker(DiagnosticTaker taker);
// Whether text taken from the file (the listing's meta texts) shows every
// control byte, the line end too, as '.': always at a terminal, and where
// keepFileTextSafe(true) asks for it (a collection's job, whose console
// is shown line by line).
bool consoleKeepsTextSafe();
void keepFileTextSafe(bool on);
// True when standard error is the same file as standard output: a line
// that repeats the console's would show twice there. Never while quiet.
bool consoleSharesErrorOutput();
// For the interrupt handler (async-signal-safe): while a line is being read,
// ends the line the prompt stands on, on the terminal that shows it, so
// what follows the program starts on a fresh line.
void endWaitingPromptLine();
// Called before any other text goes out and before input is read (the
// on-screen counter catches up there).
void setBeforeOutputHook(void (*hook)());
// The status line of a live terminal (see ScreenWriter): `full`, or
// `brief` in a narrow window.
void consoleStatus(const char* full, std::size_t fullLength, const char* brief, std::size_t briefLength);

}  // namespace pelkon
