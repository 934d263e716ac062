// The pairs of a collection: every KBX file named or found in a folder (at
// any depth), each with the MIDI file it was made from, found at the same
// path below the MIDI folder with the same base name and a MIDI extension
// (.mid, .midi, .kar or .smf, in any case), so that the tree of KBX files a
// collection run wrote pairs with the tree it read. Both trees are walked
// by the one walker pelkon -t walks with (platform/folder_walk.h): the same
// order, extensions, links, hidden names and failures.
#pragma once

#include <string>
#include <vector>

namespace pelkon::kbxdump {

struct FilePair {
    std::string kbx;       // the KBX file, as it is opened
    std::string relative;  // its path below the folder named (a file named: its base name)
    std::string source;    // the MIDI file; empty when there is none
    std::string lookedFor; // the MIDI file's path without its extension
    std::string sourceShown;  // the source's path below the MIDI folder
    // A MIDI file of the tree with no KBX file at its place: `source` is
    // the MIDI file, `kbx` the KBX file looked for.
    bool kbxMissing = false;
};

struct Collection {
    std::vector<FilePair> pairs;     // folders in path order, files as named
    // What the walks could not reach ("PATH: cannot read the folder: ..."),
    // each a failure of the run.
    std::vector<std::string> errors;
};

// The KBX files of `inputs` (files, or folders walked for .kbx files in any
// case) paired with their sources below `midiDir`.
Collection collectPairs(const std::string& midiDir, const std::vector<std::string>& inputs);

}  // namespace pelkon::kbxdump
