// Synthetic generated data for the runtime tests: the static tables that
// take the place of the empty generated ones, three RAM-code templates
// registered from a static initialiser the way generated code does it, and
// host functions that stand for translated functions (the guest programs
// behind the exception vectors are in exception_fixture.h).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/runtime_dispatch.h"
#include "runtime_iface/arm_cpu_state.h"

namespace korvane::test {

// Every host function of the fixture, by what it stands for.
enum class HostFn {
  BiosSwiVector,     // BIOS 0x08, ARM (exception_fixture.h)
  BiosIrqVector,     // BIOS 0x18, ARM, interior row at 0x28 (exception_fixture.h)
  BiosUndefVector,   // BIOS 0x04, ARM (exception_fixture.h)
  BiosEntry1A8,      // BIOS function entered at 0x1A8
  BiosOther1A8,      // another BIOS function with an interior row at 0x1A8
  RomArm,            // 0x08000100 ARM, interior row at 0x08000104
  RomThumb,          // 0x080001F8 Thumb, interior row at 0x080001FA
  RomSameSlot,       // 0x08002104 ARM, shares the static cache slot of 0x08000100
  IwramArm,          // 0x03000100 ARM, interior row at 0x03000104
  IwramThumb,        // 0x03000200 Thumb
  TemplateThumb,     // ram function of the 6-byte Thumb template
  TemplateMasked,    // ram function of the ARM template with a masked first word
  TemplateRom,       // rom function of the same template
  TemplateTrailing,  // ram function of the 12-byte ARM template
  IrqHandler,        // 0x08001800 ARM, the game's interrupt handler (exception_fixture.h)
  MainLoop,          // 0x08001900 ARM, a counted loop (exception_fixture.h)
  ProgramA,
  ProgramB,
  Overlay,  // the last one
};

// What a host function saw when it ran. Like translated code, it reads and
// clears g_runtime_resume_pc on entry.
struct HostRun {
  HostFn fn;
  uint32_t resume_pc;
  uint32_t native_ram_base;
  ArmCpuState cpu;  // the register file on entry
  uint64_t cycles;  // g_runtime_cycles on entry
};

std::vector<HostRun>& host_runs();
RuntimeNativeFn host_fn(HostFn fn);
// Records a run of fn and takes the resume pc, as every host function of the
// fixture does on entry.
uint32_t enter_host_fn(HostFn fn);

// The registered templates: 0 the Thumb one, 1 the masked ARM one, 2 the one
// with trailing bytes after its last whole 64-bit word.
inline constexpr uint32_t kTemplateCount = 3;
extern const RuntimeNativeRamTemplate kTemplates[kTemplateCount];
extern const RuntimeNativeRamEntry kTemplateIndex[];
extern const uint32_t kTemplateIndexCount;
// Registers the fixture's templates again, as its static initialiser did.
void register_fixture_templates();

// The rows of the tail-call chain: ARM 0x08001000 -> ARM 0x08001004 ->
// Thumb 0x08001008 -> Thumb 0x0800100A -> back to the start, each function
// leaving by a different dispatch form. The chain stops when the count of
// dispatches left reaches 0.
inline constexpr uint32_t kChainStart = 0x08001000;
extern uint64_t g_chain_dispatches_left;

}  // namespace korvane::test
