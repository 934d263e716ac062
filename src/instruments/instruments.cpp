/*
 * Turns program changes into rows of the instrument table and answers questions about the
 * instrument map along the way. A key made from track, program and sometimes channel leads to a
 * name, taken from the map or typed at the prompt. The file search leaves its result in
 * instruments.foundPath, and the name then decides between an instrument already loaded and a new
 * row. Callers keep to that order, because loading reads foundPath and writes the row at
 * instrumentCount, which grows only afterwards. The messages about names not found and about
 * melodic answers on the drum channel are worded here too.
 */
#include "instruments/instruments.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "job/errors.h"
#include "job/job.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/services.h"

namespace pelkon {

// An instrument's number is the index of its row in instrumentTable. The list holds one node per
// remembered key, so several nodes may carry the same name and number, and its length is not the
// instrument count.
InstrumentState instruments;

namespace {

// Where the last path component of a name starts.
std::size_t lastComponent(const std::string& name) {
    std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// Only the letters a to z change, and directories keep their case: "inst.d/piano" becomes
// "inst.d/PIANO".
void upperCaseLastComponent(std::string& name) {
    for (std::size_t i = lastComponent(name); i < name.size(); ++i) {
        if (name[i] >= 'a' && name[i] <= 'z') name[i] = static_cast<char>(name[i] - 'a' + 'A');
    }
}

std::string noAnswerWords(uint32_t key, uint8_t channel) {
    return "no answer for the instrument of program " + programWithName(keyProgram(key), channel == kDrumChannel) +
           " on track " + std::to_string(keyTrack(key));
}

// Silences only the line on standard error; a survey still receives the answer.
bool tellingDrumAnswers = true;

// Where the names were looked for, in the order of the search. Names
// that hold a path are opened as given.
std::string placesSearched(const std::vector<std::string>& names) {
    bool searched = false;
    // One name that does not begin with '/' is enough for the places to be worth telling. With
    // absolute names alone, or no names, nothing is added.
    for (const std::string& name : names) searched = searched || name.empty() || name[0] != '/';
    if (!searched) return "";
    std::optional<std::string> sound = platform().environment("SOUND");
    if (!sound) return " in the current directory (SOUND is not set)";
    if (sound->empty()) return " in the current directory (SOUND is empty)";
    return " in the current directory or in SOUND (" + *sound + ")";
}

}  // namespace

const InstrumentNode* findInstrumentByKey(uint32_t key) {
    for (const InstrumentNode* node = instruments.instrumentList; node; node = node->next) {
        if (node->key == key) return node;
    }
    return nullptr;
}

bool addInstrument(uint32_t key, uint8_t channel, uint8_t& number) {
    // Tested before the prompt, so at the limit a new key is refused even if its answer would have
    // named an instrument already loaded.
    if (instruments.instrumentCount >= kMaxInstruments) {
        reportError(errTooManyInstruments);
        return false;
    }
    std::string answer;
    if (!askInstrumentFile(answer, key)) {
        // An empty answer or the end of input ends the job; a name not found
        // has been reported already.
        if (jobOk()) reportFailure(noAnswerWords(key, channel));
        return false;
    }
    number = 0;
    // False means either a new instrument or a list node that could not be allocated; jobOk below
    // tells the two apart.
    if (!findOrAddInstrument(answer, key, number)) {
        if (!jobOk()) return false;  // no entry: nothing to load, nothing to write
        // Must come before the count grows, since it fills the row at instrumentCount, the same
        // value that number was just given. A failed load is reported, yet the count still grows
        // and the number is still returned.
        loadInstrumentData(instruments.foundPath);
        ++instruments.instrumentCount;
    }
    return true;
}

uint32_t instrumentKey(int track, uint8_t channel, uint8_t program) {
    // Without channel entries no answer can depend on the channel, so the lookup is skipped. Track
    // 1 with program 5 gives 1 x 256 + 5 = 261; if a channel entry answers it on channel 9, the
    // key is 0x19000105.
    if (!instruments.map.hasChannelEntries()) return programKey(track, program);
    std::optional<MapAnswer> mapped = instruments.map.answerFor(static_cast<uint32_t>(track), channel, program);
    return mapped && mapped->byChannel ? channelProgramKey(track, channel, program) : programKey(track, program);
}

std::optional<MapAnswer> mappedAnswer(uint32_t key) {
    if (keyHasChannel(key)) return instruments.map.answerFor(keyTrack(key), keyChannel(key), keyProgram(key));
    // A key without the flag no longer knows its channel. instrumentKey makes such a key only
    // where no channel entry won, so leaving those entries out finds the same answer.
    return instruments.map.answerIgnoringChannels(keyTrack(key), keyProgram(key));
}

bool channelNeedsProgram(int track, uint8_t channel) {
    // A TRACK:PROGRAM entry outranks the channel's own, so where one covers program 0 the key has
    // no channel and the result is false.
    if (channel == kDrumChannel) return keyHasChannel(instrumentKey(track, channel, 0));
    return instruments.map.answerFor(static_cast<uint32_t>(track), channel, 0).has_value();
}

void tellDrumAnswers(bool tell) {
    tellingDrumAnswers = tell;
}

void noteDrumAnswer(int track, uint8_t program) {
    std::optional<MapAnswer> mapped = instruments.map.answerFor(static_cast<uint32_t>(track), kDrumChannel, program);
    if (!mapped || mapped->line == 0 || (mapped->from != MapKey::program && mapped->from != MapKey::any)) return;
    std::vector<int>& told = instruments.drumAnswerLines;
    if (std::find(told.begin(), told.end(), mapped->line) != told.end()) return;
    told.push_back(mapped->line);
    std::string kept = instruments.foundPath;  // the search below leaves the last one as it was
    std::string answer;
    std::vector<std::string> tried;
    int found = findMappedFile(mapped->names, answer, tried);
    instruments.foundPath = kept;
    // When no file is found the first name stands in, as it does in the error for a missing file.
    const std::string& name = mapped->names[found < 0 ? 0 : static_cast<std::size_t>(found)];
    if (instruments.survey) instruments.survey->drumAnswers.push_back(DrumAnswer{mapped->line, mapped->key, name});
    if (tellingDrumAnswers) tellAboutSource(drumAnswerWords(name, instruments.mapFile, mapped->line, mapped->key));
}

std::string drumAnswerWords(const std::string& names, const std::string& mapFile, int line, const std::string& key,
                            unsigned files) {
    std::string in = files == 0 ? "" : " in " + std::to_string(files) + (files == 1 ? " file" : " files");
    return "channel 09 (drums) gets " + names + " from " + mapFile + ":" + std::to_string(line) + " ('" + key + "')" +
           in + "; a 'drums' line gives it a drum kit";
}

std::string programWithName(unsigned program, bool drums) {
    std::string text = std::to_string(program);
    if (drums) return text + " (drums)";
    std::string_view name = gmProgramName(static_cast<int>(program));
    return name.empty() ? text : text + " (" + std::string(name) + ")";
}

std::string notFoundWords(const std::vector<std::string>& tried) {
    std::string names;
    for (const std::string& name : tried) names += (names.empty() ? "" : ", ") + name;
    return (tried.size() == 1 ? "instrument file " : "instrument files ") + names + " not found" +
           placesSearched(tried);
}

// Each search overwrites foundPath, so the loop stops at the first hit to keep that path for
// loading. For the names "gm001" and "piano" with only PIANO.TVQ present, tried becomes GM001.TVQ,
// PIANO.TVQ and the result is 1. On failure answer goes back to the first name searched.
int findMappedFile(const std::vector<std::string>& names, std::string& answer, std::vector<std::string>& tried) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        answer = names[i];
        upperCaseLastComponent(answer);
        setExtension(answer, "TVQ");
        tried.push_back(answer);
        searchInstrumentFile(answer);
        if (!instruments.foundPath.empty()) return static_cast<int>(i);
    }
    answer = tried.empty() ? std::string() : tried.front();
    return -1;
}

void reportNotFound(const std::vector<std::string>& tried, bool final) {
    std::string words = notFoundWords(tried);
    if (!final) {
        tellAboutSource(words);
        return;
    }
    reportErrorWithWords(errCannotOpen, tried.empty() ? std::string() : tried.front(), words);
}

namespace {

// A mapped answer shows as if typed, and is not asked twice: the first name
// whose file is found answers; when none is, the job ends with error 4
// naming the first.
bool foundFileIsTheTarget() {
    return instrumentFileIsTheTarget(instruments.foundPath);
}

bool answerFromMap(const MapAnswer& mapped, std::string& answer) {
    std::vector<std::string> tried;
    int found = findMappedFile(mapped.names, answer, tried);
    // The echo shows the name as the map writes it, not the upper-cased form with its extension
    // that was searched.
    const std::string& shown = mapped.names[found < 0 ? 0 : static_cast<std::size_t>(found)];
    consolePrint(" Enter instrument name:%s", shown.c_str());
    consolePrint("\n");
    // A found file can still be refused as the target; the error is reported by then, so false
    // ends the job without a second message.
    if (found >= 0) return !foundFileIsTheTarget();
    consolePrompt("Instrument file not found!\n");
    reportNotFound(tried, true);
    return false;
}

}  // namespace

bool instrumentFileIsTheTarget(const std::string& path) {
    // An empty path means the search found nothing, so there is no file to compare.
    if (path.empty() || !platform().sameFile(path, job.targetPath)) return false;
    reportError(errSameName);
    printDiagnostic(job.targetPath + ": the target is the instrument file " + path);
    return true;
}

bool askInstrumentFile(std::string& answer, uint32_t key) {
    // The map comes before the test for standard input, so a source read from there still converts
    // when the map covers its programs.
    if (std::optional<MapAnswer> mapped = mappedAnswer(key)) return answerFromMap(*mapped, answer);
    if (job.sourceIsInput) {  // the answers would be read from the source's stream
        reportErrorWithWords(errCannotOpen, "STANDARD INPUT",
                             "standard input holds the source; answer the instruments with --instruments");
        return false;
    }
    for (;;) {
        consolePrompt(" Enter instrument name:");
        bool answered = consoleReadLine(answer);
        consolePrint("\n");
        // The end of input counts as an empty answer.
        if (!answered || answer.empty()) return false;
        upperCaseLastComponent(answer);
        setExtension(answer, "TVQ");
        searchInstrumentFile(answer);
        // Tested before the name is accepted, so a file that is the job's own target is never
        // loaded as an instrument.
        if (foundFileIsTheTarget()) return false;
        if (!instruments.foundPath.empty()) return true;
        consolePrompt("Instrument file not found!\n");
        // Only a person can put a typing slip right; from a file or a pipe
        // the next line would be taken as the answer to this prompt.
        if (!platform().inputIsTerminal()) {
            reportNotFound({answer}, true);
            return false;
        }
        reportNotFound({answer}, false);
    }
}

void setExtension(std::string& name, const std::string& extension) {
    std::size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a directory. In "inst.d/PIANO" the dot is at 4 and
    // the last component starts at 7, so ".TVQ" is appended; in "PIANO.INS" the dot at 5 counts,
    // the name is cut to "PIANO." and "TVQ" follows.
    if (dot != std::string::npos && dot >= lastComponent(name)) {
        name.resize(dot + 1);
    } else {
        name.push_back('.');
    }
    name += extension;
}

namespace {

// A list entry for the pair `key` with instrument `number`; false after error 3.
bool rememberPair(const std::string& bare, uint32_t key, uint8_t number) {
    void* block = platform().allocate(sizeof(InstrumentNode));
    if (!block) {
        reportError(errMemory, std::string("LIST NODE"));
        return false;
    }
    // The block is raw memory, so the node is constructed in place; releaseInstrumentList must
    // therefore run the destructor itself before giving the block back.
    auto* node = new (block) InstrumentNode;
    node->name = bare;
    node->key = key;
    node->number = number;
    node->next = instruments.instrumentList;
    instruments.instrumentList = node;
    return true;
}

}  // namespace

bool findOrAddInstrument(const std::string& name, uint32_t key, uint8_t& number) {
    std::string bare = name;
    std::size_t dot = bare.rfind('.');
    // Only the extension goes. The directory part stays in the compared name, so "kit/PIANO" and
    // "PIANO" are different instruments.
    if (dot != std::string::npos && dot >= lastComponent(bare)) bare.resize(dot);
    for (const InstrumentNode* node = instruments.instrumentList; node; node = node->next) {
        if (node->name == bare) {
            number = node->number;
            // The new pair is remembered with the instrument it named, so it
            // is never asked again.
            if (node->key != key && !findInstrumentByKey(key)) rememberPair(bare, key, number);
            return jobOk();
        }
    }
    // The next free row. The count is left for addInstrument to raise once the row is loaded.
    number = instruments.instrumentCount;
    rememberPair(bare, key, number);
    return false;
}

void loadInstrumentData(const std::string& path) {
    int handle = openForReading(path);
    if (services.lastCallFailed) {
        reportFileError(errCannotOpen, path, path, services.lastError);
        return;
    }
    // For a file of 36 bytes or fewer the first read gets nothing and the row stays as it was.
    seekFile(handle, kInstrumentDataOffset);
    uint8_t* row = instruments.instrumentTable[instruments.instrumentCount];
    std::size_t filled = 0;
    while (filled < kInstrumentBytes) {
        // A read may return less than asked for, so the loop goes on from filled. A 40-byte file
        // gives 4 bytes, then 0, and the other 12 bytes of the row are untouched.
        std::size_t got = readFile(handle, row + filled, kInstrumentBytes - filled);
        if (services.lastCallFailed) {
            reportFileError(errCannotRead, path, path, services.lastError);
            // Leaves the loop rather than the function, so the handle is still closed.
            break;
        }
        if (got == 0) break;  // a short file fills what exists
        filled += got;
    }
    closeFile(handle);
}

void releaseInstrumentList() {
    InstrumentNode* node = instruments.instrumentList;
    while (node) {
        // Taken before the node is destroyed, as its next pointer cannot be read afterwards.
        InstrumentNode* next = node->next;
        node->~InstrumentNode();
        platform().release(node);
        node = next;
    }
    // Leaves a valid empty list, so a second call does nothing. The table and the count are not
    // reset here.
    instruments.instrumentList = nullptr;
}

}  // namespace pelkon
