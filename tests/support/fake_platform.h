// A platform for tests: real files underneath, with faults on demand, a
// recorded console and screen, and scripted answers.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pelkon::testing {

class FakePlatform : public Platform {
public:
    FakePlatform();
    ~FakePlatform() override;

    // Faults. Calls are counted from 1 since the fake was installed.
    int failWriteAt = 0;        // that write call fails with EIO
    int shortWriteAt = 0;       // that write call stores half and reports a full disk
    int failReadAt = 0;         // that read call fails with EIO
    int failAllocationAt = 0;   // that allocation returns nullptr
    std::size_t failAllocationsOver = 0;  // allocations above this size fail (0: off)
    bool failUniqueCreate = false;
    int writeCalls = 0;
    int readCalls = 0;
    int allocationCalls = 0;

    // Console.
    std::string output;
    std::deque<std::string> answers;  // one per line read; none left = end of input
    bool terminal = false;            // pretend the console is a live terminal
    bool inputTerminal = false;       // pretend standard input is a terminal
    bool outputTerminal = false;      // pretend standard output is a terminal
    std::string errors;               // what went to standard error
    std::vector<std::string> screenCalls;  // "mode 3", "get", "set 063C"
    std::vector<std::string> environmentVars;  // "NAME=value"; others unset
    std::string workingDirectory;     // what currentDirectory() reports ("" = real)

    SysResult openRead(const std::string& path) override;
    SysResult createTruncate(const std::string& path) override;
    SysResult createUnique(std::string& dirPath) override;
    int close(int fd) override;
    SysResult read(int fd, void* buf, std::size_t count) override;
    SysResult write(int fd, const void* buf, std::size_t count) override;
    SysResult seek(int fd, int64_t offset, int whence) override;
    bool removeFile(const std::string& path) override;
    bool fileExists(const std::string& path) override;
    std::optional<std::string> findNameIgnoringCase(const std::string& dir, const std::string& name) override;
    bool sameFile(const std::string& a, const std::string& b) override;
    std::string currentDirectory() override;
    std::optional<std::string> environment(const std::string& name) override;
    void* allocate(std::size_t bytes) override;
    void release(void* block) override;
    void consoleWrite(const char* text, std::size_t length) override;
    bool consoleReadLine(std::string& line) override;
    void consoleFlush() override {}
    bool consoleIsTerminal() override { return terminal; }
    bool inputIsTerminal() override { return inputTerminal; }
    bool outputIsTerminal() override { return outputTerminal || terminal; }
    void errorWrite(const char* text, std::size_t length) override { errors.append(text, length); }
    void setVideoMode(int mode) override;
    uint16_t getCursor(int page) override;
    void setCursor(uint16_t position, int page) override;

    uint16_t cursorPosition = 0;

private:
    Platform* previous_;
    bool diskFullNext_ = false;
};

}  // namespace pelkon::testing
