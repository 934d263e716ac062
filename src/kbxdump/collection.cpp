/*
 * Checks KBX files against the MIDI files they were made from, and prints a line or JSON object
 * per pair, a summary and, on request, an HTML report with a picture per pair. Three entry points
 * share checkPair, which turns a FilePair into an Outcome: text to print, an exit status and a
 * ReportRow. For a folder, Checker runs checkPair on several threads but hands outcomes back in
 * pair order, so printing, totals and the report rows stay on the calling thread. A report has to
 * be begun before the pairs are checked, because checkPair writes pictures into it, and finished
 * after the last one.
 */
#include "kbxdump/collection.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kbxdump/common/streams.h"
#include "kbxdump/common/text.h"
#include "kbxdump/kbx/kbx_dump.h"
#include "kbxdump/kbx/kbx_reader.h"
#include "kbxdump/output/piano_roll.h"
#include "kbxdump/output/report.h"
#include "kbxdump/source/pairing.h"
#include "kbxdump/source/smf_reader.h"
#include "kbxdump/source/source_check.h"
#include "platform/escape.h"
#include "platform/json.h"
#include "platform/name_patterns.h"

namespace pelkon::kbxdump {

namespace {

// What one pair gave: its line, its messages, its row of the report.
struct Outcome {
    // No closing newline here; checkCollection adds it when it prints the line.
    std::string line;
    // Complete lines for standard error, collected instead of printed, so messages of pairs
    // checked side by side do not mix and can follow their own pair's line.
    std::string messages;
    int status = kExitOk;
    ReportRow row;
};

// The summary's counts. Each row lands in exactly one of the seven groups, so the groups add up to
// `files`.
struct Totals {
    std::size_t files = 0, matching = 0, timingOff = 0, notMatching = 0, notWellFormed = 0, withoutSource = 0, notRead = 0,
                withoutKbx = 0;

    // The order of the tests decides the group, the most basic trouble first: a file that is both
    // not well-formed and off in timing counts as not well-formed. A missing KBX file has to be
    // tested before `read`, since it was not read either.
    void add(const ReportRow& r) {
        ++files;
        if (r.kbxMissing) {
            ++withoutKbx;
        } else if (!r.read) {
            ++notRead;
        } else if (!r.wellFormed) {
            ++notWellFormed;
        } else if (r.source.empty()) {
            ++withoutSource;
        } else if (!r.matched) {
            ++notMatching;
        } else if (r.timingOff) {
            ++timingOff;
        } else {
            ++matching;
        }
    }
    std::string text() const {
        return formatted("%zu file%s: %zu matching, %zu timing off, %zu not matching, %zu not well-formed, %zu without a source, "
                         "%zu not read, %zu without a KBX file",
                         files, files == 1 ? "" : "s", matching, timingOff, notMatching, notWellFormed, withoutSource, notRead,
                         withoutKbx);
    }
};

// --json: a pair as one JSON line (platform/json.h), its fields in the
// man page's order.
std::string rowJson(const ReportRow& r) {
    JsonLine json;
    json.text("type", "pair");
    // The row's name still holds the path where the KBX file was expected, so the flag decides
    // here and not an empty name.
    if (r.kbxMissing) {
        json.null("kbx");
    } else {
        json.text("kbx", r.name);
    }
    if (r.source.empty()) {
        json.null("source");
    } else {
        json.text("source", r.source);
    }
    // A clock rate of 0 leaves a file read but not timed; its seconds are then a filler 0, and
    // null keeps that from passing for a real duration.
    if (r.read && r.timed) {
        json.number("duration", r.seconds, 3);
    } else {
        json.null("duration");
    }
    if (r.driftKnown) {
        json.number("drift", r.driftPercent, 3);
    } else {
        json.null("drift");
    }
    if (r.differenceKnown) {
        json.number("largest_difference_ms", r.largestMs, 3).number("mean_difference_ms", r.meanMs, 3);
    } else {
        json.null("largest_difference_ms").null("mean_difference_ms");
    }
    json.number("channels", static_cast<int64_t>(r.channels))
        .flag("matched", r.read && !r.source.empty() && r.matched)
        .flag("well_formed", r.read && r.wellFormed)
        .number("added_program_changes", static_cast<int64_t>(r.addedPrograms))
        .flag("timing_off", r.timingOff);
    // The problem is given just for a row that counts as failed, whatever text the row holds.
    if (r.failed() && !r.problem.empty()) {
        json.text("problem", r.problem);
    } else {
        json.null("problem");
    }
    return json.line();
}

// Keeps the same seven groups as Totals::text, so a new group has to be added in both places as
// well as in Totals::add.
std::string totalsJson(const Totals& t) {
    return JsonLine()
        .text("type", "summary")
        .number("files", static_cast<int64_t>(t.files))
        .number("matching", static_cast<int64_t>(t.matching))
        .number("timing_off", static_cast<int64_t>(t.timingOff))
        .number("not_matching", static_cast<int64_t>(t.notMatching))
        .number("not_well_formed", static_cast<int64_t>(t.notWellFormed))
        .number("without_source", static_cast<int64_t>(t.withoutSource))
        .number("not_read", static_cast<int64_t>(t.notRead))
        .number("without_kbx", static_cast<int64_t>(t.withoutKbx))
        .line();
}

// `name` as it was found; names inside `text` come escaped already.
void note(Outcome& o, const std::string& name, const std::string& text) {
    // Only the name is escaped here. Callers escape the names they put into `text`; escaping the
    // whole again would alter those a second time.
    o.messages += "kbxdump: " + escapeText(name) + ": " + text + "\n";
}

// The anomalies of the KBX file, as the listing gives them.
void noteAnomalies(Outcome& o, const std::string& name, const AnomalyLog& log) {
    // The log may hold fewer anomalies than it counted; the last line then tells how many were
    // left out, as in "... and 3 more anomalies".
    for (const Anomaly& a : log.kept()) note(o, name, formatted("offset %zu: %s", a.offset, a.message.c_str()));
    if (log.dropped() > 0) note(o, name, formatted("... and %zu more anomal%s", log.dropped(), log.dropped() == 1 ? "y" : "ies"));
}

// The paired channels that do not match, and the source pairs not all in
// the KBX file.
void tally(const SourceComparison& cmp, int& notMatching, int& missingPairs) {
    notMatching = 0;
    for (const ChannelComparison& ch : cmp.channels) {
        // A channel without events is passed over, so it cannot count as one that does not match.
        if (ch.events > 0 && !ch.matches()) ++notMatching;
    }
    missingPairs = 0;
    for (const SourcePair& p : cmp.pairs) {
        // Counts pairs, not events: a source pair with 10 events of which 9 were kept adds 1, and
        // so does one with none kept.
        if (cmp.kept(p) < p.events) ++missingPairs;
    }
}

// Each channel's programs with their names, from the source.
std::string instrumentNames(const SourceComparison& cmp) {
    std::string names;
    for (int k = 0; k < kChannelCount; ++k) {
        // Channels without events get no line, so the result is empty for a file without channel
        // events.
        if (cmp.channels[static_cast<std::size_t>(k)].events == 0) continue;
        std::string text = programNames(cmp, k);
        if (text.empty()) text = "no source pair";
        if (cmp.channels[static_cast<std::size_t>(k)].added > 0) text += ", program 0 added";
        // The line break goes before an entry, from the second one on, so the text has none at its
        // start or end.
        names += formatted(names.empty() ? "%d: " : "\n%d: ", k) + text;
    }
    return names;
}

// The channels and instruments the music uses.
void survey(const KbxDocument& doc, ReportRow& row) {
    std::array<bool, kChannelCount> used{};
    // Indexed by the raw data byte, with room for values above 127, which a damaged file may hold.
    std::array<bool, 256> instruments{};
    MusicReader reader(doc);
    MusicEvent ev;
    while (reader.next(ev)) {
        // The end of track is no channel event and would mark a channel that the music does not
        // use.
        if (ev.kind == EventKind::EndOfTrack) continue;
        used[ev.channel()] = true;
        if (ev.kind == EventKind::ProgramChange) instruments[ev.data[0]] = true;
    }
    // Both counts are of distinct values: program 5 set on three channels gives three channels but
    // one instrument.
    row.channels = static_cast<int>(std::count(used.begin(), used.end(), true));
    row.instruments = static_cast<int>(std::count(instruments.begin(), instruments.end(), true));
}

// A MIDI file of the tree with no KBX file at its place.
Outcome missingKbx(const FilePair& pair) {
    Outcome o;
    // Set first among the row's facts because Totals::add and rowJson go by this flag before they
    // look at anything else. No picture name is set, as this path draws none.
    o.row.kbxMissing = true;
    o.row.source = pair.source;
    o.row.sourceShown = pair.sourceShown;
    o.row.name = pair.kbx;
    o.row.problem = "no KBX file";
    o.line = escapeText(pair.source) + ": no KBX file";
    note(o, pair.source, "no KBX file: " + escapeText(pair.kbx) + " is not there");
    o.status = kExitBadFile;
    return o;
}

// Checks one pair; with a report, also draws its picture there (each
// picture a file of its own: workers write theirs side by side).
Outcome checkPair(const FilePair& pair, std::size_t index, ReportFolder* report, double toleranceMs) {
    if (pair.kbxMissing) return missingKbx(pair);
    Outcome o;
    ReportRow& row = o.row;
    row.name = pair.kbx;
    row.source = pair.source;
    row.sourceShown = pair.sourceShown.empty() ? pair.source : pair.sourceShown;
    row.picture = pictureName(index, pair.relative);
    // Failure is the starting point; the single test near the end turns it into kExitOk, so a path
    // that stops early needs no status of its own.
    o.status = kExitBadFile;
    // Declared ahead of `doc` and kept to the end of the function, because the document is parsed
    // from these bytes and is used again for the picture.
    InputBytes bytes;
    std::string error;
    AnomalyLog log;
    // An empty document, so that the picture code has something to draw from when the file cannot
    // be read.
    KbxDocument doc = parseKbx(nullptr, 0, log);
    InputFailure failure;
    if (!readInput(pair.kbx, bytes, failure, &kbxShape())) {
        // A refusal brings its own full wording; a failed read gets "cannot read: " in front. The
        // row and the message use the same text.
        row.problem = failure.refused ? failure.reason : "cannot read: " + failure.reason;
        o.line = escapeText(pair.kbx) + ": " + row.problem;
        note(o, pair.kbx, row.problem);
    } else {
        row.read = true;
        // Drops whatever parsing the empty document may have logged; an entry left over would make
        // a good file count as not well-formed.
        log.clear();
        doc = parseKbx(bytes.data(), bytes.size(), log);
        row.wellFormed = log.empty();
        row.anomalies = log.total();
        noteAnomalies(o, pair.kbx, log);
        survey(doc, row);
        uint16_t rate = doc.header.clockTicksPerSecond;
        row.timed = rate != 0;
        // The duration is in clock ticks: 1000 ticks at a rate of 100 per second are 10 seconds.
        // Rate 0 must not reach the division.
        row.seconds = rate ? static_cast<double>(doc.duration()) / rate : 0;
        row.duration = clockTime(doc.duration(), rate);
        if (!row.wellFormed) row.problem = formatted("not well-formed (%zu anomal%s)", log.total(), log.total() == 1 ? "y" : "ies");
    }
    std::unique_ptr<InputBytes> sourceBytes;
    std::optional<SmfFile> smf;
    std::optional<SourceComparison> cmp;
    if (row.read && pair.source.empty()) {
        o.line = escapeText(pair.kbx) + ": no source (" + escapeText(pair.lookedFor) + ".mid, .midi, .kar or .smf), duration " +
                 row.duration;
        // The row keeps the first problem found, here and below, while the messages get all of
        // them. A file that is not well-formed and has no source is thus reported in its row as
        // not well-formed.
        if (row.problem.empty()) row.problem = "no source";
        note(o, pair.kbx, "no source: " + escapeText(pair.lookedFor) + " with a MIDI extension is not there");
    } else if (row.read) {
        // Held outside this branch, and declared before `smf`, because readSmf works on a span of
        // these bytes and its result is used for the picture below.
        sourceBytes = std::make_unique<InputBytes>();
        std::error_code ec;
        // Found by its name in a tree: a pipe or a device there is never
        // opened (a pipe without a writer would wait for ever).
        if (!std::filesystem::is_regular_file(pair.source, ec)) {
            error = "not a regular file";
            note(o, pair.source, "cannot read: " + error);
            if (row.problem.empty()) row.problem = "cannot read the source: " + error;
        } else if (!readInput(pair.source, *sourceBytes, failure, &midiShape()) && !failure.refused) {
            note(o, pair.source, "cannot read: " + failure.reason);
            if (row.problem.empty()) row.problem = "cannot read the source: " + failure.reason;
        } else if (failure.refused || !isStandardMidiFile(sourceBytes->span())) {
            // A source refused for its shape ends here together with one that was read but is no
            // MIDI file; the branch above took just the failures of reading itself.
            note(o, pair.source, "not a Standard MIDI File");
            if (row.problem.empty()) row.problem = "the source is not a Standard MIDI File";
        } else {
            smf = readSmf(sourceBytes->span());
            cmp = compareWithSource(doc, *smf, escapeText(pair.source));
            row.matched = cmp->anomalies.empty();
            for (const std::string& a : cmp->anomalies) note(o, pair.kbx, a);
        }
        o.line = escapeText(pair.kbx) + ": source " + escapeText(pair.source) + ", duration " + row.duration;
        // `cmp` is empty when the source could not be read or is not MIDI; the row then keeps its
        // defaults for drift and differences.
        if (cmp) {
            int notMatching = 0, missingPairs = 0;
            tally(*cmp, notMatching, missingPairs);
            row.driftKnown = cmp->driftKnown();
            row.driftPercent = cmp->driftPercent();
            row.differenceKnown = cmp->differenceKnown();
            row.largestMs = cmp->largestMs;
            row.meanMs = cmp->meanMs;
            row.timingOff = cmp->timingOff(toleranceMs);
            row.instrumentNames = instrumentNames(*cmp);
            o.line += row.driftKnown ? formatted(", drift %+.3f %%", row.driftPercent) : ", drift - %";
            o.line += row.differenceKnown
                          ? formatted(", largest difference %.3f ms, mean difference %.3f ms", row.largestMs, cmp->meanMs)
                          : ", largest difference - ms, mean difference - ms";
            o.line += formatted(", %d channel%s, ", row.channels, row.channels == 1 ? "" : "s");
            o.line += notMatching == 0 ? "all match" : formatted("%d not matching", notMatching);
            row.addedPrograms = cmp->addedPrograms();
            if (row.addedPrograms > 0) {
                o.line += formatted(", %zu program change%s added", row.addedPrograms, row.addedPrograms == 1 ? "" : "s");
            }
            if (missingPairs > 0) o.line += formatted(", %d source pair%s missing", missingPairs, missingPairs == 1 ? "" : "s");
            if (!row.matched && row.problem.empty()) {
                row.problem = cmp->anomalies.front();
            }
        } else {
            o.line += ", not compared";
        }
    }
    // Added after the branches, so it closes the line both with and without a source.
    if (row.read && !row.wellFormed) o.line += ", " + formatted("not well-formed (%zu anomal%s)", log.total(), log.total() == 1 ? "y" : "ies");
    if (row.timingOff) {
        // `cmp` is known to be set: timingOff is assigned only from a comparison.
        std::string off = timingOffText(*cmp, toleranceMs);
        o.line += ", " + off;
        note(o, pair.kbx, off);
        if (row.problem.empty()) row.problem = off;
    }
    // The one place that gives a pair a good status; a picture that cannot be written takes it
    // back below.
    if (row.read && row.wellFormed && row.matched && !row.timingOff) o.status = kExitOk;
    if (report) {
        // Drawn also for a file that could not be read, from the empty document, so the picture
        // named in the row is there.
        std::string svg = renderPianoRoll(doc, pair.kbx, cmp ? &*cmp : nullptr, smf ? &*smf : nullptr);
        if (!report->writeFile(row.picture, svg, error)) {
            note(o, report->target(), error);
            o.status = kExitBadFile;
        }
    }
    return o;
}

// Checks pairs with `jobs` workers and hands the outcomes over in order.
class Checker {
public:
    Checker(const std::vector<FilePair>& pairs, unsigned jobs, ReportFolder* report, double toleranceMs)
        : pairs_(pairs), report_(report), toleranceMs_(toleranceMs), outcomes_(pairs.size()) {
        // The calling thread counts as one worker, since take checks pairs too: 4 jobs and 10
        // pairs start 3 threads with a window of 16, and 1 job starts none.
        unsigned workers = std::min<unsigned>(jobs, static_cast<unsigned>(pairs.size()));
        // Each worker runs at most `window` files ahead of the output, so
        // the outcomes held wait only for the slowest file.
        window_ = static_cast<std::size_t>(workers) * 4;
        // Threads start last, when the window is set and all members are built, because work reads
        // them at once.
        for (unsigned i = 1; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~Checker() {
        {
            // Set under the lock, so a worker cannot test the condition, miss the change and then
            // sleep through the notice. A worker in the middle of a pair finishes it before the
            // join returns.
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // The outcome of pair `i`, waiting for it (and checking pairs meanwhile
    // on this thread when it has no workers).
    Outcome take(std::size_t i) {
        std::unique_lock<std::mutex> hold(lock_);
        // Moving this index moves the window, which may let waiting workers start further pairs;
        // hence the notice.
        taken_ = i;
        changed_.notify_all();
        while (!outcomes_[i]) {
            // If pair `i` is not yet claimed, this thread works instead of sleeping. If a worker
            // has claimed it, waiting is all that is left.
            if (threads_.empty() || next_ <= i) {
                checkNext(hold);
                continue;
            }
            changed_.wait(hold);
        }
        // The outcome is moved out and its slot emptied to free the memory, so an index can be
        // taken just once, and indexes are to be taken in rising order.
        Outcome o = std::move(*outcomes_[i]);
        outcomes_[i].reset();
        return o;
    }

private:
    void work() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            // With `taken_` at 10 and a window of 16, pairs up to index 25 may start. Once all
            // pairs are claimed, a worker sleeps here until the destructor stops it.
            changed_.wait(hold, [this] { return stopping_ || (next_ < pairs_.size() && next_ < taken_ + window_); });
            if (stopping_) return;
            checkNext(hold);
        }
    }

    // Takes the next pair and checks it with the lock let go (`hold` holds
    // it before and after), then stores its outcome and tells the others.
    void checkNext(std::unique_lock<std::mutex>& hold) {
        // Claimed while the lock is held, so no two threads get the same pair.
        std::size_t mine = next_++;
        hold.unlock();
        Outcome o = checkPair(pairs_[mine], mine, report_, toleranceMs_);
        hold.lock();
        // The vector got its full size in the constructor and never grows, so a slot can be filled
        // while other pairs are still being checked.
        outcomes_[mine] = std::move(o);
        changed_.notify_all();
    }

    // A reference, read without the lock: the caller's list has to outlive the Checker and stay
    // unchanged meanwhile.
    const std::vector<FilePair>& pairs_;
    // Null when no report is wanted.
    ReportFolder* report_;
    double toleranceMs_;
    std::vector<std::optional<Outcome>> outcomes_;
    std::vector<std::thread> threads_;
    std::mutex lock_;
    std::condition_variable changed_;
    // The first index no thread has claimed.
    std::size_t next_ = 0;
    // The index the caller is asking for, from which the window is measured.
    std::size_t taken_ = 0;
    std::size_t window_ = 4;
    bool stopping_ = false;
};

// The report's end: the page in place, or a message and status 1.
int finishReport(ReportFolder& report, std::vector<ReportRow> rows, const std::string& summary, double toleranceMs) {
    std::string error;
    if (report.finish(reportPage(std::move(rows), summary, toleranceMs), error)) return kExitOk;
    std::fprintf(stderr, "kbxdump: %s\n", error.c_str());
    report.abandon();
    return kExitBadFile;
}

}  // namespace

// Errors in collecting the pairs are told and make the status bad, but the pairs found are still
// checked. A missing source folder or a report that cannot begin ends the run at once.
int checkCollection(const Options& opt) {
    std::error_code ec;
    if (!std::filesystem::is_directory(opt.sources, ec)) {
        std::fprintf(stderr, "kbxdump: %s: not a folder of MIDI files\n", escapeText(opt.sources).c_str());
        return kExitBadFile;
    }
    Collection c = collectPairs(opt.sources, opt.inputs);
    if (!opt.excludes.empty()) {
        // Done before the Checker exists, as it keeps a reference to this list and its indexes go
        // into the picture names. A pair goes when a pattern fits either its own relative name or
        // its source's.
        std::erase_if(c.pairs, [&](const FilePair& p) {
            return excludedByPatterns(opt.excludes, p.relative) ||
                   (!p.sourceShown.empty() && excludedByPatterns(opt.excludes, p.sourceShown));
        });
    }
    int worst = kExitOk;
    for (const std::string& e : c.errors) {
        std::fprintf(stderr, "kbxdump: %s\n", e.c_str());
        worst = kExitBadFile;
    }
    std::unique_ptr<ReportFolder> report;
    if (!opt.htmlOut.empty()) {
        report = std::make_unique<ReportFolder>();
        std::string error;
        if (!report->begin(opt.htmlOut, error)) {
            std::fprintf(stderr, "kbxdump: %s\n", error.c_str());
            return kExitBadFile;
        }
        for (const FilePair& p : c.pairs) {
            for (const std::string* input : {&p.kbx, &p.source}) {
                // Files of the report folder are not accepted as input, because the report is
                // written there. The path is empty for a pair without a source.
                if (input->empty() || !report->holds(*input)) continue;
                std::fprintf(stderr, "kbxdump: %s is in the report folder %s; the report is not written\n",
                             escapeText(*input).c_str(), escapeText(report->target()).c_str());
                return kExitBadFile;
            }
        }
    }
    StandardOutput standardOutput;
    std::ostream out(&standardOutput);
    Totals totals;
    std::vector<ReportRow> rows;
    {
        // The inner block ends the Checker, and with it the worker threads, before the report is
        // finished.
        Checker checker(c.pairs, opt.jobs, report.get(), opt.toleranceMs);
        for (std::size_t i = 0; i < c.pairs.size(); ++i) {
            Outcome o = checker.take(i);
            if (!opt.quiet) out << (opt.json ? rowJson(o.row) : o.line + '\n');
            // Flushed before the messages, so that a pair's line comes ahead of them when both
            // streams go to the same place.
            out.flush();
            std::fputs(o.messages.c_str(), stderr);
            worst = std::max(worst, o.status);
            // Has to come before the row is moved into `rows`.
            totals.add(o.row);
            if (report) rows.push_back(std::move(o.row));
        }
    }
    if (!opt.quiet) out << (opt.json ? totalsJson(totals) : totals.text() + '\n');
    out.flush();
    if (!standardOutput.failure().empty()) worst = kExitBadFile;  // said at the end
    if (report) worst = std::max(worst, finishReport(*report, std::move(rows), totals.text(), opt.toleranceMs));
    // Finding nothing is told but leaves the status as it was.
    if (totals.files == 0 && c.errors.empty()) std::fprintf(stderr, "kbxdump: no KBX file found\n");
    return worst;
}

// Checks the named files one after the other on this thread, without a report; all of them are
// compared with the same source.
int checkPairsAsJson(const Options& opt) {
    StandardOutput standardOutput;
    std::ostream out(&standardOutput);
    Totals totals;
    int worst = kExitOk;
    for (const std::string& kbx : opt.inputs) {
        FilePair pair;
        pair.kbx = kbx;
        pair.relative = std::filesystem::path(kbx).filename().string();
        pair.source = opt.source;
        Outcome o = checkPair(pair, 0, nullptr, opt.toleranceMs);
        if (!opt.quiet) out << rowJson(o.row);
        out.flush();
        std::fputs(o.messages.c_str(), stderr);
        worst = std::max(worst, o.status == kExitOk ? kExitOk : kExitBadFile);
        totals.add(o.row);
    }
    if (!opt.quiet) out << totalsJson(totals);
    out.flush();
    if (!standardOutput.failure().empty()) worst = kExitBadFile;  // said at the end
    return worst;
}

// Handles the first input only. The pair's line and messages are not printed here; what was found
// shows in the report and the exit status.
int reportOnePair(const Options& opt) {
    ReportFolder report;
    std::string error;
    if (!report.begin(opt.htmlOut, error)) {
        std::fprintf(stderr, "kbxdump: %s\n", error.c_str());
        return kExitBadFile;
    }
    FilePair pair;
    pair.kbx = opt.inputs.front();
    pair.relative = std::filesystem::path(pair.kbx).filename().string();
    pair.source = opt.source;
    for (const std::string* input : {&pair.kbx, &pair.source}) {
        // "-" stands for standard input, which is not a path that could lie in the folder.
        if (*input == "-" || !report.holds(*input)) continue;
        std::fprintf(stderr, "kbxdump: %s is in the report folder %s; the report is not written\n",
                     escapeText(*input).c_str(), escapeText(report.target()).c_str());
        return kExitBadFile;
    }
    Outcome o = checkPair(pair, 0, &report, opt.toleranceMs);
    Totals totals;
    totals.add(o.row);
    // The report is finished whatever the pair's status, and the worse of the two results is
    // returned.
    return std::max(o.status == kExitOk ? kExitOk : kExitBadFile, finishReport(report, {o.row}, totals.text(), opt.toleranceMs));
}

}  // namespace pelkon::kbxdump
