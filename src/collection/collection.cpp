#include "collection/collection.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/dry_run.h"
#include "collection/instrument_pass.h"
#include "collection/messages.h"
#include "collection/options.h"
#include "collection/results.h"
#include "collection/survey_pool.h"
#include "collection/walk.h"
#include "collection/workers.h"
#include "instruments/instrument_map.h"
#include "instruments/instruments.h"
#include "kbx_out/kbx_format.h"
#include "platform/child_process.h"
#include "platform/escape.h"
#include "platform/json.h"
#include "platform/name_patterns.h"
#include "platform/file_times.h"
#include "platform/folder_walk.h"
#include "platform/folders.h"
#include "platform/new_file.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace pelkon {

namespace {

// DIR must be a folder this process may make files in.
// A DIR that does not exist is made when its parent does (a dry run only
// says it would be), and said on standard error.
bool targetFolderUsable(const std::string& dir, bool dryRun) {
    bool there = false;
    int error = folderTakesNewFiles(dir, there);
    if (error == 0) return true;
    if (error == ENOENT && !there) {
        std::string bare = dir.substr(0, dir.find_last_not_of('/') + 1);
        std::string parent = bare.find('/') == std::string::npos ? "." : bare.substr(0, bare.find_last_of('/') + 1);
        bool parentThere = false;
        if (dryRun && folderTakesNewFiles(parent, parentThere) == 0) {
            sayError("the target folder " + dir + " does not exist; the run would make it");
            return true;
        }
        if (!dryRun && makeFolder(dir) == 0) {
            sayError("made the target folder " + dir);
            return true;
        }
    }
    sayError((there ? "cannot write in the target folder " : "target folder ") + dir + ": " + std::strerror(error));
    return false;
}

// Whether the regular file `path` begins with the KBX magic and its header
// holds the clock rate `clockRate` (read without waiting: a FIFO put there
// meanwhile is refused, never waited for).
bool holdsKbxWithClock(const std::string& path, uint16_t clockRate) {
    SysResult opened = platform().openRead(path);
    if (!opened.ok()) return false;
    int fd = static_cast<int>(opened.value);
    uint8_t head[kClockRateAt + 2] = {};
    std::size_t got = 0;
    while (got < sizeof head) {
        SysResult r = platform().read(fd, head + got, sizeof head - got);
        if (!r.ok() || r.value <= 0) break;
        got += static_cast<std::size_t>(r.value);
    }
    platform().close(fd);
    return got == sizeof head && std::memcmp(head, kKbxMagic, sizeof kKbxMagic) == 0 &&
           getLe16(head + kClockRateAt) == clockRate;
}

// -u: a target that is a KBX file (its own name, no link) made at the clock
// rate of this run (/C:) and newer than its source, the map and the newest
// instrument file where the search looks first (newestInstrumentFile).
// Every target the collection writes has the time the run began
// (RunSettings::targetTime), so a source changed while its job ran is newer
// than its target; a time equal to the source's is not newer.
void markUpToDate(std::vector<CollectionFile>& files, const std::string& mapPath, uint16_t clockRate) {
    std::optional<FileStamp> map = mapPath.empty() ? std::nullopt : fileStamp(mapPath);
    std::optional<FileStamp> instrument = newestInstrumentFile();
    for (CollectionFile& file : files) {
        if (!file.problem.empty() || file.target.empty()) continue;
        std::optional<FileStamp> target = fileStamp(file.target, false);
        if (!target || !target->regular) continue;
        std::optional<FileStamp> source = fileStamp(file.source);
        if (!source || !target->newerThan(*source) || (map && !target->newerThan(*map))) continue;
        if (instrument && !target->newerThan(*instrument)) continue;
        file.skipped = holdsKbxWithClock(file.target, clockRate);
    }
}

// --files-from: the list, whole ("-": standard input); false after saying
// why it cannot be read.
bool readList(const CollectionOptions& options, std::string& list) {
    bool input = options.filesFrom == "-";
    SysResult opened = input ? SysResult{0, 0} : platform().openStream(options.filesFrom);
    if (!opened.ok()) {
        sayError("cannot open " + options.filesFrom + ": " + std::strerror(opened.error));
        return false;
    }
    int fd = static_cast<int>(opened.value);
    char buffer[65536];
    for (;;) {
        SysResult got = platform().read(fd, buffer, sizeof buffer);
        if (!got.ok()) {
            sayError("cannot read " + options.filesFrom + ": " + std::strerror(got.error));
            if (!input) platform().close(fd);
            return false;
        }
        if (got.value == 0) break;
        list.append(buffer, static_cast<std::size_t>(got.value));
    }
    if (!input) platform().close(fd);
    return true;
}

// Each name listed, a file whatever its name, its target DIR/ plus the name
// as listed (a leading '/' dropped, its extension .kbx); a name with a ".."
// component fails on its own.
void addListedFiles(const CollectionOptions& options, const std::string& list, std::vector<CollectionFile>& files) {
    char end = options.nullSeparated ? '\0' : '\n';
    for (std::size_t at = 0; at < list.size();) {
        std::size_t stop = list.find(end, at);
        if (stop == std::string::npos) stop = list.size();
        std::string name = list.substr(at, stop - at);
        at = stop + 1;
        if (name.empty()) continue;
        std::string below = name.substr(name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
        bool climbs = false;
        for (std::size_t p = 0; p <= below.size();) {
            std::size_t slash = below.find('/', p);
            if (slash == std::string::npos) slash = below.size();
            climbs = climbs || (slash - p == 2 && below.compare(p, 2, "..") == 0);
            p = slash + 1;
        }
        if (climbs || below.empty()) {
            files.push_back(CollectionFile{name, "", "a name with a '..' component has no place below " + options.targetDir,
                                           false, false, below});
        } else {
            files.push_back(CollectionFile{name, joinPath(options.targetDir, kbxNameFor(below)), "", false, false, below});
        }
    }
}

// "SIGTERM" for SIGTERM: the names of the signals that stop a run.
std::string signalName(int signal) {
    static const std::pair<int, const char*> kNames[] = {
        {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},     {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"},
        {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGPWR, "SIGPWR"},
        {SIGIO, "SIGIO"},     {SIGXCPU, "SIGXCPU"}, {SIGPIPE, "SIGPIPE"},
    };
    for (const auto& [number, name] : kNames) {
        if (number == signal) return name;
    }
    return "signal " + std::to_string(signal);
}

// Ended by a signal: the summary of what finished and of the files never
// converted (also on standard error), then the death by it.
[[noreturn]] void endByStop(const Tally& tally, std::size_t files, int signal, bool json) {
    std::size_t done = tally.converted + tally.failed + tally.skipped;
    std::size_t left = files > done ? files - done : 0;
    std::string stopped = std::to_string(left) + " not converted (stopped by " + signalName(signal) + ")";
    sayError(stopped);
    if (json) {
        std::string line = summaryJson(tally);
        line.insert(line.size() - 2, ",\"not_converted\":" + std::to_string(left) + ",\"stopped_by\":" +
                                         jsonString(signalName(signal)));
        writeResult(line);
    } else {
        std::string line = summaryLine(tally);
        writeResult(line.insert(line.size() - 1, ", " + stopped));
    }
    dieBySignal(signal);
}

// What a survey of `file` would have written on standard error, each line
// as the run says a job's message.
std::string sourceDiagnostics(const CollectionFile& file, const std::string& diagnostics) {
    const std::string own = "pelkon: ", named = file.source + ": ";
    std::string said;
    std::size_t at = 0;
    while (at < diagnostics.size()) {
        std::size_t end = diagnostics.find('\n', at);
        if (end == std::string::npos) end = diagnostics.size();
        std::string line = diagnostics.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, own.size(), own) == 0) line.erase(0, own.size());
        if (line.compare(0, named.size(), named) == 0) line.erase(0, named.size());
        if (!line.empty()) said += errorLine(file, line);
    }
    return said;
}

// "12 files: 9 would convert, 3 would fail; no answer for programs 5 (1
// file), 25 (3 files)".
std::string planSummary(const std::vector<CollectionFile>& files, const std::vector<SourceSurvey>& surveys) {
    unsigned convert = 0, fail = 0, skipped = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].skipped) {
            ++skipped;
        } else if (files[i].problem.empty() && surveys[i].ready()) {
            ++convert;
        } else {
            ++fail;
        }
    }
    std::string line = std::to_string(files.size()) + (files.size() == 1 ? " file: " : " files: ") +
                       std::to_string(convert) + " would convert, " + std::to_string(fail) + " would fail";
    if (skipped > 0) line += ", " + std::to_string(skipped) + " up to date";
    std::vector<OpenQuestion> open = openQuestions(surveys);
    std::string programs;
    for (const OpenQuestion& q : open) {
        programs += (programs.empty() ? "" : ", ") + std::to_string(q.program) + (q.drums ? " on channel 09" : "") +
                    " (" + std::to_string(q.files) + (q.files == 1 ? " file)" : " files)");
    }
    if (!open.empty()) line += std::string("; no answer for ") + (open.size() == 1 ? "program " : "programs ") + programs;
    return line + "\n";
}

// --dry-run: each file, its target and what it needs, then every distinct
// instrument file. True when every file would convert without a person.
// --json: a "plan" line per file (planJson; an up-to-date file's is
// "skipped":true alone), then a "summary" line with "files", "ready",
// "instrument_files" and "not_found".
bool printPlan(const std::vector<CollectionFile>& files, const std::vector<SourceSurvey>& surveys, bool json) {
    std::string text, said;
    std::vector<std::string> needed, missing;
    bool ready = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CollectionFile& file = files[i];
        if (!json) {
            text += "==> " + escapeText(file.source) + " -> " + (file.target.empty() ? "-" : escapeText(file.target));
            text += file.skipped ? ": up to date, skipped\n" : "\n";
        }
        if (file.skipped) {
            if (json) text += JsonLine().text("type", "plan").text("source", file.source).text("target", file.target)
                                  .flag("skipped", true).line();
            continue;
        }
        if (!file.problem.empty()) {  // what the walk could not reach
            SourceSurvey failed;
            failed.error = file.problem;
            text += json ? planJson(file.source, file.target, failed) : file.problem + "\n";
            said += errorLine(file, file.problem);
            ready = false;
            continue;
        }
        const SourceSurvey& survey = surveys[i];
        said += sourceDiagnostics(file, survey.diagnostics);
        if (json) text += planJson(file.source, file.target, survey);
        for (const InstrumentNeed& need : survey.needs) {
            if (!json) text += describeNeed(need) + "\n";
            std::vector<std::string>& list = need.found() ? needed : missing;
            // Where a file was looked for, in the single form's words (the
            // name alone in JSON).
            std::string name = need.found() ? need.path : need.asksPerson() ? "" : json ? need.answer : notFoundWords(need.tried);
            if (!name.empty() && std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
        }
        // A failure in the words of its standard error line, as its result line would say it.
        if (!json) {
            text += (survey.converts ? describeTotals(survey)
                                     : survey.failureWords.empty() ? survey.error : survey.failureWords) + "\n";
        }
        ready = ready && survey.ready();
    }
    if (json) {
        text += JsonLine()
                    .text("type", "summary")
                    .number("files", static_cast<int64_t>(files.size()))
                    .flag("ready", ready)
                    .texts("instrument_files", needed)
                    .texts("not_found", missing)
                    .line();
    } else {
        text += "Instrument files needed:\n";
        for (const std::string& path : needed) text += "  " + path + "\n";
        for (const std::string& words : missing) text += "  " + words + "\n";
        text += planSummary(files, surveys);
    }
    writeOutput(text);
    writeAll(STDERR_FILENO, said);
    return ready;
}

// The first pass's findings: what the map leaves open asked at a terminal,
// the answers added to `map`, and each file that still cannot convert
// failed before anything is converted, named on standard error.
std::vector<OpenQuestion> settleInstruments(std::vector<CollectionFile>& files, const std::vector<SourceSurvey>& surveys,
                                            InstrumentMap& map, bool haveMap) {
    std::vector<OpenQuestion> questions = openQuestions(surveys);
    if (!questions.empty()) askQuestions(questions, [] { return stopSignal() != 0; });
    if (stopSignal()) return questions;
    addAnswers(questions, map);
    // Standard output and error one file (a terminal): the result line says it.
    bool saidByResult = platform().errorSharesOutput();
    std::string said;
    for (std::size_t i = 0; i < files.size(); ++i) {
        CollectionFile& file = files[i];
        if (file.skipped || !file.problem.empty()) continue;
        file.problem = missingForFile(surveys[i], questions, haveMap);
        if (file.problem.empty() || saidByResult) continue;
        said += errorLine(file, file.problem);
        file.reported = true;
    }
    writeAll(STDERR_FILENO, said);
    return questions;
}

// The targets of the files that run.
std::vector<std::string> targetsToMake(const std::vector<CollectionFile>& files) {
    std::vector<std::string> targets;
    for (const CollectionFile& file : files) {
        if (!file.skipped && file.problem.empty()) targets.push_back(file.target);
    }
    return targets;
}

// --json: {"type":"answers","map_lines":[...]}, none without an answer.
std::string answersJson(const std::vector<OpenQuestion>& questions) {
    std::vector<std::string> lines;
    for (const OpenQuestion& q : questions) {
        if (!q.answer.empty()) lines.push_back(answerLine(q));
    }
    return lines.empty() ? std::string() : JsonLine().text("type", "answers").texts("map_lines", lines).line();
}

std::string answerLines(const std::vector<OpenQuestion>& questions) {
    std::string pattern, lines;
    for (const OpenQuestion& q : questions) {
        if (q.answer.empty()) continue;
        if (q.byPattern) {  // one line for all it settled
            if (pattern.empty()) pattern = answerLine(q) + "\n";
            continue;
        }
        std::string name = questionName(q);
        lines += answerLine(q) + (name.empty() ? "" : "  # " + name) + "\n";
    }
    lines = pattern + lines;
    return lines.empty() ? lines : "# the answers given, as lines for the map:\n" + lines;
}

// What the map did in the surveyed files: the drum channel given a melody
// instrument, and the lines that answered nothing, as standard error lines.
std::string mapFindings(const std::vector<CollectionFile>& files, const std::vector<SourceSurvey>& surveys,
                        const SurveyRequest& request) {
    if (request.map.empty()) return "";
    std::vector<const SourceSurvey*> surveyed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // A file that ends before any channel plays tells nothing of the map.
        bool read = surveys[i].converts || !surveys[i].needs.empty();
        if (!files[i].skipped && files[i].problem.empty() && read) surveyed.push_back(&surveys[i]);
    }
    return drumAnswerLines(surveyed, request.mapFile) + unusedMapLines(request.map, request.mapFile, surveyed);
}

}  // namespace

namespace {

// `tally`: what the run has done so far, for a summary however it ends;
// `summaryDue` is set once the run is one that ends with a summary.
int collect(int argc, char** argv, Tally& tally, bool& summaryDue) {
    // Before anything is read: the time of every target it writes.
    const FileTime started = fileClockNow();
    CollectionOptions options;
    if (!readCollectionOptions(argc, argv, options)) return kExitMisuse;
    setResultsQuiet(options.quiet);
    std::string list;  // --files-from, read before anything is made
    if (!options.filesFrom.empty() && !readList(options, list)) return kExitMisuse;
    if (!targetFolderUsable(options.targetDir, options.dryRun)) return kExitMisuse;
    summaryDue = !options.dryRun;
    SurveyRequest request;
    if (!options.mapPath.empty() && !loadInstrumentMap(options.mapPath, request.map)) return kExitMisuse;
    request.mapFile = options.mapPath;
    request.clockRate = options.clockRate;
    request.tempoBpm = options.tempoBpm;
    request.exactTiming = options.exactTiming;

    std::vector<std::string> notes;
    std::vector<CollectionFile> files = walkSources(options.sources, options.targetDir, notes);
    addListedFiles(options, list, files);
    if (!options.excludes.empty()) {
        std::erase_if(files, [&](const CollectionFile& f) { return excludedByPatterns(options.excludes, f.relative); });
    }
    for (const std::string& note : notes) sayError(note);
    std::vector<std::string> clashes = findClashes(files);
    for (const std::string& clash : clashes) sayError(clash);
    if (!clashes.empty()) return kExitMisuse;
    // Every job searches the same places for its instrument files: they are
    // read once, here, for -u, the survey and the jobs.
    listInstrumentPlaces();
    if (options.update) markUpToDate(files, options.mapPath, options.clockRate);

    catchStopSignals();
    std::vector<SourceSurvey> surveys;
    tellDrumAnswers(false);  // the map's findings are said once for all the files (mapFindings)
    if (int stoppedBy = surveyFiles(files, options.jobs, request, options.dryRun, surveys)) endByStop(tally, files.size(), stoppedBy, options.json);
    std::string findings = mapFindings(files, surveys, request);
    if (options.dryRun) {
        bool ready = printPlan(files, surveys, options.json);
        writeAll(STDERR_FILENO, findings);
        return ready ? kExitOk : kExitFailure;
    }
    InstrumentMap map = request.map;
    std::vector<OpenQuestion> questions = settleInstruments(files, surveys, map, !options.mapPath.empty());
    if (stopSignal()) endByStop(tally, files.size(), stopSignal(), options.json);
    // Every job's process starts as a copy of this one: the surveys' memory
    // goes back to the system first, or each fork would copy its page
    // tables (a fork's cost would grow with the collection).
    std::vector<SourceSurvey>().swap(surveys);
    returnFreedMemory();

    removeLeftStandIns(targetsToMake(files));
    learnCharacterSet();  // for every job's console
    // Quiet, no result line says a failure: standard error says it.
    RunSettings settings{options.jobs, options.verbose, options.passedOn, &map,
                         !options.quiet && platform().errorSharesOutput(), options.mapPath, started,
                         options.json};
    int stoppedBy = runFiles(files, settings, tally);
    writeResult(options.json ? answersJson(questions) : answerLines(questions));
    if (stoppedBy) endByStop(tally, files.size(), stoppedBy, options.json);
    writeAll(STDERR_FILENO, findings);
    writeResult(options.json ? summaryJson(tally) : summaryLine(tally));
    return tally.failed > 0 ? kExitFailure : kExitOk;
}

}  // namespace

constexpr std::size_t kSummaryReserve = 16 * 1024;

int runCollection(int argc, char** argv) {
    // Memory refused to the collection itself (a folder of millions of
    // names): the run ends with exit status 1 and the summary of what it
    // did, on memory held back for it; jobs under way finish their files
    // whole, as they would alone.
    static const char kOutOfMemory[] = "pelkon: out of memory\n";
    setLastWords(kOutOfMemory, STDERR_FILENO);
    std::unique_ptr<char[]> reserve(new (std::nothrow) char[kSummaryReserve]);
    Tally tally;
    bool summaryDue = false;
    try {
        return collect(argc, argv, tally, summaryDue);
    } catch (const std::bad_alloc&) {
        reserve.reset();
        writeStream(STDERR_FILENO, kOutOfMemory, sizeof kOutOfMemory - 1);  // or nowhere: the status tells
        try {
            if (summaryDue) writeAll(STDOUT_FILENO, summaryLine(tally));
        } catch (const std::bad_alloc&) {
            // not even the summary fits; the status tells
        }
        return kExitFailure;
    }
}

int runPelkon(int argc, char** argv) {
    if (wantsHelpText(argc, argv)) {
        int status = runProgram(argc, argv);
        writeAll(STDOUT_FILENO, kCollectionHelp);
        return status;
    }
    if (wantsCollection(argc, argv)) return runCollection(argc, argv);
    setLastWords("\nError XX03 : Memory allocation error -WORK MEMORY\n", 1);
    installInterruptHandlers();
    return runProgram(argc, argv);
}

}  // namespace pelkon
