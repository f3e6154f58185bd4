// Function-entry plugins: native replacements for single guest functions.
//
// Translated code calls gba_mod_function_entry (declared with the rest of the
// translated-code interface in runtime_iface/translated_interface.h) at the fresh
// entry of every replaceable function. An enabled plugin registered for that
// entry may do the function's whole work (including its return: R15 set to
// the return address and the call-return mirror popped) and answer true, and
// the guest code is skipped; a plugin that answers false leaves the register
// file as it found it.
//
// Registration happens during static initialisation and is not synchronised;
// the enabled flags and the counters are atomic so plugins can be switched
// from other callbacks while guest code runs.
#pragma once

#include <cstdint>

#include "runtime_iface/arm_cpu_state.h"
#include "runtime_iface/translated_interface.h"

extern "C" {

typedef bool (*GbaModFunctionEntryFn)(uint32_t pc, uint32_t thumb, ArmCpuState* cpu);

// 1 when the plugin is registered (or an identical record already was), 0 for
// a null or empty name, a null function, thumb above 1, a pc misaligned for
// its instruction set, or a full registry. New records start disabled.
int gba_mod_register_function_entry_plugin(const char* name, uint32_t pc, uint32_t thumb,
                                           GbaModFunctionEntryFn function);
// Switches every record with this name; true when at least one has it.
bool gba_mod_set_function_hook_enabled(const char* name, int enabled);
// Disables every record; returns how many there are.
uint32_t gba_mod_disable_all_function_hooks(void);
// True when a record with this name is enabled.
bool gba_mod_function_hook_enabled(const char* name);
// Calls a plugin accepted so far.
uint64_t gba_mod_function_hook_hits(void);

}  // extern "C"

namespace korvane {

// True while at least one plugin is enabled: otherwise no function entry
// is offered to anything.
bool function_entry_plugins_any_enabled();

// Empties the registry and zeroes the counters. Tests only: the registry is
// meant to be filled once during static initialisation.
void function_entry_plugins_reset_for_tests();

}  // namespace korvane
