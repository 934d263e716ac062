// The report page of a collection: one HTML page, index.html, with a table
// of the files checked (a row each, the failures first, sortable by any
// column with a click on its head, readable without scripts, no outside
// file or network access) and a piano roll per file beside it. The folder is
// made under a hidden name beside its place and renamed into it once whole,
// so a report appears complete or not at all; an old report there is
// replaced in the same step, and anything else there is never touched.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pelkon::kbxdump {

struct ReportRow {
    std::string name;     // the KBX file
    std::string source;   // its source; empty when none was found
    std::string sourceShown;  // the source's path below the MIDI folder
    bool kbxMissing = false;  // a MIDI file without a KBX file: `source` is it, `name` the KBX file looked for
    std::string picture;  // the piano roll's file name beside index.html
    bool read = false;    // the file could be read
    bool wellFormed = false;
    bool matched = false;  // against its source
    std::size_t anomalies = 0;
    bool timed = false;    // a clock rate, so times are known
    double seconds = 0;    // the KBX music's duration
    std::string duration;  // as m:ss.mmm
    bool driftKnown = false;
    double driftPercent = 0;
    bool differenceKnown = false;
    double largestMs = 0;
    double meanMs = 0;
    bool timingOff = false;  // an event farther from its source time than the tolerance
    int channels = 0;
    int instruments = 0;
    // With a source: each channel's programs with their names ("2: program
    // 33 Electric Bass (finger)"), a line each, shown instead of the count.
    std::string instrumentNames;
    std::size_t addedPrograms = 0;  // program changes the KBX file adds at the start of channels
    std::string problem;  // the first reason it failed, in words; empty when it did not

    bool failed() const { return kbxMissing || !read || !wellFormed || source.empty() || !matched || timingOff; }
};

// The page: rows with failures first, then by name; the Timing column says
// whether the largest difference is within `toleranceMs`.
std::string reportPage(std::vector<ReportRow> rows, const std::string& summary, double toleranceMs);

// A picture's file name for the `index`-th file named `name`: only letters,
// digits, '.', '_' and '-', unique by its number.
std::string pictureName(std::size_t index, const std::string& name);

// The report folder while it is made.
class ReportFolder {
public:
    ReportFolder() = default;
    ~ReportFolder();
    ReportFolder(const ReportFolder&) = delete;
    ReportFolder& operator=(const ReportFolder&) = delete;

    // Makes the hidden folder beside `target`. False, with `error`, when
    // `target` is something else than a report, or nothing can be made.
    bool begin(const std::string& target, std::string& error);
    bool writeFile(const std::string& name, const std::string& bytes, std::string& error);
    // Writes index.html and puts the folder in its place.
    bool finish(const std::string& page, std::string& error);
    // Removes the unfinished folder.
    void abandon();

    const std::string& target() const { return target_; }
    // Whether the file at `path` lies in the report's place, where the
    // report would replace it.
    bool holds(const std::string& path) const;

private:
    int flushAll();

    std::string target_;
    std::string place_;     // target_ with every link resolved, for holds()
    std::string building_;  // the hidden folder; empty when there is none
};

// Whether `dir` is a report this program wrote (only index.html, which
// says so, and pictures): a folder that may be replaced.
bool isReportFolder(const std::string& dir);

// Removes a folder and what it holds; for unfinished reports only.
void removeTree(const std::string& dir);

}  // namespace pelkon::kbxdump
