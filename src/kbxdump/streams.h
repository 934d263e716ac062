// Standard input and output as kbxdump uses them for "-": all of standard
// input read at once, whole files written out.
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

// The size of the regular file at `path`, or 0 when it is none or unknown:
// room to reserve before a file is read.
std::size_t regularFileSize(const std::string& path);

}  // namespace pelkon::kbxdump
