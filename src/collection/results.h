// What one file's job gave, from its exit status and the facts it left in
// its slot (job_slot.h), and the lines the collection prints for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collection/job_slot.h"
#include "collection/walk.h"

namespace pelkon {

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
    bool factsKnown = false;  // channels and duration read from the target as written
    int errorNumber = 0;      // the failure's numbered error, 0 for none
};

// The result of a job that ended with `waitStatus`, from its slot;
// `otherErrors` is what reached its standard error past the slot (a
// sanitizer's report, the C library's last words), told line by line.
//  - It converted when it exited 0 having filled its slot, and also when
//    it failed or died once its target had its name: that target is the
//    new one; what is not known of it is said in a warning, and so is what
//    ended it, unless it was the collection's own stop (`stopped`).
//  - Otherwise it failed; its reason is the signal that ended it, else the
//    words of its first failure as its standard error line says them ("the
//    file ends before track chunk 3 of 5 (error 9)"), else the console's
//    numbered line of it ("Error XX09 : Unknown file format"), else the
//    console's own words of it, else its exit status.
FileResult judgeJob(const CollectionFile& file, int waitStatus, const JobSlot& slot, const std::string& otherErrors,
                    bool stopped = false);

// "converted|failed|skipped TAB SOURCE TAB TARGET TAB ...", every name and
// text in it escaped (platform/escape.h), and its line end.
std::string resultLine(const CollectionFile& file, const FileResult& result);

// The same as one JSON line (platform/json.h): "type":"file", "status"
// (converted, failed or skipped), "source", "target" (null for none),
// "instruments" (a list), "channels" and "duration" in seconds (null where
// not known), "warnings" (a list of the words on standard error), "error"
// (the failure's number or null) and "reason" (null for a converted file).
std::string resultJson(const CollectionFile& file, const FileResult& result);

// "pelkon: SOURCE: WORDS" and its line end, the source and the words
// escaped (platform/escape.h): one line on standard error about a file.
std::string errorLine(const CollectionFile& file, const std::string& words);

struct Tally {
    unsigned converted = 0, failed = 0, skipped = 0, warned = 0;
    void add(const FileResult& result);
};
// "124 converted, 2 failed, 1 skipped, 3 with warnings" and its line end.
std::string summaryLine(const Tally& tally);
// {"type":"summary","converted":124,"failed":2,"skipped":1,"with_warnings":3}
std::string summaryJson(const Tally& tally);

}  // namespace pelkon
