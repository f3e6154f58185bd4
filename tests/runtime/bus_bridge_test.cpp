#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bound_machine.h"
#include "gba/gba_bus.h"
#include "gba/wait_states.h"
#include "platform/env_switch.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_iface.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_trace.h"
#include "support/scoped_env.h"

namespace {

using korvane::test::BoundMachine;
using korvane::test::ppu_position;
using korvane::test::WriteRecorder;

constexpr uint32_t kKeyInput = 0x04000130;
constexpr uint32_t kIme = 0x04000208;
constexpr uint32_t kWaitcnt = 0x04000204;

bool same_table(const RuntimeWaitTable& a, const RuntimeWaitTable& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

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
  for (std::size_t i = 0; i < m.bus->ewram.size(); ++i) m.bus->ewram[i] = static_cast<uint8_t>(i * 13 + 5);
  for (std::size_t i = 0; i < m.bus->iwram.size(); ++i) m.bus->iwram[i] = static_cast<uint8_t>(i * 29 + 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address << " width " << c.width);
    m.bus->reads = 0;
    uint32_t got = 0;
    uint32_t want = 0;
    if (c.width == 4) {
      got = bus_read_u32(c.address);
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
    if (c.width == 4) bus_write_u32(c.address, 0xA1B2C3D4);
    if (c.width == 2) bus_write_u16(c.address, 0xA1B2);
    if (c.width == 1) bus_write_u8(c.address, 0xA1);
    EXPECT_EQ(m.bus->writes, c.via_bus ? 1 : 0);
  }
}

TEST(BusBridge, UnalignedWorkRamReadsReturnTheBytesAtTheAddress) {
  BoundMachine m;
  const uint8_t bytes[] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65};
  std::memcpy(m.bus->ewram.data(), bytes, sizeof bytes);
  std::memcpy(m.bus->iwram.data() + 0x100, bytes, sizeof bytes);
  EXPECT_EQ(bus_read_u32(0x02000001), 0x54433221u);
  EXPECT_EQ(bus_read_u16(0x02000003), 0x5443u);
  EXPECT_EQ(bus_read_u32(0x03000102), 0x65544332u);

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

  m.bus->write_observer = &observer;
  bus_write_u16(0x03000040, 0x5566);
  EXPECT_EQ(m.bus->writes, 1);
  ASSERT_EQ(observer.writes.size(), 1u);
  EXPECT_EQ(observer.writes[0].old_value, 0x3344u);
  EXPECT_EQ(observer.writes[0].new_value, 0x5566u);
  // Reads keep the direct path with an observer attached.
  m.bus->reads = 0;
  EXPECT_EQ(bus_read_u32(0x03000040), 0x11225566u);
  EXPECT_EQ(m.bus->reads, 0);
  m.bus->write_observer = nullptr;
}

TEST(BusBridge, DisturbEpochFollowsWhatAnIdleLoopCouldNotice) {
  struct Case {
    uint32_t address;
    bool bumps;
  };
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
  // Every write counts, work RAM included.
  const uint64_t before = g_idle_disturb_epoch;
  bus_write_u8(0x03000000, 1);
  bus_write_u16(0x02000000, 1);
  bus_write_u32(0x08000100, 1);
  EXPECT_EQ(g_idle_disturb_epoch - before, 3u);
}

TEST(BusBridge, ReadsFromUnmappedHighSpaceAreTracedAsKindEight) {
  korvane::test::ScopedEnv env{{"KORVANE_ABORT_ON_MEM_READ_HIGH", nullptr},
                               {"KORVANE_RUNTIME_TRACE", nullptr}};
  BoundMachine m;
  runtime_trace_reset();
  g_runtime_trace_enabled = 1;
  g_cpu.R[15] = 0x08000222;

  bus_read_u16(0x0DFFFFFF);
  bus_read_u32(0x04000130);
  bus_read_u8(0x03000000);
  RuntimeTraceEntry none[2]{};
  EXPECT_EQ(runtime_trace_copy_recent(none, 2), 0u);

  const uint32_t value = bus_read_u8(0x0E000000);
  RuntimeTraceEntry out[2]{};
  ASSERT_EQ(runtime_trace_copy_recent(out, 2), 1u);
  EXPECT_EQ(out[0].kind, korvane::kTraceMemRead);
  EXPECT_EQ(out[0].pc, 0x08000222u);
  EXPECT_EQ(out[0].addr, 0x0E000000u);
  EXPECT_EQ(out[0].value, value & 0xFF);
  EXPECT_EQ(out[0].aux, 1u);

  g_runtime_trace_enabled = 0;
  runtime_trace_reset();
  g_runtime_trace_enabled = 0;
}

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
  EXPECT_EQ(g_idle_disturb_epoch, 3u);
  EXPECT_EQ(runtime_mem_cycles(0x08000000, 4, 0), 1u);
}

TEST(BusBridge, ReadOverrideSeesEveryReadAndReplacesTheValueUnmasked) {
  BoundMachine m;
  m.bus->ewram[8] = 0x7E;
  static uint32_t seen[4];
  g_runtime_bus_read_override = [](uint32_t pc, uint32_t address, uint32_t width, uint32_t value,
                                   uint32_t* out) {
    seen[0] = pc;
    seen[1] = address;
    seen[2] = width;
    seen[3] = value;
    *out = 0x12345678;
    return address == 0x02000008;
  };
  g_cpu.R[15] = 0x0800ABCC;
  EXPECT_EQ(bus_read_u8(0x02000008), 0x12345678u);
  EXPECT_EQ(seen[0], 0x0800ABCCu);
  EXPECT_EQ(seen[2], 1u);
  EXPECT_EQ(seen[3], 0x7Eu);
  // Declined: the bus's value stands.
  m.bus->iwram[0] = 0x44;
  EXPECT_EQ(bus_read_u16(0x03000000), 0x44u);
  EXPECT_EQ(seen[1], 0x03000000u);
}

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
  bus_read_u32(0x02000000);
  bus_write_u32(0x03000000, 0);
  bus_read_u16(0x08000000);
  EXPECT_EQ(g_pending_cycles, 100u);

  // Nor does the multiplayer session, which schedules devices itself.
  korvane::runtime_session_execution(true);
  bus_read_u16(0x04000006);
  EXPECT_EQ(g_pending_cycles, 100u);
  korvane::runtime_session_execution(false);
}

TEST(BusBridge, IoWriteResynchronisesTheHorizonOnlyOutsideSessionExecution) {
  BoundMachine m;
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
  EXPECT_EQ(g_event_budget, horizon);
  EXPECT_EQ(m.io().ime(), 0u);
}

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
  bus_write_u16(0x05000000, 1);
  EXPECT_EQ(m.bus->open_bus_pc, 0x08000300u);
}

TEST(BusBridge, BindingInstallsCodeViewsAndUnbindingRestoresPowerOnWaits) {
  BoundMachine m;
  EXPECT_EQ(g_runtime_ram_code_ram[0], m.bus->ewram.data());
  EXPECT_EQ(g_runtime_ram_code_ram[1], m.bus->iwram.data());
  EXPECT_EQ(g_runtime_ram_code_view, g_runtime_ram_code_ram_view);
  m.bus->iwram[0x20] = 0xE1;
  EXPECT_EQ(g_runtime_ram_code_view(0x03000020, 4), m.bus->iwram.data() + 0x20);

  bus_write_u16(kWaitcnt, 0x4317);
  EXPECT_FALSE(same_table(g_runtime_waits, gba::kWaitsPowerOn));
  EXPECT_EQ(g_runtime_waits.prefetch_enabled, 1u);

  korvane::set_active_bus(nullptr);
  EXPECT_TRUE(same_table(g_runtime_waits, gba::kWaitsPowerOn));
  EXPECT_EQ(g_runtime_ram_code_ram[0], nullptr);
  EXPECT_EQ(g_runtime_ram_code_ram[1], nullptr);
  EXPECT_EQ(g_runtime_ram_code_view(0x03000020, 4), nullptr);
  EXPECT_EQ(korvane::active_bus(), nullptr);
  // The old bus keeps its own values and no longer writes into the global.
  EXPECT_EQ(m.bus->own_waits.prefetch_enabled, 1u);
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
  EXPECT_EQ(runtime_mul_cycles(0xFFFFFF80, 1, 1), 2u);
  EXPECT_EQ(runtime_mul_cycles(0xFFFFFF80, 0, 1), 5u);
}

TEST(BusBridge, PcSamplerStartsWheneverTheSwitchIsPresent) {
  struct Case {
    const char* value;
    bool starts;
  };
  const Case cases[] = {{"0", true}, {"", true}, {"1", true}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EXIT(
        {
          if (c.value != nullptr) {
            setenv("KORVANE_SAMPLE", c.value, 1);
          } else {
            unsetenv("KORVANE_SAMPLE");
          }
          korvane::env::reset_cache_for_tests();
          korvane::g_sampling = false;
          korvane::set_active_bus(nullptr);
          std::exit(korvane::g_sampling ? 0 : 1);
        },
        ::testing::ExitedWithCode(c.starts ? 0 : 1), "");
  }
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
        const uint32_t next = pc + (thumb != 0 ? 4u : 8u);
        for (int32_t distance : distances) {
          table.prefetch_head = next + static_cast<uint32_t>(distance);
          for (int cycles = -1; cycles <= 48; ++cycles) {
            RuntimeWaitTable interp = table;
            const int expected = gba::waits_prefetch_stall(interp, cycles, pc, thumb != 0) - cycles;
            g_runtime_waits = table;
            const int got = runtime_prefetch_stall_delta(cycles, pc, thumb);
            ASSERT_EQ(got, expected) << std::hex << "pc " << pc << " waitcnt " << waitcnt << std::dec
                                     << " distance " << distance << " cycles " << cycles;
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
  ASSERT_NE(moved, 0x08000108u);

  g_runtime_waits.prefetch_head = 0x08000108;
  g_runtime_shadow_tick = 1;
  EXPECT_EQ(runtime_prefetch_stall_delta(12, 0x08000100, 1), normal);
  EXPECT_EQ(g_runtime_waits.prefetch_head, 0x08000108u);
  g_runtime_shadow_tick = 0;
  g_runtime_waits = gba::kWaitsPowerOn;
}

}  // namespace
