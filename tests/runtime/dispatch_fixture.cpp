// Compiled like translated code (optimised in every configuration), since
// the chain functions must leave by a real tail call.
#include "dispatch_fixture.h"

#include <array>
#include <cstddef>
#include <utility>

#include "exception_fixture.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane::test {

std::vector<HostRun>& host_runs() {
  static std::vector<HostRun> runs;
  return runs;
}

uint32_t enter_host_fn(HostFn fn) {
  host_runs().push_back({fn, g_runtime_resume_pc, g_runtime_native_ram_base, g_cpu, g_runtime_cycles});
  return std::exchange(g_runtime_resume_pc, 0);
}

namespace {

template <HostFn F>
void record() {
  enter_host_fn(F);
}

// Chain links: each stores the next address in R15 and dispatches it.
constexpr uint32_t kChainB = 0x08001004;
constexpr uint32_t kChainC = 0x08001008;
constexpr uint32_t kChainD = 0x0800100A;

void chain_a() {
  if (--g_chain_dispatches_left == 0) return;
  g_cpu.R[15] = kChainB;
  runtime_dispatch(kChainB);
}

void chain_b() {
  if (--g_chain_dispatches_left == 0) return;
  g_cpu.R[15] = kChainC;
  runtime_dispatch_with_exchange(kChainC | 1);
}

void chain_c() {
  if (--g_chain_dispatches_left == 0) return;
  g_cpu.R[15] = kChainD;
  g_runtime_tail_arg = kChainD;
  runtime_dispatch_tail();
}

void chain_d() {
  if (--g_chain_dispatches_left == 0) return;
  g_cpu.R[15] = kChainStart;
  g_runtime_tail_arg = kChainStart;
  runtime_dispatch_with_exchange_tail();
}

// 6 bytes of Thumb: movs r0, #1; movs r1, #2; bx lr.
const uint8_t kThumbBytes[6] = {0x01, 0x20, 0x02, 0x21, 0x70, 0x47};
// mov r0, #0x10 (immediate masked); add r0, r0, #1; add r0, r0, #2; bx lr.
const uint8_t kMaskedBytes[16] = {0x10, 0x00, 0xA0, 0xE3, 0x01, 0x00, 0x80, 0xE2,
                                  0x02, 0x00, 0x80, 0xE2, 0x1E, 0xFF, 0x2F, 0xE1};
const uint8_t kMaskedMasks[16] = {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// mov r2, #5; add r2, r2, r2; mov r3, #0x100 (immediate masked), the masked
// word being the trailing one.
const uint8_t kTrailingBytes[12] = {0x05, 0x20, 0xA0, 0xE3, 0x02, 0x20, 0x82, 0xE0, 0x01, 0x3C, 0xA0, 0xE3};
const uint8_t kTrailingMasks[12] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xF0, 0xFF, 0xFF};

constexpr uint64_t thumb_key(uint32_t insn) { return (uint64_t{insn} << 1) | 1; }
constexpr uint64_t arm_key(uint32_t insn) { return uint64_t{insn} << 1; }

const bool kRegistered = (register_fixture_templates(), true);

}  // namespace

uint64_t g_chain_dispatches_left = 0;

namespace {

template <size_t... I>
constexpr std::array<RuntimeNativeFn, sizeof...(I)> host_fn_table(std::index_sequence<I...>) {
  return {record<static_cast<HostFn>(I)>...};
}
constexpr auto kHostFns = host_fn_table(std::make_index_sequence<static_cast<size_t>(HostFn::Overlay) + 1>());

}  // namespace

RuntimeNativeFn host_fn(HostFn fn) { return kHostFns[static_cast<size_t>(fn)]; }

const RuntimeNativeRamTemplate kTemplates[kTemplateCount] = {
    {kThumbBytes, 6, 1, record<HostFn::TemplateThumb>, nullptr, nullptr},
    {kMaskedBytes, 16, 0, record<HostFn::TemplateMasked>, record<HostFn::TemplateRom>, kMaskedMasks},
    {kTrailingBytes, 12, 0, record<HostFn::TemplateTrailing>, nullptr, kTrailingMasks},
};

// Sorted by key; one row per instruction of every template.
const RuntimeNativeRamEntry kTemplateIndex[] = {
    {thumb_key(0x2001), 0, 0},     // movs r0, #1
    {thumb_key(0x2102), 0, 2},     // movs r1, #2
    {thumb_key(0x4770), 0, 4},     // bx lr
    {arm_key(0xE0822002), 2, 4},   // add r2, r2, r2
    {arm_key(0xE12FFF1E), 1, 12},  // bx lr
    {arm_key(0xE2800001), 1, 4},   // add r0, r0, #1
    {arm_key(0xE2800002), 1, 8},   // add r0, r0, #2
    {arm_key(0xE3A00000), 1, 0},   // mov r0, #imm
    {arm_key(0xE3A02005), 2, 0},   // mov r2, #5
    {arm_key(0xE3A03000), 2, 8},   // mov r3, #imm
};
const uint32_t kTemplateIndexCount = sizeof kTemplateIndex / sizeof kTemplateIndex[0];

void register_fixture_templates() {
  runtime_register_native_ram_templates(kTemplates, kTemplateCount, kTemplateIndex, kTemplateIndexCount);
}

}  // namespace korvane::test

using korvane::test::host_fn;
using korvane::test::HostFn;

extern "C" {

// In place of the generated tables. Sorted by (pc, thumb); BIOS 0x1A8 has
// a function entry first and another function's interior row after it.
const DispatchEntry kBiosDispatchTable[] = {
    {0x04, 0, 0, korvane::test::bios_undefined_vector},
    {0x08, 0, 0, korvane::test::bios_swi_vector},
    {0x18, 0, 0, korvane::test::bios_irq_vector},
    {korvane::test::kIrqVectorReturn, 0, 1, korvane::test::bios_irq_vector},
    {0x1A8, 0, 0, korvane::test::record<HostFn::BiosEntry1A8>},
    {0x1A8, 0, 1, korvane::test::record<HostFn::BiosOther1A8>},
    {0x1AC, 0, 1, korvane::test::record<HostFn::BiosOther1A8>},
};
const uint32_t kBiosDispatchTableLen = sizeof kBiosDispatchTable / sizeof kBiosDispatchTable[0];

const DispatchEntry kDispatchTable[] = {
    {0x03000100, 0, 0, korvane::test::record<HostFn::IwramArm>},
    {0x03000104, 0, 1, korvane::test::record<HostFn::IwramArm>},
    {0x03000200, 1, 0, korvane::test::record<HostFn::IwramThumb>},
    {0x08000100, 0, 0, korvane::test::record<HostFn::RomArm>},
    {0x08000104, 0, 1, korvane::test::record<HostFn::RomArm>},
    {0x080001F8, 1, 0, korvane::test::record<HostFn::RomThumb>},
    {0x080001FA, 1, 1, korvane::test::record<HostFn::RomThumb>},
    {0x08001000, 0, 0, korvane::test::chain_a},
    {0x08001004, 0, 0, korvane::test::chain_b},
    {0x08001008, 1, 0, korvane::test::chain_c},
    {0x0800100A, 1, 0, korvane::test::chain_d},
    {korvane::test::kIrqHandler, 0, 0, korvane::test::irq_handler},
    {korvane::test::kHaltingHandler, 0, 0, korvane::test::halting_handler},
    {korvane::test::kHaltingHandlerSpin, 0, 1, korvane::test::halting_handler},
    {korvane::test::kLongHandler, 0, 0, korvane::test::long_handler},
    {korvane::test::kMainLoop, 0, 0, korvane::test::main_loop},
    {0x08002104, 0, 0, korvane::test::record<HostFn::RomSameSlot>},
};
const uint32_t kDispatchTableLen = sizeof kDispatchTable / sizeof kDispatchTable[0];

}  // extern "C"
