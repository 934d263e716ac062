/*
 * Gives tests scratch directories that vanish with their contents, whole-file access, and a way to
 * run a program to its end. runCommand builds on the rest: a TempDir holds the child's three
 * standard streams as files, which are read back once the child has ended. Because they are files
 * and not pipes, a child with much output never blocks waiting for a reader.
 */
#include "files.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace pelkon::testing {

namespace {

// Called by nftw for each entry. remove() handles both files and empty directories, and a nonzero
// result stops the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelkon-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // A test may have taken away the directory's permissions, without which its entries could not
    // be listed or removed.
    chmod(path_.c_str(), 0700);
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed.
    // FTW_PHYS removes symbolic links themselves and does not follow them out of the tree.
    nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::string all = readAll(path);
    return std::vector<uint8_t>(all.begin(), all.end());
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    // readdir promises no order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> strayFiles(const std::vector<std::string>& dirs) {
    std::vector<std::string> found;
    for (const std::string& dir : dirs) {
        for (const std::string& name : listDir(dir)) {
            bool ours = name.rfind("pelkon-", 0) == 0 || name.rfind(".pelkon-", 0) == 0;
            if (ours && name.rfind("pelkon-test-", 0) != 0) found.push_back(dir + "/" + name);
        }
    }
    return found;
}

RunResult runCommand(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    TempDir io;
    std::string inPath = io.file("stdin"), outPath = io.file("stdout"), errPath = io.file("stderr");
    writeBytes(inPath, std::vector<uint8_t>(options.input.begin(), options.input.end()));
    pid_t pid = fork();
    if (pid == 0) {
        // The stream files are opened before chdir because their paths are relative when TMPDIR
        // is. A relative program path, in contrast, is resolved from the new working directory.
        int in = open(inPath.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        // Duplicating `out` shares one file offset, so both streams land in the order written
        // instead of overwriting each other.
        dup2(options.errorsToOutput ? out : err, 2);
        // The limit survives execv and also covers the files that receive standard output and
        // standard error.
        if (options.fileSizeLimit != 0) {
            rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        }
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
        // Removal comes first, so a variable named in both lists ends up set.
        for (const std::string& name : options.unset) unsetenv(name.c_str());
        for (const std::string& entry : options.environment) {
            std::size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    RunResult result;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by SIGKILL (9) gives 137, the way a shell reports it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = readAll(outPath);
    result.errors = readAll(errPath);
    return result;
}

}  // namespace pelkon::testing
