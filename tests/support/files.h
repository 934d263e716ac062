// Temporary directories and whole-file helpers for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelkon::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const std::string& path);
bool exists(const std::string& path);
std::vector<std::string> listDir(const std::string& path);
// What a run of the program may have left in these directories, each as
// "directory/name": a spill file ("pelkon-XXXXXX") or the hidden stand-in of
// a new target (".pelkon-XXXXXX"). The tests' own directories
// ("pelkon-test-XXXXXX") are not among them.
std::vector<std::string> strayFiles(const std::vector<std::string>& dirs);

// Result of running a program.
struct RunResult {
    int status = -1;      // exit status, or 128 + signal
    std::string output;   // standard output
    std::string errors;   // standard error (empty with errorsToOutput)
};

struct RunOptions {
    std::string workingDirectory;
    std::string input;                    // standard input
    std::vector<std::string> environment; // extra "NAME=value"; "NAME=" unsets? no: sets empty
    std::vector<std::string> unset;       // variables removed
    bool errorsToOutput = false;          // standard error is standard output's open file
    unsigned long fileSizeLimit = 0;      // bytes a file may grow to (0: no limit)
};

RunResult runCommand(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});

}  // namespace pelkon::testing
