// The files of a collection: each SOURCE named on the command line is a file
// (taken whatever its name) or a folder, walked in name order for the MIDI
// files in it; each gets its target below the target folder.
#pragma once

#include <string>
#include <vector>

namespace pelkon {

struct CollectionFile {
    std::string source;  // as the job is given it: the SOURCE, then the path below it
    std::string target;  // the target folder, then the path below, ending .kbx
    // What stops the file before its job runs ("" for nothing): a folder
    // that cannot be read, a folder of the target that cannot be made.
    std::string problem;
    bool skipped = false;  // -u: the target is up to date
    bool reported = false;  // the problem is on standard error already
};

// A name ending .mid, .midi, .kar or .smf, in any letter case.
bool isMidiFileName(const std::string& name);
// `relative` with its extension (the part from the last '.' of its last
// component, unless that is its first character) replaced by ".kbx".
std::string kbxNameFor(const std::string& relative);
// `dir` + "/" + `below`, without doubling a '/'.
std::string joinPath(const std::string& dir, const std::string& below);

// Every file of `sources`, in command-line order, folders in name order.
// A folder that is the target folder is not walked (unless it was named).
std::vector<CollectionFile> walkSources(const std::vector<std::string>& sources, const std::string& targetDir);

// Two files that would get one target: "SOURCE and SOURCE would both become
// TARGET", one line each; a file reached twice (one file by two names, or
// named and found in a folder) keeps its first place only.
std::vector<std::string> findClashes(std::vector<CollectionFile>& files);

}  // namespace pelkon
