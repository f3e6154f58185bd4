// The reference interpreter over the machine's own bus: an interpreted load
// must cost what the machine's wait table says, not the interpreter's
// default timing.
#include <gtest/gtest.h>

#include <cstdint>

#include "armv4t/arm_decoder.h"
#include "armv4t/cpu_state.h"
#include "armv4t/cycles.h"
#include "armv4t/interpreter.h"
#include "bus_test_support.h"
#include "gba/memory/gba_bus.h"

namespace {

TEST(InterpreterOverGbaBus, EwramLoadCostsWhatTheWaitTableSays) {
  auto bus = korvane::test::make_bus();
  RuntimeWaitTable table{};
  bus->bind_wait_table(&table);
  bus->write32(0x02000100, 0xCAFEF00D);

  // ldr r0, [r1] executed from IWRAM, where fetches cost no wait.
  const uint32_t pc = 0x03000000;
  const armv4t::Instr in = armv4t::ArmDecoder::decode(0xE5910000, pc);
  armv4t::CPUState s{};
  s.cpsr.mode = 0x1F;
  s.r[1] = 0x02000100;
  s.r[15] = pc;

  uint32_t cycles = 0;
  ASSERT_EQ(armv4t::Interpreter::step(s, *bus, in, &cycles), armv4t::StepResult::Sequential);
  EXPECT_EQ(s.r[0], 0xCAFEF00Du);

  // Word access to EWRAM is one cycle plus the table's n32 wait for page 2;
  // the load's base cost and the IWRAM fetch add nothing machine-specific.
  const int ewram_word = 1 + table.n32[2];
  ASSERT_GT(table.n32[2], 0) << "power-on EWRAM waits should be non-zero";
  EXPECT_EQ(bus->access_cycles(0x02000100, 4, false), ewram_word);
  const int fetch = bus->code_wait(pc, false, true);
  EXPECT_EQ(cycles,
            static_cast<uint32_t>(ewram_word + armv4t::instr_cycle_base(in.op) + fetch +
                                  (bus->prefetch_stall(ewram_word + 1, pc, false) - (ewram_word + 1))));
  // Power-on EWRAM: 1 + 5 for the word, 2 for the load itself.
  EXPECT_EQ(cycles, 8u);
  // And it differs from what a bus with default timing would charge.
  EXPECT_NE(cycles, 1u + static_cast<uint32_t>(armv4t::instr_cycle_base(in.op)));
  bus->bind_wait_table(nullptr);
}

}  // namespace
