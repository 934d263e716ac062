/*
 * Turns the command line into a filled Options record, or into an exit status once the help, the
 * version or a complaint has been written. Data goes through in three passes: the parsed arguments
 * are searched for help and version, then stored one by one with each value checked alone, then
 * the options are checked against one another. Both checking passes answer -1 for "go on", which
 * no exit status uses, and the first complaint ends the run. The default number of jobs is filled
 * in after the last pass, since until then 0 means that -j was not given.
 */
#include "kbxdump/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "kbx_out/kbx_format.h"
#include "kbxdump/common/streams.h"
#include "kbxdump/kbx/kbx_reader.h"
#include "platform/option_parser.h"
#include "platform/process.h"
#include "platform/version.h"

namespace pelkon::kbxdump {

namespace {

const char kStdio[] = "-";

// Returns the status as well as reporting, so that a check can complain and leave in one return
// statement.
int misuse(const std::string& message) {
    reportUsage("kbxdump", message);
    return kExitMisuse;
}

// A decimal number of milliseconds: digits with at most one '.', nothing else.
bool readMillis(const std::string& text, double& ms) {
    // Counting first keeps out what strtod would also take: signs, exponents, hexadecimal, "inf"
    // and "nan". "2.5", ".5" and "5." pass; "", "." and "1.2.3" do not.
    std::size_t digits = 0, dots = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++dots;
        } else {
            return false;
        }
    }
    if (digits == 0 || dots > 1) return false;
    ms = std::strtod(text.c_str(), nullptr);
    // A run of digits too long for a double becomes infinity and fails here too. `ms` is already
    // overwritten by then, so a caller must not use it after false.
    return ms <= 1e15;
}

// These ids tie the table below to the switch in takeOption; a new option needs an entry in each.
enum Option { optHelp, optVersion, optQuiet, optMidi, optSvg, optHtml, optSources, optSource, optTolerance, optJobs, optJson, optExclude };

// Id, short letter ('\0' for none), long name, and whether the option takes a value.
const std::vector<KnownOption> kOptions = {
    {optHelp, 'h', "help", false},      {optVersion, '\0', "version", false}, {optQuiet, 'q', "quiet", false},
    {optMidi, '\0', "midi", true},      {optSvg, '\0', "svg", true},          {optHtml, '\0', "html", true},
    {optSources, '\0', "sources", true}, {optSource, '\0', "source", true},
    {optTolerance, '\0', "tolerance", true}, {optJobs, 'j', "jobs", true},
    {optJson, '\0', "json", false},      {optExclude, '\0', "exclude", true},
};

// One option into `opt`; -1 when the run goes on, else the exit status.
int takeOption(const ParsedArgument& option, Options& opt) {
    const std::string& value = option.value;
    // A repeated option overwrites its earlier value, so the last one stands; the --exclude
    // patterns add up instead.
    switch (option.id) {
        case optQuiet:
            opt.quiet = true;
            break;
        case optJson:
            opt.json = true;
            break;
        case optExclude:
            if (value.empty()) return misuse("option '--exclude' needs a pattern");
            opt.excludes.push_back(value);
            break;
        case optMidi:
            if (value.empty()) return misuse("option '--midi' needs a file name");
            opt.midiOut = value;
            break;
        case optSvg:
            if (value.empty()) return misuse("option '--svg' needs a file name");
            opt.svgOut = value;
            break;
        case optHtml:
            // A report is a folder of files, so "-" cannot stand for it as it can for --midi and
            // --svg.
            if (value.empty() || value == kStdio) return misuse("option '--html' needs a folder name");
            opt.htmlOut = value;
            break;
        case optSources:
            if (value.empty()) return misuse("option '--sources' needs a folder name");
            opt.sources = value;
            break;
        case optSource:
            if (value.empty()) return misuse("option '--source' needs a file name");
            opt.source = value;
            break;
        case optTolerance:
            if (!readMillis(value, opt.toleranceMs)) {
                return misuse("option '--tolerance' needs a number of milliseconds, such as 50 or 2.5");
            }
            // Kept apart from the number because the default is a valid tolerance too:
            // checkCombinations must notice an explicit --tolerance even when it repeats the
            // default.
            opt.toleranceGiven = true;
            break;
        case optJobs: {
            char* end = nullptr;
            // An empty value skips strtoul and leaves `end` null; n is then 0.
            unsigned long n = value.empty() ? 0 : std::strtoul(value.c_str(), &end, 10);
            // The order matters: n == 0 is tested first, so `*end` is not read while `end` is
            // null. "8x" gives n = 8 with `end` at the 'x' and is refused, and a number too large
            // for the type comes back as its maximum, above 256. strtoul accepts a sign, so a
            // leading one is refused separately.
            if (n == 0 || *end != '\0' || n > 256 || value[0] == '-' || value[0] == '+') {
                return misuse("option '" + option.spelled + "' needs a number of files from 1 to 256");
            }
            opt.jobs = static_cast<unsigned>(n);
            break;
        }
        // Help and version end here without effect; readOptions has answered them before it calls
        // this.
        default:
            break;
    }
    return -1;
}

// Whether a name stands for a file on disk, neither left out nor a standard stream.
bool named(const std::string& name) {
    return !name.empty() && name != kStdio;
}

// Two names of one file among the ones that are read and written.
std::optional<std::string> clash(const Options& opt) {
    // Empty names and "-" never clash here; checkCombinations deals with two uses of a standard
    // stream itself.
    auto same = [](const std::string& a, const std::string& b) { return named(a) && named(b) && sameFile(a, b); };
    for (const std::string* out : {&opt.midiOut, &opt.svgOut}) {
        if (!named(*out)) continue;
        for (const std::string& in : opt.inputs) {
            if (same(in, *out)) return "'" + *out + "' is the input file; it is not replaced";
        }
        if (same(opt.source, *out)) return "'" + *out + "' is the source file; it is not replaced";
    }
    if (same(opt.midiOut, opt.svgOut)) return "--midi and --svg name one file ('" + opt.svgOut + "')";
    // A MIDI file or a KBX file is never taken for an old picture, nor a KBX
    // file for an old export.
    const std::string kbx(kKbxMagic, sizeof kKbxMagic), midi(kMidiFileMagic, sizeof kMidiFileMagic);
    // Standard output and an absent --svg have no old content to look at, so the head stays empty.
    std::string svgHead = named(opt.svgOut) ? firstBytes(opt.svgOut, kMagicBytes) : "";
    if (svgHead == midi || svgHead == kbx) {
        return "'" + opt.svgOut + "' is a " + (svgHead == midi ? "MIDI" : "KBX") + " file; --svg does not replace it";
    }
    // Only a KBX file is protected here: an existing MIDI file is what an earlier export leaves,
    // and --midi may replace it.
    if (named(opt.midiOut) && firstBytes(opt.midiOut, kMagicBytes) == kbx) {
        return "'" + opt.midiOut + "' is a KBX file; --midi does not replace it";
    }
    return std::nullopt;
}

// Returns -1 when the options fit together, else the misuse status. Later checks lean on earlier
// ones, so their order counts.
int checkCombinations(const Options& opt) {
    if (opt.inputs.empty()) return misuse(opt.sources.empty() ? "no KBX file named" : "no KBX file or folder named");
    if (!opt.sources.empty()) {
        if (!opt.source.empty()) return misuse("--source and --sources do not go together");
        if (opt.writes()) return misuse("--midi and --svg take one KBX file, not --sources");
        if (std::count(opt.inputs.begin(), opt.inputs.end(), kStdio) > 0) return misuse("--sources reads files, not standard input");
    } else if (opt.jobs != 0) {
        // takeOption refuses 0, so a nonzero count here proves that -j was given.
        return misuse("-j goes with --sources");
    }
    if (!opt.excludes.empty() && opt.sources.empty()) return misuse("--exclude goes with --sources");
    // With --sources an export was already refused above, so the writes() test matters for
    // --source alone.
    if (opt.json && ((opt.source.empty() && opt.sources.empty()) || opt.writes())) {
        return misuse("--json goes with --sources or --source (not with --midi or --svg)");
    }
    if (opt.toleranceGiven && opt.source.empty() && opt.sources.empty()) {
        return misuse("--tolerance goes with --source or --sources");
    }
    if (!opt.htmlOut.empty() && opt.sources.empty() && (opt.source.empty() || opt.inputs.size() != 1)) {
        return misuse("--html goes with --sources, or with --source and one KBX file");
    }
    // More than one input guarantees that inputs[1] exists for the message.
    if (opt.writes() && opt.inputs.size() > 1) {
        return misuse("--midi and --svg take one KBX file ('" + opt.inputs[1] + "' is one too many)");
    }
    if (opt.midiOut == kStdio && opt.svgOut == kStdio) return misuse("--midi and --svg cannot both write to standard output");
    // The source counts along with the inputs: "--source - -" would read the stream twice and
    // gives 2.
    auto fromStdin = std::count(opt.inputs.begin(), opt.inputs.end(), kStdio) + (opt.source == kStdio ? 1 : 0);
    if (fromStdin > 1) return misuse("standard input ('-') can be read only once");
    // By now an export has exactly one input, and the two outputs are not both "-".
    if (auto problem = clash(opt)) return misuse(*problem);
    return -1;
}

}  // namespace

// The limits and defaults are spelled out as plain text, so a change to the -j range in takeOption
// or to the default tolerance has to be repeated here.
const char kUsage[] =
    "Usage: kbxdump [-q] [--source SONG.mid [--tolerance MS]] [--midi OUT.mid]\n"
    "               [--svg ROLL.svg] [--html REPORT_DIR] FILE.kbx...\n"
    "       kbxdump [-q] --sources MIDI_DIR [--tolerance MS] [-j N]\n"
    "               [--html REPORT_DIR] KBX...\n"
    "Lists a KBX music file (header, strings, instruments, every event with its\n"
    "time, and a summary) and checks that it is well-formed. Several files are\n"
    "listed one after another, each under a heading line; \"-\" is standard input.\n"
    "\n"
    "  --source SONG.mid    compare with the MIDI file the KBX file was made from:\n"
    "                       each output channel's source track and channel, its\n"
    "                       timing against the source's exact times, the drift\n"
    "                       at the last note, and the timing verdict; printed\n"
    "                       instead of the listing. With --midi, the export\n"
    "                       plays as the source does (source channels and\n"
    "                       programs); with --svg, the roll names the programs\n"
    "                       and drums and draws the bars\n"
    "  --sources MIDI_DIR   compare each KBX file (a folder: every .kbx file in it,\n"
    "                       at any depth) with the MIDI file of the same path\n"
    "                       below MIDI_DIR (.mid, .midi, .kar or .smf, any case):\n"
    "                       one line per file, then a summary; with a folder, a\n"
    "                       line \"MIDI: no KBX file\" too for each MIDI file\n"
    "                       below MIDI_DIR that has no KBX file in it\n"
    "  --tolerance MS       with --source or --sources, how far in milliseconds\n"
    "                       (a decimal number) an event may lie from its source\n"
    "                       time; farther is \"timing off\" (default 50)\n"
    "  -j N                 with --sources, check N files at a time, 1 to 256\n"
    "                       (default: the processors it may run on; the lines\n"
    "                       in order, the same whatever N)\n"
    "  --midi OUT.mid       write the music as a format 0 Standard MIDI File\n"
    "                       instead of listing it (\"-\": standard output)\n"
    "  --svg ROLL.svg       draw the music as an SVG piano roll instead of listing\n"
    "                       it (\"-\": standard output); with --source, the source's\n"
    "                       notes too, as outlines\n"
    "  --html REPORT_DIR    with --sources, or --source and one KBX file, also\n"
    "                       write a report page, REPORT_DIR/index.html, and a\n"
    "                       piano roll per file\n"
    "  --exclude PATTERN    with --sources, leave out the files whose base name or\n"
    "                       path below the folder matches the shell PATTERN (the\n"
    "                       KBX file's or its source's; several may be given)\n"
    "  --json               with --sources or --source: one JSON line per pair\n"
    "                       (kbx, source, duration, drift, the differences, channels,\n"
    "                       matched, well_formed, added program changes, timing_off,\n"
    "                       problem), then a summary line\n"
    "  -q, --quiet          list nothing; only check the file\n"
    "  -h, --help           show this text\n"
    "      --version        show the version\n"
    "\n"
    "pelkon's default timing drifts: the file format's fixed arithmetic puts the\n"
    "notes of a long piece early or late, seconds in the end, and such a check\n"
    "says \"timing off\". A conversion with pelkon --exact-timing keeps every\n"
    "note within one clock tick of its source time and passes the default\n"
    "tolerance.\n"
    "\n"
    "--midi and --svg take one KBX file. Anomalies go to standard error as\n"
    "\"kbxdump: offset N: ...\" (with several files, \"kbxdump: FILE: offset N: ...\").\n"
    "Exit status: 0 well-formed (and matching the source, timing within the\n"
    "tolerance), 1 not well-formed, not matching the source, timing off, a source\n"
    "or a KBX file missing, or a file could not be read or written, 2 wrong\n"
    "usage; with several files the worst of them.\n";

bool Options::usesStandardOutput() const {
    // Tested before `quiet`, which silences the listing but not an export: "-q --midi -" still
    // writes to standard output.
    if (midiOut == kStdio || svgOut == kStdio) return true;
    // An export to a file takes the place of the listing, which leaves standard output unused.
    return !quiet && !writes();
}

int readOptions(int argc, char** argv, Options& opt) {
    std::vector<ParsedArgument> parsed = parseArguments(argc, argv, kOptions);
    // --help and --version are answered whatever follows them.
    if (hasOption(parsed, optHelp)) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (hasOption(parsed, optVersion)) {
        std::printf("kbxdump (pelkon) %s\n%s", PELKON_VERSION, kVersionNotice);
        return kExitOk;
    }
    for (const ParsedArgument& arg : parsed) {
        // Parse errors arrive as entries in the list, with the message as their value, so the
        // leftmost problem is the one reported.
        if (arg.kind == ParsedArgument::error) return misuse(arg.value);
        if (arg.kind == ParsedArgument::operand) {
            opt.inputs.push_back(arg.value);
        } else if (int status = takeOption(arg, opt); status >= 0) {
            return status;
        }
    }
    int status = checkCombinations(opt);
    // Must come after checkCombinations, which would otherwise take the filled-in count for a -j
    // without --sources. The cap is the upper limit of -j: 300 processors give 256 jobs.
    if (opt.jobs == 0) opt.jobs = std::min(processorCount(), 256u);
    return status;
}

}  // namespace pelkon::kbxdump
