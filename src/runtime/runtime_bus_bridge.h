// The bus bridge: the one road from translated code (and the runtime's own
// BIOS emulation) to guest memory, and the binding of the runtime to one
// machine.
//
// The six memory entry points take work RAM straight from the bound bus's
// arrays, the other plain memories (video memory for everything but byte
// writes, cartridge ROM) from its page table of host pointers, and send
// everything else through the bus's own virtual operations. Around each access they do the runtime's
// bookkeeping:
// - before an I/O access the devices are brought up to the current cycle,
//   and after an I/O write the event horizon is computed again;
// - every access that can change or observe machine state tells the
//   idle-loop elision: writes outside the I/O registers set
//   `g_idle_memory_written`; I/O reads and writes, and reads above the BIOS
//   outside work RAM and cartridge ROM (ROM reads only inside the GPIO watch
//   window [0xC0, 0xCC)) bump `g_idle_disturb_epoch`;
// - the last I/O read is remembered for the V-count spin detector.
// Addresses reach the bus unchanged: the entry points neither align nor
// rotate; translated code does that itself.
//
// Translated code calls the entry points and the three cost functions by
// name, so they have C linkage; they are declared with the rest of the
// translated-code interface in runtime_iface/translated_interface.h. Everything
// runs on the guest thread, without locks; the bridge owns neither the bus
// nor the video unit it is given.
#pragma once

#include <cstdint>

#include "runtime/runtime_state.h"
#include "runtime_iface/translated_interface.h"

namespace gba {
class GbaBus;
class GbaPpu;
class Machine;
}  // namespace gba

// The read override lives in korvane::g_runtime_hooks, the idle-elision
// inputs in korvane::g_runtime_idle (runtime/runtime_state.h).

// Sees every value a read entry point is about to return; true replaces it
// with *out (not cut to the width). Null when none.
inline constexpr bool (*&g_runtime_bus_read_override)(uint32_t pc, uint32_t address, uint32_t width,
                                                      uint32_t value, uint32_t* out) =
    korvane::g_runtime_hooks.bus_read_override;

// Bumped by every access other than a memory write that may disturb an
// idle loop, and by device advances and timing restores.
inline constexpr uint64_t& g_idle_disturb_epoch = korvane::g_runtime_idle.disturb_epoch;
// Set by every write outside the I/O registers. A flag rather than a count:
// a store on its own, where a count would chain every write to the one
// before through memory. Idle elision folds it into the epoch at each loop
// visit.
inline constexpr uint8_t& g_idle_memory_written = korvane::g_runtime_idle.memory_written;

// The last I/O read: guest address, width in bytes and R15 at the read.
inline constexpr uint32_t& g_last_mmio_read_addr = korvane::g_runtime_idle.last_mmio_read_addr;
inline constexpr uint32_t& g_last_mmio_read_width = korvane::g_runtime_idle.last_mmio_read_width;
inline constexpr uint32_t& g_last_mmio_read_pc = korvane::g_runtime_idle.last_mmio_read_pc;

// The bound console's machine, its bus and its video unit; null when none is
// bound. Only runtime_bind (runtime/runtime_bind.h) sets them.
extern gba::GbaBus* g_active_bus;
extern gba::GbaPpu* g_active_ppu;
extern gba::Machine* g_active_machine;

namespace korvane {

gba::GbaBus* active_bus();
gba::GbaPpu* active_ppu();

// The code view the bridge installs in g_runtime_ram_code_view: the bound
// bus's native_code_view, null without one. Dispatch knows its answers
// without calling it.
const uint8_t* bus_code_view(uint32_t address, uint32_t length);

// Sets the bound bus's access context from R15 and the CPSR.
void sync_bios_access();
// From 0x0E000000 up: reads that no memory answers on a console.
bool should_trace_unmapped_read(uint32_t address);
// A trace event of kind 8 for such a read while tracing is on.
void trace_unmapped_read(uint32_t address, uint32_t value, uint32_t width);

}  // namespace korvane
