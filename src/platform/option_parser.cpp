/*
 * Turns argv into a flat list of items in one pass from left to right. parseArguments sorts each
 * argument into operand, long option or bundle of short ones; readLong and readShort look names up
 * in the caller's table and share the loop's index by reference, so a value taken from the next
 * argument is not read again as an argument of its own. An error travels as an ordinary item and
 * ends the pass, which is why parseError looks only at the last item. Parsing itself prints
 * nothing; reportUsage does the writing.
 */
#include "platform/option_parser.h"

#include <cstring>

#include "platform/platform.h"

namespace pelkon {

namespace {

ParsedArgument failure(const std::string& what) {
    ParsedArgument item;
    item.kind = ParsedArgument::error;
    item.value = what;
    return item;
}

ParsedArgument optionItem(const KnownOption& known, const std::string& spelled, const std::string& value) {
    ParsedArgument item;
    item.kind = ParsedArgument::option;
    item.id = known.id;
    item.spelled = spelled;
    item.value = value;
    return item;
}

// The entry a long name or a unique prefix of one names; nullptr with
// `error` set when none or several do.
const KnownOption* findLong(const std::string& name, const std::vector<KnownOption>& table, const std::string& typed,
                            std::string& error) {
    const KnownOption* found = nullptr;
    std::string candidates;
    bool ambiguous = false;
    for (const KnownOption& known : table) {
        // Comparing only as many characters as were typed makes this a prefix test: "ex" fits both
        // "exact-timing" and "exclude". The empty name of "--=x" fits every long name.
        if (!known.longName || std::strncmp(known.longName, name.c_str(), name.size()) != 0) continue;
        // Returning here drops any ambiguity noted so far, so an exact name wins wherever it
        // stands in the table.
        if (name == known.longName) return &known;  // an exact name wins
        candidates += std::string(" '--") + known.longName + "'";
        // Entries with the same id count as spellings of one option: a prefix that fits two of
        // them is not ambiguous, and the first is taken.
        if (found && found->id != known.id) ambiguous = true;
        if (!found) found = &known;
    }
    if (ambiguous) {
        error = "option '" + typed + "' is ambiguous; possibilities:" + candidates;
        return nullptr;
    }
    if (!found) error = "unrecognized option '" + typed + "'";
    return found;
}

// "--name", "--name=value" or "--name value"; `i` moves past a value taken
// from the next argument.
ParsedArgument readLong(int argc, char** argv, int& i, const std::vector<KnownOption>& table) {
    std::string arg = argv[i];
    std::size_t equals = arg.find('=');
    // The argument begins with "--", so the first '=' is at index 2 or later and the subtraction
    // cannot wrap: in "--jobs=2" it is at 6, which leaves a name of 4 characters.
    std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::string typed = equals == std::string::npos ? arg : arg.substr(0, equals);
    std::string error;
    const KnownOption* known = findLong(name, table, typed, error);
    if (!known) return failure(error);
    std::string spelled = std::string("--") + known->longName;
    if (!known->takesValue) {
        if (equals != std::string::npos) return failure("option '" + spelled + "' doesn't allow an argument");
        return optionItem(*known, spelled, "");
    }
    // An '=' settles the value even with nothing behind it: "--jobs=" gives an empty value and
    // leaves the next argument alone.
    if (equals != std::string::npos) return optionItem(*known, spelled, arg.substr(equals + 1));
    if (i + 1 >= argc || !argv[i + 1]) return failure("option '" + spelled + "' requires an argument");
    return optionItem(*known, spelled, argv[++i]);
}

const KnownOption* findShort(char letter, const std::vector<KnownOption>& table) {
    for (const KnownOption& known : table) {
        if (known.shortName != '\0' && known.shortName == letter) return &known;
    }
    return nullptr;
}

// "-x", a bundle "-uvj2", or "-j 2"; appends each option of the bundle.
void readShort(int argc, char** argv, int& i, const std::vector<KnownOption>& table,
               std::vector<ParsedArgument>& out) {
    std::string arg = argv[i];
    for (std::size_t at = 1; at < arg.size(); ++at) {
        char letter = arg[at];
        const KnownOption* known = findShort(letter, table);
        if (!known) {
            out.push_back(failure(std::string("invalid option -- '") + letter + "'"));
            return;
        }
        std::string spelled = std::string("-") + letter;
        if (!known->takesValue) {
            out.push_back(optionItem(*known, spelled, ""));
            continue;
        }
        // The first letter that takes a value ends the bundle: in "-uvj2" the j at index 3 takes
        // "2", while in "-ju" the u is j's value and no option.
        if (at + 1 < arg.size()) {
            out.push_back(optionItem(*known, spelled, arg.substr(at + 1)));
        } else if (i + 1 < argc && argv[i + 1]) {
            out.push_back(optionItem(*known, spelled, argv[++i]));
        } else {
            out.push_back(failure(std::string("option requires an argument -- '") + letter + "'"));
        }
        return;
    }
}

}  // namespace

std::vector<ParsedArgument> parseArguments(int argc, char** argv, const std::vector<KnownOption>& table) {
    std::vector<ParsedArgument> parsed;
    bool ended = false;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) continue;
        std::string arg = argv[i];
        if (!ended && arg == "--") {
            ended = true;
            continue;
        }
        if (ended || arg.size() < 2 || arg[0] != '-') {
            ParsedArgument item;
            item.value = arg;
            item.afterEnd = ended;
            parsed.push_back(item);
            continue;
        }
        if (arg[1] == '-') {
            parsed.push_back(readLong(argc, argv, i, table));
        } else {
            readShort(argc, argv, i, table, parsed);
        }
        // Both readers append at least one item (a short bundle has a letter after its dash), so
        // back() is valid here and belongs to this argument.
        if (parsed.back().kind == ParsedArgument::error) break;
    }
    return parsed;
}

const ParsedArgument* parseError(const std::vector<ParsedArgument>& parsed) {
    // The pointer returned below leads into the caller's vector and holds only until that vector
    // changes.
    if (parsed.empty() || parsed.back().kind != ParsedArgument::error) return nullptr;
    return &parsed.back();
}

bool hasOption(const std::vector<ParsedArgument>& parsed, int id) {
    for (const ParsedArgument& item : parsed) {
        if (item.kind == ParsedArgument::option && item.id == id) return true;
    }
    return false;
}

std::string usageHint(const std::string& program) {
    return "Try '" + program + " --help' for more information.";
}

void reportUsage(const std::string& program, const std::string& what) {
    std::string lines = program + ": " + what + "\n" + usageHint(program) + "\n";
    platform().errorWrite(lines.data(), lines.size());
}

}  // namespace pelkon
