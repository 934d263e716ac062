// Fixed console text of the program, shared by the command-line tests.
#pragma once

#include <string>

namespace pelkon::testing {

inline const std::string kBannerFirstLine = "Standard Midi File to Vostrel Music File Convertor  Version 1.00b\n";
inline const std::string kBanner =
    kBannerFirstLine + "Converts a Standard MIDI File (format 0 or 1) into a KBX music file\n" + "\n";
inline const std::string kUsage =
    "USAGE: PELKON  SMF-filespec  KBX-filespec /P /C:nnn /T:nnn\n\n"
    " /P     - Allow user to enter messages eg. Music title\n"
    " /C:nnn - Define system clock speed (DEFAULT = 64 Hz)\n"
    " /T:nnn - Define music tempo (DEFAULT = 120)\n";

// What --version prints after the program's name and version, the same for
// pelkon and kbxdump (the GNU form, with the licence of LICENSE).
inline const std::string kVersionNotice =
    "Copyright (C) 2026 the pelkon authors.\n"
    "License MIT: <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// Names as messages show them: a to z upper-cased, nothing else changed.
inline std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// How often `needle` occurs in `text`.
inline int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

}  // namespace pelkon::testing
