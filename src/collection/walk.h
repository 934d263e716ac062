// The files of a collection: each SOURCE named on the command line is a file
// (taken whatever its name) or a folder, walked for the MIDI files in it by
// the one walker (platform/folder_walk.h: its order, extensions, links,
// hidden names and failures); each gets its target below the target folder.
#pragma once

#include <string>
#include <vector>

#include "platform/folder_walk.h"

namespace pelkon {

struct CollectionFile {
    std::string source;  // as the job is given it: the SOURCE, then the path below it
    std::string target;  // the target folder, then the path below, ending .kbx
    // What stops the file before its job runs ("" for nothing): a folder
    // that cannot be read or entered, a name that cannot be examined, a
    // folder of the target that cannot be made.
    std::string problem;
    bool skipped = false;  // -u: the target is up to date
    bool reported = false;  // the problem is on standard error already
    std::string relative;   // the path below the folder named (a file named: its base name)
};

// `relative` with its extension (extensionAt) replaced by ".kbx", or with
// ".kbx" added where it has none.
std::string kbxNameFor(const std::string& relative);

// Every file of `sources`, in command-line order, folders in walk order;
// what a walk cannot reach is a file with its problem. The target folder
// met inside a source folder is not walked (unless it was named itself);
// where it holds MIDI files, `notes` gets "DIR is inside SOURCE; its files
// are not converted".
std::vector<CollectionFile> walkSources(const std::vector<std::string>& sources, const std::string& targetDir,
                                        std::vector<std::string>& notes);

// Two files that would get one target: "SOURCE and SOURCE would both become
// TARGET", one line each; a file reached twice (one file by two names, or
// named and found in a folder) keeps its first place only.
std::vector<std::string> findClashes(std::vector<CollectionFile>& files);

}  // namespace pelkon
