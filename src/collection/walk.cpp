/*
 * Turns the sources into one list of files with their targets, then checks that list for targets
 * that collide. A single Walker appends to the caller's list and notes, source by source, so
 * command-line order holds across folders and named files. What a walk could not reach joins the
 * list with a reason and an empty target. The clash check lets such entries through untouched, and
 * rewrites the list in place without the repeats.
 */
#include "collection/walk.h"

#include <map>
#include <optional>
#include <utility>

namespace pelkon {

namespace {

std::size_t lastComponentAt(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// The root "/" keeps its slash.
std::string stripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Whether the folder holds a MIDI file at any depth.
bool holdsMidiFiles(const std::string& folder) {
    bool found = false;
    walkFolder(folder, WalkSettings{}, [&](const WalkEntry& entry) { found = found || entry.kind == WalkEntry::file; });
    return found;
}

class Walker {
public:
    Walker(const std::string& targetDir, std::vector<CollectionFile>& out, std::vector<std::string>& notes)
        : out_(out), notes_(notes), targetDir_(targetDir), target_(identityOf(targetDir)) {}

    void takeSource(const std::string& source) {
        std::string root = stripTrailingSlashes(source);
        if (!isFolderPath(root)) {
            // A named file, whatever its name (a missing one fails in its job).
            std::string bare = root.substr(lastComponentAt(root));
            // The source stays as it was given while the target comes from the stripped name: "m/"
            // taken as a file gives "m.kbx".
            out_.push_back(CollectionFile{source, joinPath(targetDir_, kbxNameFor(bare)), "", false, false, bare});
            return;
        }
        WalkSettings settings;
        settings.leaveOut = target_;
        walkFolder(root, settings, [&](const WalkEntry& entry) { take(source, root, entry); });
    }

private:
    void take(const std::string& source, const std::string& root, const WalkEntry& entry) {
        std::string path = joinPath(root, entry.relative);
        switch (entry.kind) {
        case WalkEntry::file:
            out_.push_back(
                CollectionFile{path, joinPath(targetDir_, kbxNameFor(entry.relative)), "", false, false, entry.relative});
            break;
        case WalkEntry::failure:
            out_.push_back(CollectionFile{path, "", entry.reason, false, false, entry.relative});
            break;
        case WalkEntry::leftOut:
            // This second walk runs without leaveOut, as its root is the very folder the first one
            // left out.
            if (holdsMidiFiles(path)) notes_.push_back(targetDir_ + " is inside " + source + "; its files are not converted");
            break;
        }
    }

    std::vector<CollectionFile>& out_;
    std::vector<std::string>& notes_;
    std::string targetDir_;
    std::optional<FileIdentity> target_;
};

bool sameFileId(const std::string& a, const std::string& b) {
    std::optional<FileIdentity> first = identityOf(a);
    // Two paths without an identity would compare equal as empty optionals, so the first must have
    // one.
    return first && first == identityOf(b);
}

}  // namespace

std::string kbxNameFor(const std::string& relative) {
    std::size_t dot = extensionAt(relative);
    return (dot == std::string::npos ? relative : relative.substr(0, dot)) + ".kbx";
}

std::vector<CollectionFile> walkSources(const std::vector<std::string>& sources, const std::string& targetDir,
                                        std::vector<std::string>& notes) {
    std::vector<CollectionFile> files;
    Walker walker(stripTrailingSlashes(targetDir), files, notes);
    for (const std::string& source : sources) walker.takeSource(source);
    return files;
}

std::vector<std::string> findClashes(std::vector<CollectionFile>& files) {
    std::vector<std::string> clashes;
    std::map<std::string, std::vector<std::string>> sourcesOf;  // by target
    std::vector<CollectionFile> kept;
    for (CollectionFile& file : files) {
        if (file.target.empty()) {
            kept.push_back(std::move(file));
            continue;
        }
        std::vector<std::string>& sources = sourcesOf[file.target];
        bool again = false;
        // Only sources of the same target are compared, so one file that gets two different
        // targets stays in the list twice.
        for (const std::string& earlier : sources) again = again || earlier == file.source || sameFileId(earlier, file.source);
        if (again) continue;
        // The later file is kept as well; a third one for this target adds another line, again
        // naming the first.
        if (!sources.empty()) clashes.push_back(sources.front() + " and " + file.source + " would both become " + file.target);
        sources.push_back(file.source);
        kept.push_back(std::move(file));
    }
    // A target that another one needs as its folder: whichever job came
    // first would make the other fail.
    for (const auto& [target, sources] : sourcesOf) {
        const std::string folder = target + "/";
        // The keys are sorted, so the first one not before "o/a.kbx/" tells whether anything lies
        // below that folder. Searching with the slash passes over "o/a.kbx-x.kbx", which sorts
        // between "o/a.kbx" and "o/a.kbx/x.kbx" because '-' comes before '/'.
        auto below = sourcesOf.lower_bound(folder);
        if (sources.empty() || below == sourcesOf.end() || below->first.compare(0, folder.size(), folder) != 0) continue;
        clashes.push_back(sources.front() + " and " + below->second.front() + " would both need " + target +
                          ", as a file and as a folder");
    }
    files = std::move(kept);
    return clashes;
}

}  // namespace pelkon
