// How the reference interpreter reaches a register file.
//
// The interpreter is written once, against `RegFile<S>`, and runs on two
// register files: its own `CPUState`, whose status register is a record of
// single flags, and any record laid out as the architecture packs it (the
// sixteen visible registers as `R`, the status word as `cpsr`, then the
// same bank arrays as `CPUState`), which is how the runtime keeps the
// guest's registers. Running on the runtime's record directly spares the
// copies in and out around every interpreted instruction.
//
// Both forms keep only the bits the interpreter models in the status word:
// N, Z, C, V, I, F, T and the mode. Bits 27-8 are dropped whenever a whole
// status word is written, as `unpack_cpsr` drops them.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "armv4t/cpu_state.h"

namespace armv4t {

// Bits of the architectural status word the interpreter keeps.
inline constexpr uint32_t kModelledPsrBits = 0xF00000FFu;

// Where the compiler lays bit-fields out from the lowest bit of their unit
// on a little-endian host (the Itanium and x86-64 ABIs), `CPSR` keeps N, Z,
// C and V in bits 0 to 3 of its first byte.
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KORVANE_CPSR_FLAGS_IN_LOW_BITS 1
#else
#define KORVANE_CPSR_FLAGS_IN_LOW_BITS 0
#endif

// The nibble N bit 3 .. V bit 0 of the flags stored N bit 0 .. V bit 3.
inline constexpr std::array<uint8_t, 16> kNzcvOfLowBits = [] {
  std::array<uint8_t, 16> table{};
  for (uint32_t f = 0; f < 16; ++f)
    table[f] = static_cast<uint8_t>((f & 1) << 3 | (f & 2) << 1 | (f & 4) >> 1 | (f & 8) >> 3);
  return table;
}();

// The accessors for one kind of register file. Specialised below for
// `CPUState`; a packed record gets them from `PackedRegFile`.
template <class S>
struct RegFile;

template <>
struct RegFile<CPUState> {
  static uint32_t* r(CPUState& s) { return s.r; }
  // The condition flags as one nibble: N bit 3, Z bit 2, C bit 1, V bit 0.
  static uint32_t nzcv(const CPUState& s) {
#if KORVANE_CPSR_FLAGS_IN_LOW_BITS
    return kNzcvOfLowBits[flags_low_first(s)];
#else
    return static_cast<uint32_t>(s.cpsr.n) << 3 | static_cast<uint32_t>(s.cpsr.z) << 2 |
           static_cast<uint32_t>(s.cpsr.c) << 1 | static_cast<uint32_t>(s.cpsr.v);
#endif
  }
#if KORVANE_CPSR_FLAGS_IN_LOW_BITS
  // The flags as they are stored: N bit 0, Z bit 1, C bit 2, V bit 3. Every
  // step tests its condition, and four single-bit reads cost more than the
  // rest of a simple step; the flags share the record's first byte, so one
  // read gives them.
  static uint32_t flags_low_first(const CPUState& s) {
    unsigned char low = 0;
    std::memcpy(&low, &s.cpsr, 1);
    return low & 0xFu;
  }
#endif
  static bool c(const CPUState& s) { return s.cpsr.c; }
  static void set_nz(CPUState& s, bool n, bool z) {
    s.cpsr.n = n;
    s.cpsr.z = z;
  }
  static void set_nzc(CPUState& s, bool n, bool z, bool c) {
    s.cpsr.n = n;
    s.cpsr.z = z;
    s.cpsr.c = c;
  }
  static void set_nzcv(CPUState& s, bool n, bool z, bool c, bool v) {
    s.cpsr.n = n;
    s.cpsr.z = z;
    s.cpsr.c = c;
    s.cpsr.v = v;
  }
  static uint32_t mode(const CPUState& s) { return s.cpsr.mode; }
  static bool thumb(const CPUState& s) { return s.thumb; }
  static void set_thumb(CPUState& s, bool t) {
    s.cpsr.t = t;
    s.thumb = t;
  }
  static uint32_t psr(const CPUState& s) { return pack_cpsr(s.cpsr); }
  static void set_psr(CPUState& s, uint32_t word) {
    s.cpsr = unpack_cpsr(word);
    s.thumb = s.cpsr.t;
  }
};

// Accessors for a record with the architectural layout: `R[16]`, the packed
// `cpsr`, and the bank arrays under the names `CPUState` uses.
template <class S>
struct PackedRegFile {
  static uint32_t* r(S& s) { return s.R; }
  static uint32_t nzcv(const S& s) { return s.cpsr >> 28; }
  static bool c(const S& s) { return ((s.cpsr >> 29) & 1) != 0; }
  static void set_nz(S& s, bool n, bool z) {
    s.cpsr = (s.cpsr & 0x3FFFFFFFu) | static_cast<uint32_t>(n) << 31 | static_cast<uint32_t>(z) << 30;
  }
  static void set_nzc(S& s, bool n, bool z, bool c) {
    s.cpsr = (s.cpsr & 0x1FFFFFFFu) | static_cast<uint32_t>(n) << 31 | static_cast<uint32_t>(z) << 30 |
             static_cast<uint32_t>(c) << 29;
  }
  static void set_nzcv(S& s, bool n, bool z, bool c, bool v) {
    s.cpsr = (s.cpsr & 0x0FFFFFFFu) | static_cast<uint32_t>(n) << 31 | static_cast<uint32_t>(z) << 30 |
             static_cast<uint32_t>(c) << 29 | static_cast<uint32_t>(v) << 28;
  }
  static uint32_t mode(const S& s) { return s.cpsr & 0x1F; }
  static bool thumb(const S& s) { return ((s.cpsr >> 5) & 1) != 0; }
  static void set_thumb(S& s, bool t) { s.cpsr = (s.cpsr & ~0x20u) | static_cast<uint32_t>(t) << 5; }
  static uint32_t psr(const S& s) { return s.cpsr & kModelledPsrBits; }
  static void set_psr(S& s, uint32_t word) { s.cpsr = word & kModelledPsrBits; }
};

}  // namespace armv4t
