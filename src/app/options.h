// Options that begin with a dash, beside the slash switches: the instrument
// map, exact timing, help and version.
#pragma once

#include <string>

namespace pelkon {

// An argument that begins with '-' other than a lone "-" (a file name) and
// "--" (the end of switches and options).
bool isDashOption(const std::string& arg);
// Takes the option argv[i], moving `i` past a value given as the next
// argument. False after refusing it: the usage text on the console and one
// line on standard error saying why. --help, -h and --version never come
// here: the driver answers them before the command line is read.
bool takeDashOption(int argc, char** argv, int& i);

// --help and -h: the usage text, every option, SOUND and the exit statuses.
void printHelp();
// --version: the one version string of pelkon, kbxdump and the man pages.
void printVersion();

}  // namespace pelkon
