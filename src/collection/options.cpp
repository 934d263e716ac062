/*
 * Turns the collection form's command line into a CollectionOptions, stopping at the first thing
 * it refuses. readCollectionOptions walks the parsed arguments in order and hands each to
 * takeOption, to takeSwitch or to the list of sources; checks that need the whole line, and the
 * default number of jobs, come after the loop. Slash switches and --exact-timing are kept twice,
 * as values for the collection and as text in passedOn for the jobs. A refusal is reported where
 * it is found and comes back as false, so callers add no message of their own.
 */
#include "collection/options.h"

#include <unistd.h>

#include "app/cmdline.h"
#include "app/options.h"
#include "collection/messages.h"
#include "job/errors.h"
#include "platform/console.h"
#include "platform/process.h"

namespace pelkon {

namespace {

// The result is false in every case, so a caller can report and fail in one return statement.
bool refuse(const std::string& why) {
    reportUsage("pelkon", why);
    return false;
}

// Takes decimal digits only: a sign, a space or a suffix is refused, and so is an empty text,
// which leaves the value at 0. `jobs` is changed only when the whole text has passed.
bool readJobs(const std::string& text, unsigned& jobs) {
    unsigned long value = 0;
    for (char c : text) {
        // The limit is tested before each digit is added, so the value never passes 100000 * 10 +
        // 9 and cannot overflow, however long the text is. A value that goes over with its last
        // digit, as "100001" does, is caught by the test after the loop.
        if (c < '0' || c > '9' || value > 100000) return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 100000) return false;
    jobs = static_cast<unsigned>(value);
    return true;
}

// A slash switch as the single-file form reads it; /P is refused here, as
// it would ask for the strings of every file.
bool takeSwitch(const std::string& arg, CollectionOptions& options) {
    // Only this copy is raised to upper case, and only its ASCII letters: "/c:64" is matched as
    // "/C:64", while passedOn gets it as typed.
    std::string upper = arg;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // A lone "/" has no letter; the zero byte in its place matches no switch and is reported as an
    // unknown one.
    char letter = upper.size() > 1 ? upper[1] : '\0';
    if (letter == 'P' && upper.size() == 2) return refuse("/P cannot be used with -t: it would ask for every file's strings");
    if (letter != 'C' && letter != 'T') {
        reportError(errUnknownSwitch, letter);
        consoleFlush();
        return false;
    }
    // Both "/C" and "/C64" stop here, so the number below can be read from index 3. For "/C:" that
    // index is the string's closing zero, and an empty text is read.
    if (upper.size() < 3 || upper[2] != ':') {
        reportError(errColonMissing, letter);
        consoleFlush();
        return false;
    }
    uint16_t value = readSwitchNumber(upper.c_str() + 3);
    if (letter == 'C' && value == 0) {
        reportError(errClockZero);
        consoleFlush();
        return false;
    }
    (letter == 'C' ? options.clockRate : options.tempoBpm) = value;
    // A repeated switch is passed on each time, in the order given, while the value stored above
    // is that of the last one.
    options.passedOn.push_back(arg);
    return true;
}

// A second slash marks a path: "/C:64" is a switch, "/music/a.mid" is a source. A file right below
// the root, such as "/a.mid", also reads as a switch unless it comes after the end of the options.
bool isSlashSwitch(const std::string& arg) {
    return !arg.empty() && arg[0] == '/' && arg.find('/', 1) == std::string::npos;
}

// One option; false after refusing it.
bool takeOption(const ParsedArgument& option, CollectionOptions& options) {
    const std::string& value = option.value;
    switch (option.id) {
        case optTargetDir:
            if (value.empty()) return refuse("option '" + option.spelled + "' needs a folder");
            // An empty targetDir means that none was given yet, which holds because an empty value
            // is refused first.
            if (!options.targetDir.empty()) return refuse("only one target folder may be given");
            options.targetDir = value;
            return true;
        case optJobs:
            // Since 0 is refused here, a 0 left in options.jobs can only mean that no number was
            // given.
            if (!readJobs(value, options.jobs)) {
                return refuse("option '" + option.spelled + "' needs a number of jobs from 1 to 100000");
            }
            return true;
        case optUpdate:
            options.update = true;
            return true;
        case optVerbose:
            options.verbose = true;
            return true;
        case optDryRun:
            options.dryRun = true;
            return true;
        case optQuiet:
            options.quiet = true;
            return true;
        case optJson:
            options.json = true;
            return true;
        case optFilesFrom:
            if (value.empty()) return refuse("option '" + option.spelled + "' needs a file name");
            // A later --files-from replaces an earlier one, whereas each --exclude adds to its
            // list.
            options.filesFrom = value;
            return true;
        case optNull:
            options.nullSeparated = true;
            return true;
        case optExclude:
            if (value.empty()) return refuse("option '" + option.spelled + "' needs a pattern");
            options.excludes.push_back(value);
            return true;
        case optExactTiming:
            options.exactTiming = true;
            // The jobs get this fixed spelling, whatever the command line used.
            options.passedOn.push_back("--exact-timing");
            return true;
        case optInstruments:
            if (value.empty()) return refuse("option '" + option.spelled + "' needs a file name");
            options.mapPath = value;  // loaded once, and handed to every job with the answers
            return true;
        default:  // help and version: answered before the command line is read
            return true;
    }
}

}  // namespace

// Parse errors are not looked at here; readCollectionOptions parses the line again and reports
// them.
bool wantsCollection(int argc, char** argv) {
    return hasOption(readPelkonArguments(argc, argv), optTargetDir);
}

bool wantsHelpText(int argc, char** argv) {
    return hasOption(readPelkonArguments(argc, argv), optHelp);
}

// After a refusal `options` keeps whatever was read before it, so it must not be used once this
// has returned false.
bool readCollectionOptions(int argc, char** argv, CollectionOptions& options) {
    for (const ParsedArgument& arg : readPelkonArguments(argc, argv)) {
        if (arg.kind == ParsedArgument::error) return refuse(arg.value);
        if (arg.kind == ParsedArgument::option) {
            if (!takeOption(arg, options)) return false;
        } else if (!arg.afterEnd && isSlashSwitch(arg.value)) {
            if (!takeSwitch(arg.value, options)) return false;
        } else {
            options.sources.push_back(arg.value);
        }
    }
    // Options may come in any order, so what is missing or does not go together can be told only
    // once the whole line is read.
    if (options.targetDir.empty()) return refuse("option '-t' needs a folder");
    if (options.json && options.verbose) return refuse("--json and -v do not go together (a listing is no JSON)");
    // A list file counts as a source by its name alone; whether it holds any names is not known
    // yet.
    if (options.sources.empty() && options.filesFrom.empty()) return refuse("no SOURCE given to convert into " + options.targetDir);
    if (options.jobs == 0) options.jobs = processorCount();
    return true;
}

// The text repeats rules that the code keeps elsewhere, such as the refusal of /P in takeSwitch
// and the default number of jobs above, and must be changed along with them.
const char kCollectionHelp[] =
    "\n"
    "A whole collection: pelkon [options] [switches] -t DIR SOURCE...\n"
    "  -t DIR, --target-directory=DIR\n"
    "                      convert every SOURCE into the folder DIR: a folder\n"
    "                      is walked for .mid, .midi, .kar and .smf files (any\n"
    "                      letter case), a named file is taken whatever its\n"
    "                      name; each target is DIR/ + the path below the\n"
    "                      folder, ending .kbx (/P cannot be used; /C:, /T: and\n"
    "                      the options above apply to every file)\n"
    "  -j N, --jobs=N      N conversions at once (default: one per processor)\n"
    "  -u, --update        skip a file whose KBX target is newer than it, the map\n"
    "                      and every instrument file here or in SOUND, made at\n"
    "                      this run's /C: rate\n"
    "  -v, --verbose       each file's console listing under a heading line\n"
    "  -n, --dry-run       with -t: show the plan (targets, instruments) and a\n"
    "                      summary of what would convert and fail, convert\n"
    "                      nothing\n"
    "      --files-from=FILE  also convert the MIDI files FILE lists (\"-\": standard\n"
    "                      input), one a line (-0, --null: each ending with a\n"
    "                      zero byte), each into DIR at its path as listed\n"
    "      --exclude=PATTERN  leave out the files whose base name or path below\n"
    "                      the SOURCE folder matches the shell PATTERN (several\n"
    "                      may be given)\n"
    "      --json          each file's result (or plan) as one JSON line, then a\n"
    "                      summary object (the fields: see the man page)\n"
    "\n"
    "At a terminal, each program the map leaves open is asked once for all the\n"
    "files (\"pelkon: program 25 (Acoustic Guitar (steel)), used by 12 files\n"
    "(question 3 of 61)\"); an answer with # in it (GM###) answers every melodic\n"
    "program left as a \"* ANSWER\" map line would.\n"
    "\n"
    "Standard output gets one line per file (tab-separated: converted, failed or\n"
    "skipped, the source, the target, then details) and a summary line (none\n"
    "with -q; failures are named on standard error either way). Exit\n"
    "status: 0 every file converted or was up to date, 1 any failed, 2 a wrong\n"
    "command line; a signal stops the run, which ends by that signal.\n";

}  // namespace pelkon
