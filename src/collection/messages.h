// What the collection says beside its result lines: "pelkon: ..." lines on
// standard error, written at once and never through the console.
#pragma once

#include <string>

namespace pelkon {

// "pelkon: MESSAGE" as one line on standard error.
void sayError(const std::string& message);
// All of `text` to a descriptor, as far as it takes it.
void writeAll(int fd, const std::string& text);

}  // namespace pelkon
