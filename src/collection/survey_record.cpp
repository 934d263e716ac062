/*
 * Turns a survey into lines of tab-separated text and back, so that a worker process can send it
 * through a pipe. A record is one survey line, then the need and drums lines, then an end line
 * that shows it is complete. Fields are known by position alone, so encodeSurvey and decodeSurvey,
 * like needLine and takeNeed, must change together. Texts are escaped, which leaves raw tabs and
 * line ends as separators only.
 */
#include "collection/survey_record.h"

#include <cstdlib>
#include <vector>

#include "platform/escape.h"

namespace pelkon {

namespace {

// The fields of a line, each as escapeText wrote it.
std::vector<std::string> splitFields(const std::string& line) {
    // The line is split before its fields are unescaped, so a tab within a text does not divide
    // it. Even an empty line gives one field, which lets decodeSurvey read f[0] unchecked.
    std::vector<std::string> fields;
    std::size_t at = 0;
    for (;;) {
        std::size_t tab = line.find('\t', at);
        fields.push_back(unescapeText(std::string_view(line).substr(at, tab == std::string::npos ? tab : tab - at)));
        if (tab == std::string::npos) return fields;
        at = tab + 1;
    }
}

// Text that does not start with a number reads as 0; no error is reported.
unsigned long long number(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

std::string needLine(const InstrumentNeed& need) {
    std::string line = "need";
    // The casts give the braced list the single element type it needs. Without a mapped answer its
    // line is written as 0, which keeps the later fields in place.
    for (unsigned long long value : {static_cast<unsigned long long>(need.key), static_cast<unsigned long long>(need.track),
                                     static_cast<unsigned long long>(need.channel),
                                     static_cast<unsigned long long>(need.program),
                                     static_cast<unsigned long long>(need.byChannel),
                                     static_cast<unsigned long long>(need.programChanges),
                                     static_cast<unsigned long long>(need.added),
                                     static_cast<unsigned long long>(need.mapped.has_value()),
                                     static_cast<unsigned long long>(need.mapped ? need.mapped->line : 0)}) {
        line += "\t" + std::to_string(value);
    }
    line += "\t" + escapeText(need.answer) + "\t" + escapeText(need.path);
    // The tried names vary in number, so they come last and the reader takes all that remains.
    for (const std::string& name : need.tried) line += "\t" + escapeText(name);
    return line + "\n";
}

bool takeNeed(const std::vector<std::string>& f, SourceSurvey& survey) {
    // The tag, nine numbers, the answer and the path make 12 fields; with exactly 12, tried is
    // empty.
    if (f.size() < 12) return false;
    InstrumentNeed need;
    need.key = static_cast<uint32_t>(number(f[1]));
    need.track = static_cast<uint32_t>(number(f[2]));
    need.channel = static_cast<uint8_t>(number(f[3]));
    need.program = static_cast<uint8_t>(number(f[4]));
    need.byChannel = number(f[5]) != 0;
    need.programChanges = static_cast<unsigned>(number(f[6]));
    need.added = static_cast<unsigned>(number(f[7]));
    if (number(f[8]) != 0) {
        // The mapped name is not a field of its own: it is rebuilt from the answer, f[10].
        need.mapped = MapAnswer{{f[10]}, need.byChannel};
        need.mapped->line = static_cast<int>(number(f[9]));
    }
    need.answer = f[10];
    need.path = f[11];
    need.tried.assign(f.begin() + 12, f.end());
    survey.needs.push_back(std::move(need));
    return true;
}

}  // namespace

std::string encodeSurvey(const SourceSurvey& survey) {
    std::string text = "survey\t" + std::to_string(survey.converts) + "\t" + std::to_string(survey.outputChannels) +
                       "\t" + std::to_string(survey.durationTicks) + "\t" + std::to_string(survey.clockRate) + "\t" +
                       escapeText(survey.error) + "\t" + escapeText(survey.diagnostics) + "\t" + escapeText(survey.failureWords) + "\n";
    for (const InstrumentNeed& need : survey.needs) text += needLine(need);
    for (const DrumAnswer& drums : survey.drumAnswers) {
        text += "drums\t" + std::to_string(drums.line) + "\t" + escapeText(drums.key) + "\t" + escapeText(drums.name) + "\n";
    }
    return text + "end\n";
}

bool decodeSurvey(const std::string& text, SourceSurvey& survey) {
    // Cleared first, but a failure further on leaves what was read so far, so a caller must
    // discard the survey when this returns false.
    survey = SourceSurvey{};
    bool started = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        std::vector<std::string> f = splitFields(text.substr(at, end - at));
        at = end + 1;
        if (f[0] == "survey" && f.size() == 8) {
            survey.converts = number(f[1]) != 0;
            survey.outputChannels = static_cast<unsigned>(number(f[2]));
            survey.durationTicks = number(f[3]);
            survey.clockRate = static_cast<uint16_t>(number(f[4]));
            survey.error = f[5];
            survey.diagnostics = f[6];
            survey.failureWords = f[7];
            // Lines of other kinds are refused until the survey line has been read.
            started = true;
        } else if (f[0] == "need" && started) {
            if (!takeNeed(f, survey)) return false;
        } else if (f[0] == "drums" && started && f.size() == 4) {
            survey.drumAnswers.push_back(DrumAnswer{static_cast<int>(number(f[1])), f[2], f[3]});
        } else if (f[0] == "end" && started) {
            // The end line must also be the last: bytes after it make the record invalid.
            return at == text.size();
        } else {
            return false;
        }
    }
    // The text ran out before an end line, as it does for an empty text or a record cut between
    // lines.
    return false;
}

}  // namespace pelkon
