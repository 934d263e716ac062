#include "instruments/instruments.h"

#include <cerrno>
#include <new>

#include "job/errors.h"
#include "job/job.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "platform/services.h"

namespace pelkon {

InstrumentState instruments;

namespace {

// Where the last path component of a name starts.
std::size_t lastComponent(const std::string& name) {
    std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

void upperCaseLastComponent(std::string& name) {
    for (std::size_t i = lastComponent(name); i < name.size(); ++i) {
        if (name[i] >= 'a' && name[i] <= 'z') name[i] = static_cast<char>(name[i] - 'a' + 'A');
    }
}

}  // namespace

const InstrumentNode* findInstrumentByKey(uint32_t key) {
    for (const InstrumentNode* node = instruments.instrumentList; node; node = node->next) {
        if (node->key == key) return node;
    }
    return nullptr;
}

bool addInstrument(uint32_t key, uint8_t& number) {
    if (instruments.instrumentCount >= kMaxInstruments) {
        reportError(errTooManyInstruments);
        return false;
    }
    std::string answer;
    if (!askInstrumentFile(answer, key)) {
        clearJobOk();  // an empty answer ends the job without a message
        return false;
    }
    number = 0;
    if (!findOrAddInstrument(answer, key, number)) {
        if (!jobOk()) return false;  // no entry: nothing to load, nothing to write
        loadInstrumentData(instruments.foundPath);
        ++instruments.instrumentCount;
    }
    return true;
}

bool askInstrumentFile(std::string& answer, uint32_t key) {
    // A mapped answer shows as if typed, and is not asked twice.
    std::optional<std::string> mapped = instruments.map.answerFor(key >> 8, static_cast<uint8_t>(key & 0xFF));
    for (;;) {
        bool answered = true;
        if (mapped) {
            consolePrint(" Enter instrument name:%s", mapped->c_str());
            answer = *mapped;
        } else {
            consolePrompt(" Enter instrument name:");
            answered = consoleReadLine(answer);
        }
        consolePrint("\n");
        // The end of input counts as an empty answer.
        if (!answered || answer.empty()) return false;
        upperCaseLastComponent(answer);
        setExtension(answer, "TVQ");
        searchInstrumentFile(answer);
        // An instrument file read by the run is never its target.
        if (!instruments.foundPath.empty() && platform().sameFile(instruments.foundPath, job.targetPath)) {
            reportError(errSameName);
            printDiagnostic(job.targetPath + ": the target is the instrument file " + instruments.foundPath);
            return false;
        }
        if (!instruments.foundPath.empty()) return true;
        consolePrompt("Instrument file not found!\n");
        // Only a person can put a typing slip right; from a map, a file or a
        // pipe the next line would be taken as the answer to this prompt.
        if (mapped || !platform().inputIsTerminal()) {
            reportFileError(errCannotOpen, answer, answer, ENOENT);
            return false;
        }
    }
}

void setExtension(std::string& name, const std::string& extension) {
    std::size_t dot = name.rfind('.');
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
    seekFile(handle, kInstrumentDataOffset);
    uint8_t* row = instruments.instrumentTable[instruments.instrumentCount];
    std::size_t filled = 0;
    while (filled < kInstrumentBytes) {
        std::size_t got = readFile(handle, row + filled, kInstrumentBytes - filled);
        if (services.lastCallFailed) {
            reportFileError(errCannotRead, path, path, services.lastError);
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
        InstrumentNode* next = node->next;
        node->~InstrumentNode();
        platform().release(node);
        node = next;
    }
    instruments.instrumentList = nullptr;
}

}  // namespace pelkon
