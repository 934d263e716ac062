// The command line of the collection form, `pelkon [options] -t DIR
// SOURCE...`: the options that steer the collection, and the switches and
// options handed on to every file's job unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelkon {

struct CollectionOptions {
    std::string targetDir;
    unsigned jobs = 0;  // 0: one for each processor
    bool update = false;
    bool verbose = false;
    bool dryRun = false;
    bool quiet = false;                    // -q: no result lines, no summary
    bool json = false;                     // --json: the lines as JSON
    std::string mapPath;                   // --instruments, "" for none
    uint16_t clockRate = 64;               // /C:, /T: and --exact-timing, for the first pass
    uint16_t tempoBpm = 120;
    bool exactTiming = false;
    std::vector<std::string> passedOn;     // /C:, /T:, --exact-timing, --instruments=FILE
    std::vector<std::string> sources;
    std::vector<std::string> excludes;     // --exclude PATTERN, each
    std::string filesFrom;                 // --files-from FILE ("-": standard input), "" for none
    bool nullSeparated = false;            // -0: its names end with a zero byte, not a line end
};

// Whether the command line asks for the collection form: -t or
// --target-directory among its options.
bool wantsCollection(int argc, char** argv);
// Whether it asks for --help or -h (before any "--").
bool wantsHelpText(int argc, char** argv);

// Reads the command line. False after one line on standard error (or the
// numbered line of a bad switch) saying what is wrong: exit status 2.
bool readCollectionOptions(int argc, char** argv, CollectionOptions& options);

// The lines --help adds for the collection form.
extern const char kCollectionHelp[];

}  // namespace pelkon
