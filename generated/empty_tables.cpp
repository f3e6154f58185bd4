// The generated tables of a build without generated code: no rows, no
// templates, no symbol map. Every guest address then takes the miss path.
#include "runtime/runtime_dispatch.h"

extern "C" {

// A table needs at least one element in C++; the length says none is used.
const DispatchEntry kDispatchTable[1] = {};
const uint32_t kDispatchTableLen = 0;
const DispatchEntry kBiosDispatchTable[1] = {};
const uint32_t kBiosDispatchTableLen = 0;

}  // extern "C"
