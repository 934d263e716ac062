// A look before converting: the instruments one source needs, its output
// channels and its duration, found without asking, loading or writing
// anything (--dry-run).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "instruments/instrument_map.h"
#include "instruments/survey.h"

namespace pelkon {

// One source and what a conversion of it would be given.
struct SurveyRequest {
    std::string sourcePath;   // as typed; messages name it so
    InstrumentMap map;        // the answers (an empty map: every prompt asks)
    std::string mapFile;      // the file it was read from, as typed
    uint16_t clockRate = 64;  // /C:
    uint16_t tempoBpm = 120;  // /T:
    bool exactTiming = false;
    // The target to check as the run checks it before anything is made
    // (the collection's dry run); "" for none.
    std::string targetPath;
};

struct SourceSurvey {
    // The conversion would run to its end; otherwise `error` holds the
    // numbered error line that ends it ("Error XX09 : Unknown file format"),
    // or the console's last line where the failure has no number.
    bool converts = false;
    std::string error;
    // The words of that failure as standard error says them ("the file ends
    // before track chunk 3 of 5 (error 9)"); "" where it has none.
    std::string failureWords;
    // What the conversion would write on standard error, line by line.
    std::string diagnostics;
    // Every distinct instrument, in the order the prompts would come (up to
    // the error, if any).
    std::vector<InstrumentNeed> needs;
    // The map lines whose melody instrument the drum channel would take.
    std::vector<DrumAnswer> drumAnswers;
    unsigned outputChannels = 0;
    uint64_t durationTicks = 0;  // clock ticks to the closing End of Track
    uint16_t clockRate = 64;

    bool needsPerson() const;
    bool allFound() const;  // every mapped need's file found
    // Would convert with no answer from a person and every file found.
    bool ready() const { return converts && !needsPerson() && allFound(); }
};

// Surveys one source. The program's state is set up for it and put back as
// at program start afterwards (the map too), so it may be called for one
// source after another; the console is not touched.
SourceSurvey surveySource(const SurveyRequest& request);

// The dry run's line for one need, without its line end:
// "track 0 channel 09 program 00: 2 program changes (1 added), DRUMKIT, /snd/DRUMKIT.TVQ"
// (the file "not found (tried A.TVQ, B.TVQ)", or "?, asked" where a prompt
// would ask).
std::string describeNeed(const InstrumentNeed& need);
// "3 output channels, duration 9.609 s".
std::string describeTotals(const SourceSurvey& survey);
// The duration in seconds with three decimals ("9.609").
std::string formatSeconds(uint64_t ticks, uint16_t clockRate);
// The map lines that answered nothing in any of `surveys`, a standard error
// line each: "pelkon: gm.map:1: 'ch10' answered no channel of these files",
// with a word on how channels are numbered where the line is ch10 to ch15
// and the drum channel took a "*" or PROGRAM answer. "" when no survey is
// given.
std::string unusedMapLines(const InstrumentMap& map, const std::string& mapFile,
                           const std::vector<const SourceSurvey*>& surveys);

// The plan of one source as a JSON line (platform/json.h): "type":"plan",
// "source", "target" ("" gives null), "instruments" (one object per need:
// "track", "channel", "program", "program_changes", "added", "answer"
// (null where a person would be asked), "file" (null when not found),
// "tried"), "channels", "duration" (seconds), "ready", and "error" (the
// failure's line, null when it would convert).
std::string planJson(const std::string& source, const std::string& target, const SourceSurvey& survey);

// --dry-run of the single-file form, once the command line has been taken:
// prints the survey of job.sourcePath (as planJson with `json`); the exit
// status (0 ready, 1 not).
int runDryRun(bool json = false);

}  // namespace pelkon
