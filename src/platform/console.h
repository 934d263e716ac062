// Console text for the run: formatted prints and line input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelkon {

// printf-style print to the console.
void consolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void consoleWrite(const std::string& text);
void consoleWrite(const char* text, std::size_t length);
// One answer line without its line end, up to its first zero byte; false at
// the end of input.
bool consoleReadLine(std::string& line);
void consoleFlush();
bool consoleIsTerminal();
// Called before any other text goes out and before input is read (the
// on-screen counter catches up there).
void setBeforeOutputHook(void (*hook)());
// Grows with every print: tells whether anything was printed since.
uint64_t consoleOutputSerial();

}  // namespace pelkon
