/*
 * Gathers what the instrument map leaves open in a set of surveyed files, has a person answer it
 * at the terminal, and turns the answers into map entries. A question is known by its drum flag
 * and program, and that pair links surveys, questions and map keys. The list is built first, the
 * asking fills in the answers in place, and the later steps read them; an empty answer means the
 * question is still open throughout.
 */
#include "collection/instrument_pass.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "collection/messages.h"
#include "instruments/instruments.h"

namespace pelkon {

namespace {

// The channel counts only as drum or not: program 25 on channels 0 and 3 is one question, while
// program 0 on the drum channel is another than program 0 elsewhere. Since false sorts before
// true, a map keyed by this pair lists the drum questions last.
std::pair<bool, uint8_t> questionOf(const InstrumentNeed& need) {
    return {need.channel == kDrumChannel, need.program};
}

// The result points into the vector, so it holds only while the vector is not changed. It is null
// when no question matches, as with an empty list.
const OpenQuestion* findQuestion(const std::vector<OpenQuestion>& questions, const InstrumentNeed& need) {
    for (const OpenQuestion& q : questions) {
        if (std::make_pair(q.drums, q.program) == questionOf(need)) return &q;
    }
    return nullptr;
}

// One line of standard input, without its line end; false at its end (or
// when a signal stops the wait).
bool readAnswer(std::string& line, bool (*stopped)()) {
    line.clear();
    bool any = false;
    for (;;) {
        char c;
        // Reading one byte at a time takes nothing past the line end, so the next question finds
        // its own answer still waiting.
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR && !stopped()) continue;
        // A last line without a line end still counts as an answer; end of input with no byte read
        // does not.
        if (n <= 0) return any && !stopped();
        any = true;
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The name ends at the first zero byte, whatever follows it on the line.
    std::size_t zero = line.find('\0');
    if (zero != std::string::npos) line.resize(zero);
    return true;
}

// Where the person reads the questions: standard error, or standard output
// when only that one is the terminal; -1 when neither is.
int questionOutput() {
    if (isatty(STDERR_FILENO) == 1) return STDERR_FILENO;
    if (isatty(STDOUT_FILENO) == 1) return STDOUT_FILENO;
    return -1;
}

// Asks one question until a file is found; false at the end of input.
bool askOne(OpenQuestion& question, bool (*stopped)(), int out) {
    writeAll(out, "pelkon: " + questionText(question) + "\n");
    for (;;) {
        writeAll(out, " Enter instrument name:");
        std::string typed;
        if (!readAnswer(typed, stopped)) {
            writeAll(out, "\n");
            return false;
        }
        // True lets the next question be asked; false would end the whole round.
        if (typed.empty()) return true;  // left open: its files fail
        std::string name;
        std::vector<std::string> tried;
        // Zero means a file was found. The text is kept as typed, since it becomes the map entry;
        // the other two results are not read here.
        if (findMappedFile({typed}, name, tried) == 0) {
            question.answer = typed;
            return true;
        }
        writeAll(out, "Instrument file not found!\n");
    }
}

}  // namespace

std::vector<OpenQuestion> openQuestions(const std::vector<SourceSurvey>& surveys) {
    std::map<std::pair<bool, uint8_t>, unsigned> files;
    for (const SourceSurvey& survey : surveys) {
        // Made anew for each survey, so a file with the same need on several tracks adds one to
        // the count, not one a track.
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
    std::string text = "program " + std::to_string(q.program);
    if (q.drums) text += " on Channel 09 (drums)";
    return text + ", used by " + std::to_string(q.files) + (q.files == 1 ? " file" : " files");
}

std::string questionKey(const OpenQuestion& q) {
    return (q.drums ? "ch09:" : "") + std::to_string(q.program);
}

std::string answerLine(const OpenQuestion& q) {
    bool blanks = q.answer.find_first_of(" \t") != std::string::npos;
    return questionKey(q) + " " + (blanks ? "\"" + q.answer + "\"" : q.answer);
}

void askQuestions(std::vector<OpenQuestion>& questions, bool (*stopped)()) {
    // A person at the keyboard who can see the questions; else none is asked.
    int out = isatty(STDIN_FILENO) == 1 ? questionOutput() : -1;
    if (out < 0) return;
    for (OpenQuestion& question : questions) {
        // Answers given before the stop remain in the list, and the questions after it keep their
        // empty answer.
        if (stopped() || !askOne(question, stopped, out)) return;
    }
}

void addAnswers(const std::vector<OpenQuestion>& questions, InstrumentMap& map) {
    for (const OpenQuestion& q : questions) {
        if (q.answer.empty()) continue;
        if (q.drums) {
            // Tied to the drum channel, so the same program on another channel stays unanswered by
            // it.
            map.addChannelEntry(kDrumChannel, q.program, {q.answer});
        } else {
            map.addProgramEntry(q.program, {q.answer});
        }
    }
}

// Sorts each need into one of two lists, unanswered keys or files not found. Only the keys are
// reported when both have entries, so the missing files show up once the keys are answered.
std::string missingForFile(const SourceSurvey& survey, const std::vector<OpenQuestion>& questions) {
    std::vector<std::string> keys;
    std::string files;
    for (const InstrumentNeed& need : survey.needs) {
        if (need.asksPerson()) {
            const OpenQuestion* q = findQuestion(questions, need);
            if (q && !q->answer.empty()) continue;
            std::string key = q ? questionKey(*q) : std::to_string(need.program);
            // One program needed on two channels yields the same key twice; it is listed once, in
            // the order first met.
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
        } else if (!need.found()) {
            std::string tried;
            for (const std::string& name : need.tried) tried += (tried.empty() ? "" : ", ") + name;
            files += (files.empty() ? "" : "; ") + need.answer + " (tried " + tried + ")";
        }
    }
    if (!keys.empty()) {
        std::string list;
        for (const std::string& key : keys) list += (list.empty() ? "" : ", ") + key;
        return "the map has no instrument for " + list;
    }
    if (!files.empty()) return "instrument file not found: " + files;
    return "";
}

}  // namespace pelkon
