// The game table of a run with no program selected: no rows. Translated
// cartridges bring their own tables in their programs, which the run
// selects by the cartridge's digest; every address of any other cartridge
// takes the miss path.
#include "runtime/runtime_dispatch.h"

extern "C" {

// A table needs at least one element in C++; the length says none is used.
const DispatchEntry kDispatchTable[1] = {};
const uint32_t kDispatchTableLen = 0;

}  // extern "C"
