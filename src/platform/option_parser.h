// The command line in getopt_long's rules, for pelkon and kbxdump alike:
//  - short options bundle: -uvj2 is -u -v -j 2; a short option's value is
//    the rest of its argument (-j2) or the next argument (-j 2);
//  - a long option's value follows '=' (--jobs=2) or is the next argument
//    (--jobs 2); a unique prefix names a long option (--target for
//    --target-directory), an exact name wins over longer ones, and a prefix
//    that fits several is refused;
//  - options stand anywhere before "--"; after it every argument is an
//    operand; "-" alone is an operand (standard input or output);
//  - what does not begin with '-' is an operand, untouched: pelkon's
//    /switches reach it as they were typed.
// A value that must be given is taken whatever it looks like
// (--instruments -h names the file "-h"), as getopt does.
#pragma once

#include <string>
#include <vector>

namespace pelkon {

struct KnownOption {
    int id;
    char shortName;        // '\0': none
    const char* longName;  // without the dashes; nullptr: none
    bool takesValue;
};

struct ParsedArgument {
    enum Kind { option, operand, error };
    Kind kind = operand;
    int id = 0;              // option: its entry's id in the table
    std::string value;       // option: its value; operand: the text; error: what is wrong
    std::string spelled;     // option: as named ("-j", "--jobs")
    bool afterEnd = false;   // operand: after "--"
};

// The arguments argv[1] to argv[argc - 1], in order. An error (an unknown
// option, a missing or unwanted value, an ambiguous prefix) is the last
// item: nothing after it is read. Its text is getopt_long's, without the
// program's name ("unrecognized option '--bogus'").
std::vector<ParsedArgument> parseArguments(int argc, char** argv, const std::vector<KnownOption>& table);

// The error of a parse, or nullptr.
const ParsedArgument* parseError(const std::vector<ParsedArgument>& parsed);
// Whether the option `id` is among the parsed ones (before any error).
bool hasOption(const std::vector<ParsedArgument>& parsed, int id);

// The second line of every usage error: "Try 'PROGRAM --help' for more
// information."
std::string usageHint(const std::string& program);
// A usage error as its two lines on standard error: "PROGRAM: WHAT", then
// the hint.
void reportUsage(const std::string& program, const std::string& what);

}  // namespace pelkon
