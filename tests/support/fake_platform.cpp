/*
 * Stands in for the platform while it is installed and puts chosen faults in front of the real
 * calls. An override typically advances its counter, returns the scripted error or result if one
 * is due, and otherwise hands the call to target(). Tests steer it through the public fields,
 * which the overrides read on each call, so a switch takes effect from the next call on. The
 * counters run on for the object's lifetime.
 */
#include "fake_platform.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace pelkon::testing {

FakePlatform::FakePlatform() : previous_(installPlatform(this)) {}

// Puts back the platform found at construction, so fakes that overlap must be destroyed in reverse
// order of their creation.
FakePlatform::~FakePlatform() {
    installPlatform(previous_);
}


SysResult FakePlatform::createUnique(std::string& prefix) {
    // A refusal by failUniqueCreate comes before the count, so it leaves createCalls unchanged.
    if (failUniqueCreate || (failCreateFrom != 0 && ++createCalls >= failCreateFrom)) return SysResult{-1, EACCES};
    return target().createUnique(prefix);
}

SysResult FakePlatform::createUnnamed(const std::string& dir) {
    if (failCreateFrom != 0 && ++createCalls >= failCreateFrom) return SysResult{-1, EACCES};
    return target().createUnnamed(dir);
}

SysResult FakePlatform::copyRange(int from, int to, std::size_t count) {
    if (!kernelCopy) return SysResult{-1, ENOSYS};
    return target().copyRange(from, to, count);
}

int FakePlatform::syncFile(int fd) {
    if (syncError != 0) return syncError;
    return target().syncFile(fd);
}

int FakePlatform::close(int fd) {
    // The number is forgotten because a later open may reuse it and would otherwise inherit the
    // listing fault.
    std::erase(failingListings_, fd);
    int result = target().close(fd);
    if (fd != failCloseOf) return result;
    // Set after the real close, which could overwrite errno.
    errno = EIO;
    return -1;
}

SysResult FakePlatform::read(int fd, void* buf, std::size_t count) {
    if (++readCalls == failReadAt) return SysResult{-1, EIO};
    if (fd != 0 || !scriptedInput) return target().read(fd, buf, count);
    // An interrupted read takes no bytes, so a retry gets the same input.
    if (++inputReads == interruptInputAt) return SysResult{-1, EINTR};
    std::size_t n = std::min(count, standardInput.size());
    standardInput.copy(static_cast<char*>(buf), n);
    standardInput.erase(0, n);
    return SysResult{static_cast<int64_t>(n), 0};
}

SysResult FakePlatform::write(int fd, const void* buf, std::size_t count) {
    // This follow-up is not counted: with shortWriteAt 3 and 10 bytes, call 3 stores 5, the next
    // write fails, and the one after it is call 4.
    if (diskFullNext_) {  // the rest of a shortened write meets the full disk
        diskFullNext_ = false;
        return SysResult{-1, ENOSPC};
    }
    int call = ++writeCalls;
    if (call == failWriteAt) return SysResult{-1, failWriteWith};
    if (call == shortWriteAt) {
        std::size_t half = count / 2;
        // A write of 0 or 1 byte has no half to store, so it fails at once and leaves the next
        // write alone.
        if (half == 0) return SysResult{-1, ENOSPC};
        diskFullNext_ = true;
        return passWrite(fd, buf, half);
    }
    return passWrite(fd, buf, count);
}

SysResult FakePlatform::passWrite(int fd, const void* buf, std::size_t count) {
    if (!keepStandardStreams || (fd != 1 && fd != 2)) return target().write(fd, buf, count);
    (fd == 1 ? standardOutput : standardError).append(static_cast<const char*>(buf), count);
    return SysResult{static_cast<int64_t>(count), 0};
}

bool FakePlatform::streamIsTerminal(int fd) {
    switch (fd) {
    case 0: return inputTerminal;
    case 1: return outputIsTerminal();
    case 2: return errorTerminal;
    default: return target().streamIsTerminal(fd);
    }
}

std::optional<std::string> FakePlatform::findNameIgnoringCase(const std::string& dir, const std::string& name) {
    ++caseSearches;
    if (!caseMatchPicksLast) return target().findNameIgnoringCase(dir, name);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> last;
    while (dirent* e = ::readdir(d)) {
        // Keeping the greater name makes the result independent of directory order: of "A.mid" and
        // "a.MID", the second wins.
        if (strcasecmp(e->d_name, name.c_str()) == 0 && (!last || *last < e->d_name)) last = e->d_name;
    }
    ::closedir(d);
    return last;
}

SysResult FakePlatform::openFolderAt(int at, const std::string& name, bool followLink) {
    SysResult opened = target().openFolderAt(at, name, followLink);
    std::size_t slash = name.rfind('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (opened.ok() && !failListingIn.empty() && last == failListingIn) failingListings_.push_back(static_cast<int>(opened.value));
    return opened;
}

int FakePlatform::listFolder(int fd, std::vector<ListedName>& names) {
    std::size_t before = names.size();
    int error = target().listFolder(fd, names);
    if (error != 0) return error;
    for (int failing : failingListings_) {
        if (failing != fd) continue;
        // The caller's earlier entries stay: with 2 before and 3 added, 5 shrink to 3.
        if (names.size() > before + 1) names.resize(before + 1);
        return EIO;
    }
    return 0;
}

int FakePlatform::examineAt(int at, const std::string& name, bool followLink, NameFacts& facts) {
    // The empty check keeps an unset field from matching an empty name.
    if (!name.empty() && name == vanishing) return ENOENT;
    if (!name.empty() && name == failExamining) return EIO;
    return target().examineAt(at, name, followLink, facts);
}

std::string FakePlatform::currentDirectory() {
    return workingDirectory.empty() ? target().currentDirectory() : workingDirectory;
}

std::optional<std::string> FakePlatform::environment(const std::string& name) {
    for (const std::string& entry : environmentVars) {
        // Including the "=" stops "HOME" from matching "HOMEDIR=x"; "HOME=" yields an empty
        // string, not nullopt.
        if (entry.compare(0, name.size() + 1, name + "=") == 0) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

void* FakePlatform::allocate(std::size_t bytes) {
    // Refused requests count too, so a retry after failAllocationAt has the next number.
    int call = ++allocationCalls;
    if (call == failAllocationAt) return nullptr;
    if (failAllocationsOver != 0 && bytes > failAllocationsOver) return nullptr;
    return target().allocate(bytes);
}

void FakePlatform::consoleWrite(const char* text, std::size_t length) { output.append(text, length); }

bool FakePlatform::consoleReadLine(std::string& line) {
    if (answers.empty()) return false;
    line = answers.front();
    answers.pop_front();
    return true;
}

void FakePlatform::setVideoMode(int mode) { screenCalls.push_back("mode " + std::to_string(mode)); }

uint16_t FakePlatform::getCursor(int) {
    screenCalls.push_back("get");
    return cursorPosition;
}

void FakePlatform::setCursor(uint16_t position, int) {
    char text[16];
    std::snprintf(text, sizeof text, "set %04X", position);
    screenCalls.push_back(text);
    // Kept for getCursor; one position serves every page.
    cursorPosition = position;
}

}  // namespace pelkon::testing
