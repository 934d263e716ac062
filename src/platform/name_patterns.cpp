/*
 * Tests a file against shell patterns, the first match deciding.
 */
#include "platform/name_patterns.h"

#include <fnmatch.h>

namespace pelkon {

bool excludedByPatterns(const std::vector<std::string>& patterns, const std::string& relative) {
    std::size_t slash = relative.find_last_of('/');
    std::string base = slash == std::string::npos ? relative : relative.substr(slash + 1);
    for (const std::string& pattern : patterns) {
        if (fnmatch(pattern.c_str(), base.c_str(), 0) == 0 || fnmatch(pattern.c_str(), relative.c_str(), 0) == 0) return true;
    }
    return false;
}

}  // namespace pelkon
