#include "kbxdump/source/pairing.h"

#include <map>
#include <utility>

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

    // The MIDI file for `relative` (a KBX path below its folder), or "".
    std::string find(const std::string& relative, std::string& lookedFor) {
        std::string dir = joinPath(root_, folderOf(relative));
        std::string stem = withoutExtension(lastComponent(relative));
        lookedFor = joinPath(dir, stem);
        std::string best;
        int bestRank = static_cast<int>(kMidiExtensionCount);
        for (const std::string& name : namesIn(dir)) {
            std::size_t dot = extensionAt(name);
            if (dot == std::string::npos || name.compare(0, dot, stem) != 0 || dot != stem.size()) continue;
            int rank = midiExtensionRank(name.substr(dot));
            if (rank >= 0 && rank < bestRank) {
                best = name;
                bestRank = rank;
            }
        }
        return best.empty() ? "" : joinPath(dir, best);
    }

private:
    const std::vector<std::string>& namesIn(const std::string& dir) {
        auto found = names_.find(dir);
        if (found != names_.end()) return found->second;
        std::vector<std::string>& names = names_[dir];
        WalkSettings settings;
        settings.kind = FileKind::midi;
        settings.recursive = false;
        settings.missingRootIsEmpty = true;  // no such folder (or a file there): no source
        walkFolder(dir, settings, [&](const WalkEntry& entry) {
            if (entry.kind == WalkEntry::file) names.push_back(entry.relative);
            if (entry.kind == WalkEntry::failure) errors_.push_back(joinPath(dir, entry.relative) + ": " + entry.reason);
        });
        return names;
    }

    std::string root_;
    std::vector<std::string>& errors_;
    std::map<std::string, std::vector<std::string>> names_;
};

}  // namespace

Collection collectPairs(const std::string& midiDir, const std::vector<std::string>& inputs) {
    Collection c;
    SourceFinder finder(midiDir, c.errors);
    auto add = [&](const std::string& file, const std::string& relative) {
        FilePair p;
        p.kbx = file;
        p.relative = relative;
        p.source = finder.find(relative, p.lookedFor);
        if (!p.source.empty()) p.sourceShown = fs::path(p.source).lexically_relative(midiDir).string();
        c.pairs.push_back(std::move(p));
    };
    for (const std::string& input : inputs) {
        if (!isFolderPath(input)) {
            add(input, lastComponent(input));
            continue;
        }
        WalkSettings settings;
        settings.kind = FileKind::kbx;
        walkFolder(input, settings, [&](const WalkEntry& entry) {
            std::string path = joinPath(input, entry.relative);
            if (entry.kind == WalkEntry::file) add(path, entry.relative);
            if (entry.kind == WalkEntry::failure) c.errors.push_back(path + ": " + entry.reason);
        });
    }
    return c;
}

}  // namespace pelkon::kbxdump
