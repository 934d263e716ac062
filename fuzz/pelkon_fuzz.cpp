// The whole program on arbitrary source bytes, in-process: command line,
// header, conversion, instrument prompts, listing and assembly.
//
// Each input is written as the source file of a fixed workspace directory and
// converted to out.kbx there, with argument 0 inside the workspace so that the
// spill file is made there too. The last bytes of the input steer the run:
//
//   last byte        bit 7: /P; bit 6: the console is a live terminal (and
//                    standard input one that a person types at);
//                    bits 5-3: a /C: switch; bits 2-0: a /T: switch
//   byte before it   0xA?: allocation number ?+1 is refused;
//                    0xB?: write call ?+1 fails (EIO);
//                    0xC?: the disk fills at write call ?+1 (short, then ENOSPC);
//                    0xD?: read call ?+1 fails (EIO);
//                    otherwise bits 1-0 choose the SOUND variable and
//                    bit 2 adds --exact-timing
//   up to 6 bytes    before those: the console answers, last byte first;
//                    after them the console input ends
//
// After every run: no spill file is left, no descriptor is leaked, the exit
// status is 0 or 1 (2 and no target for a clock of 0), a successful run
// leaves a consistent KBX header, a failed one (without a write fault) an
// empty target, every fault that was injected shows in a failed exit status,
// and standard error holds whole "pelkon: " lines only.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/driver.h"
#include "kbx_out/kbx_format.h"
#include "platform/platform.h"
#include "platform/terminal.h"

namespace {

std::string workspace;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pelkon_fuzz: %s\n", what);
    std::abort();
}

void writeWholeFile(const std::string& path, const void* data, std::size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write a workspace file");
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n <= 0) fail("cannot write a workspace file");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::vector<uint8_t> readWholeFile(const std::string& path, bool& present) {
    std::vector<uint8_t> bytes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    present = fd >= 0;
    if (fd < 0) return bytes;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

std::string instrumentBytes(std::size_t length, char seed) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i));
    return bytes;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

void removeWorkspace() {
    if (!workspace.empty()) nftw(workspace.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The workspace: instrument files found exactly, by letter case, in a
// subdirectory, only along SOUND, a short one, an empty one, and a directory
// that carries an instrument file's name.
// Workspaces of fuzzer processes that ended without their exit handlers (a
// crash, a timeout) are removed when the next one starts.
void removeStaleWorkspaces(const std::string& root) {
    DIR* d = ::opendir(root.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        long pid = 0;
        char rest[64];
        if (std::sscanf(e->d_name, "pelkon-fuzz-%ld-%63s", &pid, rest) != 2 || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(root + "/" + e->d_name);
    }
    ::closedir(d);
    for (const std::string& path : stale) nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void makeWorkspace() {
    const char* base = std::getenv("TMPDIR");
    std::string root = base && *base ? base : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    removeStaleWorkspaces(root);
    std::string pattern = root + "/pelkon-fuzz-" + std::to_string(::getpid()) + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) fail("mkdtemp failed");
    workspace = buffer.data();
    std::atexit(removeWorkspace);
    auto put = [](const std::string& name, const std::string& bytes) {
        writeWholeFile(workspace + "/" + name, bytes.data(), bytes.size());
    };
    ::mkdir((workspace + "/sub.d").c_str(), 0700);
    ::mkdir((workspace + "/snd").c_str(), 0700);
    ::mkdir((workspace + "/DIRINST.TVQ").c_str(), 0700);
    put("PIANO.TVQ", instrumentBytes(64, 0));
    put("short.tvq", instrumentBytes(40, 'a'));
    put("EMPTY.TVQ", "");
    put("Mixed.TvQ", instrumentBytes(52, 'A'));
    put("sub.d/ORGAN.TVQ", instrumentBytes(52, 0x40));
    put("snd/HARP.TVQ", instrumentBytes(100, 0x10));
}

std::string workspaceBaseName() {
    return workspace.substr(workspace.rfind('/') + 1);
}

// One console answer per selector; nullopt is the end of input.
std::optional<std::string> answerFor(uint8_t selector) {
    switch (selector & 0x0F) {
        case 0: return "piano";
        case 1: return "short";
        case 2: return "nosuch";
        case 3: return "";
        case 4: return std::nullopt;
        case 5: return "harp";
        case 6: return "sub.d/organ.ins";
        case 7: return workspace + "/PIANO.";
        case 8: return "empty";
        case 9: return "Mixed.x";
        case 10: return "dirinst";
        case 11: return std::string(300, 'q');
        case 12: return std::string(30000, 'L');
        case 13: return "../" + workspaceBaseName() + "/short";
        case 14: return "harp.";
        default: return "PIANO.TVQ";
    }
}

const char* const clockSwitches[8] = {nullptr, "/C:0", "/C:1", "/C:2000", "/C:65535", "/C:70000", "/c:abc", "/C:-1"};
const char* const tempoSwitches[8] = {nullptr, "/T:0", "/T:1", "/T:65535", "/t:+90", "/T:-1", "/T:30", "/T:300"};

enum class Fault { none, allocation, writeError, diskFull, readError };

// Files of the real system with relative names taken inside the workspace,
// a scripted console, and faults on demand.
class ScriptedPlatform final : public pelkon::ForwardingPlatform {
public:
    std::vector<std::optional<std::string>> answers;
    std::size_t nextAnswer = 0;
    std::optional<std::string> sound;
    Fault fault = Fault::none;
    int faultAt = 0;
    bool faultHit = false;
    std::unique_ptr<pelkon::ScreenWriter> screen;  // only for a live console
    std::string errors;                            // standard error

    int allocations = 0;
    int writes = 0;
    int reads = 0;
    bool diskFull = false;

    pelkon::SysResult openRead(const std::string& path) override { return real().openRead(inside(path)); }
    pelkon::SysResult createTruncate(const std::string& path) override {
        return real().createTruncate(inside(path));
    }
    pelkon::SysResult createUnique(std::string& dirPath) override {
        if (dirPath.empty()) fail("the spill file was asked for outside the workspace");
        return real().createUnique(dirPath);
    }

    pelkon::SysResult read(int fd, void* buf, std::size_t count) override {
        if (fault == Fault::readError && ++reads == faultAt) {
            faultHit = true;
            return pelkon::SysResult{-1, EIO};
        }
        return real().read(fd, buf, count);
    }

    pelkon::SysResult write(int fd, const void* buf, std::size_t count) override {
        if (fault == Fault::writeError && ++writes == faultAt) {
            faultHit = true;
            return pelkon::SysResult{-1, EIO};
        }
        if (fault == Fault::diskFull) {
            if (diskFull) return pelkon::SysResult{-1, ENOSPC};
            if (++writes == faultAt) {
                faultHit = true;
                diskFull = true;
                std::size_t half = count / 2;
                if (half == 0) return pelkon::SysResult{-1, ENOSPC};
                return real().write(fd, buf, half);
            }
        }
        return real().write(fd, buf, count);
    }

    bool removeFile(const std::string& path) override { return real().removeFile(inside(path)); }
    bool fileExists(const std::string& path) override { return real().fileExists(inside(path)); }
    std::optional<std::string> findNameIgnoringCase(const std::string& dir, const std::string& name) override {
        return real().findNameIgnoringCase(dir.empty() || dir == "." ? workspace : inside(dir), name);
    }
    bool sameFile(const std::string& a, const std::string& b) override {
        return real().sameFile(inside(a), inside(b));
    }
    std::string currentDirectory() override { return workspace; }
    std::optional<std::string> environment(const std::string& name) override {
        if (name == "SOUND") return sound;
        return std::nullopt;
    }

    void* allocate(std::size_t bytes) override {
        if (fault == Fault::allocation && ++allocations == faultAt) {
            faultHit = true;
            return nullptr;
        }
        return real().allocate(bytes);
    }

    void consoleWrite(const char* text, std::size_t length) override {
        if (screen) screen->write(text, length);
    }
    bool consoleReadLine(std::string& line) override {
        line.clear();
        if (nextAnswer >= answers.size() || !answers[nextAnswer]) {
            nextAnswer = answers.size();
            return false;
        }
        line = *answers[nextAnswer++];
        if (screen) screen->noteEcho(line);
        return true;
    }
    void consoleFlush() override {
        if (screen) screen->flush();
    }
    bool consoleIsTerminal() override { return screen != nullptr; }
    // A live console is one a person types at: a name not found is asked
    // again there, and ends the job when the answers come from a script.
    bool inputIsTerminal() override { return screen != nullptr; }
    bool outputIsTerminal() override { return screen != nullptr; }
    void errorWrite(const char* text, std::size_t length) override { errors.append(text, length); }
    void setVideoMode(int) override {
        if (screen) screen->clearScreen();
    }
    uint16_t getCursor(int) override { return screen ? screen->cursor() : 0; }
    void setCursor(uint16_t position, int) override {
        if (screen) screen->moveCursor(position);
    }

private:
    pelkon::Platform& real() { return target(); }
    static std::string inside(const std::string& path) {
        if (!path.empty() && path[0] == '/') return path;
        return workspace + "/" + path;
    }
};

uint16_t le16(const std::vector<uint8_t>& bytes, std::size_t at) {
    return pelkon::getLe16(bytes.data() + at);
}

// The header of a target that a successful run wrote: its offsets describe
// the strings, instruments and music that follow.
void checkTarget(const std::vector<uint8_t>& kbx) {
    using namespace pelkon;
    if (kbx.size() < kHeaderSize) fail("a successful run left a target shorter than its header");
    if (std::memcmp(kbx.data(), kKbxMagic, 4) != 0 || le16(kbx, kVersionAt) != kKbxVersion) fail("bad magic or version");
    uint16_t instrumentOffset = le16(kbx, kInstrumentOffsetAt);
    uint16_t musicOffset = le16(kbx, kMusicOffsetAt);
    unsigned count = kbx[kInstrumentCountAt];
    if (count > kMaxInstruments) fail("more than 128 instruments");
    if (musicOffset > kbx.size()) fail("the music block starts past the end of the target");
    std::size_t next = kHeaderSize;
    for (std::size_t field : {kTitleOffsetAt, kComposerOffsetAt, kRemarkOffsetAt}) {
        uint16_t offset = le16(kbx, field);
        if (offset == 0) continue;
        if (offset != next) fail("a string offset does not follow the block before it");
        const void* end = std::memchr(kbx.data() + offset, 0, kbx.size() - offset);
        if (!end) fail("a string runs to the end of the target");
        next = static_cast<std::size_t>(static_cast<const uint8_t*>(end) - kbx.data()) + 1;
    }
    if ((count == 0) != (instrumentOffset == 0)) fail("instrument offset and count disagree");
    if (count > 0 && instrumentOffset != next) fail("the instrument block does not follow the strings");
    if (musicOffset != next + kInstrumentBytes * count) fail("the music block does not follow the instruments");
    for (std::size_t k = kChannelsAt; k < kChannelsAt + kChannelCount; ++k) {
        if (kbx[k] > 1) fail("a channelInUse byte other than 0 or 1");
    }
}

void checkNoSpillFileLeft() {
    DIR* d = ::opendir(workspace.c_str());
    if (!d) fail("cannot list the workspace");
    while (dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "pelkon-", 7) == 0) {
            std::fprintf(stderr, "pelkon_fuzz: spill file left behind: %s\n", e->d_name);
            std::abort();
        }
    }
    ::closedir(d);
}

void checkErrorLines(const std::string& errors) {
    for (std::size_t at = 0; at < errors.size();) {
        std::size_t end = errors.find('\n', at);
        if (end == std::string::npos) fail("standard error ends inside a line");
        if (errors.compare(at, 8, "pelkon: ") != 0) fail("a line on standard error without \"pelkon: \"");
        at = end + 1;
    }
}

int firstFreeDescriptor() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    makeWorkspace();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto fromEnd = [&](std::size_t k) -> int { return k < size ? data[size - 1 - k] : -1; };
    int control = fromEnd(0) < 0 ? 0 : fromEnd(0);
    int faultByte = fromEnd(1) < 0 ? 0 : fromEnd(1);

    ScriptedPlatform console;
    for (std::size_t k = 2; k < 8 && fromEnd(k) >= 0; ++k) {
        console.answers.push_back(answerFor(static_cast<uint8_t>(fromEnd(k))));
    }
    switch (faultByte >> 4) {
        case 0xA: console.fault = Fault::allocation; break;
        case 0xB: console.fault = Fault::writeError; break;
        case 0xC: console.fault = Fault::diskFull; break;
        case 0xD: console.fault = Fault::readError; break;
        default: break;
    }
    if (console.fault != Fault::none) {
        console.faultAt = (faultByte & 0x0F) + 1;
    } else {
        switch (faultByte & 0x03) {
            case 0: break;
            case 1: console.sound = ""; break;
            case 2: console.sound = ";" + workspace + "/snd"; break;
            default: console.sound = workspace + "/snd/;" + workspace + "/nowhere"; break;
        }
    }
    bool exactTiming = console.fault == Fault::none && (faultByte & 0x04) != 0;
    int lowestFreeDescriptor = firstFreeDescriptor();
    int devNull = -1;
    if (control & 0x40) {
        devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        console.screen = std::make_unique<pelkon::ScreenWriter>(devNull, true, 80, 25);
    }

    const std::string sourcePath = workspace + "/in.mid";
    const std::string targetPath = workspace + "/out.kbx";
    writeWholeFile(sourcePath, data, size);
    ::unlink(targetPath.c_str());

    std::vector<std::string> args{workspace + "/pelkon", sourcePath, targetPath};
    if (control & 0x80) args.push_back("/P");
    const char* clock = clockSwitches[(control >> 3) & 7];
    bool clockZero = clock && (std::strcmp(clock, "/C:0") == 0 || std::strcmp(clock, "/c:abc") == 0);
    if (clock) args.push_back(clock);
    if (const char* s = tempoSwitches[control & 7]) args.push_back(s);
    if (exactTiming) args.push_back("--exact-timing");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pelkon::resetProgramState();
    pelkon::installPlatform(&console);
    int status = pelkon::runProgram(static_cast<int>(args.size()), argv.data());
    pelkon::installPlatform(nullptr);
    pelkon::resetProgramState();
    console.screen.reset();
    if (devNull >= 0) ::close(devNull);

    checkNoSpillFileLeft();
    if (firstFreeDescriptor() != lowestFreeDescriptor) fail("a descriptor was left open");
    checkErrorLines(console.errors);
    bool present = false;
    std::vector<uint8_t> target = readWholeFile(targetPath, present);
    if (clockZero) {
        if (status != 2 || present) fail("a clock of 0 was not refused before any file was made");
        return 0;
    }
    if (status != 0 && status != 1) fail("exit status other than 0 or 1");
    if (!present) fail("the target file is missing");
    if (console.faultHit && status == 0) fail("an injected fault went unreported");
    if (status == 0) {
        checkTarget(target);
    } else if (!target.empty()) {
        // Only a failing write (or spill read) of the output stage leaves a
        // part-written target.
        bool outputFault = console.faultHit && console.fault != Fault::allocation;
        if (!outputFault) fail("a failed run left a non-empty target");
    }
    return 0;
}
