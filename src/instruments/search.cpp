// The instrument file search: the current directory first, then each entry
// of SOUND (separated by ':' as Linux path lists are, or by ';'; empty
// entries are skipped). In each place the exact name wins; otherwise a file whose name
// equals it ignoring letter case is taken under its real name.
#include <string>

#include "instruments/instruments.h"
#include "platform/platform.h"

namespace pelkon {

namespace {

std::string withSlash(const std::string& dir) {
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + "/";
}

// The real name of `base` inside `dir` ("" for the current directory).
std::string lookIn(const std::string& dir, const std::string& base) {
    Platform& p = platform();
    if (p.fileExists(dir + base)) return base;
    std::optional<std::string> other = p.findNameIgnoringCase(dir.empty() ? "." : dir, base);
    if (other && p.fileExists(dir + *other)) return *other;
    return {};
}

}  // namespace

void searchInstrumentFile(const std::string& name) {
    std::string& found = instruments.foundPath;
    found.clear();
    std::size_t slash = name.rfind('/');
    std::string dirPart = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    std::string base = name.substr(dirPart.size());
    if (!dirPart.empty() && dirPart[0] == '/') {  // an absolute answer is its own place
        std::string real = lookIn(dirPart, base);
        if (!real.empty()) found = dirPart + real;
        return;
    }
    std::string real = lookIn(dirPart, base);
    if (!real.empty()) {
        found = withSlash(platform().currentDirectory()) + dirPart + real;
        return;
    }
    std::optional<std::string> sound = platform().environment("SOUND");
    if (!sound) return;
    std::size_t start = 0;
    while (start <= sound->size()) {
        std::size_t end = sound->find_first_of(":;", start);
        if (end == std::string::npos) end = sound->size();
        std::string entry = sound->substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        std::string place = withSlash(entry) + dirPart;
        real = lookIn(place, base);
        if (!real.empty()) {
            found = place + real;
            return;
        }
    }
}

}  // namespace pelkon
