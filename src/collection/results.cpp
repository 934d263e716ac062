#include "collection/results.h"

#include <sys/wait.h>

#include <cstring>

#include "app/dry_run.h"
#include "platform/escape.h"

namespace pelkon {

namespace {

const char kPromptText[] = " Enter instrument name:";
const char kProgramText[] = " Change instrument to ";
const char kFormat2Text[] = " Process on independant track ! Program abort";

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The instrument as the job names it: upper case, no extension.
std::string instrumentName(std::string answer) {
    std::size_t slash = answer.rfind('/');
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    for (std::size_t i = start; i < answer.size(); ++i) {
        if (answer[i] >= 'a' && answer[i] <= 'z') answer[i] = static_cast<char>(answer[i] - 'a' + 'A');
    }
    std::size_t dot = answer.rfind('.');
    if (dot != std::string::npos && dot >= start) answer.resize(dot);
    return answer;
}

// The job's standard error a line at a time. A line that begins by naming
// the source runs past the name, which may hold a line end of its own.
std::vector<std::string> splitLines(const std::string& text, const std::string& source) {
    const std::string own = "pelkon: " + source + ": ";
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t from = text.compare(at, own.size(), own) == 0 ? at + own.size() : at;
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The words of a line of the job's standard error, without the program's
// name and the source it names.
std::string wordsOf(const std::string& line, const std::string& source) {
    std::string own = "pelkon: " + source + ": ";
    if (line.compare(0, own.size(), own) == 0) return line.substr(own.size());
    if (startsWith(line, "pelkon: ")) return line.substr(8);
    return line;
}

std::string signalReason(int signal) {
    const char* name = strsignal(signal);
    return "ended by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : std::string());
}

}  // namespace

void ConsoleScan::take(const char* text, std::size_t length) {
    if (keepAll_) all_.append(text, length);
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != '\n') {
            partial_.push_back(text[i]);
            continue;
        }
        takeLine(partial_);
        partial_.clear();
    }
}

void ConsoleScan::finish() {
    if (!partial_.empty()) takeLine(partial_);
    partial_.clear();
}

void ConsoleScan::takeLine(const std::string& line) {
    if (startsWith(line, kProgramText)) {
        lastProgramLine_ = line.substr(1);
    } else if (startsWith(line, kPromptText)) {
        std::string answer = line.substr(std::strlen(kPromptText));
        if (answer.empty()) {
            if (fault_.empty()) fault_ = "no instrument answer for: " + lastProgramLine_;
            return;
        }
        std::string name = instrumentName(answer);
        for (const std::string& known : instruments_) {
            if (known == name) return;
        }
        instruments_.push_back(name);
    } else if (fault_.empty() && startsWith(line, "Error XX")) {
        fault_ = line;
    } else if (fault_.empty() && startsWith(line, kFormat2Text)) {
        fault_ = line.substr(1);
    }
}

FileResult judgeJob(const CollectionFile& file, int waitStatus, const ConsoleScan& console, const std::string& errorText,
                    const JobFacts& facts) {
    FileResult result;
    for (const std::string& line : splitLines(errorText, file.source)) result.errors.push_back(wordsOf(line, file.source));
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) {
        result.kind = FileResult::converted;
        result.instruments = console.instruments();
        if (facts.valid && facts.clockRate > 0) {
            result.channels = facts.channels;
            result.clockTicks = facts.clockTicks;
            result.clockRate = static_cast<uint16_t>(facts.clockRate);
        }
        return result;
    }
    result.kind = FileResult::failed;
    if (WIFSIGNALED(waitStatus)) {
        result.reason = signalReason(WTERMSIG(waitStatus));
    } else if (!console.firstFault().empty()) {
        result.reason = console.firstFault();
    } else if (!result.errors.empty()) {
        result.reason = result.errors.front();
    } else {
        result.reason = "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    }
    if (result.errors.empty() || WIFSIGNALED(waitStatus)) {
        result.errors.push_back(result.reason);
    }
    return result;
}

std::string resultLine(const CollectionFile& file, const FileResult& result) {
    static const char* const kKinds[] = {"converted", "failed", "skipped"};
    std::string line = std::string(kKinds[result.kind]) + "\t" + escapeText(file.source) + "\t" +
                       (file.target.empty() ? std::string("-") : escapeText(file.target));
    switch (result.kind) {
        case FileResult::converted: {
            std::string names;
            for (const std::string& name : result.instruments) names += (names.empty() ? "" : ",") + escapeText(name);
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

std::string summaryLine(const Tally& tally) {
    return std::to_string(tally.converted) + " converted, " + std::to_string(tally.failed) + " failed, " +
           std::to_string(tally.skipped) + " skipped, " + std::to_string(tally.warned) + " with warnings\n";
}

}  // namespace pelkon
