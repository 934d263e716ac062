// kbxdump: lists a KBX music file, checks it, and exports its music as a
// Standard MIDI File.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "kbxdump/kbx_dump.h"
#include "kbxdump/kbx_reader.h"
#include "kbxdump/midi_export.h"

namespace {

using namespace pelkon::kbxdump;

constexpr int kExitOk = 0;
constexpr int kExitBadFile = 1;
constexpr int kExitMisuse = 2;

const char kUsage[] =
    "Usage: kbxdump [-q] [--midi OUT.mid] FILE.kbx\n"
    "Lists a KBX music file (header, strings, instruments, every event with its\n"
    "time, and a summary) and checks that it is well-formed.\n"
    "\n"
    "  --midi OUT.mid  write the music as a format 0 Standard MIDI File instead\n"
    "                  of listing it\n"
    "  -q, --quiet     list nothing; only check the file\n"
    "  -h, --help      show this text\n"
    "      --version   show the version\n"
    "\n"
    "Anomalies go to standard error as \"kbxdump: offset N: ...\".\n"
    "Exit status: 0 well-formed, 1 not well-formed or a file could not be read\n"
    "or written, 2 wrong usage.\n";

struct Options {
    std::string input;
    std::string midiOut;
    bool exportMidi = false;
    bool quiet = false;
};

int misuse(const std::string& message) {
    std::fprintf(stderr, "kbxdump: %s\nTry 'kbxdump --help' for more information.\n", message.c_str());
    return kExitMisuse;
}

// -1 when the run goes on; otherwise the exit status.
int readOptions(int argc, char** argv, Options& opt) {
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            files.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--version") {
            std::printf("kbxdump (pelkon) %s\n", PELKON_VERSION);
            return kExitOk;
        } else if (arg == "-q" || arg == "--quiet") {
            opt.quiet = true;
        } else if (arg == "--midi" || arg.rfind("--midi=", 0) == 0) {
            if (arg == "--midi") {
                if (i + 1 >= argc) return misuse("option '--midi' needs a file name");
                opt.midiOut = argv[++i];
            } else {
                opt.midiOut = arg.substr(7);
            }
            if (opt.midiOut.empty()) return misuse("option '--midi' needs a file name");
            opt.exportMidi = true;
        } else {
            return misuse("unknown option '" + arg + "'");
        }
    }
    if (files.empty()) return misuse("no KBX file named");
    if (files.size() > 1) return misuse("one KBX file at a time ('" + files[1] + "' is one too many)");
    opt.input = files[0];
    return -1;
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = std::strerror(EISDIR);
        return false;
    }
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return true;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int exportMidi(const KbxDocument& doc, const Options& opt) {
    if (!doc.headerComplete) {
        std::fprintf(stderr, "kbxdump: %s not written: %s has no complete header\n", opt.midiOut.c_str(), opt.input.c_str());
        return kExitBadFile;
    }
    MidiTiming timing = chooseTiming(doc.header.clockTicksPerSecond);
    if (!timing.note.empty()) std::fprintf(stderr, "kbxdump: %s\n", timing.note.c_str());
    std::vector<uint8_t> bytes;
    std::string error;
    if (!buildMidi(doc, timing, bytes, error) || !writeFileReplacing(opt.midiOut, bytes, error)) {
        std::fprintf(stderr, "kbxdump: %s\n", error.c_str());
        return kExitBadFile;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    int early = readOptions(argc, argv, opt);
    if (early >= 0) return early;
    if (opt.exportMidi && sameFile(opt.input, opt.midiOut)) {
        return misuse("'" + opt.midiOut + "' is the input file; it is not replaced");
    }

    std::vector<uint8_t> bytes;
    std::string error;
    if (!readWholeFile(opt.input, bytes, error)) {
        std::fprintf(stderr, "kbxdump: cannot read %s: %s\n", opt.input.c_str(), error.c_str());
        return kExitBadFile;
    }
    std::vector<Anomaly> anomalies;
    KbxDocument doc = parseKbx(bytes.data(), bytes.size(), anomalies);

    int status = kExitOk;
    if (!opt.quiet && !opt.exportMidi) {
        std::ios::sync_with_stdio(false);
        writeDump(std::cout, doc, opt.input);
        std::cout.flush();
        if (!std::cout) {
            std::fprintf(stderr, "kbxdump: error writing the listing to standard output\n");
            status = kExitBadFile;
        }
    }
    for (const Anomaly& a : anomalies) std::fprintf(stderr, "kbxdump: offset %zu: %s\n", a.offset, a.message.c_str());
    if (!anomalies.empty()) {
        std::fprintf(stderr, "kbxdump: %s is not well-formed (%zu anomal%s)\n", opt.input.c_str(), anomalies.size(),
                     anomalies.size() == 1 ? "y" : "ies");
        status = kExitBadFile;
    }
    if (opt.exportMidi && exportMidi(doc, opt) != kExitOk) status = kExitBadFile;
    return status;
}
