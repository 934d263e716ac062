// kbxdump --sources: a collection of KBX files checked against the tree of
// MIDI files they were made from, one line per file and a summary, checked
// N files at a time with the lines in order, and with --html a report page.
#pragma once

#include "kbxdump/options.h"

namespace pelkon::kbxdump {

// The whole run; its exit status.
int checkCollection(const Options& opt);

// --source SONG.mid --json: each KBX file against the source as one JSON
// line, as --sources gives them, then a summary line.
int checkPairsAsJson(const Options& opt);

// One KBX file and one source, into the report page at --html.
int reportOnePair(const Options& opt);

}  // namespace pelkon::kbxdump
