#include "kbxdump/source/pairing.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "platform/escape.h"
#include "platform/folder_walk.h"

namespace pelkon::kbxdump {

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Where `extension` stands among the MIDI extensions, in any case; -1 for none.
int midiExtensionRank(const std::string& extension) {
    std::string e = lower(extension);
    for (std::size_t i = 0; i < kMidiExtensionCount; ++i) {
        if (e == kMidiExtensions[i]) return static_cast<int>(i);
    }
    return -1;
}

std::string withoutExtension(const std::string& name) {
    std::size_t dot = extensionAt(name);
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string folderOf(const std::string& relative) {
    std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? "" : relative.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The MIDI files of each folder of the MIDI tree, as the walk takes them
// (the same rules as the collection's), read once.
class SourceFinder {
public:
    SourceFinder(const std::string& root, std::vector<std::string>& errors) : root_(root), errors_(errors) {}

    // The MIDI file for `relative` (a KBX path below its folder), or "";
    // `shown` gets its path below the root.
    std::string find(const std::string& relative, std::string& lookedFor, std::string& shown) {
        std::string dir = joinPath(root_, folderOf(relative));
        std::string stem = withoutExtension(lastComponent(relative));
        lookedFor = joinPath(dir, stem);
        std::string best;
        int bestRank = static_cast<int>(kMidiExtensionCount);
        const std::multimap<std::string, std::string>& names = namesIn(dir);
        for (auto [it, end] = names.equal_range(stem); it != end; ++it) {
            const std::string& name = it->second;
            int rank = midiExtensionRank(name.substr(extensionAt(name)));
            if (rank >= 0 && rank < bestRank) {
                best = name;
                bestRank = rank;
            }
        }
        if (best.empty()) return "";
        shown = joinPath(folderOf(relative), best);
        return joinPath(dir, best);
    }

private:
    // The MIDI files of `dir` by their name without its extension (each
    // name's in walk order), so that finding one is a look-up, not a pass
    // over the folder for every KBX file.
    const std::multimap<std::string, std::string>& namesIn(const std::string& dir) {
        auto found = names_.find(dir);
        if (found != names_.end()) return found->second;
        std::multimap<std::string, std::string>& names = names_[dir];
        WalkSettings settings;
        settings.kind = FileKind::midi;
        settings.recursive = false;
        settings.missingRootIsEmpty = true;  // no such folder (or a file there): no source
        walkFolder(dir, settings, [&](const WalkEntry& entry) {
            if (entry.kind == WalkEntry::file && extensionAt(entry.relative) != std::string::npos) {
                names.emplace(withoutExtension(entry.relative), entry.relative);
            }
            if (entry.kind == WalkEntry::failure) errors_.push_back(joinPath(dir, entry.relative) + ": " + entry.reason);
        });
        return names;
    }

    std::string root_;
    std::vector<std::string>& errors_;
    std::map<std::string, std::multimap<std::string, std::string>> names_;
};

// Walk order: component by component, each in byte order, so a folder's
// contents come right after its own name.
bool walksBefore(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    for (;;) {
        std::size_t ea = std::min(a.find('/', i), a.size());
        std::size_t eb = std::min(b.find('/', j), b.size());
        int order = a.compare(i, ea - i, b, j, eb - j);
        if (order != 0) return order < 0;
        if (ea == a.size() || eb == b.size()) return ea == a.size() && eb != b.size();
        i = ea + 1;
        j = eb + 1;
    }
}

// Every MIDI file below `midiDir`, walked as pelkon -t walks a source
// folder (the KBX folder left out when it lies inside), whose KBX file is
// not in `kbxDir`: a pair marked `kbxMissing` each, merged in walk order
// with the KBX files found there (c.pairs from `first` on).
void addMissing(Collection& c, const std::string& midiDir, const std::string& kbxDir, std::size_t first) {
    std::set<std::string> converted;
    for (std::size_t i = first; i < c.pairs.size(); ++i) converted.insert(withoutExtension(c.pairs[i].relative));
    std::vector<FilePair> missing;
    WalkSettings settings;
    settings.kind = FileKind::midi;
    settings.leaveOut = identityOf(kbxDir);
    walkFolder(midiDir, settings, [&](const WalkEntry& entry) {
        std::string path = joinPath(midiDir, entry.relative);
        if (entry.kind == WalkEntry::failure) {
            std::string error = escapeText(path) + ": " + entry.reason;
            if (std::find(c.errors.begin(), c.errors.end(), error) == c.errors.end()) c.errors.push_back(error);
        }
        if (entry.kind != WalkEntry::file) return;
        std::string stem = withoutExtension(entry.relative);
        if (converted.count(stem)) return;
        FilePair p;
        p.kbxMissing = true;
        p.source = path;
        p.sourceShown = entry.relative;
        p.relative = entry.relative;
        p.kbx = joinPath(kbxDir, stem + ".kbx");
        missing.push_back(std::move(p));
    });
    if (missing.empty()) return;
    std::vector<FilePair> found(std::make_move_iterator(c.pairs.begin() + static_cast<std::ptrdiff_t>(first)),
                                std::make_move_iterator(c.pairs.end()));
    c.pairs.resize(first);
    std::merge(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()),
               std::make_move_iterator(missing.begin()), std::make_move_iterator(missing.end()), std::back_inserter(c.pairs),
               [](const FilePair& a, const FilePair& b) { return walksBefore(a.relative, b.relative); });
}

}  // namespace

Collection collectPairs(const std::string& midiDir, const std::vector<std::string>& inputs) {
    Collection c;
    SourceFinder finder(midiDir, c.errors);
    auto add = [&](const std::string& file, const std::string& relative) {
        FilePair p;
        p.kbx = file;
        p.relative = relative;
        p.source = finder.find(relative, p.lookedFor, p.sourceShown);
        c.pairs.push_back(std::move(p));
    };
    for (const std::string& input : inputs) {
        if (!isFolderPath(input)) {
            add(input, lastComponent(input));
            continue;
        }
        WalkSettings settings;
        settings.kind = FileKind::kbx;
        std::size_t first = c.pairs.size();
        walkFolder(input, settings, [&](const WalkEntry& entry) {
            std::string path = joinPath(input, entry.relative);
            if (entry.kind == WalkEntry::file) add(path, entry.relative);
            if (entry.kind == WalkEntry::failure) c.errors.push_back(escapeText(path) + ": " + entry.reason);
        });
        addMissing(c, midiDir, input, first);
    }
    return c;
}

}  // namespace pelkon::kbxdump
