#include "instruments/instrument_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/services.h"

namespace pelkon {

namespace {

// A map is a few lines a program; anything far larger is another file.
constexpr std::size_t kMaxMapBytes = std::size_t{16} << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(text);
    out.push_back('\'');
    return out;
}

// The words of a line up to its comment, which begins with a '#' in the
// place of the key or of a word after the name: a name may begin with '#'
// ("* ###" for a bank of files named 000 to 127).
std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i == line.size() || (line[i] == '#' && words.size() != 1)) return words;
        std::size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        words.push_back(line.substr(start, i - start));
    }
}

enum class Number { ok, notANumber, tooLarge };

// Decimal digits only, at most `max`.
Number readNumber(std::string_view text, uint32_t max, uint32_t& value) {
    if (text.empty()) return Number::notANumber;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Number::notANumber;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > max) return Number::tooLarge;
    }
    return Number::ok;
}

struct Key {
    enum Kind { onTrack, anyTrack, anyProgram } kind = anyProgram;
    uint32_t track = 0;
    uint8_t program = 0;
};

const char kKeyForms[] = "a program (0-255), TRACK:PROGRAM or *";

// False with `what` set when `text` is no key.
bool readKey(std::string_view text, Key& key, std::string& what) {
    if (text == "*") {
        key.kind = Key::anyProgram;
        return true;
    }
    std::size_t colon = text.find(':');
    std::string_view programText = colon == std::string_view::npos ? text : text.substr(colon + 1);
    uint32_t track = 0, program = 0;
    if (colon != std::string_view::npos) {
        Number n = readNumber(text.substr(0, colon), kMaxMapTrack, track);
        if (n == Number::tooLarge) {
            what = "track " + std::string(text.substr(0, colon)) + " is above " + std::to_string(kMaxMapTrack);
            return false;
        }
        if (n != Number::ok) {
            what = quoted(text) + " is not a key: " + kKeyForms;
            return false;
        }
    }
    Number n = readNumber(programText, 255, program);
    if (n == Number::tooLarge) {
        what = "program " + std::string(programText) + " is above 255";
        return false;
    }
    if (n != Number::ok) {
        what = quoted(text) + " is not a key: " + kKeyForms;
        return false;
    }
    key.kind = colon == std::string_view::npos ? Key::anyTrack : Key::onTrack;
    key.track = track;
    key.program = static_cast<uint8_t>(program);
    return true;
}

// A control byte other than the tab, if the line holds one.
const char* controlByteIn(std::string_view line) {
    for (const char& c : line) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return &c;
    }
    return nullptr;
}

struct Entry {
    Key key;
    std::string_view written;  // the key as the line gives it
    std::string name;
};

// One line: an entry, or none for a blank or comment line. False with
// `what` set for a bad line.
bool readLine(std::string_view line, std::optional<Entry>& entry, std::string& what) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const char* c = controlByteIn(line)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(*c));
        what = std::string("a control byte (") + hex + ") in the line";
        return false;
    }
    std::vector<std::string_view> words = wordsOf(line);
    if (words.empty()) return true;
    Entry read;
    read.written = words[0];
    if (!readKey(words[0], read.key, what)) return false;
    if (words.size() == 1) {
        what = "no instrument name after " + quoted(words[0]);
        return false;
    }
    if (words.size() > 2) {
        what = "more than one name after " + quoted(words[0]) + " (a name holds no blank)";
        return false;
    }
    read.name = std::string(words[1]);
    entry = std::move(read);
    return true;
}

std::string keyValue(const Key& key) {
    std::string program = key.kind == Key::anyProgram ? "*" : std::to_string(key.program);
    return key.kind == Key::onTrack ? std::to_string(key.track) + ":" + program : program;
}

// Reads the whole file; false after saying why on standard error.
bool readMapFile(const std::string& path, std::string& text) {
    // Any readable file but a directory: a pipe too (<(...), /dev/stdin).
    SysResult opened = platform().openStream(path);
    if (!opened.ok()) {
        printDiagnostic("cannot open " + path + ": " + std::strerror(opened.error));
        return false;
    }
    int handle = static_cast<int>(opened.value);
    bool ok = true;
    char chunk[65536];
    for (;;) {
        std::size_t got = readFile(handle, chunk, sizeof chunk);
        if (services.lastCallFailed) {
            printDiagnostic("cannot read " + path + ": " + std::strerror(services.lastError));
            ok = false;
            break;
        }
        if (got == 0) break;
        if (text.size() + got > kMaxMapBytes) {
            printDiagnostic(path + ": larger than 16 MiB, too large for an instrument map");
            ok = false;
            break;
        }
        text.append(chunk, got);
    }
    closeFile(handle);
    return ok;
}

}  // namespace

bool InstrumentMap::parse(std::string_view text, MapFault& fault) {
    InstrumentMap read;
    std::map<std::string, int> firstLine;  // by the key's value: 7 and 007 are one key
    int lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        fault.line = ++lineNumber;
        std::optional<Entry> entry;
        if (!readLine(line, entry, fault.what)) return false;
        if (!entry) continue;
        auto [seen, added] = firstLine.emplace(keyValue(entry->key), lineNumber);
        if (!added) {
            fault.what = quoted(entry->written) + " is given twice (first on line " + std::to_string(seen->second) + ")";
            return false;
        }
        switch (entry->key.kind) {
            case Key::anyProgram: read.anyProgram_ = entry->name; break;
            case Key::anyTrack: read.byProgram_[entry->key.program] = entry->name; break;
            case Key::onTrack: read.byTrack_[{entry->key.track, entry->key.program}] = entry->name; break;
        }
    }
    *this = std::move(read);
    return true;
}

std::optional<std::string> InstrumentMap::answerFor(uint32_t track, uint8_t program) const {
    if (auto it = byTrack_.find({track, program}); it != byTrack_.end()) return it->second;
    if (auto it = byProgram_.find(program); it != byProgram_.end()) return it->second;
    if (anyProgram_) return expandProgramNumber(*anyProgram_, program);
    return std::nullopt;
}

std::string expandProgramNumber(const std::string& pattern, uint8_t program) {
    std::string digits = std::to_string(program);
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        if (pattern[i] != '#') {
            out.push_back(pattern[i++]);
            continue;
        }
        std::size_t run = 0;
        while (i < pattern.size() && pattern[i] == '#') ++i, ++run;
        if (run > digits.size()) out.append(run - digits.size(), '0');
        out += digits;
    }
    return out;
}

bool loadInstrumentMap(const std::string& path, InstrumentMap& map) {
    try {
        std::string text;
        if (!readMapFile(path, text)) return false;
        MapFault fault;
        if (map.parse(text, fault)) return true;
        printDiagnostic(path + ":" + std::to_string(fault.line) + ": " + fault.what);
    } catch (const std::bad_alloc&) {
        printDiagnostic(path + ": not enough memory for the instrument map");
    }
    return false;
}

}  // namespace pelkon
