/*
 * Checks the ways guest code reaches memory against each other and against the bus object itself.
 * The bus_* entry points are held to the bus's own reads and its access counters. The inline mem_*
 * helpers are then held to the entry points for value, cost and side effects, and the last tests
 * hold the translated prefetch correction to the interpreter's. Nearly everything under test lives
 * in process-wide state (the CPU registers, the wait table, pending cycles, idle bookkeeping,
 * hooks), so a test binds a machine or resets the globals first and puts back what it switched on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "bound_machine.h"
#include "gba/memory/gba_bus.h"
#include "gba/memory/wait_states.h"
#include "platform/env_switch.h"
#include "runtime/runtime_bind.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"
#include "support/scoped_env.h"

namespace {

using korvane::test::BoundMachine;
using korvane::test::ppu_position;
using korvane::test::WriteRecorder;

constexpr uint32_t kKeyInput = 0x04000130;
constexpr uint32_t kIme = 0x04000208;
constexpr uint32_t kWaitcnt = 0x04000204;

// Compares raw bytes, so every field takes part, the prefetch head included, and not just the ones
// a test names.
bool same_table(const RuntimeWaitTable& a, const RuntimeWaitTable& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// An access is served directly only if all its bytes lie inside the block. A word at 0x0203FFFC
// ends exactly at the 256 KB limit and stays direct; one at 0x0203FFFD would need a byte past the
// end, so it goes to the bus. The bus's access counters tell the two paths apart.
TEST(BusBridge, WorkRamAccessesThatRunPastTheBlockEndGoToTheBus) {
  struct Case {
    uint32_t address;
    int width;
    bool via_bus;
  };
  const Case cases[] = {
      {0x0203FFFC, 4, false},
      {0x0203FFFD, 4, true},
      {0x0203FFFE, 4, true},
      {0x0203FFFF, 4, true},
      {0x03007FFC, 4, false},
      {0x03007FFD, 4, true},
      {0x03007FFE, 4, true},
      {0x03007FFF, 4, true},
      {0x0203FFFE, 2, false},
      {0x0203FFFF, 2, true},
      {0x03007FFF, 2, true},
      {0x0203FFFF, 1, false},
      // Mirrors land on the same offsets.
      {0x0207FFFD, 4, true},
      {0x0300FFFC, 4, false},
  };
  BoundMachine m;
  // The two blocks get different strides, and neighbouring bytes differ, so a read from a shifted
  // offset or from the other block is likely to show as a wrong value.
  for (std::size_t i = 0; i < m.bus->ewram.size(); ++i) m.bus->ewram[i] = static_cast<uint8_t>(i * 13 + 5);
  for (std::size_t i = 0; i < m.bus->iwram.size(); ++i) m.bus->iwram[i] = static_cast<uint8_t>(i * 29 + 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address << " width " << c.width);
    m.bus->reads = 0;
    uint32_t got = 0;
    uint32_t want = 0;
    if (c.width == 4) {
      got = bus_read_u32(c.address);
      // The qualified call skips the counting override and runs the base class read, so fetching
      // the expected value does not add to the count checked below.
      want = m.bus->gba::GbaBus::read32(c.address);
    } else if (c.width == 2) {
      got = bus_read_u16(c.address);
      want = m.bus->gba::GbaBus::read16(c.address);
    } else {
      got = bus_read_u8(c.address);
      want = m.bus->gba::GbaBus::read8(c.address);
    }
    EXPECT_EQ(m.bus->reads, c.via_bus ? 1 : 0);
    if (c.via_bus) {
      EXPECT_EQ(got, want);
    }

    m.bus->writes = 0;
    // The writes change the pattern for later cases. That does no harm, because got and want are
    // read back to back before the write of their own case.
    if (c.width == 4) bus_write_u32(c.address, 0xA1B2C3D4);
    if (c.width == 2) bus_write_u16(c.address, 0xA1B2);
    if (c.width == 1) bus_write_u8(c.address, 0xA1);
    EXPECT_EQ(m.bus->writes, c.via_bus ? 1 : 0);
  }
}

// An unaligned access gives the little-endian bytes at the address itself, not a rotated aligned
// word. At offset 1 the bytes 21 32 43 54 make 0x54433221, where rotating the aligned word
// 0x43322110 would give 0x10433221.
TEST(BusBridge, UnalignedWorkRamReadsReturnTheBytesAtTheAddress) {
  BoundMachine m;
  const uint8_t bytes[] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65};
  std::memcpy(m.bus->ewram.data(), bytes, sizeof bytes);
  std::memcpy(m.bus->iwram.data() + 0x100, bytes, sizeof bytes);
  EXPECT_EQ(bus_read_u32(0x02000001), 0x54433221u);
  EXPECT_EQ(bus_read_u16(0x02000003), 0x5443u);
  EXPECT_EQ(bus_read_u32(0x03000102), 0x65544332u);

  // The four bytes land at 0x11 to 0x14, lowest first. The zero checks at 0x10 and 0x15 show that
  // neither neighbour was touched.
  bus_write_u32(0x02000011, 0xDDCCBBAA);
  EXPECT_EQ(m.bus->ewram[0x11], 0xAA);
  EXPECT_EQ(m.bus->ewram[0x14], 0xDD);
  EXPECT_EQ(m.bus->ewram[0x10], 0x00);
  EXPECT_EQ(m.bus->ewram[0x15], 0x00);
}

TEST(BusBridge, WorkRamWritesReachTheBusOnlyWhileAnObserverIsAttached) {
  BoundMachine m;
  WriteRecorder observer;

  bus_write_u32(0x03000040, 0x11223344);
  EXPECT_EQ(m.bus->writes, 0);
  EXPECT_EQ(bus_read_u32(0x03000040), 0x11223344u);

  // With an observer attached a work RAM write has to take the bus path, since that is where the
  // old and new values are reported. The halfword replaces 0x3344, so the word becomes 0x11225566.
  m.bus->set_write_observer(&observer);
  bus_write_u16(0x03000040, 0x5566);
  EXPECT_EQ(m.bus->writes, 1);
  ASSERT_EQ(observer.writes.size(), 1u);
  EXPECT_EQ(observer.writes[0].old_value, 0x3344u);
  EXPECT_EQ(observer.writes[0].new_value, 0x5566u);
  // Reads keep the direct path with an observer attached.
  m.bus->reads = 0;
  EXPECT_EQ(bus_read_u32(0x03000040), 0x11225566u);
  EXPECT_EQ(m.bus->reads, 0);
  // The observer is destroyed before the machine, being declared after it, so it is detached here
  // to keep the bus from holding a dangling pointer.
  m.bus->set_write_observer(nullptr);
}

// Reads bump the epoch where the value could change without a guest store, such as devices, and
// leave it alone for BIOS, ROM and work RAM. Writes are split differently: outside I/O they raise
// a flag, in I/O they bump the epoch.
TEST(BusBridge, DisturbEpochFollowsWhatAnIdleLoopCouldNotice) {
  struct Case {
    uint32_t address;
    bool bumps;
  };
  // The GPIO window is offsets 0xC0 to 0xCB, and the address passed in decides. A halfword read at
  // 0xBF does not count although its second byte would be at 0xC0.
  const Case cases[] = {
      {0x080000C4, true},                                             // GPIO window
      {0x080000C0, true},  {0x080000CB, true},  {0x0A0000C4, true},   // window in a ROM mirror
      {0x080000BF, false}, {0x080000CC, false}, {0x08000100, false},  // plain ROM
      {0x03000000, false}, {0x02000000, false}, {0x00000100, false},  // BIOS
      {0x05000000, true},  {0x06000000, true},  {0x07000000, true},
      {0x0E000000, true},  {0x00004000, true},  // unmapped above the BIOS
      {0x04000006, true},                       // I/O
  };
  BoundMachine m;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address);
    const uint64_t before = g_idle_disturb_epoch;
    bus_read_u16(c.address);
    EXPECT_EQ(g_idle_disturb_epoch - before, c.bumps ? 1u : 0u);
  }
  // Every write outside the I/O registers sets the written flag instead,
  // work RAM and ROM included; an I/O write counts in the epoch.
  for (uint32_t address : {0x03000000u, 0x02000000u, 0x06000000u, 0x08000100u, 0x0E000000u}) {
    SCOPED_TRACE(::testing::Message() << std::hex << address);
    // The flag holds 1 however many writes were made, so it is cleared before each width.
    // Otherwise the byte write would hide a halfword or word path that forgot to set it.
    g_idle_memory_written = 0;
    const uint64_t before = g_idle_disturb_epoch;
    bus_write_u8(address, 1);
    EXPECT_EQ(g_idle_memory_written, 1u);
    g_idle_memory_written = 0;
    bus_write_u16(address, 1);
    EXPECT_EQ(g_idle_memory_written, 1u);
    g_idle_memory_written = 0;
    bus_write_u32(address, 1);
    EXPECT_EQ(g_idle_memory_written, 1u);
    EXPECT_EQ(g_idle_disturb_epoch, before);
  }
  g_idle_memory_written = 0;
  const uint64_t before = g_idle_disturb_epoch;
  bus_write_u16(0x04000010, 1);
  EXPECT_EQ(g_idle_disturb_epoch - before, 1u);
  EXPECT_EQ(g_idle_memory_written, 0u);
}

TEST(BusBridge, ReadsFromUnmappedHighSpaceAreTracedAsKindEight) {
  korvane::test::ScopedEnv env{{"KORVANE_ABORT_ON_MEM_READ_HIGH", nullptr},
                               {"KORVANE_RUNTIME_TRACE", nullptr}};
  BoundMachine m;
  runtime_trace_reset();
  // Tracing is switched on after the reset, so it is on whatever the reset leaves in the flag. The
  // program counter set next must come back in the traced entry.
  g_runtime_trace_enabled = 1;
  g_cpu.R[15] = 0x08000222;

  // These three reads lie below 0x0E000000 (the last address before it, an I/O register and work
  // RAM) and must leave no entry.
  bus_read_u16(0x0DFFFFFF);
  bus_read_u32(0x04000130);
  bus_read_u8(0x03000000);
  RuntimeTraceEntry none[2]{};
  EXPECT_EQ(runtime_trace_copy_recent(none, 2), 0u);

  const uint32_t value = bus_read_u8(0x0E000000);
  // There is room for two entries, so a count of one proves that the read was recorded once and
  // not twice.
  RuntimeTraceEntry out[2]{};
  ASSERT_EQ(runtime_trace_copy_recent(out, 2), 1u);
  EXPECT_EQ(out[0].kind, korvane::kTraceMemRead);
  EXPECT_EQ(out[0].pc, 0x08000222u);
  EXPECT_EQ(out[0].addr, 0x0E000000u);
  EXPECT_EQ(out[0].value, value & 0xFF);
  EXPECT_EQ(out[0].aux, 1u);

  g_runtime_trace_enabled = 0;
  runtime_trace_reset();
  // Cleared a second time, so tracing ends up off even if the reset sets the flag again.
  g_runtime_trace_enabled = 0;
}

// The bookkeeping goes on with no bus bound. The I/O read still records its address, width and
// program counter and takes the epoch from 0 to 1, the I/O write takes it to 2, and the work RAM
// write sets the written flag although its value goes nowhere. An access costs one cycle.
TEST(BusBridge, WithoutABusReadsAreZeroAndWritesVanish) {
  korvane::test::reset_runtime_globals();
  g_cpu.R[15] = 0x080004A0;

  EXPECT_EQ(bus_read_u32(kKeyInput), 0u);
  EXPECT_EQ(g_last_mmio_read_addr, kKeyInput);
  EXPECT_EQ(g_last_mmio_read_width, 4u);
  EXPECT_EQ(g_last_mmio_read_pc, 0x080004A0u);
  EXPECT_EQ(g_idle_disturb_epoch, 1u);

  EXPECT_EQ(bus_read_u16(0x02000000), 0u);
  EXPECT_EQ(bus_read_u8(0x08000000), 0u);
  bus_write_u32(0x02000000, 5);
  bus_write_u16(kIme, 1);
  EXPECT_EQ(g_idle_disturb_epoch, 2u);
  EXPECT_EQ(g_idle_memory_written, 1u);
  EXPECT_EQ(runtime_mem_cycles(0x08000000, 4, 0), 1u);
}

TEST(BusBridge, ReadOverrideSeesEveryReadAndReplacesTheValueUnmasked) {
  BoundMachine m;
  m.bus->ewram[8] = 0x7E;
  // Static, because the hook is a plain function pointer and a lambda converted to one cannot
  // capture locals.
  static uint32_t seen[4];
  g_runtime_bus_read_override = [](uint32_t pc, uint32_t address, uint32_t width, uint32_t value,
                                   uint32_t* out) {
    seen[0] = pc;
    seen[1] = address;
    seen[2] = width;
    seen[3] = value;
    *out = 0x12345678;
    // The hook fills the output even when it declines, so the later read also proves that the
    // output is ignored unless the hook returns true.
    return address == 0x02000008;
  };
  g_cpu.R[15] = 0x0800ABCC;
  // The byte read returns all 32 bits of the replacement, so a hook has to supply a value already
  // cut to the width it wants. The hook itself was shown the real byte, 0x7E.
  EXPECT_EQ(bus_read_u8(0x02000008), 0x12345678u);
  EXPECT_EQ(seen[0], 0x0800ABCCu);
  EXPECT_EQ(seen[2], 1u);
  EXPECT_EQ(seen[3], 0x7Eu);
  // Declined: the bus's value stands.
  m.bus->iwram[0] = 0x44;
  EXPECT_EQ(bus_read_u16(0x03000000), 0x44u);
  EXPECT_EQ(seen[1], 0x03000000u);
}

// A register may depend on the current device time, so cycles owed are run before the access. The
// display moves to 400 on the read and to 500 on the write, and the pending count drops to zero
// each time.
TEST(BusBridge, IoAccessesBringTheDevicesUpToDateFirst) {
  BoundMachine m;
  g_pending_cycles = 400;
  bus_read_u16(0x04000006);
  EXPECT_EQ(g_pending_cycles, 0u);
  EXPECT_EQ(ppu_position(*m.ppu), 400u);

  g_pending_cycles = 100;
  bus_write_u16(kIme, 0);
  EXPECT_EQ(g_pending_cycles, 0u);
  EXPECT_EQ(ppu_position(*m.ppu), 500u);

  // Work RAM and ROM never catch up.
  g_pending_cycles = 100;
  // The same 100 pending cycles must survive all three accesses, and they are still pending for
  // the session check that follows.
  bus_read_u32(0x02000000);
  bus_write_u32(0x03000000, 0);
  bus_read_u16(0x08000000);
  EXPECT_EQ(g_pending_cycles, 100u);

  // Nor does the multiplayer session, which schedules devices itself.
  korvane::runtime_session_execution(true);
  bus_read_u16(0x04000006);
  EXPECT_EQ(g_pending_cycles, 100u);
  // Session execution is a global mode, so it is switched off again for whatever runs next.
  korvane::runtime_session_execution(false);
}

TEST(BusBridge, IoWriteResynchronisesTheHorizonOnlyOutsideSessionExecution) {
  BoundMachine m;
  // A marker value no real horizon is expected to equal. If it survives the write, the budget was
  // not recomputed. The IME check shows that the write itself still took effect during session
  // execution.
  g_event_budget = 99999;
  korvane::runtime_session_execution(true);
  bus_write_u16(kIme, 1);
  EXPECT_EQ(g_event_budget, 99999);
  EXPECT_EQ(m.io().ime(), 1u);

  korvane::runtime_session_execution(false);
  bus_write_u16(kIme, 0);
  // At power-on the nearest event is the sound unit's sample event (its
  // accumulator starts full) or, failing that, the first H-blank.
  const int64_t horizon =
      std::min<int64_t>(m.ppu->cycles_until_next_event(), m.bus->audio.cycles_until_next_shared_event());
  // The budget becomes the distance to whichever event comes first, display or sound, so
  // translated code cannot run past it.
  EXPECT_EQ(g_event_budget, horizon);
  EXPECT_EQ(m.io().ime(), 0u);
}

// The bus needs to know where the CPU is executing to answer open-bus and BIOS reads. Even a work
// RAM read, which is served directly, refreshes that context. Bit 5 of the status register selects
// Thumb, so 0x3F gives true and 0x1F gives false.
TEST(BusBridge, ReadsSetTheAccessContextFromTheProgramCounter) {
  BoundMachine m;
  g_cpu.R[15] = 0x00000180;
  g_cpu.cpsr = 0x3F;
  bus_read_u32(0x03000000);
  EXPECT_EQ(m.bus->open_bus_pc, 0x180u);
  EXPECT_TRUE(m.bus->bios_readable);
  EXPECT_TRUE(m.bus->open_bus_thumb);

  g_cpu.R[15] = 0x08000300;
  g_cpu.cpsr = 0x1F;
  bus_read_u16(0x05000000);
  EXPECT_EQ(m.bus->open_bus_pc, 0x08000300u);
  EXPECT_FALSE(m.bus->bios_readable);
  EXPECT_FALSE(m.bus->open_bus_thumb);

  // Writes leave it alone.
  g_cpu.R[15] = 0x00000010;
  // The program counter now points into the BIOS, so a write that refreshed the context would
  // replace 0x08000300 with 0x10.
  bus_write_u16(0x05000000, 1);
  EXPECT_EQ(m.bus->open_bus_pc, 0x08000300u);
}

// While bound, the bus keeps its waits in the global table that translated code reads. Unbinding
// has to hand the values back to the bus, restore the power-on table and clear the RAM pointers,
// or translated code would go on using a machine that is no longer active.
TEST(BusBridge, BindingInstallsCodeViewsAndUnbindingRestoresPowerOnWaits) {
  BoundMachine m;
  EXPECT_EQ(g_runtime_ram_code_ram[0], m.bus->ewram.data());
  EXPECT_EQ(g_runtime_ram_code_ram[1], m.bus->iwram.data());
  EXPECT_EQ(g_runtime_ram_code_view, g_runtime_ram_code_ram_view);
  m.bus->iwram[0x20] = 0xE1;
  EXPECT_EQ(g_runtime_ram_code_view(0x03000020, 4), m.bus->iwram.data() + 0x20);

  // Bit 14 of this value turns the cartridge prefetch on, which is the field checked here and
  // again after unbinding.
  bus_write_u16(kWaitcnt, 0x4317);
  EXPECT_FALSE(same_table(g_runtime_waits, gba::kWaitsPowerOn));
  EXPECT_EQ(g_runtime_waits.prefetch_enabled, 1u);

  korvane::runtime_unbind();
  EXPECT_TRUE(same_table(g_runtime_waits, gba::kWaitsPowerOn));
  EXPECT_EQ(g_runtime_ram_code_ram[0], nullptr);
  EXPECT_EQ(g_runtime_ram_code_ram[1], nullptr);
  EXPECT_EQ(g_runtime_ram_code_view(0x03000020, 4), nullptr);
  EXPECT_EQ(korvane::active_bus(), nullptr);
  // The old bus keeps its own values and no longer writes into the global.
  EXPECT_EQ(m.bus->own_waits.prefetch_enabled, 1u);
  // Turning prefetch off on the unbound bus must change its own table only. The global one has to
  // stay at power-on.
  m.bus->write16(kWaitcnt, 0x0000);
  EXPECT_TRUE(same_table(g_runtime_waits, gba::kWaitsPowerOn));
  EXPECT_EQ(m.bus->own_waits.prefetch_enabled, 0u);
}

TEST(BusBridge, CostsComeFromTheBoundBus) {
  BoundMachine m;
  EXPECT_EQ(runtime_mem_cycles(0x02000000, 4, 0),
            static_cast<uint32_t>(m.bus->access_cycles(0x02000000, 4, false)));
  EXPECT_EQ(runtime_mem_cycles(0x08000000, 2, 1),
            static_cast<uint32_t>(m.bus->access_cycles(0x08000000, 2, true)));
  // Only the low byte of the size counts.
  EXPECT_EQ(runtime_mem_cycles(0x08000000, 0x104, 0),
            static_cast<uint32_t>(m.bus->access_cycles(0x08000000, 4, false)));
  // The signed form stops early on leading ones as well as zeros: 0xFFFFFF80 has 24 of them, so it
  // takes 1 cycle plus the base of 1. The unsigned form sees a full top byte and takes 4 plus 1.
  EXPECT_EQ(runtime_mul_cycles(0xFFFFFF80, 1, 1), 2u);
  EXPECT_EQ(runtime_mul_cycles(0xFFFFFF80, 0, 1), 5u);
}

// Translated code's inline multiplier cost against the call, at every byte
// boundary of the multiplier from both sides, signed and unsigned, and over
// a seeded spread of values.
TEST(BusBridge, InlineMultiplierCostMatchesTheCall) {
  std::vector<uint32_t> values;
  for (uint32_t shift = 0; shift < 32; ++shift) {
    const uint32_t bit = 1u << shift;
    // For shift 8 this adds 0xFF, 0x100 and 0x101, which sit on both sides of the one-byte limit,
    // and their negative counterparts 0xFFFFFEFF and 0xFFFFFF00, which do the same for the signed
    // rule.
    for (uint32_t v : {bit, bit - 1u, bit + 1u, ~bit, ~(bit - 1u), 0u - bit}) values.push_back(v);
  }
  constexpr uint32_t kSeed = 0x2545F491u;
  SCOPED_TRACE(testing::Message() << "xorshift seed 0x" << std::hex << kSeed);
  uint32_t x = kSeed;
  for (int i = 0; i < 4096; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The generator's state is left unshifted; only the stored copy is moved right by 0 to 31
    // bits. Without the shift nearly all samples would fill the top byte and the cheaper costs
    // would hardly be tried.
    values.push_back(x >> (x & 31u));
  }
  for (uint32_t rs : values) {
    for (int is_signed = 0; is_signed <= 1; ++is_signed) {
      for (uint32_t base = 0; base <= 2; ++base)
        ASSERT_EQ(runtime_mul_cycles_inline(rs, is_signed, base), runtime_mul_cycles(rs, is_signed, base))
            << std::hex << "rs " << rs << " signed " << is_signed << " base " << base;
    }
  }
}

// Only the presence of the variable matters: "0" and the empty string start the sampler just as
// "1" does.
TEST(BusBridge, PcSamplerStartsWheneverTheSwitchIsPresent) {
  struct Case {
    const char* value;
    bool starts;
  };
  const Case cases[] = {{"0", true}, {"", true}, {"1", true}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The block runs in a child process, so the environment change, the cache reset and the
    // sampler stay out of the other tests. The result comes back as the exit code, 0 when sampling
    // started.
    EXPECT_EXIT(
        {
          if (c.value != nullptr) {
            setenv("KORVANE_SAMPLE", c.value, 1);
          } else {
            // The child inherits its parent's environment, so the variable has to be removed
            // explicitly for the unset case.
            unsetenv("KORVANE_SAMPLE");
          }
          korvane::env::reset_cache_for_tests();
          korvane::g_sampling = false;
          korvane::Console console;
          korvane::runtime_bind(console);
          std::exit(korvane::g_sampling ? 0 : 1);
        },
        ::testing::ExitedWithCode(c.starts ? 0 : 1), "");
  }
}

// ---------------------------------------------------------------------------
// The guest-memory helpers that translated code calls inline give what the
// entry points and runtime_mem_cycles give: the same values, the same costs,
// and the same marks left on the bus and the idle bookkeeping.

// What one access did, apart from the memory it wrote.
struct AccessMarks {
  // What a read returned. Write callers hand back 0, so this field always matches for them.
  uint32_t value = 0;
  // Kept as the change across the access, because the absolute epoch goes on growing from one
  // access to the next.
  uint64_t epoch = 0;
  bool written = false;
  int reads = 0;
  int writes = 0;
  uint32_t open_bus_pc = 0;
  bool bios_readable = false;
  bool open_bus_thumb = false;
  uint32_t last_mmio_read = 0;

  // Defaulted, so a field added later is compared without further work. The stream operator below
  // lists its fields by hand and has to be extended too.
  bool operator==(const AccessMarks&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AccessMarks& m) {
  return out << std::hex << "value " << m.value << " epoch+" << m.epoch << " written " << m.written
             << " reads " << m.reads << " writes " << m.writes << " context " << m.open_bus_pc << "/"
             << m.bios_readable << "/" << m.open_bus_thumb << " mmio " << m.last_mmio_read;
}

// Puts the counters and flags into a known state, runs one access and collects what changed. Both
// roads start from the same marks, so two results can be compared directly. The access must return
// a value convertible to uint32_t.
template <typename Access>
AccessMarks marks_of(BoundMachine& m, Access access) {
  // A context no read below sets, so a read that leaves it alone shows.
  m.bus->open_bus_pc = 0xDEADBEEF;
  m.bus->bios_readable = true;
  m.bus->open_bus_thumb = true;
  g_last_mmio_read_addr = 0;
  m.bus->reads = 0;
  m.bus->writes = 0;
  g_idle_memory_written = 0;
  // Taken just before the access, so that only its own disturbance is counted.
  const uint64_t epoch = g_idle_disturb_epoch;
  AccessMarks out;
  out.value = access();
  out.epoch = g_idle_disturb_epoch - epoch;
  out.written = g_idle_memory_written != 0;
  out.reads = m.bus->reads;
  out.writes = m.bus->writes;
  out.open_bus_pc = m.bus->open_bus_pc;
  out.bios_readable = m.bus->bios_readable;
  out.open_bus_thumb = m.bus->open_bus_thumb;
  out.last_mmio_read = g_last_mmio_read_addr;
  return out;
}

// Addresses on every page the bus decodes, with the ends of the work-RAM
// blocks, their mirrors and the GPIO window among them.
std::vector<uint32_t> access_addresses() {
  std::vector<uint32_t> out = {0x00000010, 0x00003FFC, 0x00004000, 0x01000000, 0x02000000, 0x02000102,
                               0x0203FFFC, 0x0203FFFD, 0x0203FFFE, 0x0203FFFF, 0x02040000, 0x02FFFFFE,
                               0x03000000, 0x03004567, 0x03007FFC, 0x03007FFE, 0x03007FFF, 0x03008010,
                               0x03FFFFFC, 0x04000006, 0x04000130, 0x04000204, 0x05000010, 0x06000020,
                               0x06017FFC, 0x07000008, 0x080000C4, 0x08000100, 0x09000000, 0x0A000010,
                               0x0C0001F0, 0x0D000000, 0x0E000001, 0x0F000000, 0x10000000, 0xFFFFFFFC};
  // A few more in work RAM, where the helpers have a path of their own.
  uint32_t x = 0x2545F491u;  // xorshift, fixed seed
  for (int i = 0; i < 64; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Even steps pick IWRAM and odd ones EWRAM. The low 24 bits range over the whole 16 MB page,
    // far beyond the first copy of either block, so the mirror masking is exercised as well. With
    // the fixed list this makes 100 addresses.
    out.push_back(((i & 1) != 0 ? 0x02000000u : 0x03000000u) | (x & 0x00FFFFFFu));
  }
  return out;
}

TEST(GuestMemoryInline, ReadsMatchTheEntryPointsOnEveryPage) {
  BoundMachine m;
  for (std::size_t i = 0; i < m.bus->ewram.size(); ++i) m.bus->ewram[i] = static_cast<uint8_t>(i * 13 + 5);
  for (std::size_t i = 0; i < m.bus->iwram.size(); ++i) m.bus->iwram[i] = static_cast<uint8_t>(i * 29 + 3);
  // One context each in BIOS, ROM and RAM, with the ROM one in Thumb state. The context a read
  // leaves on the bus depends on both values.
  const struct {
    uint32_t pc;
    uint32_t cpsr;
  } contexts[] = {{0x00000180, 0x1F}, {0x08000300, 0x3F}, {0x03000040, 0x1F}};
  for (const auto& c : contexts) {
    g_cpu.R[15] = c.pc;
    g_cpu.cpsr = c.cpsr;
    for (uint32_t a : access_addresses()) {
      for (uint32_t width : {1u, 2u, 4u}) {
        // Lowered text aligns the address of wider accesses itself.
        const uint32_t at = a & ~(width - 1);
        SCOPED_TRACE(::testing::Message()
                     << std::hex << "pc " << c.pc << " address " << at << " width " << width);
        const AccessMarks want = marks_of(m, [&] {
          return width == 1 ? bus_read_u8(at) : width == 2 ? bus_read_u16(at) : bus_read_u32(at);
        });
        const AccessMarks got = marks_of(m, [&] {
          return width == 1 ? mem_read_u8(at) : width == 2 ? mem_read_u16(at) : mem_read_u32(at);
        });
        EXPECT_EQ(got, want);
      }
    }
  }
}

// The five memories a write can reach directly, copied to compare.
struct PlainMemories {
  // All five memories end to end, in the order the constructor appends them. put_back walks the
  // bytes in that same order, so the two lists must change together.
  std::vector<uint8_t> bytes;

  explicit PlainMemories(const gba::GbaBus& bus) {
    append(bus.ewram);
    append(bus.iwram);
    append(bus.palette);
    append(bus.vram);
    append(bus.oam);
  }
  template <typename Memory>
  void append(const Memory& memory) {
    bytes.insert(bytes.end(), memory.begin(), memory.end());
  }
  void put_back(gba::GbaBus& bus) const {
    const uint8_t* at = bytes.data();
    at = take(bus.ewram, at);
    at = take(bus.iwram, at);
    at = take(bus.palette, at);
    at = take(bus.vram, at);
    // OAM is restored through its own assign instead of a raw copy like the four arrays before it.
    bus.oam.assign(0, at, bus.oam.size());
  }
  // Copies one memory's share out of the flat bytes and returns the position where the next one
  // starts. The length comes from the array type, so it cannot differ from the destination's size.
  template <std::size_t N>
  static const uint8_t* take(std::array<uint8_t, N>& memory, const uint8_t* at) {
    std::memcpy(memory.data(), at, N);
    return at + N;
  }
  bool operator==(const PlainMemories&) const = default;
};

TEST(GuestMemoryInline, WritesMatchTheEntryPointsOnThePlainPages) {
  auto m = std::make_unique<BoundMachine>();
  uint32_t value = 0x9E3779B9u;
  for (uint32_t a : access_addresses()) {
    const uint32_t page = a >> 24;
    // I/O, the cartridge's devices and the save area act on a write beyond
    // storing it; both roads hand those to the bus, which one write shows.
    if (page == 0x04 || (page >= 0x08 && page < 0x10)) continue;
    for (uint32_t width : {1u, 2u, 4u}) {
      const uint32_t at = a & ~(width - 1);
      SCOPED_TRACE(::testing::Message() << std::hex << "address " << at << " width " << width);
      // A new value for each write, so a store that was dropped or went to the wrong place is
      // unlikely to match what was there already.
      value = value * 0x01000193u + 0x7F4A7C15u;
      const PlainMemories before(*m->bus);
      const AccessMarks want = marks_of(*m, [&] {
        if (width == 1) bus_write_u8(at, value);
        if (width == 2) bus_write_u16(at, value);
        if (width == 4) bus_write_u32(at, value);
        return 0u;
      });
      const PlainMemories after(*m->bus);
      // Undoes the entry point's write first. Otherwise a helper that stored nothing would still
      // find the expected contents in memory.
      before.put_back(*m->bus);
      const AccessMarks got = marks_of(*m, [&] {
        if (width == 1) mem_write_u8(at, value);
        if (width == 2) mem_write_u16(at, value);
        if (width == 4) mem_write_u32(at, value);
        return 0u;
      });
      EXPECT_EQ(got, want);
      EXPECT_TRUE(PlainMemories(*m->bus) == after);
    }
  }
  // For I/O it is enough to show that the helper passes the write on: the bus counts one write and
  // IME takes the value.
  const AccessMarks io = marks_of(*m, [] {
    mem_write_u16(kIme, 1);
    return 0u;
  });
  EXPECT_EQ(io.writes, 1);
  EXPECT_EQ(m->io().ime(), 1u);
}

// A run's block transfer takes its words from one host pointer only where
// every word would have been served on its own, at the host bytes that word
// would have reached, and one wait lookup costs what the word-by-word
// lookups add up to.
TEST(GuestMemoryInline, BlockTransfersServeOnlyWhatEveryWordWouldBeServed) {
  BoundMachine m;
  bus_write_u16(kWaitcnt, 0x4317);
  // All zero, so the run starts out unsynced, which is the state in which the direct look-ups are
  // allowed.
  RuntimeSegment seg = {0u, 0u, 0u, 0u, 0u};
  int served = 0;
  for (uint32_t a : access_addresses()) {
    const uint32_t at = a & ~3u;
    for (uint32_t words : {1u, 2u, 3u, 6u, 16u}) {
      SCOPED_TRACE(::testing::Message() << std::hex << "address " << at << " words " << words);
      const uint8_t* read = mem_block_read_seg(at, 4u * words, &seg);
      uint8_t* write = mem_block_write_seg(at, 4u * words, &seg);
      uint32_t cost = 0;
      for (uint32_t k = 0; k < words; ++k) {
        const uint32_t word = at + 4u * k;
        // A null result means the block was refused, which is allowed. When a pointer is given,
        // each word looked up alone must land exactly 4 bytes after the one before it.
        if (read != nullptr) {
          EXPECT_EQ(mem_read_bytes_seg(word, 4u, &seg), read + 4u * k) << k;
        }
        if (write != nullptr) {
          EXPECT_EQ(mem_write_bytes_seg(word, 4u, &seg), write + 4u * k) << k;
        }
        // The first word is charged as non-sequential and the rest as sequential. For three words
        // the sum must equal one non-sequential plus two sequential costs, all looked up at the
        // start address.
        cost += mem_access_cycles(word, 4u, k != 0u);
      }
      if (read == nullptr && write == nullptr) continue;
      ++served;
      EXPECT_EQ(mem_access_cycles(at, 4u, 0) + (words - 1u) * mem_access_cycles(at, 4u, 1), cost);
    }
  }
  // Work RAM well inside its block is served whole.
  EXPECT_NE(mem_block_read_seg(0x02000100, 64u, &seg), nullptr);
  EXPECT_NE(mem_block_write_seg(0x03000100, 64u, &seg), nullptr);
  // Refused blocks skip the checks above, so this keeps the test from passing because everything
  // was refused. 500 combinations are tried.
  EXPECT_GT(served, 100);
  // Past the end of IWRAM's page the words meet I/O.
  EXPECT_EQ(mem_block_write_seg(0x03FFFFF8, 16u, &seg), nullptr);
  // Once a call has synced the run, the words look at the hooks one by one.
  seg.synced = 1u;
  EXPECT_EQ(mem_block_read_seg(0x02000100, 64u, &seg), nullptr);
  EXPECT_EQ(mem_block_write_seg(0x03000100, 64u, &seg), nullptr);
}

// An access group's one look at its span against the look-up each of its
// accesses would make on its own: where the look holds, every access of
// every width inside the span finds the same host bytes, cost and idle
// disturbance; spans that leave a page or wrap the address space are refused.
TEST(GuestMemoryInline, AccessGroupsServeOnlyWhatEveryMemberWouldBeServed) {
  BoundMachine m;
  bus_write_u16(kWaitcnt, 0x4317);
  RuntimeSegment seg = {0u, 0u, 0u, 0u, 0u};
  int held = 0;
  // Byte offsets from the address, with hi being one past the last byte. They cover spans that
  // start before the address, a single byte, and ones long enough to leave a page.
  const struct {
    int32_t lo;
    int32_t hi;
  } spans[] = {{0, 4}, {0, 10}, {-8, 4}, {-4, 1}, {2, 3}, {0, 64}, {-0x800, 0x801}};
  for (uint32_t a : access_addresses()) {
    for (const auto& span : spans) {
      // A bit mask of the look-ups a group needs: 1 for reads, 2 for halfword and word writes, 4
      // for byte writes. A pointer is checked only if its bit was requested.
      for (uint32_t tables : {1u, 2u, 4u, 7u}) {
        SCOPED_TRACE(::testing::Message() << std::hex << "address " << a << " span " << span.lo << ","
                                          << span.hi << " tables " << tables);
        const uint32_t lo = a + static_cast<uint32_t>(span.lo);
        const uint32_t hi = a + static_cast<uint32_t>(span.hi);
        RuntimeAccessGroup g = {nullptr, nullptr, nullptr, 0u, 0u, 0u, 0u, 0u};
        mem_group_seg(&g, lo, hi, tables, -1, 0xFFFFFFFFu);
        // The start is rounded down to a word even when the group is refused. Address 0x02000102
        // with offset -4 gives 0x020000FE, which becomes 0x020000FC, so the pointers below are
        // relative to g.lo and not to the span's own start.
        EXPECT_EQ(g.lo, lo & ~3u);
        if (g.ok == 0u) continue;
        ++held;
        EXPECT_EQ(g.lo >> 24, (hi - 1u) >> 24);
        EXPECT_LE(g.lo, hi - 1u);
        for (uint32_t width : {1u, 2u, 4u}) {
          // The second condition ends the loop at the top of the address space. At 0xFFFFFFFC a
          // word step wraps to 0, which would otherwise pass the test against hi.
          for (uint32_t x = g.lo; x + width <= hi && x + width > x; x += width) {
            if ((tables & 1u) != 0u) {
              EXPECT_EQ(mem_read_bytes_seg(x, width, &seg), g.read + (x - g.lo)) << x;
            }
            // Halfword and word stores share one pointer. Byte stores have their own, because on
            // this hardware palette, video and sprite memory do not store a lone byte the way they
            // store wider values.
            if ((tables & 2u) != 0u && width != 1u) {
              EXPECT_EQ(mem_write_bytes_seg(x, width, &seg), g.write + (x - g.lo)) << x;
            }
            if ((tables & 4u) != 0u && width == 1u) {
              EXPECT_EQ(mem_write_bytes_seg(x, 1u, &seg), g.write8 + (x - g.lo)) << x;
            }
            EXPECT_EQ(mem_access_cycles(x, width, 0), width == 4u ? g.c32 : g.c16) << x;
            // The unsigned subtraction picks pages 5, 6 and 7 in one comparison. Page 4 wraps to
            // 0xFFFFFFFF and page 2 to 0xFFFFFFFD, both far above 3.
            EXPECT_EQ(g.disturbs, (x >> 24) - 5u < 3u ? 1u : 0u) << x;
          }
        }
      }
    }
  }
  EXPECT_GT(held, 100);
  // A look on another page than the run's bound assumed, or at a cost above
  // what it assumed, does not hold; nor does one across a page or around
  // the end of the address space.
  RuntimeAccessGroup g = {nullptr, nullptr, nullptr, 0u, 0u, 0u, 0u, 0u};
  // The fifth argument is the page the caller assumed, with -1 accepting whichever page the span
  // is on, and the last is the highest cost it allowed for. The same span holds for page 2 and is
  // refused for page 3.
  mem_group_seg(&g, 0x02000100, 0x02000110, 7u, 2, 0xFFFFFFFFu);
  EXPECT_EQ(g.ok, 1u);
  mem_group_seg(&g, 0x02000100, 0x02000110, 7u, 3, 0xFFFFFFFFu);
  EXPECT_EQ(g.ok, 0u);
  // The limit is one cycle below the real word cost, the smallest shortfall that has to be
  // refused.
  mem_group_seg(&g, 0x02000100, 0x02000110, 7u, -1, mem_access_cycles(0x02000100, 4u, 0) - 1u);
  EXPECT_EQ(g.ok, 0u);
  mem_group_seg(&g, 0x02FFFFFC, 0x03000004, 7u, -1, 0xFFFFFFFFu);
  EXPECT_EQ(g.ok, 0u);
  mem_group_seg(&g, 0xFFFFFFFC, 0x00000004, 1u, -1, 0xFFFFFFFFu);
  EXPECT_EQ(g.ok, 0u);
}

TEST(GuestMemoryInline, CostsMatchRuntimeMemCyclesUnderEveryWaitSetting) {
  BoundMachine m;
  const uint16_t waitcnts[] = {0x0000, 0x4000, 0x4014, 0x4317, 0x45B4, 0x5FFF, 0x0317, 0x0003};
  // EWRAM waits 2 (the power-on value), 1, 0 (a field of 14) and 15.
  const uint32_t memctls[] = {0x0D000020, 0x0E000020, 0x0C000020, 0x00000020};
  const uint32_t sizes[] = {1, 2, 4, 0x104};
  int cases = 0;
  for (uint16_t waitcnt : waitcnts) {
    for (uint32_t memctl : memctls) {
      // The settings go in through the registers, so the test also shows that the table the
      // helpers read follows register writes without binding again.
      bus_write_u16(kWaitcnt, waitcnt);
      bus_write_u32(0x04000800, memctl);
      for (uint32_t page = 0; page < 0x100; ++page) {
        // The first, a middle and the last byte of each page. Together with the other loops this
        // makes 196,608 combinations.
        for (uint32_t offset : {0x0u, 0x123456u, 0xFFFFFFu}) {
          const uint32_t a = (page << 24) | offset;
          for (uint32_t size : sizes) {
            for (int seq = 0; seq <= 1; ++seq) {
              ASSERT_EQ(mem_access_cycles(a, size, seq), runtime_mem_cycles(a, size, seq))
                  << std::hex << "address " << a << " size " << size << " seq " << seq << " waitcnt "
                  << waitcnt << " memctl " << memctl;
              // The fast form's look-up, which a bound machine's table allows.
              ASSERT_EQ(mem_access_cycles_seg(a, size, seq), runtime_mem_cycles(a, size, seq))
                  << std::hex << "fast form, address " << a << " size " << size << " seq " << seq;
              ++cases;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(cases, 0);
  // The helpers point at the global table and do not keep a copy, which is why a changed wait
  // setting reaches them at once.
  EXPECT_EQ(g_runtime_mem.waits, &g_runtime_waits);
  // Unbound, every access costs one cycle, as the call says.
  korvane::runtime_unbind();
  EXPECT_EQ(mem_access_cycles(0x08000000, 4, 0), 1u);
  EXPECT_EQ(mem_access_cycles(0x0E000000, 1, 0), runtime_mem_cycles(0x0E000000, 1, 0));
}

TEST(GuestMemoryInline, ObserversAndOverridesStillSeeTheAccesses) {
  BoundMachine m;
  WriteRecorder observer;
  m.bus->set_write_observer(&observer);
  mem_write_u32(0x03000040, 0x11223344);
  mem_write_u8(0x02000003, 0x55);
  EXPECT_EQ(m.bus->writes, 2);
  ASSERT_EQ(observer.writes.size(), 2u);
  EXPECT_EQ(observer.writes[0].address, 0x03000040u);
  EXPECT_EQ(observer.writes[1].new_value, 0x55u);
  m.bus->set_write_observer(nullptr);
  // With the observer gone the write goes directly to memory again. The recorder still holds two
  // entries, and the low byte 0x77 is in IWRAM.
  mem_write_u16(0x03000040, 0x6677);
  EXPECT_EQ(observer.writes.size(), 2u);
  EXPECT_EQ(m.bus->iwram[0x40], 0x77);

  static uint32_t seen_address;
  g_runtime_bus_read_override = [](uint32_t, uint32_t address, uint32_t, uint32_t, uint32_t* out) {
    seen_address = address;
    *out = 0xCAFEF00D;
    return true;
  };
  // The inline halfword read goes through the hook even for work RAM, which it could otherwise
  // serve directly, and returns the replacement uncut as the entry point does.
  EXPECT_EQ(mem_read_u16(0x03000040), 0xCAFEF00Du);
  EXPECT_EQ(seen_address, 0x03000040u);
  g_runtime_bus_read_override = nullptr;
  EXPECT_EQ(mem_read_u16(0x03000040), 0x6677u);

  // The cartridge's ROM read hooks see the ROM reads of their width.
  m.bus->rom_read32_override = [](uint32_t, uint32_t, uint32_t* out) {
    *out = 0x0BADC0DE;
    return true;
  };
  EXPECT_EQ(mem_read_u32(0x08000100), 0x0BADC0DEu);
  // A hook for word reads must not affect a halfword read at the same address.
  EXPECT_EQ(mem_read_u16(0x08000100), bus_read_u16(0x08000100));
  m.bus->rom_read32_override = nullptr;
  EXPECT_EQ(mem_read_u32(0x08000100), bus_read_u32(0x08000100));
  EXPECT_NE(mem_read_u32(0x08000100), 0x0BADC0DEu);
}

// The helpers reach memory through global state, so binding has to repoint it completely. Each
// machine keeps its own RAM and wait settings while the other one is active.
TEST(GuestMemoryInline, FollowsTheBoundBusAcrossRebinding) {
  BoundMachine a;
  auto other = std::make_unique<korvane::Console>();
  mem_write_u32(0x03000100, 0xAAAA0001);
  korvane::runtime_bind(*other);
  mem_write_u32(0x03000100, 0xBBBB0002);
  EXPECT_EQ(mem_read_u32(0x03000100), 0xBBBB0002u);
  bus_write_u16(kWaitcnt, 0x4317);
  EXPECT_EQ(mem_access_cycles(0x08000000, 2, 0),
            static_cast<uint32_t>(other->bus().access_cycles(0x08000000, 2, false)));
  korvane::runtime_bind(*a.console);
  EXPECT_EQ(mem_read_u32(0x03000100), 0xAAAA0001u);
  uint32_t word = 0;
  // Read straight from the inactive machine's memory, to show that its word survived the switch.
  std::memcpy(&word, other->bus().iwram.data() + 0x100, 4);
  EXPECT_EQ(word, 0xBBBB0002u);
  EXPECT_EQ(mem_access_cycles(0x08000000, 2, 0),
            static_cast<uint32_t>(a.bus->access_cycles(0x08000000, 2, false)));

  // Unbound, reads are zero and writes vanish, as through the entry points.
  korvane::runtime_unbind();
  mem_write_u32(0x03000100, 0xCCCC0003);
  EXPECT_EQ(mem_read_u32(0x03000100), 0u);
  EXPECT_EQ(mem_access_cycles(0x08000000, 2, 0), 1u);
  korvane::runtime_bind(*a.console);
  // If the unbound store had slipped through an old pointer, this would read 0xCCCC0003.
  EXPECT_EQ(mem_read_u32(0x03000100), 0xAAAA0001u);
}

// Translated copies of RAM code check the live bytes before they run, so a
// store that translated code makes into that code must reach the bytes the
// checks read.
TEST(GuestMemoryInline, StoresIntoRamCodeAreSeenByTheTemplateGuards) {
  BoundMachine m;
  mem_write_u32(0x03000200, 0xE3A00010);  // mov r0, #0x10
  EXPECT_TRUE(runtime_native_ram_instruction_matches(0x03000200, 0xE3A00010, 4));
  mem_write_u32(0x03000200, 0xE3A00011);
  EXPECT_FALSE(runtime_native_ram_instruction_matches(0x03000200, 0xE3A00010, 4));
  mem_write_u16(0x02000010, 0x2001);  // movs r0, #1 (Thumb)
  EXPECT_TRUE(runtime_native_ram_instruction_matches(0x02000010, 0x2001, 2));
  // Only the low byte is replaced, turning 0x2001 into 0x2002. Even a single-byte store has to be
  // visible to the guard.
  mem_write_u8(0x02000010, 0x02);
  EXPECT_TRUE(runtime_native_ram_instruction_matches(0x02000010, 0x2002, 2));
}

// ---------------------------------------------------------------------------
// Prefetch timing: translated code and the reference interpreter charge the
// same cartridge prefetch correction, or their clocks drift apart.

TEST(PrefetchAgreement, TranslatedCorrectionMatchesTheInterpreterOverAGrid) {
  korvane::test::reset_runtime_globals();
  const uint32_t pages[] = {0x00, 0x02, 0x03, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  const uint16_t waitcnts[] = {0x0000, 0x4000, 0x4014, 0x4317, 0x45B4, 0x5FFF, 0x0317};
  const int32_t distances[] = {-8, -2, 0, 2, 4, 6, 8, 10, 12, 14, 15, 16, 18, 30, 0x1000};
  int cases = 0;
  for (uint32_t page : pages) {
    for (uint16_t waitcnt : waitcnts) {
      RuntimeWaitTable table = gba::kWaitsPowerOn;
      gba::waits_apply_waitcnt(table, waitcnt);
      for (int thumb = 0; thumb <= 1; ++thumb) {
        const uint32_t pc = (page << 24) | 0x1234u;
        // The distances below count from this point, two instructions ahead: 4 bytes in Thumb
        // state and 8 in ARM state. A negative distance puts the prefetch head behind it.
        const uint32_t next = pc + (thumb != 0 ? 4u : 8u);
        for (int32_t distance : distances) {
          table.prefetch_head = next + static_cast<uint32_t>(distance);
          // Starts below zero, so that the two sides must also agree on costs that are zero or
          // negative.
          for (int cycles = -1; cycles <= 48; ++cycles) {
            // A copy, because the interpreter's function moves the head in the table it is given,
            // and the next cycle count has to start from the untouched one.
            RuntimeWaitTable interp = table;
            // The interpreter returns the corrected total while translated code wants only the
            // difference to add, hence the subtraction.
            const int expected = gba::waits_prefetch_stall(interp, cycles, pc, thumb != 0) - cycles;
            g_runtime_waits = table;
            const int got = runtime_prefetch_stall_delta(cycles, pc, thumb);
            ASSERT_EQ(got, expected) << std::hex << "pc " << pc << " waitcnt " << waitcnt << std::dec
                                     << " distance " << distance << " cycles " << cycles;
            // The head matters as much as the cost: a wrong one would not show here but in the
            // timing of a later access.
            ASSERT_EQ(g_runtime_waits.prefetch_head, interp.prefetch_head)
                << std::hex << "pc " << pc << " waitcnt " << waitcnt << std::dec << " distance " << distance
                << " cycles " << cycles;
            ++cases;
          }
        }
      }
    }
  }
  EXPECT_GT(cases, 0);
  g_runtime_waits = gba::kWaitsPowerOn;
}

TEST(PrefetchAgreement, ShadowTickingLeavesThePrefetchHeadAlone) {
  korvane::test::reset_runtime_globals();
  g_runtime_waits = gba::kWaitsPowerOn;
  gba::waits_apply_waitcnt(g_runtime_waits, 0x4317);
  g_runtime_waits.prefetch_head = 0x08000108;
  const int normal = runtime_prefetch_stall_delta(12, 0x08000100, 1);
  const uint32_t moved = g_runtime_waits.prefetch_head;
  // Makes sure that the normal call moves the head. Without this the unchanged head further down
  // would prove nothing.
  ASSERT_NE(moved, 0x08000108u);

  // The normal call moved the head, so it is set back to give the shadow call the same starting
  // point. The cost must then be equal while the head stays put.
  g_runtime_waits.prefetch_head = 0x08000108;
  g_runtime_shadow_tick = 1;
  EXPECT_EQ(runtime_prefetch_stall_delta(12, 0x08000100, 1), normal);
  EXPECT_EQ(g_runtime_waits.prefetch_head, 0x08000108u);
  g_runtime_shadow_tick = 0;
  g_runtime_waits = gba::kWaitsPowerOn;
}

}  // namespace
