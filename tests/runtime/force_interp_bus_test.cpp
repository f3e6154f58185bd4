// Block transfers on the interpreter's runtime bus: where it hands a whole
// run of words to the step, the result must be what the single accesses
// give (registers, memory, cycles, the idle disturbance and the access
// context), and where the table does not serve the whole run (a mirror
// wrap, a page end, I/O, an observer) the single accesses must be made.
#include "runtime/force_interp_bus.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "armv4t/arm_decoder.h"
#include "armv4t/interpreter_core.h"
#include "bound_machine.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime_iface/cpu_state_bridge.h"

namespace {

// The same accesses and tables, without the runs of words: every word of a
// block transfer is a single access.
class SingleWordBus final : public armv4t::Bus {
 public:
  static constexpr bool kWaitsFromTables = true;
  explicit SingleWordBus(korvane::ForceInterpBus& inner) : inner_(inner) {
    fetch_waits = inner.fetch_waits;
    data_waits_from_fetch_tables = true;
    prefetch_enabled = inner.prefetch_enabled;
  }
  uint8_t read8(uint32_t a) override { return inner_.read8(a); }
  uint16_t read16(uint32_t a) override { return inner_.read16(a); }
  uint32_t read32(uint32_t a) override { return inner_.read32(a); }
  void write8(uint32_t a, uint8_t v) override { inner_.write8(a, v); }
  void write16(uint32_t a, uint16_t v) override { inner_.write16(a, v); }
  void write32(uint32_t a, uint32_t v) override { inner_.write32(a, v); }
  int access_cycles(uint32_t a, uint8_t size, bool seq) const override {
    return inner_.access_cycles(a, size, seq);
  }
  int code_wait(uint32_t pc, bool thumb, bool seq) const override { return inner_.code_wait(pc, thumb, seq); }
  int prefetch_stall(int cycles, uint32_t pc, bool thumb) override {
    return inner_.prefetch_stall(cycles, pc, thumb);
  }

 private:
  korvane::ForceInterpBus& inner_;
};

static_assert(armv4t::core::Exec<ArmCpuState>::has_word_runs<korvane::ForceInterpBus>());
static_assert(!armv4t::core::Exec<ArmCpuState>::has_word_runs<SingleWordBus>());

struct Outcome {
  uint32_t regs[16];
  uint32_t cycles;
  armv4t::StepResult result;
  uint64_t epoch;
  bool written;
  uint32_t open_bus_pc;
  uint32_t memory[20];
};

constexpr uint32_t kCode = 0x08000200;

template <class B>
Outcome run(korvane::test::BoundMachine& m, B& bus, uint32_t word, uint32_t base, uint32_t area) {
  for (uint32_t i = 0; i < 20; ++i) m.bus->write32(area + 4 * i, 0x1000 * i + 0x11);
  g_cpu = ArmCpuState{};
  g_cpu.cpsr = 0x1F;
  for (uint32_t i = 0; i < 15; ++i) g_cpu.R[i] = 0xA0 + i;
  g_cpu.R[4] = base;
  g_cpu.R[15] = kCode;
  m.bus->open_bus_pc = 0;
  Outcome o{};
  const uint64_t epoch = g_idle_disturb_epoch;
  g_idle_memory_written = 0;
  const armv4t::Instr in = armv4t::ArmDecoder::decode(word, kCode);
  o.result = armv4t::core::Exec<ArmCpuState>::step(g_cpu, bus, in, &o.cycles);
  o.epoch = g_idle_disturb_epoch - epoch;
  o.written = g_idle_memory_written != 0;
  o.open_bus_pc = m.bus->open_bus_pc;
  for (uint32_t i = 0; i < 16; ++i) o.regs[i] = g_cpu.R[i];
  for (uint32_t i = 0; i < 20; ++i) o.memory[i] = m.bus->read32(area + 4 * i);
  return o;
}

TEST(ForceInterpBus, BlockTransfersGiveWhatSingleWordsGive) {
  struct Case {
    const char* what;
    uint32_t word;  // base register r4
    uint32_t base;
    uint32_t area;  // 80 bytes checked from here
  };
  const Case cases[] = {
      {"ldmia work RAM", 0xE8B4000F, 0x03000100, 0x03000100},
      {"stmdb work RAM, base in the list", 0xE92400FF, 0x03000140, 0x03000100},
      {"ldmib external work RAM", 0xE9B41C03, 0x02000400, 0x02000400},
      {"stmia across the work RAM mirror wrap", 0xE8A4001F, 0x03007FF8, 0x03007FF8},
      {"ldmia across the work RAM mirror wrap", 0xE8B4001F, 0x03007FF8, 0x03007FF8},
      {"stmia over the end of the page", 0xE8A4000F, 0x02FFFFF8, 0x02FFFFF8},
      {"stmia to palette RAM", 0xE8A4003F, 0x05000010, 0x05000010},
      {"ldmda from palette RAM", 0xE8340030, 0x05000040, 0x05000010},
      {"ldmia from I/O", 0xE8940003, 0x04000008, 0x04000008},
      {"ldmia from ROM", 0xE8940070, 0x08000000, 0x03000000},
  };
  korvane::test::BoundMachine m;
  for (const Case& c : cases) {
    korvane::ForceInterpBus runs(m.bus);
    SingleWordBus singles(runs);
    const Outcome want = run(m, singles, c.word, c.base, c.area);
    const Outcome got = run(m, runs, c.word, c.base, c.area);
    EXPECT_EQ(got.result, want.result) << c.what;
    EXPECT_EQ(got.cycles, want.cycles) << c.what;
    EXPECT_EQ(got.epoch, want.epoch) << c.what;
    EXPECT_EQ(got.written, want.written) << c.what;
    EXPECT_EQ(got.open_bus_pc, want.open_bus_pc) << c.what;
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(got.regs[i], want.regs[i]) << c.what << " r" << i;
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(got.memory[i], want.memory[i]) << c.what << " word " << i;
  }
}

}  // namespace
