/*
 * Judges how one file's job ended and puts the outcome into text lines and JSON. judgeJob folds
 * the wait status, the slot and the rest of the job's standard error into one FileResult;
 * resultLine, resultJson and Tally::add then work from that result and never look at the slot. A
 * FileResult holds its words unescaped, and the text lines escape them as they are built.
 */
#include "collection/results.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "app/dry_run.h"
#include "platform/escape.h"
#include "platform/json.h"

namespace pelkon {

namespace {

// The job's standard error beyond its slot, a line at a time.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        // Empty lines are left out, and a last line without a line end still counts: "a\n\nb"
        // gives "a" and "b".
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The words of a message of the job: without the source it names first.
std::string wordsOf(const std::string& message, const std::string& source) {
    // errorLine puts the source in front of the words, so leaving it here would print it twice.
    // With the source "a.mid", "a.mid: no tracks" becomes "no tracks"; a message that starts
    // otherwise stays whole.
    std::string own = source + ": ";
    return message.compare(0, own.size(), own) == 0 ? message.substr(own.size()) : message;
}

// Holds only for a job that exited by itself, so judgeJob rules out a signal before calling it.
std::string exitReason(int waitStatus) {
    return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
}

std::string signalReason(int signal) {
    // strsignal may return null on some systems; the number then stands alone.
    const char* name = strsignal(signal);
    return "ended by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : std::string());
}

}  // namespace

FileResult judgeJob(const CollectionFile& file, int waitStatus, const JobSlot& slot, const std::string& otherErrors,
                    bool stopped) {
    FileResult result;
    for (const std::string& message : slot.messages.all()) result.errors.push_back(wordsOf(message, file.source));
    if (slot.messages.dropped > 0) {
        result.errors.push_back(std::to_string(slot.messages.dropped) + " more messages, left out for want of room");
    }
    for (const std::string& line : splitLines(otherErrors)) result.errors.push_back(line);
    // Exit status 0 is not enough: without `ended` the job left before it had finished filling its
    // slot.
    bool exitedOk = WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0 && slot.ended;
    if (exitedOk || slot.targetNamed) {
        result.kind = FileResult::converted;
        result.instruments = slot.instruments.all();
        // The rate has to fit the result's 16 bits and must not be 0, as resultJson divides by it.
        // Otherwise the result keeps its default rate of 1 and factsKnown stays false.
        if (slot.factsValid && slot.clockRate > 0 && slot.clockRate <= 0xFFFF) {
            result.channels = slot.channels;
            result.clockTicks = slot.clockTicks;
            result.clockRate = static_cast<uint16_t>(slot.clockRate);
            result.factsKnown = true;
        } else {
            result.errors.push_back("its channels and duration are not known");
        }
        if (slot.instruments.dropped > 0) result.errors.push_back("not all its instruments are known");
        if (!exitedOk && !stopped) {
            std::string how = WIFSIGNALED(waitStatus) ? signalReason(WTERMSIG(waitStatus)) : exitReason(waitStatus);
            result.errors.push_back("converted, then " + how);
        }
        return result;
    }
    result.kind = FileResult::failed;
    // The words of the failure are written before `ended`, so without that flag they may be
    // incomplete and are not read.
    std::vector<std::string> failure = slot.ended ? slot.failure.all() : std::vector<std::string>{};
    const std::string consoleWords = failure.size() > 0 ? failure[0] : std::string();
    const std::string words = failure.size() > 1 ? failure[1] : std::string();
    // A job ended by a signal gets no number even if it had noted a failure, so the number never
    // contradicts the reason, which names the signal.
    if (!WIFSIGNALED(waitStatus) && slot.failureNumber > 0) result.errorNumber = slot.failureNumber;
    if (WIFSIGNALED(waitStatus)) {
        result.reason = signalReason(WTERMSIG(waitStatus));
    } else if (!words.empty()) {  // as its standard error line says it
        result.reason = words;
    } else if (slot.failureNumber > 0) {
        char number[16];
        // At least two digits: 9 gives "Error XX09 : ", which is 13 characters and a closing zero
        // in the 16 bytes.
        std::snprintf(number, sizeof number, "Error XX%02d : ", static_cast<int>(slot.failureNumber));
        result.reason = number + consoleWords;
    } else if (!consoleWords.empty()) {
        result.reason = consoleWords;
    } else if (!result.errors.empty()) {
        // The job noted no failure of its own, so the first thing it said on standard error has to
        // serve as the reason.
        result.reason = result.errors.front();
    } else {
        result.reason = exitReason(waitStatus);
    }
    // A failed result thus has at least one entry in errors. A signal is added even after other
    // messages, since none of them tells how the job ended.
    if (result.errors.empty() || WIFSIGNALED(waitStatus)) result.errors.push_back(result.reason);
    return result;
}

std::string resultLine(const CollectionFile& file, const FileResult& result) {
    // Indexed by FileResult::Kind, so the words must stay in the order of that enum; resultJson
    // has the same table.
    static const char* const kKinds[] = {"converted", "failed", "skipped"};
    // A file without a target gets "-" in its column, so the fields after it keep their places.
    std::string line = std::string(kKinds[result.kind]) + "\t" + escapeText(file.source) + "\t" +
                       (file.target.empty() ? std::string("-") : escapeText(file.target));
    switch (result.kind) {
        case FileResult::converted: {
            std::string names;
            for (const std::string& name : result.instruments) names += (names.empty() ? "" : ",") + escapeText(name);
            // When the facts are not known the defaults are printed, 0 channels and 0 ticks at a
            // rate of 1; the warning judgeJob added is then counted below.
            line += "\tinstruments=" + names + "\tchannels=" + std::to_string(result.channels) +
                    "\tduration=" + formatSeconds(result.clockTicks, result.clockRate) + "s";
            if (!result.errors.empty()) line += "\twarnings=" + std::to_string(result.errors.size());
            break;
        }
        case FileResult::failed:
            line += "\t" + escapeText(result.reason);
            break;
        case FileResult::skipped:
            line += "\tup to date";
            break;
    }
    return line + "\n";
}

std::string resultJson(const CollectionFile& file, const FileResult& result) {
    static const char* const kKinds[] = {"converted", "failed", "skipped"};
    JsonLine json;
    json.text("type", "file").text("status", kKinds[result.kind]).text("source", file.source);
    if (file.target.empty()) {
        json.null("target");
    } else {
        json.text("target", file.target);
    }
    json.texts("instruments", result.instruments);
    // Unlike the text line, JSON gives unknown facts as null and not as 0. Known ticks are divided
    // by the rate to give seconds: 1920 ticks at 64 make 30.
    if (result.kind == FileResult::converted && result.factsKnown) {
        json.number("channels", static_cast<int64_t>(result.channels));
        json.number("duration", static_cast<double>(result.clockTicks) / result.clockRate, 3);
    } else {
        json.null("channels").null("duration");
    }
    // Only a converted file's errors count as warnings, as in Tally::add; for a failed file the
    // list is empty and `reason` tells what happened.
    json.texts("warnings", result.kind == FileResult::converted ? result.errors : std::vector<std::string>{});
    if (result.errorNumber > 0) {
        json.number("error", static_cast<int64_t>(result.errorNumber));
    } else {
        json.null("error");
    }
    switch (result.kind) {
        case FileResult::converted:
            json.null("reason");
            break;
        case FileResult::failed:
            json.text("reason", result.reason);
            break;
        case FileResult::skipped:
            json.text("reason", "up to date");
            break;
    }
    return json.line();
}

// `warned` counts some of the converted files again, so converted, failed and skipped alone add up
// to the number of results added.
void Tally::add(const FileResult& result) {
    switch (result.kind) {
        case FileResult::converted:
            ++converted;
            if (!result.errors.empty()) ++warned;
            break;
        case FileResult::failed:
            ++failed;
            break;
        case FileResult::skipped:
            ++skipped;
            break;
    }
}

std::string errorLine(const CollectionFile& file, const std::string& words) {
    std::string line = "pelkon: ";
    appendEscaped(line, file.source);
    line += ": ";
    appendEscaped(line, words);
    return line + "\n";
}

std::string summaryJson(const Tally& tally) {
    return JsonLine()
        .text("type", "summary")
        .number("converted", static_cast<int64_t>(tally.converted))
        .number("failed", static_cast<int64_t>(tally.failed))
        .number("skipped", static_cast<int64_t>(tally.skipped))
        .number("with_warnings", static_cast<int64_t>(tally.warned))
        .line();
}

std::string summaryLine(const Tally& tally) {
    return std::to_string(tally.converted) + " converted, " + std::to_string(tally.failed) + " failed, " +
           std::to_string(tally.skipped) + " skipped, " + std::to_string(tally.warned) + " with warnings\n";
}

}  // namespace pelkon
