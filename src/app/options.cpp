/*
 * Turns pelkon's dash options into settings of the run, and prints the help and version texts. One
 * table drives the parsing: readPelkonArguments yields a list of parsed arguments,
 * checkDashOptions goes over the whole list, and takeDashOption then stores one option at a time.
 * The check has to come first, because takeDashOption validates nothing. Results land in shared
 * state: timing and job for accepted options, reports.misuse for a refused command line.
 */
#include "app/options.h"

#include "app/cmdline.h"
#include "convert/time_base.h"
#include "job/errors.h"
#include "job/job.h"
#include "platform/console.h"
#include "platform/version.h"

namespace pelkon {

namespace {

// Opens with a blank line because printHelp puts it straight after the usage text. The options
// from optTargetDir on are left out here; runPelkon writes kCollectionHelp after this text.
const char kHelp[] =
    "\n"
    "Options (before --; after it every argument is a file name), as getopt_long\n"
    "reads them: -nq bundled, --name=VALUE or --name VALUE, a unique prefix of a\n"
    "long name (--instr=FILE):\n"
    "  --instruments FILE, --instruments=FILE\n"
    "                      answer the instrument prompts from the map FILE, one\n"
    "                      entry a line, a key and one or more names (tried in\n"
    "                      order, the first found answers; \"quoted\" for a\n"
    "                      blank); keys, the most specific winning:\n"
    "                      TRACK:PROGRAM, chNN:PROGRAM, chNN (or drums for\n"
    "                      ch09), PROGRAM, * (in the names of chNN and * each\n"
    "                      run of # becomes the program number); a channel\n"
    "                      entry gives its channel an instrument of its own; a\n"
    "                      channel that plays without a program change gets the\n"
    "                      answer for program 0 (the drum channel, ch09, only\n"
    "                      from drums or ch09 entries); the drum channel given a\n"
    "                      melody by * or PROGRAM is told on standard error; a\n"
    "                      program the map does not cover is asked as usual\n"
    "  -n, --dry-run       convert nothing and make no file: one line for each\n"
    "                      instrument the conversion needs (track, channel,\n"
    "                      program, program changes, the answer or ?, the file\n"
    "                      or not found), then the output channels and the\n"
    "                      duration; map lines that answer nothing are named on\n"
    "                      standard error; the KBX name may be left out; exit 0\n"
    "                      when nothing would be asked and every file is found\n"
    "  --exact-timing      time every event from the source's exact tempo map,\n"
    "                      each within half a clock tick\n"
    "      --json          with -n: the plan as one JSON line (see the man page)\n"
    "  -q, --quiet         write nothing on standard output but the prompts\n"
    "                      that must be asked (no banner, no listing); failures\n"
    "                      still on standard error; the same KBX file\n"
    "  -h, --help          show this help\n"
    "      --version       show the version\n"
    "\n"
    "Instrument files (NAME.TVQ) are looked for in the current directory, then\n"
    "in each directory of SOUND, separated by ':' or ';'.\n"
    "\n"
    "Exit status: 0 converted (and --help, --version); 1 the conversion failed;\n"
    "2 the command line was wrong (a switch or option, a missing name, /C:0, a\n"
    "bad instrument map). Standard output that cannot be written (a full disk)\n"
    "is said on standard error, exit status 1; a KBX file made stays. A signal\n"
    "ends the run by that same signal (a shell shows 128+N). With --dry-run: 0\n"
    "nothing would be asked and every instrument file is found, 1 otherwise.\n";

}  // namespace

// Each row holds the id, the one-letter form ('\0' for none), the long name, and whether a value
// follows. A new option needs its row here, its enumerator, and a place in the checks below.
const std::vector<KnownOption> kPelkonOptions = {
    {optHelp, 'h', "help", false},
    {optVersion, '\0', "version", false},
    {optDryRun, 'n', "dry-run", false},
    {optExactTiming, '\0', "exact-timing", false},
    {optInstruments, '\0', "instruments", true},
    {optQuiet, 'q', "quiet", false},
    {optJson, '\0', "json", false},
    {optTargetDir, 't', "target-directory", true},
    {optJobs, 'j', "jobs", true},
    {optUpdate, 'u', "update", false},
    {optVerbose, 'v', "verbose", false},
    {optExclude, '\0', "exclude", true},
    {optFilesFrom, '\0', "files-from", true},
    {optNull, '0', "null", false},
};

std::vector<ParsedArgument> readPelkonArguments(int argc, char** argv) {
    return parseArguments(argc, argv, kPelkonOptions);
}

// Only reports and marks the run as misused; it does not exit, so the caller has to stop by
// itself.
void refuseCommandLine(const std::string& what) {
    reportUsage("pelkon", what);
    reports.misuse = true;
}

// Stops at the first refusal in command-line order, so one run gives one message: "--json --jobs
// 4" is refused for --json and never gets to --jobs.
bool checkDashOptions(const std::vector<ParsedArgument>& parsed) {
    // A parse failure travels inside the list, with its message as the value, so it is looked for
    // before any option is judged.
    if (const ParsedArgument* error = parseError(parsed)) {
        refuseCommandLine(error->value);
        return false;
    }
    for (const ParsedArgument& option : parsed) {
        if (option.kind != ParsedArgument::option) continue;
        // "--instruments=" parses with an empty value, which the job would otherwise take as its
        // map path.
        if (option.id == optInstruments && option.value.empty()) {
            refuseCommandLine("option '" + option.spelled + "' needs a file name");
            return false;
        }
        // The whole list is searched, so "--json -n" passes as well as "-n --json".
        if (option.id == optJson && !hasOption(parsed, optDryRun)) {
            refuseCommandLine("option '--json' goes with -n or with -t DIR");
            return false;
        }
        // Relies on the order of PelkonOption: every enumerator from optTargetDir on is refused,
        // so --jobs is, while optJson, just before it, is not. An option meant for the single form
        // must be declared above optTargetDir.
        if (option.id >= optTargetDir) {
            refuseCommandLine("option '" + option.spelled + "' goes with -t DIR (a whole collection)");
            return false;
        }
    }
    return true;
}

// Switches are only ever turned on, so repeating one changes nothing; of several --instruments the
// last one taken wins.
void takeDashOption(const ParsedArgument& option) {
    switch (option.id) {
        case optExactTiming:
            timing.exactTiming = true;
            break;
        case optDryRun:
            job.dryRun = true;
            break;
        case optInstruments:
            job.instrumentMapPath = option.value;
            break;
        // --json ends up here too and leaves the job unchanged.
        default:  // the driver's own (help, version, quiet)
            break;
    }
}

void printHelp() {
    printUsage();
    // Passed as an argument, not as the format, so a percent sign added to the text would print as
    // it is.
    consolePrint("%s", kHelp);
}

void printVersion() {
    consolePrint("pelkon %s\n%s", PELKON_VERSION, kVersionNotice);
}

}  // namespace pelkon
