/*
 * Runs the real conversion stages over a substitute platform that captures text, swallows writes
 * and refuses new files, then reports what the run met. surveySource() resets the program, fills
 * the global job, timing and instrument settings from the request, runs the stages, and copies the
 * outcome out of the globals before resetting them again. The playing time is measured from the
 * music bytes themselves, which a MusicClock counts as they are written. The other functions turn
 * the resulting SourceSurvey into listing lines, totals, map warnings or a JSON plan, and
 * runDryRun() joins these steps for the command line.
 */
#include "app/dry_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/cmdline.h"
#include "app/driver.h"
#include "app/music_clock.h"
#include "convert/events.h"
#include "convert/scheduler.h"
#include "convert/time_base.h"
#include "instruments/instruments.h"
#include "job/errors.h"
#include "job/job.h"
#include "kbx_out/output_stream.h"
#include "midi_in/header.h"
#include "midi_in/source_image.h"
#include "platform/console.h"
#include "platform/json.h"
#include "platform/platform.h"

namespace pelkon {

namespace {

// The platform of a survey: the console is kept for the error line, nothing
// is read from the person, nothing is written or created (the music data
// goes nowhere), and no screen is driven.
class SurveyPlatform : public ForwardingPlatform {
public:
    using ForwardingPlatform::ForwardingPlatform;

    void consoleWrite(const char* text, std::size_t length) override {
        console.append(text, length);
        // Trimming waits until the text passes twice kKeep, so a long run does not shift the
        // string on each write: at 131073 characters the first 65537 go and 65536 stay.
        // lastErrorLine() searches from the end, so losing the start does it no harm.
        if (console.size() > kKeep * 2) console.erase(0, console.size() - kKeep);  // the end tells
    }
    bool consoleReadLine(std::string&) override { return false; }
    void consoleFlush() override {}
    bool consoleIsTerminal() override { return false; }
    bool inputIsTerminal() override { return false; }
    bool outputIsTerminal() override { return false; }
    void errorWrite(const char* text, std::size_t length) override { diagnostics.append(text, length); }
    // Claims that the full count was written, so the caller sees neither a short write nor an
    // error. The descriptor is ignored, which means that whatever is written through here counts
    // as music.
    SysResult write(int, const void* bytes, std::size_t count) override {
        clock.feed(static_cast<const uint8_t*>(bytes), count);  // the spill file's loads
        return {static_cast<int64_t>(count), 0};
    }
    // This call and the three after it fail as on a read-only file system, so none of them can
    // hand out a descriptor or touch the disk.
    SysResult createTruncate(const std::string&) override { return {-1, EROFS}; }
    SysResult createUnique(std::string&) override { return {-1, EROFS}; }
    SysResult createUnnamed(const std::string&) override { return {-1, EROFS}; }
    SysResult openWrite(const std::string&) override { return {-1, EROFS}; }
    void setVideoMode(int) override {}
    void setCursor(uint16_t, int) override {}

    // surveySource() reads these three after the stages have run; the clock needs one more feed
    // from there before its total is complete.
    std::string console;
    std::string diagnostics;
    MusicClock clock;

private:
    static constexpr std::size_t kKeep = 65536;
};

// Changes the ASCII letters a to z only; other bytes, such as those of a UTF-8 name, pass through
// as they are.
std::string upperCased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The last numbered error line of the console text, or else its last line
// (the format 2 refusal has no number).
std::string lastErrorLine(const std::string& console) {
    std::size_t at = console.rfind("Error XX");
    if (at == std::string::npos) {
        // Trailing line ends are skipped first, so "one\ntwo\n\n" gives "two" and not an empty
        // line. Text that is empty or holds nothing but line ends gives "".
        std::size_t end = console.find_last_not_of('\n');
        if (end == std::string::npos) return {};
        std::size_t start = console.rfind('\n', end);
        at = start == std::string::npos ? 0 : start + 1;
    }
    std::size_t end = console.find('\n', at);
    // The line end is left out, and a last line without one is taken up to the end of the text.
    return console.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The target as the run finds it before it makes the new file: the checks
// of the command-line stage, then what would refuse the new file (a folder
// at its name, a file where one of its folders must go, a file the user may
// not write). False after the numbered error the run would give. (An
// instrument file at the target's name is found as the run finds it, when
// the instrument is looked for.)
bool targetWouldTake(const SurveyRequest& request) {
    // The job's target fields are filled before targetIsSafe(), which takes no argument.
    job.targetPath = request.targetPath;
    job.targetName = upperCased(request.targetPath);
    if (!targetIsSafe()) return false;
    PathInfo info = platform().inspectPath(job.targetPath);
    // The first cause found wins: an error from inspecting the path, then a folder at the name,
    // then a regular file that cannot be written, with EACCES where no more exact reason was
    // recorded. A path that gives none of these passes.
    int error = info.error;
    if (!error && info.leadsTo == PathInfo::directory) error = EISDIR;
    if (!error && info.leadsTo == PathInfo::regular && !info.writable) error = info.writeError ? info.writeError : EACCES;
    if (!error) return true;
    reportFileError(errCannotOpen, job.targetName, job.targetPath, error);
    return false;
}

// The stages of a conversion up to the music's end, with no output stage.
void runSurveyStages(const SurveyRequest& request) {
    // These assignments do the work of the command-line stage, so they must come after the reset
    // in surveySource() and before any stage runs.
    job.sourcePath = request.sourcePath;
    job.sourceName = upperCased(request.sourcePath);
    timing.clockRate = request.clockRate;
    timing.tempoBpm = request.tempoBpm;
    timing.exactTiming = request.exactTiming;
    instruments.map = request.map;
    instruments.mapFile = request.mapFile;
    // Checked before the target and the source are looked at, so a zero rate is the one error
    // reported even when those are bad too.
    if (timing.clockRate == 0) {
        reportError(errClockZero);
        return;
    }
    if (!request.targetPath.empty() && !targetWouldTake(request)) return;
    if (!loadJobSource() || !jobOk()) return;
    ByteCursor cursor = 0;
    // header.smfFormat picks the handler, so it is used only once the header stage has returned
    // true. When the input is already at its end, no handler runs.
    if (runHeaderStage(cursor) && !source.endOfInput) formatHandlers[header.smfFormat](cursor);
}

}  // namespace

// One unanswered prompt is enough; a source with no needs gives false.
bool SourceSurvey::needsPerson() const {
    for (const InstrumentNeed& need : needs) {
        if (need.asksPerson()) return true;
    }
    return false;
}

// Needs that would be asked for are passed over, so this can be true while needsPerson() is true
// as well. ready() therefore tests both.
bool SourceSurvey::allFound() const {
    for (const InstrumentNeed& need : needs) {
        if (!need.asksPerson() && !need.found()) return false;
    }
    return true;
}

SourceSurvey surveySource(const SurveyRequest& request) {
    SourceSurvey result;
    resetProgramState();
    SurveyPlatform quiet(platform());  // over the platform in use (a test's, a fuzzer's)
    // `quiet` was built over the platform in use before it is installed itself; the old pointer is
    // kept so that both ways out can put it back.
    Platform* previous = installPlatform(&quiet);
    InstrumentSurvey gathered;
    // This is the address of a local, set after the first reset. Both ways out reset the program
    // state before `gathered` is gone.
    instruments.survey = &gathered;
    try {
        runSurveyStages(request);
        // The run stops where it meets an instrument file that is its target.
        for (const InstrumentNeed& need : gathered.needs) {
            // jobOk() is asked again before each need, so the loop ends at the first failure and a
            // run that had already failed skips it. Without a target there is nothing to compare.
            if (request.targetPath.empty() || !jobOk()) break;
            if (need.found()) instrumentFileIsTheTarget(need.path);
        }
    } catch (...) {
        // `quiet` is destroyed as the exception leaves, so the global platform must stop pointing
        // to it first.
        installPlatform(previous);
        resetProgramState();
        throw;
    }
    // From here to the clock rate, results are copied out of globals that the reset below clears;
    // a new result field has to be read before that reset.
    result.converts = jobOk();
    if (!result.converts) result.error = lastErrorLine(quiet.console);
    if (!result.converts && reports.failure.kept) result.failureWords = reports.failure.words;
    result.diagnostics = quiet.diagnostics;
    result.needs = std::move(gathered.needs);
    result.drumAnswers = std::move(gathered.drumAnswers);
    result.outputChannels = conv.nextChannel;
    // Music still in the buffer has not passed through write(), so it is fed last, in playing
    // order. Without it the duration would lack the end of the piece.
    quiet.clock.feed(outputBuffer.bytes, outputBuffer.writePos);  // what the output stage would copy last
    result.durationTicks = quiet.clock.ticks();
    result.clockRate = timing.clockRate;
    // The platform goes back before the reset, so the reset runs over the caller's platform and
    // not over `quiet`.
    installPlatform(previous);
    resetProgramState();
    return result;
}

std::string formatSeconds(uint64_t ticks, uint16_t clockRate) {
    if (clockRate == 0) return "-";
    // Adding half the rate before dividing rounds to the nearest millisecond, halves upward: 3
    // ticks at 64 give (3000 + 32) / 64 = 47, shown as "0.047". The product is taken in 64 bits,
    // which holds up to about 1.8e16 ticks.
    uint64_t millis = (ticks * 1000 + clockRate / 2) / clockRate;
    char text[48];
    std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(millis / 1000),
                  static_cast<unsigned long long>(millis % 1000));
    return text;
}

std::string describeNeed(const InstrumentNeed& need) {
    char head[96];
    std::snprintf(head, sizeof head, "track %u channel %02u program %02u", need.track, need.channel, need.program);
    std::string line = head;
    // The drum channel is named apart, so program 00 there reads as drums and not as a piano.
    std::string named = programWithName(need.program, need.channel == kDrumChannel);
    line += named.substr(named.find_first_not_of("0123456789"));  // the name after the number, if any
    line += ": " + std::to_string(need.programChanges) + " program change" + (need.programChanges == 1 ? "" : "s");
    if (need.added > 0) line += " (" + std::to_string(need.added) + " added)";
    // An unanswered need has no answer or file to show, so its line ends here.
    if (need.asksPerson()) return line + ", ?, asked";
    line += ", " + need.answer + ", ";
    if (need.found()) return line + need.path;
    line += "not found (tried ";
    for (std::size_t i = 0; i < need.tried.size(); ++i) line += (i ? ", " : "") + need.tried[i];
    return line + ")";
}

std::string unusedMapLines(const InstrumentMap& map, const std::string& mapFile,
                           const std::vector<const SourceSurvey*>& surveys) {
    // With no survey to go by, every map line would look unused.
    if (surveys.empty()) return "";
    // Use is matched by line number, so all the surveys must have been made with this same map. A
    // number may be listed several times without effect.
    std::vector<int> used;
    bool drumsTookMelody = false;
    for (const SourceSurvey* survey : surveys) {
        for (const InstrumentNeed& need : survey->needs) {
            if (need.mapped) used.push_back(need.mapped->line);
        }
        drumsTookMelody = drumsTookMelody || !survey->drumAnswers.empty();
    }
    std::string lines;
    for (const MapLine& entry : map.lines()) {
        if (std::find(used.begin(), used.end(), entry.line) != used.end()) continue;
        lines += "pelkon: " + mapFile + ":" + std::to_string(entry.line) + ": '" + entry.key +
                 "' answered no channel of these files";
        bool byChannel = entry.kind == MapKey::channel || entry.kind == MapKey::channelProgram;
        // The hint is for maps that count channels from 1: "ch10" meant for the drums misses
        // channel 09, which then took its answer from a general line. One survey where that
        // happened is enough.
        if (byChannel && entry.channel >= 10 && drumsTookMelody) {
            lines += " (channels are numbered 00 to 15 as the listing shows them; the General MIDI drum channel is "
                     "ch09, or 'drums')";
        }
        lines += "\n";
    }
    return lines;
}

std::string describeTotals(const SourceSurvey& survey) {
    return std::to_string(survey.outputChannels) + " output channel" + (survey.outputChannels == 1 ? "" : "s") +
           ", duration " + formatSeconds(survey.durationTicks, survey.clockRate) + " s";
}

std::string planJson(const std::string& source, const std::string& target, const SourceSurvey& survey) {
    std::string needs = "[";
    for (const InstrumentNeed& need : survey.needs) {
        JsonLine item;
        item.number("track", static_cast<int64_t>(need.track))
            .number("channel", static_cast<int64_t>(need.channel))
            .number("program", static_cast<int64_t>(need.program))
            .number("program_changes", static_cast<int64_t>(need.programChanges))
            .number("added", static_cast<int64_t>(need.added));
        if (need.asksPerson()) {
            item.null("answer");
        } else {
            item.text("answer", need.answer);
        }
        if (need.found()) {
            item.text("file", need.path);
        } else {
            item.null("file");
        }
        item.texts("tried", need.tried);
        // The string starts as "[", so a size above 1 means an object is already there and a comma
        // is due.
        needs += (needs.size() > 1 ? "," : "") + item.object();
    }
    needs += "]";
    JsonLine plan;
    plan.text("type", "plan").text("source", source);
    if (target.empty()) {
        plan.null("target");
    } else {
        plan.text("target", target);
    }
    plan.raw("instruments", needs);
    // A run that failed stopped partway, so its channel count and duration would cover only part
    // of the music; both are given as null.
    if (survey.converts) {
        plan.number("channels", static_cast<int64_t>(survey.outputChannels));
        plan.number("duration", survey.clockRate ? static_cast<double>(survey.durationTicks) / survey.clockRate : 0.0, 3);
    } else {
        plan.null("channels").null("duration");
    }
    plan.flag("ready", survey.ready());
    if (survey.converts) {
        plan.null("error");
    } else {
        plan.text("error", survey.error);
    }
    return plan.line();
}

int runDryRun(bool json) {
    SurveyRequest request;
    request.sourcePath = job.sourcePath;
    // The map and settings are copied out of the globals because surveySource() resets them; the
    // copy in `request` also serves unusedMapLines() afterwards.
    request.map = instruments.map;
    request.mapFile = job.instrumentMapPath.empty() ? instruments.mapFile : job.instrumentMapPath;
    request.clockRate = timing.clockRate;
    request.tempoBpm = timing.tempoBpm;
    request.exactTiming = timing.exactTiming;
    // It is kept for the JSON plan only. request.targetPath stays empty, so this survey makes no
    // target check of its own.
    const std::string target = job.targetPath;  // the survey resets the job
    SourceSurvey survey = surveySource(request);
    if (json) {
        consoleWrite(planJson(request.sourcePath, target, survey));
    } else {
        for (const InstrumentNeed& need : survey.needs) consoleWrite(describeNeed(need) + "\n");
        consoleWrite(survey.converts ? describeTotals(survey) + "\n" : "\n" + survey.error + "\n");
    }
    // Flushed before anything goes to standard error, so the listing comes first where both
    // streams end in the same place.
    consoleFlush();
    std::string said = survey.diagnostics + unusedMapLines(request.map, request.mapFile, {&survey});
    if (!said.empty()) platform().errorWrite(said.data(), said.size());
    return survey.ready() ? kExitOk : kExitFailure;
}

}  // namespace pelkon
