// The process's standard streams as a collection's own messages use them:
// whole writes, whether one is a terminal and how wide, and a line read
// from standard input a byte at a time (nothing past the line is taken
// from a shared input), all through the platform (platform.h).
#pragma once

#include <cstddef>
#include <string>

namespace pelkon {

// Writes all of the bytes to `fd`, going on after a signal; false when a
// closed pipe or a full disk ends it (errno says which).
// Neither allocates.
bool writeStream(int fd, const std::string& text);
bool writeStream(int fd, const char* bytes, std::size_t count);

bool streamIsTerminal(int fd);
// The columns of the terminal on `fd`; 0 when it has no size.
unsigned terminalColumns(int fd);

// One line of standard input without its line end (LF or CR LF), cut at
// its first zero byte; false at the end of input with nothing read, or
// when `stopped` says so after a signal interrupted the read.
bool readInputLine(std::string& line, bool (*stopped)());

}  // namespace pelkon
