/*
 * Turns a SourceSurvey into lines of tab-separated text and back. A record is one "survey" line, a
 * "need" line for each instrument need, and an "end" line that proves nothing was cut off. Fields
 * are told apart by position alone, so the writing and reading functions must change together.
 * Free text goes through escapeField, and splitFields undoes it.
 */
#include "collection/survey_record.h"

#include <cstdlib>
#include <vector>

#include "collection/results.h"

namespace pelkon {

namespace {

// Takes lower-case digits only, as in "\x1b"; other characters give -1.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The fields of a line, each as escapeField wrote it.
std::vector<std::string> splitFields(const std::string& line) {
    // Starts with one empty field, so even an empty line has an f[0] for decodeSurvey to look at.
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 3 < line.size() && line[i + 1] == 'x' && hexDigit(line[i + 2]) >= 0 &&
                   hexDigit(line[i + 3]) >= 0) {
            // For "\x1b" this is 1 * 16 + 11 = 27. Skipping 3 here and 1 in the loop passes all
            // four characters.
            fields.back().push_back(static_cast<char>(hexDigit(line[i + 2]) * 16 + hexDigit(line[i + 3])));
            i += 3;
        } else if (c == '\\' && i + 1 < line.size()) {
            char next = line[++i];
            // A doubled backslash is taken as a pair, so the "x41" after it in "\\x41" stays plain
            // text instead of being read as a byte.
            fields.back().push_back(next == 't' ? '\t' : next == 'n' ? '\n' : next);
        } else {
            fields.back().push_back(c);
        }
    }
    return fields;
}

// Text without leading digits gives 0, with no error reported.
unsigned long long number(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

// Writes eight numbers, the answer, the path and then any number of tried names, which must come
// last because their count is not written. A key of 0x1019 appears as 4121.
std::string needLine(const InstrumentNeed& need) {
    std::string line = "need";
    for (unsigned long long value : {static_cast<unsigned long long>(need.key), static_cast<unsigned long long>(need.track),
                                     static_cast<unsigned long long>(need.channel),
                                     static_cast<unsigned long long>(need.program),
                                     static_cast<unsigned long long>(need.byChannel),
                                     static_cast<unsigned long long>(need.programChanges),
                                     static_cast<unsigned long long>(need.added),
                                     static_cast<unsigned long long>(need.mapped.has_value())}) {
        line += "\t" + std::to_string(value);
    }
    line += "\t" + escapeField(need.answer) + "\t" + escapeField(need.path);
    for (const std::string& name : need.tried) line += "\t" + escapeField(name);
    return line + "\n";
}

bool takeNeed(const std::vector<std::string>& f, SourceSurvey& survey) {
    // The word "need", eight numbers, the answer and the path make 11 fields. A need with no tried
    // names has exactly that many.
    if (f.size() < 11) return false;
    InstrumentNeed need;
    need.key = static_cast<uint32_t>(number(f[1]));
    need.track = static_cast<uint32_t>(number(f[2]));
    need.channel = static_cast<uint8_t>(number(f[3]));
    need.program = static_cast<uint8_t>(number(f[4]));
    need.byChannel = number(f[5]) != 0;
    need.programChanges = static_cast<unsigned>(number(f[6]));
    need.added = static_cast<unsigned>(number(f[7]));
    // The record tells only whether there was a mapped answer. Its content is rebuilt from the
    // answer field and byChannel.
    if (number(f[8]) != 0) need.mapped = MapAnswer{{f[9]}, need.byChannel};
    need.answer = f[9];
    need.path = f[10];
    need.tried.assign(f.begin() + 11, f.end());
    survey.needs.push_back(std::move(need));
    return true;
}

}  // namespace

// Diagnostics of several lines still fill one field, since their line ends are escaped. The
// closing line must stay equal to kRecordEnd in survey_pool.cpp.
std::string encodeSurvey(const SourceSurvey& survey) {
    std::string text = "survey\t" + std::to_string(survey.converts) + "\t" + std::to_string(survey.outputChannels) +
                       "\t" + std::to_string(survey.durationTicks) + "\t" + std::to_string(survey.clockRate) + "\t" +
                       escapeField(survey.error) + "\t" + escapeField(survey.diagnostics) + "\n";
    for (const InstrumentNeed& need : survey.needs) text += needLine(need);
    return text + "end\n";
}

// Accepts a "survey" line first, then needs, then "end". On false, `survey` may be partly filled
// and should be dropped by the caller.
bool decodeSurvey(const std::string& text, SourceSurvey& survey) {
    survey = SourceSurvey{};
    bool started = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        std::vector<std::string> f = splitFields(text.substr(at, end - at));
        at = end + 1;
        if (f[0] == "survey" && f.size() == 7) {
            survey.converts = number(f[1]) != 0;
            survey.outputChannels = static_cast<unsigned>(number(f[2]));
            survey.durationTicks = number(f[3]);
            survey.clockRate = static_cast<uint16_t>(number(f[4]));
            survey.error = f[5];
            survey.diagnostics = f[6];
            started = true;
        } else if (f[0] == "need" && started) {
            if (!takeNeed(f, survey)) return false;
        } else if (f[0] == "end" && started) {
            // Text after the end line makes the record invalid.
            return at == text.size();
        } else {
            return false;
        }
    }
    return false;
}

}  // namespace pelkon
