// --exclude PATTERN of pelkon -t and kbxdump --sources: a shell pattern
// (fnmatch(3), no flags: '*' and '?' match '/' too) tried against a file's
// base name and against its path below the folder named on the command
// line; a file either matches is left out.
#pragma once

#include <string>
#include <vector>

namespace pelkon {

// `relative`: the path below the folder named (a file named: its base name).
bool excludedByPatterns(const std::vector<std::string>& patterns, const std::string& relative);

}  // namespace pelkon
