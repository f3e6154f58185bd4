// BIOS high-level emulation: the BIOS services the game calls through
// software interrupts, computed directly on the register file and guest
// memory instead of running the translated BIOS.
//
// In the high-level mode the dispatcher is installed as g_bios_hle_hook, so
// runtime_swi offers it every call first. A served call charges a cycle count
// that models the BIOS routine; a declined one (an unserved number, or a
// fast copy with misaligned addresses) enters Supervisor mode and runs the
// translated BIOS as usual. Every guest access goes through the bus entry
// points, so I/O accesses keep the devices in time, and every charge is made
// with runtime_tick once the work is done.
//
// The mode is process-wide; guest thread only, no locks.
#pragma once

#include <cstdint>

namespace gba {

enum class BiosHleMode : std::uint32_t {
  Lle = 0,  // translated BIOS only
  Hle = 1,  // the handler here first, the translated BIOS for what it declines
};

// Stores the mode; Hle installs the dispatcher as g_bios_hle_hook, every
// other value clears the hook.
void bios_hle_set_mode(BiosHleMode mode);
BiosHleMode bios_hle_mode();
// "LLE (recompiled BIOS)", "HLE (with LLE fallback)" or "unknown".
const char* bios_hle_mode_name(BiosHleMode mode);
// No host-native maths shortcut exists; the BIOS maths runs as modelled.
bool bios_native_math_enabled();

// What a read of the BIOS returns while it is not readable is the last
// opcode the console's own BIOS fetched. Under high-level emulation these
// follow the events below whatever BIOS image is loaded; otherwise the
// image's own prefetch gives them.
inline constexpr std::uint32_t kBiosPrefetchAfterStartup = 0xE129F000;
inline constexpr std::uint32_t kBiosPrefetchAfterSwi = 0xE3A02004;
inline constexpr std::uint32_t kBiosPrefetchInIrqHandler = 0xE25EF004;
inline constexpr std::uint32_t kBiosPrefetchAfterIrq = 0xE55EC002;

// True while the high-level emulation serves a call: its stores are the
// BIOS's own (a CpuSet to HALTCNT halts).
bool bios_hle_serving();

// True in the high-level mode, where the events set the BIOS latch and the
// BIOS image's prefetch does not.
bool bios_hle_owns_latch();
// Power-on with the BIOS intro running: it ends by jumping to the
// cartridge, which leaves the start-up opcode.
void bios_hle_latch_power_on();
// An interrupt is entered: the BIOS is about to call the cartridge handler.
void bios_hle_latch_irq_entry();
// An exception return from `old_mode`: Supervisor ends a software
// interrupt, IRQ ends an interrupt.
void bios_hle_latch_exception_return(std::uint32_t old_mode);

// The register state the BIOS leaves when its intro is skipped: System mode,
// ARM state, interrupts enabled, the three stacks set up, R15 = entry, the
// interrupt handler pointer at 0x03007FFC cleared, DISPCNT in forced blank,
// POSTFLG 1 and the BIOS latch at its start-up opcode.
void bios_hle_boot_skip(std::uint32_t entry);

}  // namespace gba
