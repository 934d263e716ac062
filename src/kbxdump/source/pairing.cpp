/*
 * Turns the named inputs into KBX and MIDI file pairs by comparing file names, without opening any
 * file. collectPairs expands each folder through kbxFilesIn and passes every file's relative path
 * to one SourceFinder, which looks in the matching folder of the MIDI tree. That finder lives for
 * the whole call, so its cached folder listings serve all inputs.
 */
#include "kbxdump/source/pairing.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

namespace pelkon::kbxdump {

namespace fs = std::filesystem;

namespace {

// In the order of preference when one base name has several.
const char* const kMidiExtensions[] = {".mid", ".midi", ".kar", ".smf"};

std::string lower(std::string text) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 0x7F give where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The position in kMidiExtensions, where lower is preferred, or -1 for other extensions: ".MIDI"
// gives 1.
int midiExtensionRank(const std::string& extension) {
    std::string e = lower(extension);
    for (int i = 0; i < 4; ++i) {
        if (e == kMidiExtensions[i]) return i;
    }
    return -1;
}

bool isKbxName(const fs::path& p) {
    return lower(p.extension().string()) == ".kbx";
}

// The names in each folder of the MIDI tree, read once.
class SourceFinder {
public:
    explicit SourceFinder(const std::string& root) : root_(root) {}

    // The MIDI file for `relative` (a KBX path below its folder), or "".
    std::string find(const fs::path& relative, std::string& lookedFor) {
        fs::path dir = root_ / relative.parent_path();
        std::string stem = relative.stem().string();
        lookedFor = (dir / stem).string();
        const std::vector<std::string>& names = namesIn(dir.string());
        std::string best;
        // One past the last rank, so the first MIDI extension found is taken.
        int bestRank = 4;
        for (const std::string& name : names) {
            fs::path n(name);
            // Base names must match in case too; only the extension is compared without case.
            if (n.stem().string() != stem) continue;
            int rank = midiExtensionRank(n.extension().string());
            if (rank >= 0 && rank < bestRank) {
                best = name;
                bestRank = rank;
            }
        }
        return best.empty() ? "" : (dir / best).string();
    }

private:
    const std::vector<std::string>& namesIn(const std::string& dir) {
        auto found = names_.find(dir);
        if (found != names_.end()) return found->second;
        // References into a std::map survive later insertions, so the returned list stays valid. A
        // folder that can't be read is cached as an empty list and reported nowhere; its files
        // just get no source.
        std::vector<std::string>& names = names_[dir];
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (!it->is_directory(typeError)) names.push_back(it->path().filename().string());
        }
        // Directory order is unspecified; sorting makes ties repeatable, as find keeps the first
        // of equal rank: "a.MID" before "a.mid".
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_;
    std::map<std::string, std::vector<std::string>> names_;
};

// Every .kbx file below `dir`, in path order.
std::vector<fs::path> kbxFilesIn(const fs::path& dir, std::vector<std::string>& errors) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_regular_file(typeError) && isKbxName(it->path())) found.push_back(it->path());
    }
    // After an error the files found so far are still returned.
    if (ec) errors.push_back(dir.string() + ": " + ec.message());
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

Collection collectPairs(const std::string& midiDir, const std::vector<std::string>& inputs) {
    Collection c;
    SourceFinder finder(midiDir);
    auto add = [&](const fs::path& file, const fs::path& relative) {
        FilePair p;
        p.kbx = file.string();
        p.relative = relative.string();
        p.source = finder.find(relative, p.lookedFor);
        c.pairs.push_back(std::move(p));
    };
    for (const std::string& input : inputs) {
        std::error_code ec;
        fs::path in(input);
        if (fs::is_directory(in, ec)) {
            // For input "out", "out/a/b.kbx" becomes "a/b.kbx" and is sought as "a/b" below
            // midiDir.
            for (const fs::path& file : kbxFilesIn(in, c.errors)) add(file, file.lexically_relative(in));
        } else {
            // Whatever is not a folder is paired unchecked, even a missing path or another
            // extension. Its own folders are dropped, so its source must lie directly in midiDir.
            add(in, in.filename());
        }
    }
    return c;
}

}  // namespace pelkon::kbxdump
