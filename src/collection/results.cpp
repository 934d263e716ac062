/*
 * Judges how a job ended and puts it into words. The job's console output is scanned line by line
 * for instruments and the first fault; the judgement joins this with the wait status, the standard
 * error text and the job's own facts. The outcome then becomes one tab-separated line and is
 * counted for the summary. The scan has to be finished before the judgement, or a last line
 * without a line end is missed.
 */
#include "collection/results.h"

#include <sys/wait.h>

#include <cstring>

#include "app/dry_run.h"

namespace pelkon {

namespace {

// These are compared with the start of the job's console lines byte for byte, leading blank and
// spelling included, so they have to change together with the job's texts.
const char kPromptText[] = " Enter instrument name:";
const char kProgramText[] = " Change instrument to ";
const char kFormat2Text[] = " Process on independant track ! Program abort";

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The instrument as the job names it: upper case, no extension.
std::string instrumentName(std::string answer) {
    // Only the part after the last slash is changed: "snd/Piano.tvq" becomes "snd/PIANO".
    std::size_t slash = answer.rfind('/');
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    for (std::size_t i = start; i < answer.size(); ++i) {
        if (answer[i] >= 'a' && answer[i] <= 'z') answer[i] = static_cast<char>(answer[i] - 'a' + 'A');
    }
    std::size_t dot = answer.rfind('.');
    // A dot in a folder name is no extension: "my.dir/kit" keeps its dot and becomes "my.dir/KIT".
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
        // The search for the line end starts behind the source's name, so a line end inside the
        // name does not split the message. The piece stored still holds the whole prefix.
        std::size_t from = text.compare(at, own.size(), own) == 0 ? at + own.size() : at;
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        // After a last line without a line end this lies past the text, which ends the loop.
        at = end + 1;
    }
    return lines;
}

// A line of the job's standard error, naming the file it belongs to.
std::string namingTheSource(const std::string& line, const std::string& source) {
    std::string own = "pelkon: " + source + ": ";
    if (line.compare(0, own.size(), own) == 0) return line;
    // The bare prefix, 8 characters long, is replaced by the one with the source: for a.mid,
    // "pelkon: no memory" becomes "pelkon: a.mid: no memory".
    if (startsWith(line, "pelkon: ")) return own + line.substr(8);
    return own + line;
}

// Used for the reason, which stands in a result line that has the source in a column of its own.
std::string withoutPrefix(const std::string& line, const std::string& source) {
    std::string own = "pelkon: " + source + ": ";
    return line.substr(line.compare(0, own.size(), own) == 0 ? own.size() : 0);
}

std::string signalReason(int signal) {
    // The signal's name is added only if the system gives one, as the result may be null.
    const char* name = strsignal(signal);
    return "ended by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : std::string());
}

}  // namespace

// The text may arrive cut at any point; an unfinished line waits in partial_ for the next piece.
// The raw bytes are kept as well only when keepAll_ is set.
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
        // Remembered so that a prompt left without an answer can name the program it asked for.
        lastProgramLine_ = line.substr(1);
    } else if (startsWith(line, kPromptText)) {
        std::string answer = line.substr(std::strlen(kPromptText));
        if (answer.empty()) {
            // The first fault is kept and later ones are passed over, since one reason is reported
            // for a file.
            if (fault_.empty()) fault_ = "no instrument answer for: " + lastProgramLine_;
            return;
        }
        std::string name = instrumentName(answer);
        // A name already known is dropped, so the list holds each instrument once, in order of
        // first use.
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

// Only a normal exit with status 0 counts as converted; lines on standard error do not change that
// and are kept as warnings.
FileResult judgeJob(const CollectionFile& file, int waitStatus, const ConsoleScan& console, const std::string& errorText,
                    const JobFacts& facts) {
    FileResult result;
    for (const std::string& line : splitLines(errorText, file.source)) result.errors.push_back(namingTheSource(line, file.source));
    if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) {
        result.kind = FileResult::converted;
        result.instruments = console.instruments();
        // Without valid facts or with a clock rate of 0, the channels and duration keep the values
        // a new result starts with.
        if (facts.valid && facts.clockRate > 0) {
            result.channels = facts.channels;
            result.clockTicks = facts.clockTicks;
            result.clockRate = static_cast<uint16_t>(facts.clockRate);
        }
        return result;
    }
    result.kind = FileResult::failed;
    // The most telling reason comes first: the signal, then the console's fault, then the first
    // line of standard error, and the bare exit status when there is nothing else.
    if (WIFSIGNALED(waitStatus)) {
        result.reason = signalReason(WTERMSIG(waitStatus));
    } else if (!console.firstFault().empty()) {
        result.reason = console.firstFault();
    } else if (!result.errors.empty()) {
        result.reason = withoutPrefix(result.errors.front(), file.source);
    } else {
        result.reason = "exit status " + std::to_string(WEXITSTATUS(waitStatus));
    }
    // A failure leaves at least one error line. After a signal the reason is added even if there
    // are lines already, because they do not tell how the job ended.
    if (result.errors.empty() || WIFSIGNALED(waitStatus)) {
        result.errors.push_back("pelkon: " + file.source + ": " + result.reason);
    }
    return result;
}

// Keeps a field within its column and line, as a tab or line end in a file name would break both.
// The backslash is doubled so that an escape can be told from the same characters in a name. Bytes
// from 0x80 up pass unchanged, which leaves UTF-8 names readable; byte 0x1B becomes "\x1b".
std::string escapeField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string resultLine(const CollectionFile& file, const FileResult& result) {
    // Indexed by the result's kind, so the words have to stay in the order of its enumerators.
    static const char* const kKinds[] = {"converted", "failed", "skipped"};
    std::string line = std::string(kKinds[result.kind]) + "\t" + escapeField(file.source) + "\t" +
                       (file.target.empty() ? std::string("-") : escapeField(file.target));
    switch (result.kind) {
        case FileResult::converted: {
            std::string names;
            for (const std::string& name : result.instruments) names += (names.empty() ? "" : ",") + escapeField(name);
            line += "\tinstruments=" + names + "\tchannels=" + std::to_string(result.channels) +
                    "\tduration=" + formatSeconds(result.clockTicks, result.clockRate) + "s";
            // For a converted file the error lines are warnings, and the field is left out when
            // there are none.
            if (!result.errors.empty()) line += "\twarnings=" + std::to_string(result.errors.size());
            break;
        }
        case FileResult::failed:
            line += "\t" + escapeField(result.reason);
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
            // A file with warnings is counted under converted too, so the total of files is
            // converted, failed and skipped without this number.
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

std::string summaryLine(const Tally& tally) {
    return std::to_string(tally.converted) + " converted, " + std::to_string(tally.failed) + " failed, " +
           std::to_string(tally.skipped) + " skipped, " + std::to_string(tally.warned) + " with warnings\n";
}

}  // namespace pelkon
