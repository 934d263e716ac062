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

ParsedArgument optionItem(const OptionSpec& spec, const std::string& spelled, const std::string& value) {
    ParsedArgument item;
    item.kind = ParsedArgument::option;
    item.id = spec.id;
    item.spelled = spelled;
    item.value = value;
    return item;
}

// The spec a long name or a unique prefix of one names; nullptr with
// `error` set when none or several do.
const OptionSpec* findLong(const std::string& name, const std::vector<OptionSpec>& specs, const std::string& typed,
                           std::string& error) {
    const OptionSpec* found = nullptr;
    std::string candidates;
    bool ambiguous = false;
    for (const OptionSpec& spec : specs) {
        if (!spec.longName || std::strncmp(spec.longName, name.c_str(), name.size()) != 0) continue;
        if (name == spec.longName) return &spec;  // an exact name wins
        candidates += std::string(" '--") + spec.longName + "'";
        if (found && found->id != spec.id) ambiguous = true;
        if (!found) found = &spec;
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
ParsedArgument readLong(int argc, char** argv, int& i, const std::vector<OptionSpec>& specs) {
    std::string arg = argv[i];
    std::size_t equals = arg.find('=');
    std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::string typed = equals == std::string::npos ? arg : arg.substr(0, equals);
    std::string error;
    const OptionSpec* spec = findLong(name, specs, typed, error);
    if (!spec) return failure(error);
    std::string spelled = std::string("--") + spec->longName;
    if (!spec->takesValue) {
        if (equals != std::string::npos) return failure("option '" + spelled + "' doesn't allow an argument");
        return optionItem(*spec, spelled, "");
    }
    if (equals != std::string::npos) return optionItem(*spec, spelled, arg.substr(equals + 1));
    if (i + 1 >= argc || !argv[i + 1]) return failure("option '" + spelled + "' requires an argument");
    return optionItem(*spec, spelled, argv[++i]);
}

const OptionSpec* findShort(char letter, const std::vector<OptionSpec>& specs) {
    for (const OptionSpec& spec : specs) {
        if (spec.shortName != '\0' && spec.shortName == letter) return &spec;
    }
    return nullptr;
}

// "-x", a bundle "-uvj2", or "-j 2"; appends each option of the bundle.
void readShort(int argc, char** argv, int& i, const std::vector<OptionSpec>& specs,
               std::vector<ParsedArgument>& out) {
    std::string arg = argv[i];
    for (std::size_t at = 1; at < arg.size(); ++at) {
        char letter = arg[at];
        const OptionSpec* spec = findShort(letter, specs);
        if (!spec) {
            out.push_back(failure(std::string("invalid option -- '") + letter + "'"));
            return;
        }
        std::string spelled = std::string("-") + letter;
        if (!spec->takesValue) {
            out.push_back(optionItem(*spec, spelled, ""));
            continue;
        }
        if (at + 1 < arg.size()) {
            out.push_back(optionItem(*spec, spelled, arg.substr(at + 1)));
        } else if (i + 1 < argc && argv[i + 1]) {
            out.push_back(optionItem(*spec, spelled, argv[++i]));
        } else {
            out.push_back(failure(std::string("option requires an argument -- '") + letter + "'"));
        }
        return;
    }
}

}  // namespace

std::vector<ParsedArgument> parseArguments(int argc, char** argv, const std::vector<OptionSpec>& specs) {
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
            parsed.push_back(readLong(argc, argv, i, specs));
        } else {
            readShort(argc, argv, i, specs, parsed);
        }
        if (parsed.back().kind == ParsedArgument::error) break;
    }
    return parsed;
}

const ParsedArgument* parseError(const std::vector<ParsedArgument>& parsed) {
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
