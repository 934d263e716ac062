// A source's survey as text, for a worker process to hand it to the
// collection through a pipe: one line a fact, fields separated by tabs.
#pragma once

#include <string>

#include "app/dry_run.h"

namespace pelkon {

std::string encodeSurvey(const SourceSurvey& survey);
// False when `text` is not a whole record.
bool decodeSurvey(const std::string& text, SourceSurvey& survey);

}  // namespace pelkon
