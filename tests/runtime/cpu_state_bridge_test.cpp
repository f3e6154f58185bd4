// Copies between the runtime's register file and the interpreter's, and
// the interpreter stepping on the runtime's register file directly.
#include "runtime_iface/cpu_state_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"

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

// 64 KiB mirrored over the whole space, with timing that depends on the
// address, the size and the order, so a wrong question shows in the cycles.
// Records every write.
class RecordingBus : public armv4t::Bus {
 public:
  explicit RecordingBus(uint32_t seed) : mem_(0x10000) {
    std::mt19937 fill(seed);
    for (uint8_t& b : mem_) b = static_cast<uint8_t>(fill());
    for (int page = 0; page < 16; ++page) {
      n16_[page] = static_cast<uint8_t>(page % 5);
      s16_[page] = static_cast<uint8_t>(page % 3);
      n32_[page] = static_cast<uint8_t>(page % 7);
      s32_[page] = static_cast<uint8_t>(page % 4);
    }
  }
  // Answers the fetch waits from its tables without the virtual call.
  void use_fetch_tables() { fetch_waits = {n16_, s16_, n32_, s32_}; }

  uint8_t read8(uint32_t a) override { return mem_[a & 0xFFFF]; }
  uint16_t read16(uint32_t a) override { return static_cast<uint16_t>(read8(a) | read8(a + 1) << 8); }
  uint32_t read32(uint32_t a) override { return read16(a) | static_cast<uint32_t>(read16(a + 2)) << 16; }
  void write8(uint32_t a, uint8_t v) override {
    mem_[a & 0xFFFF] = v;
    writes.push_back(a ^ v);
  }
  void write16(uint32_t a, uint16_t v) override {
    write8(a, static_cast<uint8_t>(v));
    write8(a + 1, static_cast<uint8_t>(v >> 8));
  }
  void write32(uint32_t a, uint32_t v) override {
    write16(a, static_cast<uint16_t>(v));
    write16(a + 2, static_cast<uint16_t>(v >> 16));
  }
  int access_cycles(uint32_t a, uint8_t size, bool seq) const override {
    return 1 + static_cast<int>((a >> 24) % 3) + size / 2 + (seq ? 0 : 1);
  }
  int code_wait(uint32_t pc, bool thumb, bool seq) const override {
    if (pc > 0x0FFFFFFF) return 0;
    const uint8_t* t = thumb ? (seq ? s16_ : n16_) : (seq ? s32_ : n32_);
    return t[pc >> 24];
  }
  int prefetch_stall(int cycles, uint32_t pc, bool thumb) override {
    return cycles + static_cast<int>((pc >> 4) & 1) - (thumb ? 1 : 0);
  }

  std::vector<uint32_t> writes;

 private:
  std::vector<uint8_t> mem_;
  uint8_t n16_[16], s16_[16], n32_[16], s32_[16];
};

// The interpreter on the runtime's register file does what it does on its
// own: over random ARM and Thumb instructions in random modes, with random
// registers, flags and the unmodelled status bits set, both give the same
// registers, banks, status word, result, cycles and writes. The second bus
// reads the fetch waits from its tables, the first asks for them.
TEST(CpuStateBridge, SteppingTheRuntimeRegisterFileMatchesTheInterpreterState) {
  const uint32_t seed = 0x5EED40u;
  std::printf("seed 0x%X\n", seed);
  std::mt19937 rng(seed);
  const uint32_t modes[] = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F};
  const uint32_t pages[] = {0x00000000, 0x02000000, 0x03000000, 0x08000000, 0x0D000000};
  // One pair of buses for every case: as long as the two steps agree, their
  // memories stay equal.
  RecordingBus asked(seed);
  RecordingBus tables(seed);
  tables.use_fetch_tables();
  for (int i = 0; i < 20000; ++i) {
    ArmCpuState cpu{};
    for (uint32_t& v : cpu.R) v = (rng() & 3) == 0 ? pages[rng() % 5] + (rng() & 0xFFFF) : rng();
    for (uint32_t& v : cpu.r13_bank) v = rng();
    for (uint32_t& v : cpu.r14_bank) v = rng();
    for (uint32_t& v : cpu.spsr_bank) v = (rng() & 0xF00000FFu) | modes[rng() % 7];
    for (uint32_t& v : cpu.r8_r12_usr) v = rng();
    for (uint32_t& v : cpu.r8_r12_fiq) v = rng();
    const bool thumb = (i & 1) != 0;
    const uint32_t address = pages[rng() % 5] + (rng() & 0xFFFC) + (thumb ? 2 * (rng() & 1) : 0);
    cpu.cpsr = (rng() & 0xFFFFFF00u) | (rng() & 0xC0) | (thumb ? 0x20u : 0u) | modes[rng() % 7];
    cpu.R[15] = address;
    const uint32_t word = rng();
    const armv4t::Instr in = thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(word), address)
                                   : armv4t::ArmDecoder::decode(word, address);
    SCOPED_TRACE(testing::Message() << "case " << i << std::hex << " word 0x" << word << " cpsr 0x"
                                    << cpu.cpsr);

    CPUState state{};
    korvane::load_arm_cpu_into_interp(cpu, state);
    asked.writes.clear();
    tables.writes.clear();
    uint32_t want_cycles = 0;
    const armv4t::StepResult want = armv4t::Interpreter::step(state, asked, in, &want_cycles);
    ArmCpuState expected{};
    korvane::store_interp_into_arm_cpu(state, expected);

    uint32_t got_cycles = 0;
    const armv4t::StepResult got = korvane::interp_step(cpu, tables, in, &got_cycles);

    ASSERT_EQ(got, want);
    ASSERT_EQ(got_cycles, want_cycles);
    ASSERT_EQ(tables.writes, asked.writes);
    ASSERT_EQ(0, std::memcmp(&cpu, &expected, sizeof cpu)) << "register files differ";
  }
}

}  // namespace
