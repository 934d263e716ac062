// What a finished target holds, for its result line: the output channels in
// use and the music's length, read back from the KBX file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "collection/results.h"

namespace pelkon {

// The facts of the KBX bytes `data`; `valid` stays 0 when the header is
// cut short.
JobFacts kbxFacts(const uint8_t* data, std::size_t size);
// The same for the file at `path`.
JobFacts kbxFileFacts(const std::string& path);

}  // namespace pelkon
