/*
 * Checks the parser from the outside, through parseArguments and its helpers, against one small
 * option table. The helper shown flattens a parse into a single line of text, so a case in the
 * rule table is just the arguments and the line expected, with order, values and the error all
 * compared at once. A second test reads the parsed items directly, for the look-ups that callers
 * make afterwards.
 */
#include "platform/option_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkon {
namespace {

enum { kUpdate, kVerbose, kJobs, kTarget, kExact, kExclude, kInstruments, kQuiet };

// "exact-timing" and "exclude" share their first two letters, which gives the ambiguous "--ex" and
// the unique "--exa". No entry has the letter x, so "-x" serves as the unknown option.
const std::vector<KnownOption> kTable = {
    {kUpdate, 'u', "update", false},      {kVerbose, 'v', "verbose", false},
    {kJobs, 'j', "jobs", true},           {kTarget, 't', "target-directory", true},
    {kExact, '\0', "exact-timing", false}, {kExclude, '\0', "exclude", true},
    {kInstruments, '\0', "instruments", true}, {kQuiet, 'q', "quiet", false},
};

// Each parsed item as one word: "u", "j=2", "@name" for an operand ("@@"
// after "--"), "!why" for the error.
std::string shown(const std::vector<std::string>& args) {
    std::vector<std::string> storage = args;
    storage.insert(storage.begin(), "prog");
    std::vector<char*> argv;
    // The pointers lead into the strings of storage, so storage must be complete before this loop:
    // a later insertion could move the strings and leave argv dangling.
    for (std::string& s : storage) argv.push_back(s.data());
    std::string out;
    for (const ParsedArgument& item : parseArguments(static_cast<int>(argv.size()), argv.data(), kTable)) {
        if (!out.empty()) out += " ";
        if (item.kind == ParsedArgument::error) {
            out += "!" + item.value;
        } else if (item.kind == ParsedArgument::operand) {
            out += (item.afterEnd ? "@@" : "@") + item.value;
        } else {
            out += item.spelled;
            // The '=' is written for these ids even when the value is empty, which keeps "--jobs="
            // apart from an option without a value. A new table entry that takes a value must be
            // added here, or its value will not show.
            if (item.id == kJobs || item.id == kTarget || item.id == kExclude || item.id == kInstruments) {
                out += "=" + item.value;
            }
        }
    }
    return out;
}

struct Case {
    std::vector<std::string> args;
    std::string parsed;
};

TEST(OptionParser, GetoptLongRules) {
    const Case table[] = {
        {{"-uvj2", "a"}, "-u -v -j=2 @a"},
        {{"-j", "2"}, "-j=2"},
        {{"-j2"}, "-j=2"},
        {{"-uj", "3", "-v"}, "-u -j=3 -v"},
        {{"-tout", "m"}, "-t=out @m"},
        {{"--jobs=4"}, "--jobs=4"},
        {{"--jobs", "4"}, "--jobs=4"},
        {{"--jobs="}, "--jobs="},
        {{"--target", "k"}, "--target-directory=k"},            // a unique prefix
        {{"--instr=gm.map"}, "--instruments=gm.map"},
        {{"--ex"}, "!option '--ex' is ambiguous; possibilities: '--exact-timing' '--exclude'"},
        {{"--exa"}, "--exact-timing"},
        {{"--exact-timing=1"}, "!option '--exact-timing' doesn't allow an argument"},
        {{"--bogus", "--update"}, "!unrecognized option '--bogus'"},  // nothing read after it
        {{"--bogus=1"}, "!unrecognized option '--bogus'"},
        {{"-x"}, "!invalid option -- 'x'"},
        {{"-ux"}, "-u !invalid option -- 'x'"},
        {{"-j"}, "!option requires an argument -- 'j'"},
        {{"--jobs"}, "!option '--jobs' requires an argument"},
        {{"--instruments", "-h"}, "--instruments=-h"},          // a value is taken as it is
        {{"a", "-u", "b"}, "@a -u @b"},                          // options anywhere
        {{"-", "/C:70", "/p"}, "@- @/C:70 @/p"},                 // a lone dash and the switches untouched
        {{"--", "-u", "--", "/x"}, "@@-u @@-- @@/x"},
        {{"-q", "--", "-"}, "-q @@-"},
    };
    for (const Case& c : table) {
        std::string typed;
        // The joined arguments only label a failure, since the table's rows have no names.
        for (const std::string& a : c.args) typed += a + " ";
        EXPECT_EQ(shown(c.args), c.parsed) << typed;
    }
}

TEST(OptionParser, ErrorAndOptionLookUps) {
    std::vector<std::string> storage = {"prog", "-v", "--bogus", "-u"};
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    auto parsed = parseArguments(4, argv.data(), kTable);
    ASSERT_NE(parseError(parsed), nullptr);
    EXPECT_EQ(parseError(parsed)->value, "unrecognized option '--bogus'");
    EXPECT_TRUE(hasOption(parsed, kVerbose));
    // The "-u" stands after the unknown option, so it was never read, while the "-v" before it was
    // kept.
    EXPECT_FALSE(hasOption(parsed, kUpdate));
    // With the error taken off, the last item is the "-v" option, so parseError finds nothing.
    parsed.pop_back();
    EXPECT_EQ(parseError(parsed), nullptr);
    EXPECT_EQ(usageHint("kbxdump"), "Try 'kbxdump --help' for more information.");
}

}  // namespace
}  // namespace pelkon
