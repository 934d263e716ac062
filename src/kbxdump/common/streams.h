// kbxdump's files and standard streams, all through the platform layer:
// inputs read whole (a file, or standard input for "-"), outputs written
// whole (standard output, or a file that appears complete or not at all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelkon::kbxdump {

// Reads `fd` to its end, appending to `bytes`. False, with `error`.
bool readToEnd(int fd, std::vector<uint8_t>& bytes, std::string& error);

// Writes every byte to `fd`. False, with `error`.
bool writeAll(int fd, const void* data, std::size_t size, std::string& error);

// The whole file at `path` (a pipe or a device too, but no directory).
// False, with the system's reason in `error`.
bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);

// Whether both paths name one existing file.
bool sameFile(const std::string& a, const std::string& b);

// Puts `bytes` in place of the file at `path` in one step, once they are all
// written and flushed (a link there is replaced, not followed); on failure
// nothing at `path` changes and nothing is left behind. False, with `error`.
bool writeFileReplacing(const std::string& path, const void* bytes, std::size_t size, std::string& error);
inline bool writeFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    return writeFileReplacing(path, bytes.data(), bytes.size(), error);
}

}  // namespace pelkon::kbxdump
