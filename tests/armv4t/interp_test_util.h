// Shared set-up of the interpreter tests: a register file in a chosen mode,
// the logging bus, and one call that runs a single decoded instruction the
// way the miss path does (r15 at the instruction, Thumb state to match).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "armv4t/arm_decoder.h"
#include "armv4t/cpu_state.h"
#include "armv4t/interpreter.h"
#include "armv4t/thumb_decoder.h"
#include "logging_bus.h"

namespace armv4t_test {

using armv4t::ArmDecoder;
using armv4t::CPUState;
using armv4t::Instr;
using armv4t::Interpreter;
using armv4t::StepResult;
using armv4t::ThumbDecoder;

// Where the instructions under test sit, and a data area in work RAM. The
// logging bus mirrors 64 KiB, so the two must not overlap within it.
inline constexpr uint32_t kCode = 0x08000100;
inline constexpr uint32_t kData = 0x03000400;

struct Rig {
  CPUState s{};
  LoggingBus bus;
  uint32_t cycles = 0xDEADBEEF;

  explicit Rig(uint32_t mode = armv4t::kModeSystem) { s.cpsr.mode = static_cast<uint8_t>(mode); }

  StepResult run(const Instr& in) {
    s.r[15] = in.address;
    s.cpsr.t = in.thumb;
    s.thumb = in.thumb;
    return Interpreter::step(s, bus, in, &cycles);
  }
  StepResult arm(uint32_t word, uint32_t at = kCode) { return run(ArmDecoder::decode(word, at)); }
  StepResult thumb(uint16_t halfword, uint32_t at = kCode) { return run(ThumbDecoder::decode(halfword, at)); }

  void flags(bool n, bool z, bool c, bool v) {
    s.cpsr.n = n;
    s.cpsr.z = z;
    s.cpsr.c = c;
    s.cpsr.v = v;
  }
  uint32_t nzcv() const { return armv4t::pack_cpsr(s.cpsr) >> 28; }
};

inline ::testing::AssertionResult SameState(const CPUState& want, const CPUState& got) {
  std::ostringstream out;
  auto cmp = [&](const char* name, int i, uint32_t w, uint32_t g) {
    if (w != g)
      out << "  " << name << "[" << i << "]: want 0x" << std::hex << w << ", got 0x" << g << std::dec << "\n";
  };
  for (int i = 0; i < 16; ++i) cmp("r", i, want.r[i], got.r[i]);
  cmp("cpsr", 0, armv4t::pack_cpsr(want.cpsr), armv4t::pack_cpsr(got.cpsr));
  for (int i = 0; i < 6; ++i) {
    cmp("r13_bank", i, want.r13_bank[i], got.r13_bank[i]);
    cmp("r14_bank", i, want.r14_bank[i], got.r14_bank[i]);
    cmp("spsr_bank", i, want.spsr_bank[i], got.spsr_bank[i]);
  }
  for (int i = 0; i < 5; ++i) {
    cmp("r8_r12_usr", i, want.r8_r12_usr[i], got.r8_r12_usr[i]);
    cmp("r8_r12_fiq", i, want.r8_r12_fiq[i], got.r8_r12_fiq[i]);
  }
  cmp("thumb", 0, want.thumb, got.thumb);
  if (out.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "states differ:\n" << out.str();
}

}  // namespace armv4t_test
