// The BIOS table of a build that does not translate the stand-in BIOS (the
// guest fixtures are off): no rows, so BIOS code runs through the miss path.
#include "runtime/runtime_dispatch.h"

extern "C" {

const DispatchEntry kBiosDispatchTable[1] = {};
const uint32_t kBiosDispatchTableLen = 0;

}  // extern "C"
