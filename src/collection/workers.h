// The files of a collection converted in worker processes, several at once:
// each file's job runs in a process of its own (forked by one of a few
// starters, so its global state, its spill file and its memory are its own,
// and a crash or a memory failure ends that file only), with standard input
// from /dev/null, its facts in a slot of shared memory and its console (-v)
// and standard error read through pipes. Results are printed in the order
// of the files, whatever order the jobs end in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collection/job_slot.h"
#include "collection/results.h"
#include "collection/walk.h"
#include "instruments/instrument_map.h"
#include "platform/child_process.h"
#include "platform/file_times.h"

namespace pelkon {

struct RunSettings {
    unsigned jobs = 1;
    bool verbose = false;
    std::vector<std::string> passedOn;  // put before "--" and the two names
    // The answers every job starts with, as --instruments would have set
    // them (the map file and the answers given for the collection); none
    // when null.
    const InstrumentMap* map = nullptr;
    // Standard output and error are one open file: a failure is said once.
    bool outputsShared = false;
    std::string mapFile;  // the map's file ("" for none): no job's target
    // The time every new target is given (the run's start), none to leave
    // the system's.
    std::optional<FileTime> targetTime;
    bool json = false;  // --json: each file's result as a JSON line (resultJson)
};

// Runs every file not skipped and prints its lines as they come due: with
// -v a heading line and the console, its standard error lines, then its
// result line. Returns the ending signal that stopped the run (the jobs
// under way abandoned, their files as they were), 0 when every file ran.
int runFiles(const std::vector<CollectionFile>& files, const RunSettings& settings, Tally& tally);

// The same with the jobs run by `jobs`, each on a starter that has its slot
// in `slots` (starter i, slot i), which fills it: runFiles gives it the
// real processes, each running the file's conversion.
int runJobs(const std::vector<CollectionFile>& files, const RunSettings& settings, Tally& tally, JobSlots& slots,
            JobService& jobs);

}  // namespace pelkon
