// Whether one guest instruction may run inside a multiplayer scheduling
// slice: a stretch of instructions one machine runs past the session clock
// before any other machine or the link medium is brought up to date. An
// instruction may only do so when nothing another machine could observe can
// depend on it: no I/O register, no cartridge GPIO or save hardware, no BIOS
// and no software interrupt. The runtime's yield check asks before every
// instruction of a slice (runtime_slice_safe_full, runtime/runtime_yield.h),
// so the answer reads the instruction straight from the machine's memory
// arrays, without a bus access and its side effects, and decodes each
// encoding at most once.
//
// Guest thread only: the decode caches are process-wide and unlocked.
#pragma once

#include "gba/memory/gba_bus.h"
#include "runtime_iface/arm_cpu_state.h"

namespace korvane {

// True when the instruction at the register file's R15 may run inside a
// slice.
bool multiplayer_slice_safe_full(const gba::GbaBus& bus, const ArmCpuState& cpu);

// Makes multiplayer_slice_safe_full the runtime's slice-safety test. The
// session does so whenever one is built; calling it again changes nothing.
void multiplayer_install_slice_safety();

}  // namespace korvane
