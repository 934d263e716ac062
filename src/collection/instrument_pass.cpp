/*
 * Gathers the programs that surveyed files leave without an instrument, asks a person for each at
 * the terminal, and turns the answers into map entries, printable map lines and per-file failure
 * texts. The vector of OpenQuestion is the shared state: openQuestions builds it, askQuestions
 * fills in its answers, and addAnswers, answerLine and missingForFile read it afterwards. An empty
 * answer marks a question as still open throughout.
 */
#include "collection/instrument_pass.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

#include "collection/messages.h"
#include "instruments/instruments.h"
#include "platform/standard_streams.h"

namespace pelkon {

namespace {

// The key that counting and lookup share. Melodic channels fold together, so program 25 on
// channels 0 and 3 is one question, while the same program on the drum channel is another. False
// sorts before true, which puts melodic questions first in openQuestions.
std::pair<bool, uint8_t> questionOf(const InstrumentNeed& need) {
    return {need.channel == kDrumChannel, need.program};
}

// The result points into the vector, so it holds only while the vector is not resized.
const OpenQuestion* findQuestion(const std::vector<OpenQuestion>& questions, const InstrumentNeed& need) {
    for (const OpenQuestion& q : questions) {
        if (std::make_pair(q.drums, q.program) == questionOf(need)) return &q;
    }
    return nullptr;
}

// Where the person reads the questions: standard error, or standard output
// when only that one is the terminal; -1 when neither is.
int questionOutput() {
    if (streamIsTerminal(STDERR_FILENO)) return STDERR_FILENO;
    if (streamIsTerminal(STDOUT_FILENO)) return STDOUT_FILENO;
    return -1;
}

enum class Asked { answered, pattern, endOfInput };

// Asks one question until a file is found or the answer is empty. An
// answer with a '#' in it for a melodic program, asked for the first time,
// comes back as `pattern`, unsearched.
Asked askOne(OpenQuestion& question, std::size_t number, std::size_t total, bool (*stopped)(), int out,
             std::string& typed) {
    writeAll(out, "pelkon: " + questionText(question) + " (question " + std::to_string(number) + " of " +
                      std::to_string(total) + ")\n");
    if (!question.missing.empty()) {  // as the map's line shows it
        writeAll(out, " Enter instrument name:" + question.missing + "\nInstrument file not found!\n");
    }
    for (;;) {
        writeAll(out, " Enter instrument name:");
        // Fails at the end of input or on a stop; the newline then closes the unfinished prompt
        // line.
        if (!readInputLine(typed, stopped)) {
            writeAll(out, "\n");
            return Asked::endOfInput;
        }
        if (typed.empty()) return Asked::answered;  // left open: its files fail
        // A question that already carries a missing name does not take this way again: a '#' typed
        // there is searched as it stands, so a pattern that failed cannot send the question round
        // once more.
        if (!question.drums && question.missing.empty() && typed.find('#') != std::string::npos) return Asked::pattern;
        std::string name;
        std::vector<std::string> tried;
        // Zero means found. The answer keeps the typed text, not the name the search filled in,
        // because the map entry and the printed line are made from it.
        if (findMappedFile({typed}, name, tried) == 0) {
            question.answer = typed;
            return Asked::answered;
        }
        writeAll(out, "Instrument file not found!\n");
    }
}

// A '#' answer at question `from`: it and every melodic question after it
// answered as a "* PATTERN" line would, where the program's name is found;
// the others keep the name that was not found, to be asked on their own.
void settleByPattern(std::vector<OpenQuestion>& questions, std::size_t from, const std::string& pattern) {
    for (std::size_t i = from; i < questions.size(); ++i) {
        OpenQuestion& q = questions[i];
        if (q.drums || !q.answer.empty()) continue;
        std::string expanded = expandProgramNumber(pattern, q.program);
        std::string name;
        std::vector<std::string> tried;
        if (findMappedFile({expanded}, name, tried) == 0) {
            // The pattern is stored with its '#' signs, not expanded: with GM### program 25 is
            // searched as GM025, yet its answer stays GM###, so all questions settled here share
            // one "*" entry.
            q.answer = pattern;
            q.byPattern = true;
        } else {
            q.missing = expanded;
        }
    }
}

}  // namespace

std::vector<OpenQuestion> openQuestions(const std::vector<SourceSurvey>& surveys) {
    std::map<std::pair<bool, uint8_t>, unsigned> files;
    for (const SourceSurvey& survey : surveys) {
        // Fresh for each survey, so a file that needs one program on several tracks adds one to
        // its count.
        std::map<std::pair<bool, uint8_t>, bool> seen;
        for (const InstrumentNeed& need : survey.needs) {
            if (need.asksPerson() && !seen[questionOf(need)]) {
                seen[questionOf(need)] = true;
                ++files[questionOf(need)];
            }
        }
    }
    std::vector<OpenQuestion> questions;
    for (const auto& [key, count] : files) questions.push_back(OpenQuestion{key.first, key.second, count, ""});
    return questions;
}

std::string questionText(const OpenQuestion& q) {
    std::string text = "program " + (q.drums ? std::to_string(q.program) + " on Channel 09 (drums)"
                                             : programWithName(q.program, false));
    return text + ", used by " + std::to_string(q.files) + (q.files == 1 ? " file" : " files");
}

std::string questionName(const OpenQuestion& q) {
    return q.drums ? "drums" : std::string(gmProgramName(q.program));
}

std::string drumAnswerLines(const std::vector<const SourceSurvey*>& surveys, const std::string& mapFile) {
    struct Told {
        int line;
        std::string key;
        std::vector<std::string> names;
        unsigned files;
    };
    std::vector<Told> told;  // in the order first met
    for (const SourceSurvey* survey : surveys) {
        for (const DrumAnswer& drums : survey->drumAnswers) {
            auto it = std::find_if(told.begin(), told.end(), [&](const Told& t) { return t.line == drums.line; });
            // Taken from insert because growing the vector may invalidate the iterator found
            // before.
            if (it == told.end()) it = told.insert(told.end(), Told{drums.line, drums.key, {}, 0});
            ++it->files;
            // One map line can give different names to different files; each is listed once, in
            // the order met.
            if (std::find(it->names.begin(), it->names.end(), drums.name) == it->names.end()) it->names.push_back(drums.name);
        }
    }
    std::string lines;
    for (const Told& t : told) {
        std::string names;
        for (const std::string& name : t.names) names += (names.empty() ? "" : ", ") + name;
        lines += "pelkon: " + drumAnswerWords(names, mapFile, t.line, t.key, t.files) + "\n";
    }
    return lines;
}

std::string questionKey(const OpenQuestion& q) {
    return (q.drums ? "ch09:" : "") + std::to_string(q.program);
}

std::string answerLine(const OpenQuestion& q) {
    std::string key = q.byPattern ? "*" : questionKey(q);
    std::optional<std::string> name = mapLineName(q.answer);
    if (!name) return "# " + key + ": the answer holds a control byte, which no map line can hold";
    return key + " " + *name;
}

void askQuestions(std::vector<OpenQuestion>& questions, bool (*stopped)()) {
    // A person at the keyboard who can see the questions; else none is asked.
    int out = streamIsTerminal(STDIN_FILENO) ? questionOutput() : -1;
    if (out < 0) return;
    // The index advances in the body, since a '#' answer must look at the same question again.
    // With programs 1, 7 and 25, GM### typed at the first and only GM007 not found, 1 and 25 are
    // skipped and 7 is asked as question 2 of 3.
    for (std::size_t i = 0; i < questions.size();) {
        OpenQuestion& question = questions[i];
        if (!question.answer.empty()) {  // settled by a '#' answer
            ++i;
            continue;
        }
        if (stopped()) return;
        std::string typed;
        Asked asked = askOne(question, i + 1, questions.size(), stopped, out, typed);
        if (asked == Asked::endOfInput) return;
        if (asked == Asked::pattern) {
            settleByPattern(questions, i, typed);
            continue;  // this one again, if its own name was not found
        }
        ++i;
    }
}

void addAnswers(const std::vector<OpenQuestion>& questions, InstrumentMap& map) {
    for (const OpenQuestion& q : questions) {
        if (q.answer.empty()) continue;
        if (q.byPattern) {
            map.addAnyEntry({q.answer});  // one "*" line: the first of them adds it
        } else if (q.drums) {
            map.addChannelEntry(kDrumChannel, q.program, {q.answer});
        } else {
            map.addProgramEntry(q.program, {q.answer});
        }
    }
}

std::string missingForFile(const SourceSurvey& survey, const std::vector<OpenQuestion>& questions, bool haveMap) {
    std::vector<OpenQuestion> open;
    std::string files;
    for (const InstrumentNeed& need : survey.needs) {
        if (need.asksPerson()) {
            const OpenQuestion* q = findQuestion(questions, need);
            if (q && !q->answer.empty()) continue;
            // Reached too when no question matches the need, so a program that was not asked about
            // is reported as open.
            OpenQuestion question{questionOf(need).first, need.program, 0, ""};
            auto same = [&](const OpenQuestion& o) { return o.drums == question.drums && o.program == question.program; };
            // Two tracks with the same open program name it once in the text.
            if (std::find_if(open.begin(), open.end(), same) == open.end()) open.push_back(question);
        } else if (!need.found()) {
            files += (files.empty() ? "" : "; ") + notFoundWords(need.tried);
        }
    }
    // Open programs take precedence: the files not found are reported only when no program is
    // open.
    if (!open.empty()) {
        std::string list;
        for (const OpenQuestion& q : open) {
            list += (list.empty() ? "" : ", ") +
                    (q.drums ? std::to_string(q.program) + " on channel 09 (drums)" : programWithName(q.program, false));
        }
        list = (open.size() == 1 ? "program " : "programs ") + list;
        if (haveMap) return "the map has no instrument for " + list;
        return "no answer for " + list + "; --instruments FILE answers " + (open.size() == 1 ? "it" : "them") +
               " without asking";
    }
    return files;
}

}  // namespace pelkon
