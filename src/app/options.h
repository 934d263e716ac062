// pelkon's dash options, beside the slash switches: one table for the
// single form and the collection form, read in getopt_long's rules
// (platform/option_parser.h), the help and the version.
#pragma once

#include <string>
#include <vector>

#include "platform/option_parser.h"

namespace pelkon {

enum PelkonOption {
    optHelp,
    optVersion,
    optDryRun,
    optExactTiming,
    optInstruments,
    optQuiet,
    optJson,  // with -n here; with -t too
    // The collection's own: refused in the single form.
    optTargetDir,
    optJobs,
    optUpdate,
    optVerbose,
    optExclude,
    optFilesFrom,
    optNull,
};

extern const std::vector<KnownOption> kPelkonOptions;

// The command line read by the table above.
std::vector<ParsedArgument> readPelkonArguments(int argc, char** argv);

// A wrong command line, said before anything else is printed: "pelkon:
// WHAT" and the hint on standard error, nothing on standard output.
void refuseCommandLine(const std::string& what);

// The single form's options checked before anything is printed: false
// after refusing an unknown or ambiguous one, a missing value or a
// collection option (refuseCommandLine).
bool checkDashOptions(const std::vector<ParsedArgument>& parsed);
// Takes one checked option for the job (help, version and quiet are the
// driver's).
void takeDashOption(const ParsedArgument& option);

// --help and -h: the usage text, every option, SOUND and the exit statuses.
void printHelp();
// --version: the one version string of pelkon, kbxdump and the man pages.
void printVersion();

}  // namespace pelkon
