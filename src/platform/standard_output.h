// Standard output's write failures, one rule for pelkon and kbxdump: every
// writer of descriptor 1 notes a failed write here, and the program's end
// flushes and checks what is left, then says what was lost, as
// "PROGRAM: write error on standard output: REASON", with exit status 1.
// A file the run made and named already stays: only the text is lost.
#pragma once

#include <string>

#include "platform/platform.h"

namespace pelkon {

// A write to standard output failed with `error` (an errno value); the
// first one is kept.
void noteStandardOutputFailure(int error);

// Flushes the C library's stdout, then closes a copy of descriptor 1 (so a
// file system that reports errors at close does; the descriptor itself
// stays open for what the process writes while it ends). The errno value
// of the first failure, or 0 when everything went out.
int checkStandardOutput();

// For a KBX file written to standard output: descriptor 1 copied to a new
// descriptor (closed on exec), which is returned, and standard error put in
// its place, so that the console goes to standard error.
SysResult moveStandardOutputAside();

// The end of main: 1 after writing the line above on standard error when
// standard output lost anything and `status` was 0, else `status`.
int finishStandardOutput(const std::string& program, int status);

}  // namespace pelkon
