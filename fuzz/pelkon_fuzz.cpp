// The whole program on arbitrary source bytes, in-process: command line,
// header, conversion, instrument prompts, listing and assembly.
//
// Each input is written as the source file of a fixed workspace directory and
// converted to out.kbx there, over an old out.kbx or none; TMPDIR is a
// directory of the workspace, so every file the run makes is made inside it.
// The last bytes of the input steer the run:
//
//   last byte        bit 7: /P; bit 6: the console is a live terminal (and
//                    standard input one that a person types at);
//                    bits 5-3: a /C: switch; bits 2-0: a /T: switch
//   byte before it   0xA?: allocation number ?+1 is refused;
//                    0xB?: write call ?+1 fails (EIO) (a copy by the kernel
//                      is a write call too);
//                    0xC?: the disk fills at write call ?+1 (short, then ENOSPC);
//                    0xD?: read call ?+1 fails (EIO), reads of the old
//                      out.kbx (its first bytes are looked at) not counted;
//                      (with these four an old out.kbx is there)
//                    0xE?: the flush of the new target to the disk fails,
//                    0xF?: closing the new target fails, and for these two
//                      bit 0: ENOSPC instead of EIO (flush only), bit 1: no
//                      unnamed files, bit 2: an old out.kbx;
//                    otherwise bits 1-0 choose the SOUND variable, bit 2:
//                      no unnamed files, bit 3: an old out.kbx, bit 4:
//                      --exact-timing
//   up to 6 bytes    before those: the console answers, last byte first;
//                    after them the console input ends. The high nibble of
//                    the first of them (the byte before the fault byte)
//                    chooses an instrument map (0: none; see kMaps), and
//                    bit 7 of the second one makes the run a --dry-run
//
// "No unnamed files" makes the file system one without them, as some are:
// the new target is then a hidden stand-in until it takes its name, and the
// spill file is removed as soon as it is made.
//
// After every run: no spill file or stand-in is left, no descriptor is
// leaked, the exit status is 0 or 1 (2, with nothing touched, for a clock of
// 0 or a bad map; a dry run touches nothing and makes no file), standard error holds whole "pelkon: " lines only, a successful run leaves a consistent
// KBX header, a failed one the old out.kbx byte for byte (or none where
// there was none), and every fault that was injected shows in a failed exit
// status. At every prompt the old out.kbx is still there as it was (or there
// is none) and no spill file has a name.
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
#include "kbxdump/kbx/kbx_reader.h"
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
    ::mkdir((workspace + "/tmp.d").c_str(), 0700);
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

// Instrument maps for the run: every key form, fallbacks, quotes and
// escapes, names found, missing, empty or a directory; and maps refused
// before any file is made.
struct FuzzMap {
    const char* text;
    bool bad;
};
const FuzzMap kMaps[15] = {
    {"drums PIANO\n* nosuch### PIANO\n", false},
    {"ch00 short\nch09:0 \"sub.d/organ\"\n* PIANO\n", false},
    {"ch09 X### harp\n0:0 EMPTY\n1:5 Mixed\n", false},
    {"* \"nosuch\" \"PI\\\"ANO\" PIANO # escaped\n", false},
    {"drums:0 nosuch\nch9:1 nosuch other\n", false},
    {"ch15 \"my file\"\nCH3:7 PIANO # comment\r\n5 PIANO\r\n", false},
    {"0 PIANO\n* HARP\n", false},
    {"drums DIRINST\n* \"\\\\\" PIANO\n", false},
    {"ch01 ###\nch00 ## short\n1:0 empty\n* short\n", false},
    {"drums:00 PIANO\nch09 harp\n2:0 Mixed\n0 short\n* nosuch\n", false},
    {"ch16 PIANO\n", true},
    {"* \"PIANO\n", true},
    {"ch9 PIANO\ndrums HARP\n", true},
    {"7 PI\x7F" "ANO\n", true},
    {"7 \"a\\b\" PIANO\n", true},
};

const char* const clockSwitches[8] = {nullptr, "/C:0", "/C:1", "/C:2000", "/C:65535", "/C:70000", "/c:abc", "/C:-1"};
const char* const tempoSwitches[8] = {nullptr, "/T:0", "/T:1", "/T:65535", "/t:+90", "/T:-1", "/T:30", "/T:300"};

enum class Fault { none, allocation, writeError, diskFull, readError, syncError, closeError };

const std::vector<uint8_t> kOldTarget = {'K', 'W', 'A', 'Z', 0x00, 0x01, 'o', 'l', 'd'};

// What the run makes a name for: its spill file ("pelkon-XXXXXX"), never,
// and the stand-in of its new target (".pelkon-XXXXXX") only where there
// are no unnamed files. Counted in the workspace and its TMPDIR.
struct Names {
    int spill = 0;
    int standIn = 0;
};

Names namesOfTheRun() {
    Names found;
    for (const std::string& dir : {workspace, workspace + "/tmp.d"}) {
        DIR* d = ::opendir(dir.c_str());
        if (!d) fail("cannot list the workspace");
        while (dirent* e = ::readdir(d)) {
            if (std::strncmp(e->d_name, "pelkon-", 7) == 0) ++found.spill;
            if (std::strncmp(e->d_name, ".pelkon-", 8) == 0) ++found.standIn;
        }
        ::closedir(d);
    }
    return found;
}

// Whatever the run has reached, out.kbx is the old one or none.
void checkTargetUntouched(bool oldTarget, const char* when) {
    bool present = false;
    std::vector<uint8_t> now = readWholeFile(workspace + "/out.kbx", present);
    if (present != oldTarget || (oldTarget && now != kOldTarget)) {
        std::fprintf(stderr, "pelkon_fuzz: %s: ", when);
        fail(oldTarget ? "the old target was changed" : "a target was made");
    }
}

// Files of the real system with relative names taken inside the workspace,
// a scripted console, and faults on demand.
class ScriptedPlatform final : public pelkon::ForwardingPlatform {
public:
    std::vector<std::optional<std::string>> answers;
    std::size_t nextAnswer = 0;
    std::optional<std::string> sound;
    Fault fault = Fault::none;
    int faultAt = 0;
    int faultError = EIO;
    bool faultHit = false;
    bool noUnnamedFiles = false;
    bool oldTarget = false;
    int newTarget = -1;  // the first file the run makes is its new target
    std::unique_ptr<pelkon::ScreenWriter> screen;  // only for a live console
    std::string errors;                            // standard error

    int allocations = 0;
    int writes = 0;
    int reads = 0;
    bool diskFull = false;

    pelkon::SysResult openRead(const std::string& path) override {
        pelkon::SysResult r = real().openRead(inside(path));
        if (r.ok() && inside(path) == workspace + "/out.kbx") oldTargetRead_ = static_cast<int>(r.value);
        return r;
    }
    pelkon::SysResult createTruncate(const std::string& path) override {
        return real().createTruncate(inside(path));
    }
    pelkon::SysResult createUnique(std::string& prefix) override {
        prefix = inside(prefix);
        if (prefix.compare(0, workspace.size() + 1, workspace + "/") != 0) fail("a file made outside the workspace");
        return made(real().createUnique(prefix));
    }
    pelkon::SysResult createUnnamed(const std::string& dir) override {
        std::string where = inside(dir);
        if (where.compare(0, workspace.size() + 1, workspace + "/") != 0) fail("a file made outside the workspace");
        if (noUnnamedFiles) return pelkon::SysResult{-1, EOPNOTSUPP};
        return made(real().createUnnamed(where));
    }
    pelkon::SysResult openWrite(const std::string& path) override { return made(real().openWrite(inside(path))); }
    pelkon::SysResult openStream(const std::string& path) override { return real().openStream(inside(path)); }
    pelkon::PathInfo inspectPath(const std::string& path) override { return real().inspectPath(inside(path)); }
    int linkUnnamed(int fd, const std::string& path) override { return real().linkUnnamed(fd, inside(path)); }
    int renameFile(const std::string& from, const std::string& to) override {
        return real().renameFile(inside(from), inside(to));
    }
    int syncFile(int fd) override {
        if (fault == Fault::syncError) {
            faultHit = true;
            return faultError;
        }
        // The flush itself is the kernel's business, and it would cost each
        // run a wait for the disk.
        (void)fd;
        return 0;
    }
    int close(int fd) override {
        if (fd == oldTargetRead_) oldTargetRead_ = -1;
        int result = real().close(fd);
        if (fault != Fault::closeError || fd != newTarget) return result;
        newTarget = -1;
        faultHit = true;
        errno = EIO;
        return -1;
    }

    pelkon::SysResult read(int fd, void* buf, std::size_t count) override {
        if (fault == Fault::readError && fd != oldTargetRead_ && ++reads == faultAt) {
            faultHit = true;
            return pelkon::SysResult{-1, EIO};
        }
        return real().read(fd, buf, count);
    }

    pelkon::SysResult write(int fd, const void* buf, std::size_t count) override {
        if (auto refused = writeFault(count)) return *refused;
        return real().write(fd, buf, count);
    }

    // The kernel's copy counts as a write call.
    pelkon::SysResult copyRange(int from, int to, std::size_t count) override {
        if (auto refused = writeFault(count)) return *refused;
        return real().copyRange(from, to, count);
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
        if (name == "TMPDIR") return workspace + "/tmp.d";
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
        checkTargetUntouched(oldTarget, "at a prompt");
        Names names = namesOfTheRun();
        if (names.spill != 0) fail("the spill file has a name at a prompt");
        if (names.standIn > (noUnnamedFiles ? 1 : 0)) fail("a stand-in where the file system has unnamed files");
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
    void showStatus(const char* full, std::size_t fullLength, const char* brief, std::size_t briefLength) override {
        if (screen) screen->setStatus(full, fullLength, brief, briefLength);
    }
    void setVideoMode(int) override {}  // a terminal's screen is not cleared
    uint16_t getCursor(int) override { return screen ? screen->cursor() : 0; }
    void setCursor(uint16_t position, int) override {
        if (screen) screen->moveCursor(position);
    }

private:
    // The injected fault of a write call, if this one meets it: the error it
    // returns, or (the disk filling up) `count` cut to half.
    std::optional<pelkon::SysResult> writeFault(std::size_t& count) {
        if (fault == Fault::writeError && ++writes == faultAt) {
            faultHit = true;
            return pelkon::SysResult{-1, EIO};
        }
        if (fault != Fault::diskFull) return std::nullopt;
        if (diskFull) return pelkon::SysResult{-1, ENOSPC};
        if (++writes != faultAt) return std::nullopt;
        faultHit = true;
        diskFull = true;
        count /= 2;
        if (count == 0) return pelkon::SysResult{-1, ENOSPC};
        return std::nullopt;
    }

    pelkon::Platform& real() { return target(); }
    pelkon::SysResult made(pelkon::SysResult r) {
        if (r.ok() && newTarget < 0 && !madeAny_) newTarget = static_cast<int>(r.value);
        madeAny_ = madeAny_ || r.ok();
        return r;
    }
    bool madeAny_ = false;
    int oldTargetRead_ = -1;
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
// The invariant of every run that ends 0: kbxdump's own check (what
// `kbxdump -q` runs) finds nothing wrong with the file.
void checkWithKbxdump(const std::vector<uint8_t>& kbx) {
    pelkon::kbxdump::AnomalyLog anomalies;
    pelkon::kbxdump::parseKbx(kbx.data(), kbx.size(), anomalies);
    if (anomalies.empty()) return;
    const pelkon::kbxdump::Anomaly& first = anomalies.kept().front();
    std::fprintf(stderr, "pelkon_fuzz: kbxdump: offset %zu: %s\n", first.offset, first.message.c_str());
    fail("a file written with exit 0 fails kbxdump's check");
}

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

void checkNoFileOfTheRunLeft() {
    Names names = namesOfTheRun();
    if (names.spill != 0) fail("spill file left behind");
    if (names.standIn != 0) fail("stand-in of the new target left behind");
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
        case 0xE: console.fault = Fault::syncError; break;
        case 0xF: console.fault = Fault::closeError; break;
        default: break;
    }
    if (console.fault == Fault::syncError || console.fault == Fault::closeError) {
        console.faultError = (faultByte & 0x01) ? ENOSPC : EIO;
        console.noUnnamedFiles = (faultByte & 0x02) != 0;
        console.oldTarget = (faultByte & 0x04) != 0;
    } else if (console.fault != Fault::none) {
        console.faultAt = (faultByte & 0x0F) + 1;
        console.oldTarget = true;
    } else {
        switch (faultByte & 0x03) {
            case 0: break;
            case 1: console.sound = ""; break;
            case 2: console.sound = ";" + workspace + "/snd"; break;
            default: console.sound = workspace + "/snd/;" + workspace + "/nowhere"; break;
        }
        console.noUnnamedFiles = (faultByte & 0x04) != 0;
        console.oldTarget = (faultByte & 0x08) != 0;
    }
    bool exactTiming = console.fault == Fault::none && (faultByte & 0x10) != 0;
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
    if (console.oldTarget) writeWholeFile(targetPath, kOldTarget.data(), kOldTarget.size());

    int mapChoice = fromEnd(2) < 0 ? 0 : fromEnd(2) >> 4;
    bool dryRun = fromEnd(3) >= 0 && (fromEnd(3) & 0x80) != 0;
    const std::string mapPath = workspace + "/map.txt";
    ::unlink(mapPath.c_str());
    if (mapChoice != 0) {
        const char* text = kMaps[mapChoice - 1].text;
        writeWholeFile(mapPath, text, std::strlen(text));
    }
    bool badMap = mapChoice != 0 && kMaps[mapChoice - 1].bad;

    std::vector<std::string> args{workspace + "/pelkon", sourcePath, targetPath};
    if (mapChoice != 0) args.insert(args.begin() + 1, {"--instruments", mapPath});
    if (dryRun) args.push_back("--dry-run");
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

    checkNoFileOfTheRunLeft();
    if (firstFreeDescriptor() != lowestFreeDescriptor) fail("a descriptor was left open");
    checkErrorLines(console.errors);
    if (clockZero || badMap) {
        if (status != 2) fail(clockZero ? "a clock of 0 was not refused" : "a bad map was not refused");
        checkTargetUntouched(console.oldTarget, "after a refused command line");
        return 0;
    }
    // The map is read before any file is made: a read fault there is a
    // refused map.
    if (status == 2 && mapChoice != 0 && console.faultHit) {
        checkTargetUntouched(console.oldTarget, "after a map that could not be read");
        return 0;
    }
    if (dryRun) {
        if (status != 0 && status != 1) fail("a dry run's exit status other than 0 or 1");
        if (console.faultHit && status == 0) fail("an injected fault went unreported in a dry run");
        checkTargetUntouched(console.oldTarget, "after a dry run");
        return 0;
    }
    if (status != 0 && status != 1) fail("exit status other than 0 or 1");
    if (console.faultHit && status == 0) fail("an injected fault went unreported");
    if (status == 0) {
        bool present = false;
        std::vector<uint8_t> target = readWholeFile(targetPath, present);
        if (!present) fail("a successful run left no target");
        checkTarget(target);
        checkWithKbxdump(target);
    } else {
        checkTargetUntouched(console.oldTarget, "after a failed run");
    }
    return 0;
}
