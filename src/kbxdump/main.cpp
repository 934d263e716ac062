// kbxdump: lists KBX music files, checks them, compares them with the MIDI
// file they were made from, and exports their music as a Standard MIDI File
// or draws it as an SVG piano roll.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kbxdump/kbx/kbx_dump.h"
#include "kbxdump/kbx/kbx_reader.h"
#include "kbxdump/output/midi_export.h"
#include "kbxdump/output/piano_roll.h"
#include "kbxdump/source/smf_reader.h"
#include "kbxdump/source/source_check.h"
#include "kbxdump/common/streams.h"
#include "platform/process.h"

namespace {

using namespace pelkon::kbxdump;

constexpr int kExitOk = 0;
constexpr int kExitBadFile = 1;
constexpr int kExitMisuse = 2;

const char kStdio[] = "-";

const char kUsage[] =
    "Usage: kbxdump [-q] [--source SONG.mid] [--midi OUT.mid] [--svg ROLL.svg] FILE.kbx...\n"
    "Lists a KBX music file (header, strings, instruments, every event with its\n"
    "time, and a summary) and checks that it is well-formed. Several files are\n"
    "listed one after another, each under a heading line; \"-\" is standard input.\n"
    "\n"
    "  --source SONG.mid  compare with the MIDI file the KBX file was made from:\n"
    "                  each output channel's source track and channel, its\n"
    "                  timing against the source's exact times, and the drift;\n"
    "                  printed instead of the listing. With --midi, the export\n"
    "                  plays as the source does (source channels and programs)\n"
    "  --midi OUT.mid  write the music as a format 0 Standard MIDI File instead\n"
    "                  of listing it (\"-\": standard output)\n"
    "  --svg ROLL.svg  draw the music as an SVG piano roll instead of listing it\n"
    "                  (\"-\": standard output); with --source, the source's notes\n"
    "                  too, as outlines\n"
    "  -q, --quiet     list nothing; only check the file\n"
    "  -h, --help      show this text\n"
    "      --version   show the version\n"
    "\n"
    "--midi and --svg take one KBX file. Anomalies go to standard error as\n"
    "\"kbxdump: offset N: ...\" (with several files, \"kbxdump: FILE: offset N: ...\").\n"
    "Exit status: 0 well-formed (and matching the source), 1 not well-formed, not\n"
    "matching the source, or a file could not be read or written, 2 wrong usage;\n"
    "with several files the worst of them.\n";

struct Options {
    std::vector<std::string> inputs;
    std::string source;
    std::string midiOut;
    std::string svgOut;
    bool quiet = false;
};

int misuse(const std::string& message) {
    std::fprintf(stderr, "kbxdump: %s\nTry 'kbxdump --help' for more information.\n", message.c_str());
    return kExitMisuse;
}

// "--name VALUE" or "--name=VALUE": true when `arg` is the option, with its
// value in `value` (empty when missing).
bool optionValue(const std::string& arg, const char* name, int argc, char** argv, int& i, std::string& value) {
    std::string bare = std::string("--") + name;
    if (arg == bare) {
        value = i + 1 < argc ? argv[++i] : "";
        return true;
    }
    if (arg.rfind(bare + "=", 0) == 0) {
        value = arg.substr(bare.size() + 1);
        return true;
    }
    return false;
}

// Two names of one file among the ones that are read and written.
std::optional<std::string> clash(const Options& opt) {
    auto same = [](const std::string& a, const std::string& b) {
        return a != kStdio && b != kStdio && !a.empty() && !b.empty() && sameFile(a, b);
    };
    for (const std::string* out : {&opt.midiOut, &opt.svgOut}) {
        if (out->empty() || *out == kStdio) continue;
        for (const std::string& in : opt.inputs) {
            if (same(in, *out)) return "'" + *out + "' is the input file; it is not replaced";
        }
        if (same(opt.source, *out)) return "'" + *out + "' is the source file; it is not replaced";
    }
    if (same(opt.midiOut, opt.svgOut)) return "--midi and --svg name one file ('" + opt.svgOut + "')";
    return std::nullopt;
}

// -1 when the run goes on; otherwise the exit status.
int readOptions(int argc, char** argv, Options& opt) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            opt.inputs.push_back(arg);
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
        } else if (optionValue(arg, "midi", argc, argv, i, value)) {
            if (value.empty()) return misuse("option '--midi' needs a file name");
            opt.midiOut = value;
        } else if (optionValue(arg, "svg", argc, argv, i, value)) {
            if (value.empty()) return misuse("option '--svg' needs a file name");
            opt.svgOut = value;
        } else if (optionValue(arg, "source", argc, argv, i, value)) {
            if (value.empty()) return misuse("option '--source' needs a file name");
            opt.source = value;
        } else {
            return misuse("unknown option '" + arg + "'");
        }
    }
    if (opt.inputs.empty()) return misuse("no KBX file named");
    bool writes = !opt.midiOut.empty() || !opt.svgOut.empty();
    if (writes && opt.inputs.size() > 1) {
        return misuse("--midi and --svg take one KBX file ('" + opt.inputs[1] + "' is one too many)");
    }
    if (opt.midiOut == kStdio && opt.svgOut == kStdio) return misuse("--midi and --svg cannot both write to standard output");
    auto fromStdin = std::count(opt.inputs.begin(), opt.inputs.end(), kStdio) + (opt.source == kStdio ? 1 : 0);
    if (fromStdin > 1) return misuse("standard input ('-') can be read only once");
    if (auto problem = clash(opt)) return misuse(*problem);
    return -1;
}

// A whole input: a file, or standard input for "-".
bool readInput(const std::string& name, std::vector<uint8_t>& bytes, std::string& error) {
    if (name == kStdio) return readToEnd(0, bytes, error);
    return readWholeFile(name, bytes, error);
}

bool writeOutput(const std::string& name, const void* bytes, std::size_t size, std::string& error) {
    if (name == kStdio) {
        if (writeAll(1, bytes, size, error)) return true;
        error = "cannot write to standard output: " + error;
        return false;
    }
    return writeFileReplacing(name, bytes, size, error);
}

// The source file, read once for every KBX file.
struct Source {
    std::vector<uint8_t> bytes;
    SmfFile smf;
};

class Run {
public:
    explicit Run(const Options& opt) : opt_(opt), several_(opt.inputs.size() > 1) {}

    int loadSource() {
        if (opt_.source.empty()) return kExitOk;
        source_ = std::make_unique<Source>();
        std::string error;
        if (!readInput(opt_.source, source_->bytes, error)) {
            std::fprintf(stderr, "kbxdump: cannot read %s: %s\n", opt_.source.c_str(), error.c_str());
            return kExitBadFile;
        }
        if (!isStandardMidiFile(source_->bytes)) {
            std::fprintf(stderr, "kbxdump: %s: not a Standard MIDI File\n", opt_.source.c_str());
            return kExitBadFile;
        }
        source_->smf = readSmf(source_->bytes);
        return kExitOk;
    }

    int file(const std::string& name, bool first) {
        if (several_ && !opt_.quiet) {
            std::cout << (first ? "" : "\n") << "==> " << name << " <==\n";
            std::cout.flush();
        }
        name_ = name;
        std::vector<uint8_t> bytes;
        std::string error;
        if (!readInput(name, bytes, error)) {
            std::fprintf(stderr, "kbxdump: cannot read %s: %s\n", name.c_str(), error.c_str());
            return kExitBadFile;
        }
        if (isStandardMidiFile(bytes)) {
            std::fprintf(stderr, "kbxdump: %s: a Standard MIDI File, not a KBX music file\n", name.c_str());
            return kExitBadFile;
        }
        AnomalyLog anomalies;
        KbxDocument doc = parseKbx(bytes.data(), bytes.size(), anomalies);
        std::optional<SourceComparison> cmp;
        if (source_) cmp = compareWithSource(doc, source_->smf, opt_.source);

        int status = kExitOk;
        bool writes = !opt_.midiOut.empty() || !opt_.svgOut.empty();
        if (!opt_.quiet && !writes) {
            if (cmp) {
                writeComparison(std::cout, *cmp);
            } else {
                writeDump(std::cout, doc, name);
            }
            std::cout.flush();
            if (!std::cout) {
                std::fprintf(stderr, "kbxdump: error writing the listing to standard output\n");
                status = kExitBadFile;
            }
        }
        if (reportAnomalies(anomalies)) status = kExitBadFile;
        if (cmp) {
            for (const std::string& line : cmp->anomalies) std::fprintf(stderr, "kbxdump: %s%s\n", prefix().c_str(), line.c_str());
            if (!cmp->anomalies.empty()) status = kExitBadFile;
        }
        // An export or a picture of a file that failed its checks would
        // replace a good one with something wrong: none is written.
        if (status != kExitOk && writes) {
            for (const std::string* out : {&opt_.midiOut, &opt_.svgOut}) {
                if (!out->empty() && *out != kStdio) {
                    std::fprintf(stderr, "kbxdump: %s not written: %s failed its checks\n", out->c_str(), name_.c_str());
                }
            }
            return status;
        }
        if (!opt_.midiOut.empty() && exportMidi(doc, cmp ? &*cmp : nullptr) != kExitOk) status = kExitBadFile;
        if (!opt_.svgOut.empty() && drawRoll(doc, cmp ? &*cmp : nullptr) != kExitOk) status = kExitBadFile;
        return status;
    }

private:
    // Messages about one of several files name it.
    std::string prefix() const { return several_ ? name_ + ": " : ""; }

    bool reportAnomalies(const AnomalyLog& anomalies) {
        if (anomalies.empty()) return false;
        std::string p = prefix();
        for (const Anomaly& a : anomalies.kept()) {
            std::fprintf(stderr, "kbxdump: %soffset %zu: %s\n", p.c_str(), a.offset, a.message.c_str());
        }
        if (anomalies.dropped() > 0) {
            std::fprintf(stderr, "kbxdump: %s... and %zu more anomal%s\n", p.c_str(), anomalies.dropped(),
                         anomalies.dropped() == 1 ? "y" : "ies");
        }
        std::fprintf(stderr, "kbxdump: %s is not well-formed (%zu anomal%s)\n", name_.c_str(), anomalies.total(),
                     anomalies.total() == 1 ? "y" : "ies");
        return true;
    }

    int exportMidi(const KbxDocument& doc, const SourceComparison* cmp) {
        const std::string& out = opt_.midiOut;
        if (!doc.headerComplete) {
            std::fprintf(stderr, "kbxdump: %s not written: %s has no complete header\n", out.c_str(), name_.c_str());
            return kExitBadFile;
        }
        MidiTiming timing = chooseTiming(doc.header.clockTicksPerSecond);
        if (!timing.note.empty()) std::fprintf(stderr, "kbxdump: %s\n", timing.note.c_str());
        std::optional<SourceChannels> channels;
        if (cmp) channels = cmp->exportChannels();
        std::vector<uint8_t> bytes;
        std::string error;
        if (!buildMidi(doc, timing, bytes, error, channels ? &*channels : nullptr) ||
            !writeOutput(out, bytes.data(), bytes.size(), error)) {
            std::fprintf(stderr, "kbxdump: %s\n", error.c_str());
            return kExitBadFile;
        }
        return kExitOk;
    }

    int drawRoll(const KbxDocument& doc, const SourceComparison* cmp) {
        std::string svg = renderPianoRoll(doc, name_, cmp, cmp ? &source_->smf : nullptr);
        std::string error;
        if (!writeOutput(opt_.svgOut, svg.data(), svg.size(), error)) {
            std::fprintf(stderr, "kbxdump: %s\n", error.c_str());
            return kExitBadFile;
        }
        return kExitOk;
    }

    const Options& opt_;
    bool several_;
    std::string name_;
    std::unique_ptr<Source> source_;
};

int run(int argc, char** argv) {
    Options opt;
    int early = readOptions(argc, argv, opt);
    if (early >= 0) return early;
    std::ios::sync_with_stdio(false);
    Run job(opt);
    int worst = job.loadSource();
    if (worst != kExitOk) return worst;
    for (std::size_t i = 0; i < opt.inputs.size(); ++i) worst = std::max(worst, job.file(opt.inputs[i], i == 0));
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    // An unfinished output has no name, or a hidden one the handlers remove.
    pelkon::prepareProcess();
    pelkon::setLastWords("kbxdump: out of memory\n", 2);
    pelkon::installInterruptHandlers();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fputs("kbxdump: out of memory\n", stderr);
        return kExitBadFile;
    }
}
