// The instrument pass before a collection converts: what the map leaves open
// in any file, asked once for the whole collection at a terminal (as if the
// map had a PROGRAM entry, or a chNN:PROGRAM entry for the drum channel),
// and per file what is missing when no one is asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/dry_run.h"
#include "instruments/instrument_map.h"

namespace pelkon {


// A program the map does not answer, on the drum channel or on any other.
struct OpenQuestion {
    bool drums = false;
    uint8_t program = 0;
    unsigned files = 0;   // files that need it
    std::string answer;   // as typed; "" while unanswered
    // Answered by a '#' answer, as a "* ANSWER" map line would.
    bool byPattern = false;
    // A '#' answer's name for it that was not found, while it is asked on
    // its own.
    std::string missing{};
};

// Every open question of the surveys, programs in order, then the drum
// channel's.
std::vector<OpenQuestion> openQuestions(const std::vector<SourceSurvey>& surveys);
// "program 25 (Acoustic Guitar (steel)), used by 12 files",
// "program 0 on Channel 09 (drums), used by 40 files".
std::string questionText(const OpenQuestion& question);
// Its program's General MIDI name, "drums" on the drum channel, "" past 127.
std::string questionName(const OpenQuestion& question);
// The map key that answers it: "25", "ch09:0".
std::string questionKey(const OpenQuestion& question);
// The map line of an answer, as the map reader reads it back: "25 PIANO",
// "25 \"my sounds/piano\"" (mapLineName), "* GM###" for the questions a '#'
// answer settled; a comment line for an answer no map line can hold (a
// control byte).
std::string answerLine(const OpenQuestion& question);

// When standard input is a terminal, asks each question on standard error
// (on standard output when only that is a terminal; when neither is, none
// is asked), "pelkon: program 25 (Acoustic Guitar (steel)), used by 12
// files (question 3 of 61)", and reads the answer from standard input: the
// name rules of the instrument prompt, asked again when no file is found;
// an empty answer leaves it open, the end of input all that are left. An
// answer with a '#' in it answers its question and every melodic one after
// it as a "* ANSWER" map line would; those whose name is not found are
// asked on their own next. Stops early once `stopped` says so (a signal).
void askQuestions(std::vector<OpenQuestion>& questions, bool (*stopped)());
// The answers as map entries (one "*" entry for a '#' answer).
void addAnswers(const std::vector<OpenQuestion>& questions, InstrumentMap& map);

// The drum channel given a melody instrument by a "*" or PROGRAM line, one
// standard error line a map line with the number of files.
std::string drumAnswerLines(const std::vector<const SourceSurvey*>& surveys, const std::string& mapFile);

// What keeps a surveyed file from converting before its job runs ("" for
// nothing): the programs no one answered ("no answer for program 25
// (Acoustic Guitar (steel)); --instruments FILE answers it without asking",
// or "the map has no instrument for ..." when a map was given), else the
// instrument files not found and where they were looked for.
std::string missingForFile(const SourceSurvey& survey, const std::vector<OpenQuestion>& questions, bool haveMap);

}  // namespace pelkon
