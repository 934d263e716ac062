// kbxdump's command line: the options, their checks, and the help text.
#pragma once

#include <string>
#include <vector>

#include "kbxdump/source/source_check.h"

namespace pelkon::kbxdump {

constexpr int kExitOk = 0;
constexpr int kExitBadFile = 1;
constexpr int kExitMisuse = 2;

struct Options {
    std::vector<std::string> inputs;  // KBX files; with --sources, folders too
    std::string source;               // --source SONG.mid
    std::string sources;              // --sources MIDI_DIR
    std::string midiOut;
    std::string svgOut;
    std::string htmlOut;  // --html REPORT_DIR
    unsigned jobs = 0;    // -j N; 0 until set: the processors the process may run on
    double toleranceMs = kDefaultToleranceMs;  // --tolerance MS
    bool toleranceGiven = false;
    bool quiet = false;
    std::vector<std::string> excludes;  // --exclude PATTERN, with --sources
    bool json = false;    // --json: with --sources or --source, JSON lines

    bool writes() const { return !midiOut.empty() || !svgOut.empty(); }
    // Whether the run writes to standard output.
    bool usesStandardOutput() const;
};

extern const char kUsage[];

// Reads the command line into `opt`. -1 when the run goes on; otherwise the
// exit status, with the help, the version or the complaint written.
int readOptions(int argc, char** argv, Options& opt);

}  // namespace pelkon::kbxdump
