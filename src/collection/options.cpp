#include "collection/options.h"

#include <unistd.h>

#include <cstring>

#include "app/cmdline.h"
#include "collection/messages.h"
#include "job/errors.h"
#include "platform/console.h"
#include "platform/process.h"

namespace pelkon {

namespace {

const char kTargetShort[] = "-t";
const char kTargetLong[] = "--target-directory";
const char kJobsLong[] = "--jobs";
const char kMapOption[] = "--instruments";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The value of an option given as "--name=VALUE", "-xVALUE" or as the next
// argument; false when there is none.
bool optionValue(int argc, char** argv, int& i, const std::string& name, std::string& value) {
    std::string arg = argv[i];
    if (arg.size() > name.size()) {
        value = arg.substr(name.size() + (arg[name.size()] == '=' ? 1 : 0));
        return !value.empty();
    }
    if (i + 1 >= argc || !argv[i + 1]) return false;
    value = argv[++i];
    return !value.empty();
}

bool isOption(const std::string& arg, const std::string& longName, const char* shortName) {
    if (arg == longName || startsWith(arg, longName + "=")) return true;
    return shortName && startsWith(arg, shortName);
}

bool refuse(const std::string& why) {
    sayError(why + " (pelkon --help tells more)");
    return false;
}

bool readJobs(const std::string& text, unsigned& jobs) {
    unsigned long value = 0;
    for (char c : text) {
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
    std::string upper = arg;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    char letter = upper.size() > 1 ? upper[1] : '\0';
    if (letter == 'P' && upper.size() == 2) return refuse("/P cannot be used with -t: it would ask for every file's strings");
    if (letter != 'C' && letter != 'T') {
        reportError(errUnknownSwitch, letter);
        consoleFlush();
        return false;
    }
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
    options.passedOn.push_back(arg);
    return true;
}

bool isSlashSwitch(const std::string& arg) {
    return !arg.empty() && arg[0] == '/' && arg.find('/', 1) == std::string::npos;
}

// One option or switch before "--"; false after refusing it.
bool takeArgument(int argc, char** argv, int& i, CollectionOptions& options) {
    std::string arg = argv[i];
    std::string value;
    if (isOption(arg, kTargetLong, kTargetShort)) {
        std::string name = startsWith(arg, kTargetLong) ? kTargetLong : kTargetShort;
        if (!optionValue(argc, argv, i, name, value)) return refuse("option '" + name + "' needs a folder");
        if (!options.targetDir.empty()) return refuse("only one target folder may be given");
        options.targetDir = value;
    } else if (isOption(arg, kJobsLong, "-j")) {
        std::string name = startsWith(arg, kJobsLong) ? kJobsLong : "-j";
        if (!optionValue(argc, argv, i, name, value) || !readJobs(value, options.jobs)) {
            return refuse("option '" + name + "' needs a number of jobs from 1 to 100000");
        }
    } else if (arg == "-u" || arg == "--update") {
        options.update = true;
    } else if (arg == "-v" || arg == "--verbose") {
        options.verbose = true;
    } else if (arg == "-n" || arg == "--dry-run") {
        options.dryRun = true;
    } else if (arg == "--exact-timing") {
        options.exactTiming = true;
        options.passedOn.push_back(arg);
    } else if (arg == kMapOption || startsWith(arg, std::string(kMapOption) + "=")) {
        if (!optionValue(argc, argv, i, kMapOption, value)) {
            return refuse(std::string("option '") + kMapOption + "' needs a file name");
        }
        options.mapPath = value;  // loaded once, and handed to every job with the answers
    } else if (arg == "-h" || arg == "--help" || arg == "--version") {
        // answered before the command line is read
    } else if (isSlashSwitch(arg)) {
        return takeSwitch(arg, options);
    } else if (arg.size() > 1 && arg[0] == '-') {
        return refuse("unknown option '" + arg + "'");
    } else {
        options.sources.push_back(arg);
    }
    return true;
}

}  // namespace

bool wantsCollection(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || std::strcmp(argv[i], "--") == 0) return false;
        std::string arg = argv[i];
        if (isOption(arg, kTargetLong, kTargetShort)) return true;
        if (arg == kMapOption) ++i;  // its file, whatever it is called
    }
    return false;
}

bool wantsHelpText(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
        if (std::strcmp(argv[i], kMapOption) == 0) ++i;
    }
    return false;
}

bool readCollectionOptions(int argc, char** argv, CollectionOptions& options) {
    bool namesOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        if (namesOnly) {
            options.sources.emplace_back(argv[i]);
        } else if (std::strcmp(argv[i], "--") == 0) {
            namesOnly = true;
        } else if (!takeArgument(argc, argv, i, options)) {
            return false;
        }
    }
    if (options.targetDir.empty()) return refuse("option '-t' needs a folder");
    if (options.sources.empty()) return refuse("no SOURCE given to convert into " + options.targetDir);
    if (options.jobs == 0) options.jobs = processorCount();
    return true;
}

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
    "  -u, --update        skip a file whose target is newer than it and the map\n"
    "  -v, --verbose       each file's console listing under a heading line\n"
    "  -n, --dry-run       with -t: show the plan (targets, instruments) and\n"
    "                      convert nothing\n"
    "\n"
    "Standard output gets one line per file (tab-separated: converted, failed or\n"
    "skipped, the source, the target, then details) and a summary line. Exit\n"
    "status: 0 every file converted or was up to date, 1 any failed, 2 a wrong\n"
    "command line; a signal stops the run, which ends by that signal.\n";

}  // namespace pelkon
