// The instrument file search: the current directory first, then each entry
// of SOUND (separated by ':' as Linux path lists are, or by ';'; empty
// entries are skipped). In each place the exact name wins; otherwise a file whose name
// equals it ignoring letter case is taken under its real name.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "instruments/instruments.h"
#include "platform/folders.h"
#include "platform/platform.h"

namespace pelkon {

namespace {

std::string withSlash(const std::string& dir) {
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + "/";
}

// The places of SOUND, each with its '/', in the order they are searched.
std::vector<std::string> soundPlaces() {
    std::vector<std::string> places;
    std::optional<std::string> sound = platform().environment("SOUND");
    if (!sound) return places;
    std::size_t start = 0;
    while (start <= sound->size()) {
        std::size_t end = sound->find_first_of(":;", start);
        if (end == std::string::npos) end = sound->size();
        std::string entry = sound->substr(start, end - start);
        start = end + 1;
        if (!entry.empty()) places.push_back(withSlash(entry));
    }
    return places;
}

// A name with its ASCII letters in lower case: what matches "ignoring
// case" in the C locale the program runs in, as strcasecmp compares.
std::string folded(const std::string& name) {
    std::string key = name;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

// The names of a place read once (listInstrumentPlaces), by their folded
// form.
using ListedPlace = std::unordered_map<std::string, std::vector<std::string>>;
std::map<std::string, ListedPlace>& listedPlaces() {
    static std::map<std::string, ListedPlace> places;
    return places;
}

// The real name of `base` inside `dir` ("" for the current directory).
std::string lookIn(const std::string& dir, const std::string& base) {
    Platform& p = platform();
    auto listed = listedPlaces().find(dir);
    if (listed == listedPlaces().end()) {
        if (p.fileExists(dir + base)) return base;
        std::optional<std::string> other = p.findNameIgnoringCase(dir.empty() ? "." : dir, base);
        if (other && p.fileExists(dir + *other)) return *other;
        return {};
    }
    // The same choice from the names read before.
    auto alike = listed->second.find(folded(base));
    if (alike == listed->second.end()) return {};
    const std::vector<std::string>& names = alike->second;
    if (std::find(names.begin(), names.end(), base) != names.end() && p.fileExists(dir + base)) return base;
    const std::string& first = *std::min_element(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    });
    if (p.fileExists(dir + first)) return first;
    return {};
}

void listPlace(const std::string& dir) {
    std::optional<std::vector<std::string>> names = platform().folderNames(dir);
    if (!names) return;  // searched as a single run searches it
    ListedPlace& place = listedPlaces()[dir];
    for (std::string& name : *names) place[folded(name)].push_back(std::move(name));
}

}  // namespace

void listInstrumentPlaces() {
    listedPlaces().clear();
    listPlace("");
    for (const std::string& place : soundPlaces()) {
        if (!listedPlaces().count(place)) listPlace(place);
    }
}

std::optional<FileStamp> newestInstrumentFile() {
    std::optional<FileStamp> newest;
    for (const auto& [dir, place] : listedPlaces()) {
        for (const auto& [foldedName, names] : place) {
            if (foldedName.size() < 4 || foldedName.compare(foldedName.size() - 4, 4, folded(".TVQ")) != 0) continue;
            for (const std::string& name : names) {
                std::optional<FileStamp> stamp = fileStamp(dir + name);
                if (stamp && stamp->regular && (!newest || stamp->newerThan(*newest))) newest = stamp;
            }
        }
    }
    return newest;
}

void forgetInstrumentPlaces() {
    listedPlaces().clear();
}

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
    for (const std::string& entry : soundPlaces()) {
        std::string place = entry + dirPart;
        real = lookIn(place, base);
        if (!real.empty()) {
            found = place + real;
            return;
        }
    }
}

}  // namespace pelkon
