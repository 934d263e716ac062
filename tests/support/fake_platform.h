// A platform for tests: real files underneath, with faults on demand, a
// recorded console and screen, and scripted answers.
#pragma once

#include <cerrno>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pelkon::testing {

class FakePlatform : public ForwardingPlatform {
public:
    FakePlatform();
    ~FakePlatform() override;

    // Faults. Calls are counted from 1 since the fake was installed.
    int failWriteAt = 0;        // that write call fails with failWriteWith
    int failWriteWith = EIO;
    int shortWriteAt = 0;       // that write call stores half and reports a full disk
    int failReadAt = 0;         // that read call fails with EIO
    int failAllocationAt = 0;   // that allocation returns nullptr
    std::size_t failAllocationsOver = 0;  // allocations above this size fail (0: off)
    bool failUniqueCreate = false;
    // From that call of createUnnamed or createUnique on (counted together
    // from 1), every one fails with EACCES (0: off).
    int failCreateFrom = 0;
    int createCalls = 0;
    int syncError = 0;     // what every syncFile returns (0: success)
    int failCloseOf = -1;  // closing this descriptor closes it and reports EIO
    // The kernel's file-to-file copy: off, so that copies go through read
    // and write (and their faults) unless a test turns it on.
    bool kernelCopy = false;
    // Which of several names that match ignoring case the search returns is
    // not part of its contract: this makes it the last in byte order.
    bool caseMatchPicksLast = false;
    int caseSearches = 0;  // calls of findNameIgnoringCase
    int folderReads = 0;   // calls of folderNames and removeUnheldFiles
    // The folder walk's reads. The folder opened under this name (its last
    // part; "." for a walk's root given as ".") lists its first name, then
    // fails with EIO.
    std::string failListingIn;
    std::string failExamining;  // examining this name fails with EIO
    std::string vanishing;      // this name is gone when examined (ENOENT), as if removed after the listing
    // Folders: making or removing the folder at this path fails with EACCES
    // (removing with EBUSY).
    std::string failFolderMake;
    std::string failFolderRemoval;
    std::vector<std::string> foldersRemoved;  // every folder removeEmptyFolder took away
    std::string readOnlyFolder;  // files may not be made in the folder at this path (EROFS)
    int writeCalls = 0;
    int readCalls = 0;
    int allocationCalls = 0;

    // Console.
    std::string output;
    std::deque<std::string> answers;  // one per line read; none left = end of input
    bool terminal = false;            // pretend the console is a live terminal
    bool inputTerminal = false;       // pretend standard input is a terminal
    bool outputTerminal = false;      // pretend standard output is a terminal
    bool errorTerminal = false;       // pretend standard error is a terminal
    unsigned terminalWidth = 0;       // the columns of each pretended terminal (0: no size)
    // The standard streams by descriptor (writeStream, readInputLine).
    // Kept: what is written to descriptors 1 and 2 is kept here, never
    // written (the faults above still apply).
    bool keepStandardStreams = false;
    std::string standardOutput, standardError;
    // Scripted: reads of descriptor 0 take the bytes of `standardInput`,
    // then meet its end; that read of it (counted from 1) is interrupted
    // by a signal (EINTR).
    bool scriptedInput = false;
    std::string standardInput;
    int interruptInputAt = 0;
    int inputReads = 0;
    std::string errors;               // what went to standard error
    bool sharedErrorOutput = false;   // pretend standard error is standard output's file
    std::vector<std::string> screenCalls;  // "mode 3", "get", "set 063C"
    std::string status;               // the status line last shown
    std::string statusBrief;
    std::vector<std::string> statusShown;  // every status line shown, in order
    std::vector<std::size_t> statusAt;     // the size of `output` when each was shown
    std::vector<std::string> environmentVars;  // "NAME=value"; others unset
    std::string workingDirectory;     // what currentDirectory() reports ("" = real)

    SysResult createUnique(std::string& prefix) override;
    SysResult createUnnamed(const std::string& dir) override;
    int syncFile(int fd) override;
    SysResult copyRange(int from, int to, std::size_t count) override;
    int close(int fd) override;
    SysResult read(int fd, void* buf, std::size_t count) override;
    SysResult write(int fd, const void* buf, std::size_t count) override;
    std::optional<std::string> findNameIgnoringCase(const std::string& dir, const std::string& name) override;
    std::optional<std::vector<std::string>> folderNames(const std::string& dir) override {
        ++folderReads;
        return target().folderNames(dir);
    }
    void removeUnheldFiles(const std::string& dir, const std::vector<std::string>& prefixes) override {
        ++folderReads;
        target().removeUnheldFiles(dir, prefixes);
    }
    SysResult openFolderAt(int at, const std::string& name, bool followLink) override;
    int listFolder(int fd, std::vector<ListedName>& names) override;
    int examineAt(int at, const std::string& name, bool followLink, NameFacts& facts) override;
    int createFolder(const std::string& dir) override {
        return dir == failFolderMake ? EACCES : target().createFolder(dir);
    }
    int deleteEmptyFolder(const std::string& dir) override {
        if (dir == failFolderRemoval) return EBUSY;
        int error = target().deleteEmptyFolder(dir);
        if (error == 0) foldersRemoved.push_back(dir);
        return error;
    }
    std::string currentDirectory() override;
    std::optional<std::string> environment(const std::string& name) override;
    void* allocate(std::size_t bytes) override;
    void consoleWrite(const char* text, std::size_t length) override;
    bool consoleReadLine(std::string& line) override;
    void consoleFlush() override {}
    bool consoleIsTerminal() override { return terminal; }
    bool inputIsTerminal() override { return inputTerminal; }
    bool outputIsTerminal() override { return outputTerminal || terminal; }
    bool streamIsTerminal(int fd) override;
    unsigned terminalColumns(int fd) override { return streamIsTerminal(fd) ? terminalWidth : 0; }
    int mayMakeFilesIn(const std::string& dir) override {
        return dir == readOnlyFolder ? EROFS : target().mayMakeFilesIn(dir);
    }
    void errorWrite(const char* text, std::size_t length) override { errors.append(text, length); }
    bool errorSharesOutput() override { return sharedErrorOutput; }
    void showStatus(const char* full, std::size_t fullLength, const char* brief, std::size_t briefLength) override {
        status.assign(full, fullLength);
        statusBrief.assign(brief, briefLength);
        statusShown.push_back(status);
        statusAt.push_back(output.size());
    }
    void setVideoMode(int mode) override;
    uint16_t getCursor(int page) override;
    void setCursor(uint16_t position, int page) override;

    uint16_t cursorPosition = 0;

private:
    SysResult passWrite(int fd, const void* buf, std::size_t count);

    Platform* previous_;
    std::vector<int> failingListings_;  // descriptors of the folders named failListingIn
    bool diskFullNext_ = false;
};

}  // namespace pelkon::testing
