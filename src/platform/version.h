// What --version prints after its first line ("pelkon 1.0.0",
// "kbxdump (pelkon) 1.0.0"): one text for both programs, in the GNU form.
#pragma once

namespace pelkon {

inline constexpr char kVersionNotice[] =
    "Copyright (C) 2026 the pelkon authors.\n"
    "License MIT: <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

}  // namespace pelkon
