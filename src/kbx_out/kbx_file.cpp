#include "kbx_out/kbx_file.h"

namespace pelkon {

KbxHeader kbxHeader;

}  // namespace pelkon
