#include "app/options.h"

#include "app/cmdline.h"
#include "convert/time_base.h"
#include "job/errors.h"
#include "job/job.h"
#include "platform/console.h"
#include "platform/version.h"

namespace pelkon {

namespace {

const char kMapOption[] = "--instruments";

bool refuse(const std::string& why) {
    printUsage();
    job.usageShown = true;
    reportUsageError(why);
    return false;
}

const char kHelp[] =
    "\n"
    "Options (before --; after it every argument is a file name):\n"
    "  --instruments FILE, --instruments=FILE\n"
    "                      answer the instrument prompts from the map FILE, one\n"
    "                      entry a line, a key and one or more names (tried in\n"
    "                      order, the first found answers; \"quoted\" for a\n"
    "                      blank); keys, the most specific winning:\n"
    "                      TRACK:PROGRAM, chNN:PROGRAM, chNN (or drums for\n"
    "                      ch09), PROGRAM, * (in the names of chNN and * each\n"
    "                      run of # becomes the program number); a channel\n"
    "                      entry gives its channel an instrument of its own,\n"
    "                      and a program change where it plays without one; a\n"
    "                      program the map does not cover is asked as usual\n"
    "  -n, --dry-run       convert nothing and make no file: one line for each\n"
    "                      instrument the conversion needs (track, channel,\n"
    "                      program, program changes, the answer or ?, the file\n"
    "                      or not found), then the output channels and the\n"
    "                      duration; the KBX name may be left out; exit 0 when\n"
    "                      nothing would be asked and every file is found\n"
    "  --exact-timing      time every event from the source's exact tempo map,\n"
    "                      each within half a clock tick\n"
    "  -h, --help          show this help\n"
    "      --version       show the version\n"
    "\n"
    "Instrument files (NAME.TVQ) are looked for in the current directory, then\n"
    "in each directory of SOUND, separated by ':' or ';'.\n"
    "\n"
    "Exit status: 0 converted (and --help, --version); 1 the conversion failed;\n"
    "2 the command line was wrong (a switch or option, a missing name, /C:0, a\n"
    "bad instrument map). A signal ends the run by that same signal (a shell shows\n"
    "128+N). With --dry-run: 0 nothing would be asked and every instrument file\n"
    "is found, 1 otherwise.\n";

}  // namespace

bool isDashOption(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && arg != "--";
}

bool takeDashOption(int argc, char** argv, int& i) {
    std::string arg = argv[i];
    if (arg == "--exact-timing") {
        timing.exactTiming = true;
        return true;
    }
    if (arg == "--dry-run" || arg == "-n") {
        job.dryRun = true;
        return true;
    }
    if (arg == kMapOption || arg.rfind(std::string(kMapOption) + "=", 0) == 0) {
        std::string file;
        if (arg == kMapOption) {
            if (i + 1 < argc && argv[i + 1]) file = argv[++i];
        } else {
            file = arg.substr(sizeof kMapOption);
        }
        if (file.empty()) return refuse(std::string("option '") + kMapOption + "' needs a file name");
        job.instrumentMapPath = file;
        return true;
    }
    return refuse("unknown option '" + arg + "'");
}

void printHelp() {
    printUsage();
    consolePrint("%s", kHelp);
}

void printVersion() {
    consolePrint("pelkon %s\n%s", PELKON_VERSION, kVersionNotice);
}

}  // namespace pelkon
