// The dispatch tables of a build without translated code, for linking the
// runtime into the save-state tests. Nothing here runs guest code.
#include "runtime/runtime_dispatch.h"

extern "C" {

const DispatchEntry kDispatchTable[1] = {};
const uint32_t kDispatchTableLen = 0;
const DispatchEntry kBiosDispatchTable[1] = {};
const uint32_t kBiosDispatchTableLen = 0;

}  // extern "C"
