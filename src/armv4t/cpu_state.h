// The reference interpreter's own register file.
//
// It mirrors the runtime's register file (same registers, same bank order)
// so the two can be copied into each other, but keeps the status register
// as separate fields because the interpreter tests and sets single flags on
// nearly every instruction. The `armv4t` library must not depend on the
// runtime, hence the separate record.
#pragma once

#include <cstdint>

namespace armv4t {

inline constexpr uint32_t kModeUser = 0x10;
inline constexpr uint32_t kModeFiq = 0x11;
inline constexpr uint32_t kModeIrq = 0x12;
inline constexpr uint32_t kModeSupervisor = 0x13;
inline constexpr uint32_t kModeAbort = 0x17;
inline constexpr uint32_t kModeUndefined = 0x1B;
inline constexpr uint32_t kModeSystem = 0x1F;

// The current program status. Bits of the architectural word that are not
// modelled here (27-8) are dropped by `unpack_cpsr` and packed as 0.
struct CPSR {
  bool n : 1 = false;
  bool z : 1 = false;
  bool c : 1 = false;
  bool v : 1 = false;
  bool i : 1 = false;  // IRQ disabled
  bool f : 1 = false;  // FIQ disabled
  bool t : 1 = false;  // Thumb state
  uint8_t mode : 5 = 0;
};

struct CPUState {
  uint32_t r[16] = {};  // current mode's registers; r[15] is the PC
  CPSR cpsr{};
  uint32_t r13_bank[6] = {};    // r13 of each bank slot while it is not current
  uint32_t r14_bank[6] = {};    // r14 likewise
  uint32_t spsr_bank[6] = {};   // packed SPSR per slot; slot 0 serves User and System
  uint32_t r8_r12_usr[5] = {};  // r8..r12 of the non-FIQ modes while FIQ is current
  uint32_t r8_r12_fiq[5] = {};  // r8..r12 of FIQ while FIQ is not current
  bool thumb = false;           // always equal to cpsr.t; selects the next decoder
};

// Bank slots: 0 User and System (and any mode without a slot of its own),
// 1 FIQ, 2 IRQ, 3 Supervisor, 4 Abort, 5 Undefined.
constexpr uint32_t bank_slot(uint32_t mode) {
  switch (mode & 0x1F) {
    case kModeFiq:
      return 1;
    case kModeIrq:
      return 2;
    case kModeSupervisor:
      return 3;
    case kModeAbort:
      return 4;
    case kModeUndefined:
      return 5;
    default:
      return 0;
  }
}

// User and System have no SPSR; every other mode value counts as having one.
constexpr bool mode_has_spsr(uint32_t mode) {
  mode &= 0x1F;
  return mode != kModeUser && mode != kModeSystem;
}

constexpr uint32_t pack_cpsr(const CPSR& p) {
  return static_cast<uint32_t>(p.n) << 31 | static_cast<uint32_t>(p.z) << 30 |
         static_cast<uint32_t>(p.c) << 29 | static_cast<uint32_t>(p.v) << 28 |
         static_cast<uint32_t>(p.i) << 7 | static_cast<uint32_t>(p.f) << 6 | static_cast<uint32_t>(p.t) << 5 |
         p.mode;
}

constexpr CPSR unpack_cpsr(uint32_t word) {
  CPSR p{};
  p.n = (word >> 31) & 1;
  p.z = (word >> 30) & 1;
  p.c = (word >> 29) & 1;
  p.v = (word >> 28) & 1;
  p.i = (word >> 7) & 1;
  p.f = (word >> 6) & 1;
  p.t = (word >> 5) & 1;
  p.mode = static_cast<uint8_t>(word & 0x1F);
  return p;
}

// What an MSR leaves in a status register: the masked bytes of `value` over
// `old`. The reserved bits 23-8 (the extension and status bytes) have no
// storage behind them, so they stay zero whatever is written, and mode bit 4
// is wired high, so a control byte with it clear (0x03) still selects a
// 32-bit mode (0x13).
inline constexpr uint32_t kPsrReservedBits = 0x00FFFF00u;
inline constexpr uint32_t kPsrModeBit4 = 0x10u;

constexpr uint32_t msr_psr_value(uint32_t old, uint32_t value, uint32_t mask) {
  uint32_t next = ((value & mask) | (old & ~mask)) & ~kPsrReservedBits;
  if ((mask & 0xFFu) != 0) next |= kPsrModeBit4;
  return next;
}

}  // namespace armv4t
