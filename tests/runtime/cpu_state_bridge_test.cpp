// Copies between the runtime's register file and the interpreter's.
#include "runtime/cpu_state_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using armv4t::CPUState;

// Every register and bank word gets a distinct value.
ArmCpuState numbered_state(uint32_t cpsr) {
  ArmCpuState cpu{};
  uint32_t next = 0x1000;
  for (uint32_t& v : cpu.R) v = next++;
  for (uint32_t& v : cpu.r13_bank) v = next++;
  for (uint32_t& v : cpu.r14_bank) v = next++;
  for (uint32_t& v : cpu.spsr_bank) v = 0x0FFFFF00u | next++;  // bits the CPSR would lose
  for (uint32_t& v : cpu.r8_r12_usr) v = next++;
  for (uint32_t& v : cpu.r8_r12_fiq) v = next++;
  cpu.cpsr = cpsr;
  return cpu;
}

TEST(CpuStateBridge, StatusWordKeepsFlagsAndModeAndDropsBits8To27) {
  struct Case {
    uint32_t cpsr;
    uint32_t after;
  };
  const Case cases[] = {
      {0xF00000FF, 0xF00000FF},
      {0x6000001F, 0x6000001F},
      {0x0FFFFF12, 0x00000012},
      {0xFFFFFFFF, 0xF00000FF},
  };
  for (const Case& c : cases) {
    const ArmCpuState cpu = numbered_state(c.cpsr);
    CPUState state{};
    korvane::load_arm_cpu_into_interp(cpu, state);
    ArmCpuState back{};
    korvane::store_interp_into_arm_cpu(state, back);
    EXPECT_EQ(back.cpsr, c.after) << std::hex << "cpsr 0x" << c.cpsr;
  }

  CPUState state{};
  korvane::load_arm_cpu_into_interp(numbered_state(0xA00000D3), state);
  EXPECT_TRUE(state.cpsr.n);
  EXPECT_FALSE(state.cpsr.z);
  EXPECT_TRUE(state.cpsr.c);
  EXPECT_FALSE(state.cpsr.v);
  EXPECT_TRUE(state.cpsr.i);
  EXPECT_TRUE(state.cpsr.f);
  EXPECT_FALSE(state.cpsr.t);
  EXPECT_EQ(state.cpsr.mode, 0x13);
}

TEST(CpuStateBridge, ThumbFollowsTheTBitOnLoadAndIsNotReadOnStore) {
  CPUState state{};
  korvane::load_arm_cpu_into_interp(numbered_state(0x3F), state);
  EXPECT_TRUE(state.thumb);
  EXPECT_TRUE(state.cpsr.t);
  korvane::load_arm_cpu_into_interp(numbered_state(0x1F), state);
  EXPECT_FALSE(state.thumb);

  // The T field is what gets stored.
  state.cpsr.t = true;
  state.thumb = false;
  ArmCpuState cpu{};
  korvane::store_interp_into_arm_cpu(state, cpu);
  EXPECT_EQ(cpu.cpsr, 0x3Fu);
  state.cpsr.t = false;
  state.thumb = true;
  korvane::store_interp_into_arm_cpu(state, cpu);
  EXPECT_EQ(cpu.cpsr, 0x1Fu);
}

TEST(CpuStateBridge, RegistersAndBanksTravelUnchangedWhateverTheMode) {
  for (uint32_t mode : {0x10u, 0x11u, 0x12u, 0x1Fu}) {
    SCOPED_TRACE(mode);
    const ArmCpuState cpu = numbered_state(mode);
    CPUState state{};
    korvane::load_arm_cpu_into_interp(cpu, state);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(state.r[i], cpu.R[i]);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(state.r13_bank[i], cpu.r13_bank[i]);
      EXPECT_EQ(state.r14_bank[i], cpu.r14_bank[i]);
      EXPECT_EQ(state.spsr_bank[i], cpu.spsr_bank[i]);
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(state.r8_r12_usr[i], cpu.r8_r12_usr[i]);
      EXPECT_EQ(state.r8_r12_fiq[i], cpu.r8_r12_fiq[i]);
    }
    ArmCpuState back{};
    korvane::store_interp_into_arm_cpu(state, back);
    // With an architectural status word the round trip is exact, SPSR
    // words with bits 8-27 included.
    EXPECT_EQ(0, std::memcmp(&back, &cpu, sizeof cpu));
  }
}

}  // namespace
