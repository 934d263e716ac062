// The first pass of a collection: every file not skipped surveyed as
// --dry-run does, by a few long-lived worker processes that take one file
// after another (a survey writes nothing, and each starts from the state of
// program start), so the pass costs no process per file. A worker that dies
// fails the survey of its file only; another takes its place.
#pragma once

#include <vector>

#include "app/dry_run.h"
#include "collection/walk.h"
#include "platform/child_process.h"

namespace pelkon {

// Entry i belongs to file i (left empty for a skipped file or one with a
// problem); with `checkTargets` (the dry run) each target is checked as the
// run checks it. Never more workers than files to survey. Returns the
// ending signal that stopped the pass, 0 when it ran to its end.
int surveyFiles(const std::vector<CollectionFile>& files, unsigned jobs, const SurveyRequest& request, bool checkTargets,
                std::vector<SourceSurvey>& surveys);
// The same with the workers' processes from `processes` (the real ones
// above).
int surveyFiles(const std::vector<CollectionFile>& files, unsigned jobs, const SurveyRequest& request, bool checkTargets,
                std::vector<SourceSurvey>& surveys, WorkerService& processes);

}  // namespace pelkon
