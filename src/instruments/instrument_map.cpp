/*
 * Reads an instrument map, a text file whose lines give a key and one or more names, and answers
 * which names apply to a track, channel and program. loadInstrumentMap reads the file and hands
 * the text to parse, which cuts it into lines; each line passes through words, key and names into
 * an Entry, which is filed by the kind of its key. Lookups then go from the narrowest key to the
 * widest. Entries can also be added from code, under the same rule that a key is given once.
 * Readers report a bad line by returning false with the reason in `what`.
 */
#include "instruments/instrument_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/console.h"
#include "platform/platform.h"
#include "platform/services.h"

namespace pelkon {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string quoted(std::string_view text) {
    std::string out(1, '\'');
    out.append(text);
    out.push_back('\'');
    return out;
}

// One word of a line: a key or a name; a quoted one has its escapes undone.
struct Word {
    std::string text;
    // A view into the line being read, quotes and escapes included; it must not outlive that line,
    // so whatever is kept is copied into a string.
    std::string_view written;  // as the line gives it
    bool quoted = false;
};

// The quoted word at `i` (on its opening quote), its escapes undone; `i`
// ends behind the closing quote. False with `what` set.
bool readQuoted(std::string_view line, std::size_t& i, std::string& text, std::string& what) {
    // Indexes count from 0 and the columns in messages from 1, hence the + 1 for the opening quote
    // below.
    std::size_t opened = i++;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            ++i;
            if (i < line.size() && !isBlank(line[i])) {
                // `i` has already moved past the quote, so it equals the quote's column counted
                // from 1: in "ab"x the closing quote has index 3 and column 4.
                what = "a blank must follow the quote closed at column " + std::to_string(i);
                return false;
            }
            return true;
        }
        if (c == '\\') {
            if (i + 1 == line.size() || (line[i + 1] != '"' && line[i + 1] != '\\')) {
                what = "a backslash in quotes stands only before a quote or a backslash (column " + std::to_string(i + 1) + ")";
                return false;
            }
            // Takes the escaped character here, so that an escaped quote never reaches the test
            // for the closing one.
            c = line[++i];
        }
        text.push_back(c);
    }
    what = "the quote opened at column " + std::to_string(opened + 1) + " is not closed";
    return false;
}

// The words of a line up to its comment, which begins with a '#' in the
// place of the key or of an unquoted word after the first name: a name may
// begin with '#' ("* ###" for a bank of files named 000 to 127). False with
// `what` set for a bad quote.
bool wordsOf(std::string_view line, std::vector<Word>& words, std::string& what) {
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && isBlank(line[i])) ++i;
        // In `7 #a #b` the key is 7, #a is its name and #b starts the comment. Only the first
        // character of a word is tested, so a#b stays one word.
        if (i == line.size() || (line[i] == '#' && words.size() != 1)) return true;
        std::size_t start = i;
        Word word;
        if (line[i] == '"') {
            word.quoted = true;
            if (!readQuoted(line, i, word.text, what)) return false;
        } else {
            while (i < line.size() && !isBlank(line[i])) ++i;
            word.text = std::string(line.substr(start, i - start));
        }
        word.written = line.substr(start, i - start);
        words.push_back(std::move(word));
    }
}

enum class Number { ok, notANumber, tooLarge };

// Decimal digits only, at most `max`.
Number readNumber(std::string_view text, uint32_t max, uint32_t& value) {
    // Without this an empty text would read as 0, and `ch` or `7:` would pass for a key.
    if (text.empty()) return Number::notANumber;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return Number::notANumber;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Tested after each digit, so a long run of digits stops before the value can wrap. With a
        // limit of 255 it never passes 2559. It also means that 999x is reported as too large, not
        // as no number.
        if (value > max) return Number::tooLarge;
    }
    return Number::ok;
}

// The kind tells which fields count: onTrack uses track and program, onChannelProgram channel and
// program, onChannel the channel, anyTrack the program, and anyProgram none. Unused fields stay 0.
struct Key {
    enum Kind { onTrack, onChannelProgram, onChannel, anyTrack, anyProgram } kind = anyProgram;
    uint32_t track = 0;
    uint8_t channel = 0;
    uint8_t program = 0;
};

const char kKeyForms[] = "a program (0-255), TRACK:PROGRAM, chNN, chNN:PROGRAM, drums or *";

// Returns false in every case, so that a reader can set the message and fail in one statement.
bool notAKey(std::string_view text, std::string& what) {
    what = quoted(text) + " is not a key: " + kKeyForms;
    return false;
}

// Only `a` is folded, and only in A to Z, so `b` must be given in lower case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
           });
}

// "chNN" (00 to 15) or "drums" in `text`; false with `what` set when it is
// no channel. `isChannel` tells whether it has a channel's form at all.
bool readChannel(std::string_view text, std::string_view whole, bool& isChannel, uint8_t& channel, std::string& what) {
    // There are three outcomes: true for a channel, false with isChannel true for a faulty channel
    // whose message is set, and false with isChannel false for some other form. In the last case
    // `what` is untouched and the caller goes on to try a number.
    isChannel = true;
    if (equalsIgnoringCase(text, "drums")) {
        channel = kDrumChannel;
        return true;
    }
    if (text.size() < 2 || !equalsIgnoringCase(text.substr(0, 2), "ch")) {
        isChannel = false;
        return false;
    }
    uint32_t value = 0;
    Number n = readNumber(text.substr(2), 15, value);
    if (n == Number::tooLarge) {
        what = "channel " + std::string(text.substr(2)) + " is above 15 (channels are 00 to 15)";
        return false;
    }
    if (n != Number::ok) return notAKey(whole, what);
    channel = static_cast<uint8_t>(value);
    return true;
}

// `whole` is the complete key, so that a bad program in `3:x` is reported as '3:x' and not just as
// 'x'.
bool readProgram(std::string_view text, std::string_view whole, uint8_t& program, std::string& what) {
    uint32_t value = 0;
    Number n = readNumber(text, 255, value);
    if (n == Number::tooLarge) {
        what = "program " + std::string(text) + " is above 255";
        return false;
    }
    if (n != Number::ok) return notAKey(whole, what);
    program = static_cast<uint8_t>(value);
    return true;
}

// The part before a colon: a channel, or else a track.
bool readKeyHead(std::string_view head, std::string_view text, Key& key, std::string& what) {
    bool isChannel = false;
    if (readChannel(head, text, isChannel, key.channel, what)) {
        key.kind = Key::onChannelProgram;
        return true;
    }
    // The text had a channel's form and its fault is already described; reading it as a track
    // would replace that message with a vaguer one.
    if (isChannel) return false;
    uint32_t track = 0;
    Number n = readNumber(head, kMaxMapTrack, track);
    if (n == Number::tooLarge) {
        what = "track " + std::string(head) + " is above " + std::to_string(kMaxMapTrack);
        return false;
    }
    if (n != Number::ok) return notAKey(text, what);
    key.kind = Key::onTrack;
    key.track = track;
    return true;
}

// False with `what` set when `text` is no key.
bool readKey(std::string_view text, Key& key, std::string& what) {
    if (text == "*") {
        key.kind = Key::anyProgram;
        return true;
    }
    // Splits at the first colon, so `1:2:3` leaves `2:3` as the program, which fails as no number.
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        return readKeyHead(text.substr(0, colon), text, key, what) &&
               readProgram(text.substr(colon + 1), text, key.program, what);
    }
    bool isChannel = false;
    if (readChannel(text, text, isChannel, key.channel, what)) {
        key.kind = Key::onChannel;
        return true;
    }
    if (isChannel) return false;
    // A bare number names a program on whatever track it occurs, not a track.
    key.kind = Key::anyTrack;
    return readProgram(text, text, key.program, what);
}

// A control byte other than the tab, if the line holds one.
const char* controlByteIn(std::string_view line) {
    // Must bind by reference: the address returned has to point into the caller's line, not at a
    // copy local to the loop.
    for (const char& c : line) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control bytes;
        // the cast lets UTF-8 names through.
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) return &c;
    }
    return nullptr;
}

struct Entry {
    Key key;
    std::string written;  // the key as the line gives it
    std::vector<std::string> names;
};

// Needs at least the key in `words`; readLine has returned before this for a line without words.
bool readNames(const std::vector<Word>& words, Entry& entry, std::string& what) {
    if (words.size() == 1) {
        what = "no instrument name after " + quoted(words[0].written);
        return false;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
        // Only a quoted word can be empty, written as two quotes with nothing between.
        if (words[i].text.empty()) {
            what = "an empty name " + std::string(words[i].written) + " after " + quoted(words[0].written);
            return false;
        }
        entry.names.push_back(words[i].text);
    }
    return true;
}

// One line: an entry, or none for a blank or comment line. False with
// `what` set for a bad line.
bool readLine(std::string_view line, std::optional<Entry>& entry, std::string& what) {
    // Lines are cut at the line feed alone, so a file with CRLF endings leaves a carriage return
    // here, which the next check would refuse as a control byte. One is removed; a second is an
    // error.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Runs before the line is split, so a control byte inside a comment is refused too.
    if (const char* c = controlByteIn(line)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(*c));
        what = std::string("a control byte (") + hex + ") in the line";
        return false;
    }
    std::vector<Word> words;
    if (!wordsOf(line, words, what)) return false;
    if (words.empty()) return true;
    Entry read;
    read.written = std::string(words[0].written);
    // A key is never quoted: "7" in quotes is an error even though its text alone would be a key.
    if (words[0].quoted) return notAKey(read.written, what);
    if (!readKey(words[0].text, read.key, what) || !readNames(words, read, what)) return false;
    // Set only once key and names are both good, so a failed line leaves no half-read entry.
    entry = std::move(read);
    return true;
}

std::string twoDigits(uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u", value);
    return text;
}

// One spelling per key: 7 and 007, ch9 and drums are one key.
std::string keyValue(const Key& key) {
    // The ch prefix and the colon keep the kinds apart: track 3 with program 5 is 3:5, channel 3
    // with program 5 is ch03:5, and program 5 alone is 5. A new kind needs a spelling that none of
    // these can produce, or parse would report false duplicates.
    switch (key.kind) {
        case Key::onTrack: return std::to_string(key.track) + ":" + std::to_string(key.program);
        case Key::onChannelProgram: return "ch" + twoDigits(key.channel) + ":" + std::to_string(key.program);
        case Key::onChannel: return "ch" + twoDigits(key.channel);
        case Key::anyTrack: return std::to_string(key.program);
        case Key::anyProgram: break;
    }
    return "*";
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
        // Tested before the count, so that a failed read is not taken for the end of the file.
        if (services.lastCallFailed) {
            printDiagnostic("cannot read " + path + ": " + std::strerror(services.lastError));
            ok = false;
            break;
        }
        if (got == 0) break;
        // Checked before appending, so the text never grows past the limit. The message spells the
        // limit out and has to change together with kMaxMapBytes.
        if (text.size() + got > kMaxMapBytes) {
            printDiagnostic(path + ": larger than 16 MiB, too large for an instrument map");
            ok = false;
            break;
        }
        text.append(chunk, got);
    }
    // The failure branches in the loop break instead of returning, so that they reach this close.
    closeFile(handle);
    return ok;
}

std::vector<std::string> expanded(const std::vector<std::string>& names, uint8_t program) {
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const std::string& name : names) out.push_back(expandProgramNumber(name, program));
    return out;
}

// Holds entries added from code to what readNames demands of a line: at least one name, and none
// of them empty.
bool goodNames(const std::vector<std::string>& names) {
    return !names.empty() && std::none_of(names.begin(), names.end(), [](const std::string& n) { return n.empty(); });
}

}  // namespace

// Fills a separate map and moves it over this one only after the last line, so a fault leaves the
// earlier contents as they were. Success replaces everything, including entries added from code.
bool InstrumentMap::parse(std::string_view text, MapFault& fault) {
    InstrumentMap read;
    std::map<std::string, int> firstLine;  // by the key's value
    int lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        // Without a final line feed find gives npos, which min turns into the text's end. A text
        // that does end in one yields no extra empty line, because start then equals the size.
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
        const Key& k = entry->key;
        // The names are moved out, but the written key is copied because the line list below needs
        // it again.
        Given given{std::move(entry->names), lineNumber, entry->written};
        MapKey kind = MapKey::any;
        switch (k.kind) {
            case Key::anyProgram: read.anyProgram_ = std::move(given); break;
            case Key::anyTrack: kind = MapKey::program; read.byProgram_[k.program] = std::move(given); break;
            case Key::onTrack: kind = MapKey::trackProgram; read.byTrack_[{k.track, k.program}] = std::move(given); break;
            case Key::onChannel: kind = MapKey::channel; read.byChannel_[k.channel] = std::move(given); break;
            case Key::onChannelProgram:
                kind = MapKey::channelProgram;
                read.byChannelProgram_[{k.channel, k.program}] = std::move(given);
                break;
        }
        // Duplicates have been refused by now, so the count equals the number of channel entries
        // stored.
        if (k.kind == Key::onChannel || k.kind == Key::onChannelProgram) ++read.channelEntries_;
        // Kept in file order, which the lookup tables lose. The channel is 0 for kinds without one
        // and means something only for the two channel kinds.
        read.lines_.push_back(MapLine{lineNumber, entry->written, kind, k.channel});
    }
    *this = std::move(read);
    return true;
}

MapAnswer InstrumentMap::answer(const Given& given, bool byChannel, MapKey from, std::vector<std::string> names) {
    return MapAnswer{std::move(names), byChannel, from, given.line, given.key};
}

// The first match wins. For track 2, channel 9 and program 5 the order is 2:5, ch09:5, ch09, 5 and
// then *; a channel entry thus beats a plain program entry.
std::optional<MapAnswer> InstrumentMap::answerFor(uint32_t track, uint8_t channel, uint8_t program) const {
    if (auto it = byTrack_.find({track, program}); it != byTrack_.end()) {
        return answer(it->second, false, MapKey::trackProgram, it->second.names);
    }
    // Keeps the index into byChannel_ within 0 to 15; a larger channel falls through to the
    // entries that name no channel.
    if (channel < 16) {
        if (auto it = byChannelProgram_.find({channel, program}); it != byChannelProgram_.end()) {
            return answer(it->second, true, MapKey::channelProgram, it->second.names);
        }
        if (const std::optional<Given>& given = byChannel_[channel]) {
            // This key leaves the program open, so runs of # in its names become the number. Keys
            // that fix a program give their names unchanged, # included.
            return answer(*given, true, MapKey::channel, expanded(given->names, program));
        }
    }
    return answerIgnoringChannels(track, program);
}

std::optional<MapAnswer> InstrumentMap::answerIgnoringChannels(uint32_t track, uint8_t program) const {
    if (auto it = byTrack_.find({track, program}); it != byTrack_.end()) {
        return answer(it->second, false, MapKey::trackProgram, it->second.names);
    }
    if (auto it = byProgram_.find(program); it != byProgram_.end()) {
        return answer(it->second, false, MapKey::program, it->second.names);
    }
    if (anyProgram_) return answer(*anyProgram_, false, MapKey::any, expanded(anyProgram_->names, program));
    return std::nullopt;
}

bool InstrumentMap::empty() const {
    // channelEntries_ stands for both channel tables, so whatever adds to either must also raise
    // it.
    return byTrack_.empty() && byProgram_.empty() && !anyProgram_ && channelEntries_ == 0;
}

bool InstrumentMap::addProgramEntry(uint8_t program, std::vector<std::string> names) {
    if (!goodNames(names) || byProgram_.count(program)) return false;
    byProgram_[program] = Given{std::move(names), 0, std::to_string(program)};
    return true;
}

bool InstrumentMap::addChannelEntry(uint8_t channel, uint8_t program, std::vector<std::string> names) {
    // The range test comes first because this key is stored as given; answerFor looks up channel
    // entries only below 16.
    if (channel > 15 || !goodNames(names) || byChannelProgram_.count({channel, program})) return false;
    byChannelProgram_[{channel, program}] = Given{std::move(names), 0, "ch" + twoDigits(channel) + ":" + std::to_string(program)};
    ++channelEntries_;
    return true;
}

bool InstrumentMap::addAnyEntry(std::vector<std::string> names) {
    if (!goodNames(names) || anyProgram_) return false;
    anyProgram_ = Given{std::move(names), 0, "*"};
    return true;
}

// Each run of # becomes the number, padded with zeros to the length of the run but never cut: for
// program 7 `p###` gives p007, and for program 120 `p#` gives p120.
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

// Writes a name so that wordsOf reads it back unchanged. A leading # forces quotes, since an
// unquoted one would start a comment after the first name. A control byte other than the tab gives
// no result, because the format has no escape for it.
std::optional<std::string> mapLineName(const std::string& name) {
    if (controlByteIn(name)) return std::nullopt;
    if (!name.empty() && name[0] != '"' && name[0] != '#' && std::none_of(name.begin(), name.end(), isBlank)) return name;
    std::string out = "\"";
    for (char c : name) {
        // Escapes exactly the two characters that readQuoted accepts after a backslash: a"b is
        // written "a\"b".
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

bool loadInstrumentMap(const std::string& path, InstrumentMap& map) {
    try {
        std::string text;
        if (!readMapFile(path, text)) return false;
        MapFault fault;
        if (map.parse(text, fault)) return true;
        printDiagnostic(path + ":" + std::to_string(fault.line) + ": " + fault.what);
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported like any other failure. parse works on a separate map,
        // so the caller's is unchanged.
        printDiagnostic(path + ": not enough memory for the instrument map");
    }
    return false;
}

}  // namespace pelkon
