// kbxdump: lists KBX music files, checks them, compares them with the MIDI
// file they were made from, and exports their music as a Standard MIDI File
// or draws it as an SVG piano roll.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kbxdump/collection.h"
#include "kbxdump/common/streams.h"
#include "kbxdump/kbx/kbx_dump.h"
#include "kbxdump/kbx/kbx_reader.h"
#include "kbxdump/options.h"
#include "kbxdump/output/midi_export.h"
#include "kbxdump/output/piano_roll.h"
#include "kbxdump/source/smf_reader.h"
#include "kbxdump/source/source_check.h"
#include "platform/escape.h"
#include "platform/process.h"
#include "platform/standard_output.h"

namespace {

using namespace pelkon::kbxdump;
using pelkon::escapeText;

// The name that means standard input among the inputs and standard output among the outputs.
const char kStdio[] = "-";

// The source file, read once for every KBX file.
struct Source {
    InputBytes bytes;
    SmfFile smf;
};

// Handles the inputs of one run in turn against at most one source. Listings go to the stream
// passed in, messages to stderr, and results come back as exit statuses. It keeps references to
// the options and the stream, so both must outlive it.
class Run {
public:
    Run(const Options& opt, std::ostream& out) : opt_(opt), out_(out), several_(opt.inputs.size() > 1) {}

    // Without a source option source_ stays null, which file() takes as nothing to compare. After
    // a failure source_ is already set but not filled, so the caller must not go on to file();
    // run() returns at once.
    int loadSource() {
        if (opt_.source.empty()) return kExitOk;
        source_ = std::make_unique<Source>();
        InputFailure failure;
        if (!readInput(opt_.source, source_->bytes, failure, &midiShape())) return cannotRead(opt_.source, failure);
        if (!isStandardMidiFile(source_->bytes.span())) {
            std::fprintf(stderr, "kbxdump: %s: not a Standard MIDI File\n", escapeText(opt_.source).c_str());
            return kExitBadFile;
        }
        source_->smf = readSmf(source_->bytes.span());
        return kExitOk;
    }

    // Reads, parses, compares, lists, reports and then exports, in that order, because an export
    // depends on the status gathered before it. A failure affects only this file's status, and the
    // caller goes on with the next.
    int file(const std::string& name, bool first) {
        if (several_ && !opt_.quiet) {
            out_ << (first ? "" : "\n") << "==> " << escapeText(name) << " <==\n";
            // Puts the heading out before messages about this file reach stderr, which is a
            // separate stream.
            out_.flush();
        }
        // Must be set before anything below reports, as prefix(), reportAnomalies(), exportMidi()
        // and drawRoll() read it.
        name_ = name;
        InputBytes bytes;
        InputFailure failure;
        if (!readInput(name, bytes, failure, &kbxShape())) return cannotRead(name, failure);
        AnomalyLog anomalies;
        KbxDocument doc = parseKbx(bytes.data(), bytes.size(), anomalies);
        std::optional<SourceComparison> cmp;
        if (source_) cmp = compareWithSource(doc, source_->smf, opt_.source);

        int status = kExitOk;
        bool writes = opt_.writes();
        // No listing is made when an export or a picture is asked for.
        if (!opt_.quiet && !writes) {
            if (cmp) {
                writeComparison(out_, *cmp, opt_.toleranceMs);
            } else {
                writeDump(out_, doc, name);
            }
            out_.flush();
            // Tested after the flush, since a write error may show only when the buffer is
            // emptied.
            if (!out_) status = kExitBadFile;
        }
        if (reportAnomalies(anomalies)) status = kExitBadFile;
        if (cmp) {
            for (const std::string& line : cmp->anomalies) std::fprintf(stderr, "kbxdump: %s%s\n", prefix().c_str(), line.c_str());
            if (!cmp->anomalies.empty()) status = kExitBadFile;
            // Timing off fails the check; an export or a picture is still
            // made (the roll shows where the notes lie).
            if (cmp->timingOff(opt_.toleranceMs)) {
                std::fprintf(stderr, "kbxdump: %s%s\n", prefix().c_str(), timingOffText(*cmp, opt_.toleranceMs).c_str());
                // With an export pending the status is left alone, so the check below does not
                // hold the output back.
                if (!writes) status = kExitBadFile;
            }
        }
        // An export or a picture of a file that failed its checks would
        // replace a good one with something wrong: none is written.
        if (status != kExitOk && writes) {
            // Reports the named outputs that are skipped; standard output has no file to speak of.
            // Returning here skips both exports.
            for (const std::string* out : {&opt_.midiOut, &opt_.svgOut}) {
                if (!out->empty() && *out != kStdio) {
                    std::fprintf(stderr, "kbxdump: %s not written: %s failed its checks\n", escapeText(*out).c_str(),
                                 escapeText(name_).c_str());
                }
            }
            return status;
        }
        if (!opt_.midiOut.empty() && exportMidi(doc, cmp ? &*cmp : nullptr) != kExitOk) status = kExitBadFile;
        // Tried even if the MIDI export failed, as the two outputs do not depend on each other.
        if (!opt_.svgOut.empty() && drawRoll(doc, cmp ? &*cmp : nullptr) != kExitOk) status = kExitBadFile;
        return status;
    }

private:
    static int cannotRead(const std::string& name, const InputFailure& failure) {
        // A refusal carries a reason that is printed as it is; other failures get "cannot read" in
        // front.
        if (failure.refused) {
            std::fprintf(stderr, "kbxdump: %s: %s\n", escapeText(name).c_str(), failure.reason.c_str());
        } else {
            std::fprintf(stderr, "kbxdump: cannot read %s: %s\n", escapeText(name).c_str(), failure.reason.c_str());
        }
        return kExitBadFile;
    }

    // Messages about one of several files name it.
    std::string prefix() const { return several_ ? escapeText(name_) + ": " : ""; }

    // Returns true if there was any anomaly, which the caller turns into a failed status. The log
    // may keep fewer than it counted, so the rest appear as a number and the closing line gives
    // the total.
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
        std::fprintf(stderr, "kbxdump: %s is not well-formed (%zu anomal%s)\n", escapeText(name_).c_str(), anomalies.total(),
                     anomalies.total() == 1 ? "y" : "ies");
        return true;
    }

    int exportMidi(const KbxDocument& doc, const SourceComparison* cmp) {
        const std::string& out = opt_.midiOut;
        // The clock rate used for the timing below comes from the header, so a cut header cannot
        // be exported.
        if (!doc.headerComplete) {
            std::fprintf(stderr, "kbxdump: %s not written: %s has no complete header\n", escapeText(out).c_str(),
                         escapeText(name_).c_str());
            return kExitBadFile;
        }
        MidiTiming timing = chooseTiming(doc.header.clockTicksPerSecond);
        if (!timing.note.empty()) std::fprintf(stderr, "kbxdump: %s\n", timing.note.c_str());
        std::optional<SourceChannels> channels;
        if (cmp) channels = cmp->exportChannels();
        std::vector<uint8_t> bytes;
        std::string error;
        // The || writes the output only if building succeeded; whichever step fails leaves its
        // reason in error.
        if (!buildMidi(doc, timing, bytes, error, channels ? &*channels : nullptr) ||
            !writeOutput(out, bytes.data(), bytes.size(), error)) {
            std::fprintf(stderr, "kbxdump: %s\n", error.c_str());
            return kExitBadFile;
        }
        return kExitOk;
    }

    int drawRoll(const KbxDocument& doc, const SourceComparison* cmp) {
        // source_ may be dereferenced because a comparison exists only if file() had a source to
        // make it from.
        std::string svg = renderPianoRoll(doc, name_, cmp, cmp ? &source_->smf : nullptr);
        std::string error;
        if (!writeOutput(opt_.svgOut, svg.data(), svg.size(), error)) {
            std::fprintf(stderr, "kbxdump: %s\n", error.c_str());
            return kExitBadFile;
        }
        return kExitOk;
    }

    const Options& opt_;
    std::ostream& out_;
    bool several_;
    std::string name_;
    std::unique_ptr<Source> source_;
};

// Standard input and output closed when the program started are on
// /dev/null (prepareProcess), so no file takes their number, but nothing is
// read from or written to them.
int run(int argc, char** argv) {
    // Returns the exit status. Closed standard streams are refused before any file is opened, and
    // only if the options would use them.
    Options opt;
    int early = readOptions(argc, argv, opt);
    // A negative value means carry on; anything else is already the exit status.
    if (early >= 0) return early;
    bool readsInput = std::count(opt.inputs.begin(), opt.inputs.end(), kStdio) > 0 || opt.source == kStdio;
    if (pelkon::closedAtStart(STDIN_FILENO) && readsInput) {
        std::fputs("kbxdump: standard input is closed; nothing to read as '-'\n", stderr);
        return kExitBadFile;
    }
    // A collection check writes unless quiet; for the other modes the options decide.
    bool writesOutput = opt.sources.empty() ? opt.usesStandardOutput() : !opt.quiet;
    if (pelkon::closedAtStart(STDOUT_FILENO) && writesOutput) {
        std::fputs("kbxdump: standard output is closed; nowhere to write (-q checks without it)\n", stderr);
        return kExitBadFile;
    }
    // Has to precede the first stream output. From here on C++ streams and stdio buffer
    // separately, so their order relies on explicit flushes.
    std::ios::sync_with_stdio(false);
    if (!opt.sources.empty()) return checkCollection(opt);
    if (opt.json) return std::max(checkPairsAsJson(opt), opt.htmlOut.empty() ? kExitOk : reportOnePair(opt));
    StandardOutput standardOutput;
    std::ostream out(&standardOutput);
    Run job(opt, out);
    int worst = job.loadSource();
    if (worst != kExitOk) return worst;
    // One bad file does not stop the rest; the highest status wins, so kExitOk must be the lowest
    // code.
    for (std::size_t i = 0; i < opt.inputs.size(); ++i) worst = std::max(worst, job.file(opt.inputs[i], i == 0));
    out.flush();
    // Checked after the flush, which can itself bring out a write failure.
    if (!standardOutput.failure().empty()) worst = kExitBadFile;  // said at the end
    if (!opt.htmlOut.empty()) worst = std::max(worst, reportOnePair(opt));
    return worst;
}

}  // namespace

// Process setup comes before run(), which asks which streams were closed at the start.
int main(int argc, char** argv) {
    // An unfinished output has no name, or a hidden one the handlers remove.
    pelkon::prepareProcess();
    pelkon::setLastWords("kbxdump: out of memory\n", 2);
    pelkon::installInterruptHandlers();
    try {
        // The status passes through here, so that finishing standard output can still affect the
        // exit code.
        return pelkon::finishStandardOutput("kbxdump", run(argc, argv));
    } catch (const std::bad_alloc&) {
        // Empties stdout first, so that the message follows what was already written.
        std::fflush(stdout);
        std::fputs("kbxdump: out of memory\n", stderr);
        return kExitBadFile;
    }
}
