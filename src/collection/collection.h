// The collection form, `pelkon [options] -t DIR SOURCE...`: every MIDI file
// of the sources converted into the folder DIR by the single-file job, with
// one result line a file and a summary.
#pragma once

namespace pelkon {

// The whole collection; its result is the exit status (0 every file
// converted or up to date, 1 any failed, 2 a wrong command line). Ended by a
// signal, it prints the summary of what finished and dies by that signal.
int runCollection(int argc, char** argv);

// The program: the collection form when -t is given, else one conversion.
int runPelkon(int argc, char** argv);

}  // namespace pelkon
