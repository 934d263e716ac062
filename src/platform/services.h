// File, memory and screen services with one failure convention:
// `lastCallFailed` is cleared before each of the five file calls (open,
// create, close, read, write) and set when the system refuses the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pelkon {

struct ServiceState {
    bool lastCallFailed = false;
    // errno of the last failed file call; also the reason of a write cut
    // short by a full disk and of a failed createUniqueFile.
    int lastError = 0;
};
extern ServiceState services;

int openForReading(const std::string& name);
int createFile(const std::string& name);
void closeFile(int handle);
// Count read; 0 at the end of the file.
std::size_t readFile(int handle, void* buffer, std::size_t count);
// Count written. Interrupted and partial writes are retried; a full disk or a
// file-size limit ends the write early without a failure (the caller sees the
// short count and reports "Disk full").
std::size_t writeFile(int handle, const void* buffer, std::size_t count);
// Exclusive create in the directory held by `dirPath`, appending the generated
// name to it. Returns the handle, or -1 (lastCallFailed is not touched).
int createUniqueFile(std::string& dirPath);

// Position from the start of a file; the new position or -1.
int64_t seekFile(int handle, int64_t offset);
// Length of an open file, leaving its position where it was; -1 on failure
// (lastError tells why).
int64_t fileLength(int handle);
void deleteFile(const std::string& path);
// A full disk, a quota or a file-size limit.
bool isDiskFull(int error);

// Memory blocks counted in 16-byte paragraphs.
void* allocateParagraphs(uint64_t paragraphs);
void freeParagraphs(void* block);

void setVideoMode(int mode);
uint16_t getCursor(int page);
void setCursor(uint16_t position, int page);

}  // namespace pelkon
