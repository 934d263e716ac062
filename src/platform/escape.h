// The one escaping rule for every name and text that pelkon or kbxdump
// writes to a terminal, onto standard error or into a result line: a file
// or folder name, a text of a MIDI or KBX file, a failure's words.
//
//   tab          \t
//   line end     \n
//   backslash    two backslashes
//   the other bytes 0x00 to 0x1F, DEL (0x7F)                     \xHH
//   the C1 controls U+0080 to U+009F, as UTF-8 (C2 80 to C2 9F)  \xc2\xHH
//   a byte that is not part of well-formed UTF-8 (utf8.h), also
//   the lone bytes 0x80 to 0x9F, an 8-bit terminal's C1 controls  \xHH
//
// HH is two lower-case hexadecimal digits. Everything else (printable
// ASCII, well-formed UTF-8 from U+00A0 on) passes as it is. So an escaped
// text holds no line end and no byte a terminal acts on, whatever the
// locale, and unescapeText gives back the bytes exactly.
//
// Examples: "a\tb" -> "a\\tb"; "x\x1b[2J" -> "x\\x1b[2J"; "caf\xc3\xa9"
// passes; "\xc2\x9b" -> "\\xc2\\x9b"; Latin-1 "caf\xe9" -> "caf\\xe9".
#pragma once

#include <string>
#include <string_view>

namespace pelkon {

// `text` escaped by the rule above.
std::string escapeText(std::string_view text);
// The same, appended to `out`.
void appendEscaped(std::string& out, std::string_view text);
// Whether escapeText would change `text` at all.
bool needsEscaping(std::string_view text);
// The bytes an escaped text stands for: \t, \n, \\ and \xHH read back; a
// backslash before anything else stays as it is.
std::string unescapeText(std::string_view escaped);

}  // namespace pelkon
