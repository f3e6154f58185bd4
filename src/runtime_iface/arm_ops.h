// Inline forms of the condition, flag and shift helpers for runtime code.
// The exported C functions of runtime_iface.h are thin wrappers over these,
// so both always agree. They run once per emulated instruction: no branches
// where a mask will do, no allocation, and nothing touched but g_cpu.cpsr.
#pragma once

#include <bit>
#include <cstdint>

#include "base/memory_map.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane::arm {

inline constexpr uint32_t kFlagN = base::kCpsrN;
inline constexpr uint32_t kFlagZ = base::kCpsrZ;
inline constexpr uint32_t kFlagC = base::kCpsrC;
inline constexpr uint32_t kFlagV = base::kCpsrV;
inline constexpr uint32_t kFlagI = base::kCpsrI;
inline constexpr uint32_t kFlagF = base::kCpsrF;
inline constexpr uint32_t kFlagT = base::kCpsrT;
inline constexpr uint32_t kModeMask = base::kCpsrModeMask;

// Bit i of the entry for a condition says whether it passes for NZCV = i
// (N in bit 3, Z bit 2, C bit 1, V bit 0); one shift and mask per test.
inline constexpr uint16_t kCondTable[16] = {
    0xF0F0,  // EQ  Z
    0x0F0F,  // NE  !Z
    0xCCCC,  // CS  C
    0x3333,  // CC  !C
    0xFF00,  // MI  N
    0x00FF,  // PL  !N
    0xAAAA,  // VS  V
    0x5555,  // VC  !V
    0x0C0C,  // HI  C && !Z
    0xF3F3,  // LS  !C || Z
    0xAA55,  // GE  N == V
    0x55AA,  // LT  N != V
    0x0A05,  // GT  !Z && N == V
    0xF5FA,  // LE  Z || N != V
    0xFFFF,  // AL
    0x0000,  // never
};

inline bool cond_passes(uint32_t cond) { return (kCondTable[cond & 0xF] >> (g_cpu.cpsr >> 28)) & 1u; }

inline uint32_t nz_bits(uint32_t result) {
  return (result & kFlagN) | (static_cast<uint32_t>(result == 0) << 30);
}

inline uint32_t set_nz(uint32_t result) {
  return g_cpu.cpsr = (g_cpu.cpsr & ~(kFlagN | kFlagZ)) | nz_bits(result);
}

inline uint32_t set_nzc_logic(uint32_t result, uint32_t carry) {
  return g_cpu.cpsr = (g_cpu.cpsr & ~(kFlagN | kFlagZ | kFlagC)) | nz_bits(result) |
                      (static_cast<uint32_t>(carry != 0) << 29);
}

inline uint32_t write_nzcv(uint32_t result, uint32_t c, uint32_t v) {
  return g_cpu.cpsr = (g_cpu.cpsr & 0x0FFFFFFFu) | nz_bits(result) | (c << 29) | (v << 28);
}

inline uint32_t set_nzcv_add(uint32_t a, uint32_t b, uint32_t result) {
  return write_nzcv(result, result < a, (~(a ^ b) & (a ^ result)) >> 31);
}

inline uint32_t set_nzcv_adc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  uint64_t sum = uint64_t{a} + b + carry_in;
  return write_nzcv(result, static_cast<uint32_t>(sum >> 32) & 1u, (~(a ^ b) & (a ^ result)) >> 31);
}

inline uint32_t set_nzcv_sub(uint32_t a, uint32_t b, uint32_t result) {
  return write_nzcv(result, a >= b, ((a ^ b) & (a ^ result)) >> 31);
}

inline uint32_t set_nzcv_sbc(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t result) {
  uint64_t sum = uint64_t{a} + uint64_t{~b} + carry_in;
  return write_nzcv(result, static_cast<uint32_t>(sum >> 32) & 1u, ((a ^ b) & (a ^ result)) >> 31);
}

// Writes the shifter carry-out when asked to and the amount is not 0.
inline void shifter_carry(uint32_t carry, uint32_t amount, int set_carry) {
  uint32_t write = 0u - static_cast<uint32_t>((set_carry != 0) & (amount != 0));
  g_cpu.cpsr = (g_cpu.cpsr & ~(kFlagC & write)) | ((carry << 29) & write);
}

// The shifts widen to 64 bits so that amounts 32 and above need no special
// case: past 33 (or 32 for ASR) every amount gives the same value and carry,
// and amount 0 falls out as the value unchanged.
inline uint32_t shift_lsl(uint32_t value, uint32_t amount, int set_carry) {
  uint32_t n = amount < 33 ? amount : 33;
  uint64_t wide = uint64_t{value} << n;
  shifter_carry(static_cast<uint32_t>(wide >> 32) & 1u, amount, set_carry);
  return static_cast<uint32_t>(wide);
}

inline uint32_t shift_lsr(uint32_t value, uint32_t amount, int set_carry) {
  uint32_t n = amount < 33 ? amount : 33;
  // Bit 0 of `wide` is the last bit shifted out.
  uint64_t wide = (uint64_t{value} << 1) >> n;
  shifter_carry(static_cast<uint32_t>(wide) & 1u, amount, set_carry);
  return static_cast<uint32_t>(wide >> 1);
}

inline uint32_t shift_asr(uint32_t value, uint32_t amount, int set_carry) {
  uint32_t n = amount < 32 ? amount : 32;
  int64_t wide = (static_cast<int64_t>(static_cast<int32_t>(value)) * 2) >> n;
  shifter_carry(static_cast<uint32_t>(wide) & 1u, amount, set_carry);
  return static_cast<uint32_t>(wide >> 1);
}

inline uint32_t shift_ror(uint32_t value, uint32_t amount, int set_carry) {
  uint32_t result = std::rotr(value, static_cast<int>(amount & 31u));
  shifter_carry(result >> 31, amount, set_carry);
  return result;
}

}  // namespace korvane::arm
