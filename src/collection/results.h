// What one file's job gave, read from its exit status, its console text and
// its standard error, and the lines the collection prints for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collection/walk.h"

namespace pelkon {

// Facts the job's process leaves in memory shared with the collection, read
// after its job has ended.
struct JobFacts {
    uint32_t valid = 0;  // 1 once the job has ended and filled the rest
    uint32_t channels = 0;
    uint64_t clockTicks = 0;
    uint32_t clockRate = 0;
};

// Reads a job's console text as it arrives, line by line, keeping only what
// the result line needs (or all of it for -v).
class ConsoleScan {
public:
    explicit ConsoleScan(bool keepAll) : keepAll_(keepAll) {}
    void take(const char* text, std::size_t length);
    void finish();  // a last line without its line end

    const std::string& text() const { return all_; }
    const std::vector<std::string>& instruments() const { return instruments_; }
    // The first numbered error line, the format 2 refusal, or a prompt left
    // without an answer, in words; "" when there was none.
    const std::string& firstFault() const { return fault_; }

private:
    void takeLine(const std::string& line);

    bool keepAll_;
    std::string all_;
    std::string partial_;
    std::string lastProgramLine_;
    std::vector<std::string> instruments_;
    std::string fault_;
};

struct FileResult {
    enum Kind { converted, failed, skipped };
    Kind kind = failed;
    std::string reason;               // for a failure
    // The words of its standard error lines, as the job said them; each is
    // printed by errorLine.
    std::vector<std::string> errors;
    std::vector<std::string> instruments;
    uint32_t channels = 0;
    uint64_t clockTicks = 0;  // the duration
    uint16_t clockRate = 1;
};

// The result of a job that ended with `waitStatus`.
FileResult judgeJob(const CollectionFile& file, int waitStatus, const ConsoleScan& console, const std::string& errorText,
                    const JobFacts& facts);

// "converted|failed|skipped TAB SOURCE TAB TARGET TAB ...", every name and
// text in it escaped (platform/escape.h), and its line end.
std::string resultLine(const CollectionFile& file, const FileResult& result);

// "pelkon: SOURCE: WORDS" and its line end, the source and the words
// escaped (platform/escape.h): one line on standard error about a file.
std::string errorLine(const CollectionFile& file, const std::string& words);

struct Tally {
    unsigned converted = 0, failed = 0, skipped = 0, warned = 0;
    void add(const FileResult& result);
};
// "124 converted, 2 failed, 1 skipped, 3 with warnings" and its line end.
std::string summaryLine(const Tally& tally);

}  // namespace pelkon
