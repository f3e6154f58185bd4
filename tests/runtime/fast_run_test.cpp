// The fast form of a run of translated code (one test, one charge, accesses
// that sync the run before they leave the inline paths) against the
// per-instruction form it stands in for, on a real machine: a guest whose
// runs write IE, IME, IF, HALTCNT, the timer and DMA registers and read I/O
// in the middle of a run, so that runs straddle interrupts, DMA stalls,
// halts and device events. Both forms are driven the way the function
// emitter writes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bound_machine.h"
#include "io_addresses.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane::test {
namespace {

constexpr uint32_t kEwram = 0x02000100;
constexpr uint32_t kIwram = 0x03000100;
constexpr uint32_t kCode = 0x08000200;
// What the runs below assume a data access costs at most; EWRAM halfwords
// cost more, so the test after such an instruction is exercised too.
constexpr uint32_t kAssumedAccess = 2;

// One instruction of a run: one cycle, and at most one access.
struct Op {
  enum Kind { kAlu, kRamWrite, kEwramRead, kIoWrite8, kIoWrite16, kIoWrite32, kIoRead } kind;
  uint32_t address;
  uint32_t value;
};

uint32_t bound_of(const Op& op) { return op.kind == Op::kAlu ? 1u : 1u + kAssumedAccess; }

// The instruction's operation; `seg` null is the per-instruction form.
uint32_t perform(const Op& op, uint32_t pc, RuntimeSegment* seg) {
  uint32_t cycles = 1;
  if (op.kind == Op::kAlu) {
    g_cpu.R[0] += op.value;
    return cycles;
  }
  const uint32_t width = op.kind == Op::kIoWrite8 ? 1 : (op.kind == Op::kIoWrite32 ? 4 : 2);
  cycles += mem_access_cycles(op.address, width, 0);
  switch (op.kind) {
    case Op::kRamWrite:
      if (seg)
        mem_write_u32_seg(op.address, g_cpu.R[0], pc, seg);
      else
        mem_write_u32(op.address, g_cpu.R[0]);
      break;
    case Op::kEwramRead:
      g_cpu.R[1] += seg ? mem_read_u16_seg(op.address, pc, seg) : mem_read_u16(op.address);
      break;
    case Op::kIoWrite8:
      if (seg)
        mem_write_u8_seg(op.address, op.value, pc, seg);
      else
        mem_write_u8(op.address, op.value);
      break;
    case Op::kIoWrite16:
      if (seg)
        mem_write_u16_seg(op.address, op.value, pc, seg);
      else
        mem_write_u16(op.address, op.value);
      break;
    case Op::kIoWrite32:
      if (seg)
        mem_write_u32_seg(op.address, op.value, pc, seg);
      else
        mem_write_u32(op.address, op.value);
      break;
    case Op::kIoRead:
      g_cpu.R[2] += seg ? mem_read_u16_seg(op.address, pc, seg) : mem_read_u16(op.address);
      break;
    default:
      break;
  }
  return cycles;
}

// What a boundary of the run leaves behind.
struct Snapshot {
  uint64_t cycles;
  uint64_t pending;
  int64_t budget;
  uint32_t r15;
  uint32_t r0, r1, r2;
  uint64_t video;
  uint16_t requested;
  bool halted;
  size_t irqs;
  // What the fast form keeps back until it leaves the run.
  uint32_t open_bus_pc;
  uint64_t disturbs;
  uint8_t written;

  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(BoundMachine& m) {
  return {g_runtime_cycles,
          g_runtime_pending_cycles,
          g_runtime_event_budget,
          g_cpu.R[15],
          g_cpu.R[0],
          g_cpu.R[1],
          g_cpu.R[2],
          ppu_position(*m.ppu),
          m.io().if_reg(),
          m.io().halted,
          irq_log().size(),
          m.bus->open_bus_pc,
          g_idle_disturb_epoch,
          g_idle_memory_written};
}

// The per-instruction form from instruction `first` on: R15, the yield
// check (a yield is noted and the run goes on, as the frame loop would
// come back to the same instruction), the operation, R15 and the charge.
void slow_from(const std::vector<Op>& run, size_t first, BoundMachine& m, std::vector<Snapshot>* seen) {
  for (size_t k = first; k < run.size(); ++k) {
    const uint32_t pc = kCode + 4 * static_cast<uint32_t>(k);
    g_cpu.R[15] = pc;
    if (runtime_yield_check()) seen->push_back(snapshot(m));
    const uint32_t cycles = perform(run[k], pc, nullptr);
    g_cpu.R[15] = pc + 4;
    runtime_charge(cycles);
  }
}

// The fast form as the emitter writes it, falling back to the slow form
// when its test fails.
void fast_run(const std::vector<Op>& run, BoundMachine& m, std::vector<Snapshot>* seen, int* fast_runs) {
  std::vector<uint32_t> rest(run.size(), 0);
  for (size_t k = run.size() - 1; k > 0; --k) rest[k - 1] = rest[k] + bound_of(run[k]);
  if (!runtime_segment_fast_mem(rest[0] + bound_of(run[0]))) {
    slow_from(run, 0, m, seen);
    return;
  }
  ++*fast_runs;
  RuntimeSegment seg = {0u, 0u, 0u, 0u, 0u};
  for (size_t k = 0; k < run.size(); ++k) {
    const uint32_t pc = kCode + 4 * static_cast<uint32_t>(k);
    const uint32_t cycles = perform(run[k], pc, &seg);
    const bool checked = run[k].kind != Op::kAlu;
    if (k + 1 < run.size()) {
      seg.cycles += cycles;
      if (checked && (seg.synced != 0u || cycles > bound_of(run[k]))) {
        runtime_segment_leave(&seg);
        if (!runtime_segment_fast_mem(seg.cycles + rest[k])) {
          runtime_segment_settle(seg.cycles - cycles);
          g_cpu.R[15] = pc + 4;
          runtime_charge(cycles);
          slow_from(run, k + 1, m, seen);
          return;
        }
        seg.synced = 0u;
      }
    } else if (checked && (seg.synced != 0u || cycles > bound_of(run[k]))) {
      runtime_segment_leave(&seg);
      runtime_segment_settle(seg.cycles);
      g_cpu.R[15] = pc + 4;
      runtime_charge(cycles);
    } else {
      runtime_segment_leave(&seg);
      runtime_segment_settle(seg.cycles + cycles);
      g_cpu.R[15] = pc + 4;
    }
  }
}

std::vector<Op> random_run(std::mt19937& rng) {
  std::vector<Op> run(2 + rng() % 14);
  for (Op& op : run) {
    switch (rng() % 40) {
      case 0:
        op = {Op::kIoWrite16, kIe, static_cast<uint32_t>(rng() & 0x080B)};
        break;
      case 1:
        op = {Op::kIoWrite16, kIme, static_cast<uint32_t>(rng() & 1)};
        break;
      case 2:
        op = {Op::kIoWrite16, kIf, static_cast<uint32_t>(rng() & 0x080B)};
        break;
      case 3:
        op = {Op::kIoWrite32, kDma3Count,
              static_cast<std::uint32_t>(0xC0000000u | (1 + rng() % 32))};  // immediate, with its interrupt
        break;
      case 4:
        op = {Op::kIoWrite8, kHaltCnt, 0};
        if (rng() % 4 != 0) op = {Op::kIoRead, kVcount, 0};
        break;
      case 5:
        op = {Op::kIoWrite16, kTm0Control, rng() % 2 ? 0x00C0u : 0x00C1u};
        break;
      case 6:
      case 7:
        op = {Op::kIoRead, kVcount, 0};
        break;
      case 8:
      case 9:
      case 10:
        op = {Op::kEwramRead, static_cast<std::uint32_t>(kEwram + 2 * (rng() % 16)), 0};
        break;
      case 11:
      case 12:
      case 13:
        op = {Op::kRamWrite, static_cast<std::uint32_t>(kIwram + 4 * (rng() % 16)), 0};
        break;
      default:
        op = {Op::kAlu, 0, static_cast<std::uint32_t>(1 + rng() % 7)};
        break;
    }
  }
  return run;
}

// Runs `runs` random runs in one form and returns the snapshot after each
// run and at each yield, then the interrupt log's cycles and return
// addresses.
std::vector<Snapshot> run_guest(uint32_t seed, bool fast, std::vector<RuntimeIrqLogEntry>* entries,
                                int* fast_runs) {
  BoundMachine m;
  m.install_irq_handler();
  korvane::runtime_yield_reset_for_tests();
  g_runtime_idle.watchdog_on = 0;
  g_cpu.R[15] = kCode;
  bus_write_u16(kDispstat, 0x0018);  // V-blank and H-blank requests
  bus_write_u16(kTm0Reload, 0xFF00);
  bus_write_u16(kTm0Control, 0x00C0);
  bus_write_u32(kDma3Source, 0x02000000);
  bus_write_u32(kDma3Destination, 0x02001000);
  std::mt19937 rng(seed);
  std::vector<Snapshot> seen;
  for (int i = 0; i < 6000; ++i) {
    const std::vector<Op> run = random_run(rng);
    if (fast)
      fast_run(run, m, &seen, fast_runs);
    else
      slow_from(run, 0, m, &seen);
    seen.push_back(snapshot(m));
  }
  *entries = irq_log();
  return seen;
}

TEST(FastRun, TakesInterruptsDmaAndHaltsAtTheSameInstructionAsThePerInstructionForm) {
  for (uint32_t seed : {7u, 8u, 9u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::vector<RuntimeIrqLogEntry> slow_entries;
    std::vector<RuntimeIrqLogEntry> fast_entries;
    int unused = 0;
    int fast_runs = 0;
    const std::vector<Snapshot> slow = run_guest(seed, false, &slow_entries, &unused);
    const std::vector<Snapshot> fast = run_guest(seed, true, &fast_entries, &fast_runs);
    // Most runs must have taken the fast form for the comparison to say
    // anything, and the guest must have been interrupted often.
    EXPECT_GT(fast_runs, 3000);
    ASSERT_GT(slow_entries.size(), 50u);
    ASSERT_EQ(slow.size(), fast.size());
    for (size_t i = 0; i < slow.size(); ++i) ASSERT_TRUE(slow[i] == fast[i]) << "first difference at " << i;
    ASSERT_EQ(slow_entries.size(), fast_entries.size());
    for (size_t i = 0; i < slow_entries.size(); ++i) {
      EXPECT_EQ(slow_entries[i].cycles, fast_entries[i].cycles) << "entry " << i;
      EXPECT_EQ(slow_entries[i].ret, fast_entries[i].ret) << "entry " << i;
      EXPECT_EQ(slow_entries[i].src, fast_entries[i].src) << "entry " << i;
    }
  }
}

TEST(FastRun, TestFailsWheneverThePerInstructionFormWouldHaveMoreToDo) {
  BoundMachine m;
  korvane::runtime_yield_reset_for_tests();
  g_runtime_idle.watchdog_on = 0;
  g_cpu.R[15] = kCode;
  runtime_charge(1);
  (void)runtime_should_yield();
  ASSERT_EQ(g_runtime_yield_work, 0u);
  ASSERT_EQ(g_runtime_charge_floor, 0);
  const int64_t budget = g_runtime_event_budget;
  ASSERT_GT(budget, 10);
  EXPECT_TRUE(runtime_segment_fast(static_cast<uint32_t>(budget - 1)));
  EXPECT_FALSE(runtime_segment_fast(static_cast<uint32_t>(budget)))
      << "the last charge would reach the event";

  const struct {
    const char* what;
    uint32_t* word;
  } words[] = {{"yield work", &g_runtime_yield_work},
               {"instruction trace", &g_runtime_insn_trace},
               {"store trace", &g_runtime_trace_enabled},
               {"forced per-instruction form", &g_runtime_segment_off}};
  for (const auto& w : words) {
    *w.word = 1;
    EXPECT_FALSE(runtime_segment_fast(1)) << w.what;
    *w.word = 0;
  }
  const int64_t floor = g_runtime_charge_floor;
  g_runtime_charge_floor = INT64_MAX;
  EXPECT_FALSE(runtime_segment_fast(0)) << "a raised floor";
  g_runtime_charge_floor = floor;

  // A run with accesses also needs every access to stay inline.
  EXPECT_TRUE(runtime_segment_fast_mem(1));
  WriteRecorder observer;
  m.bus->write_observer = &observer;
  EXPECT_FALSE(runtime_segment_fast_mem(1)) << "a write observer";
  m.bus->write_observer = nullptr;
  g_runtime_bus_read_override = [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*) { return false; };
  EXPECT_FALSE(runtime_segment_fast_mem(1)) << "a read override";
  g_runtime_bus_read_override = nullptr;
  EXPECT_TRUE(runtime_segment_fast_mem(1));
}

TEST(FastRun, AnAccessLeavingTheInlinePathsSeesR15AndTheCyclesOfTheInstructionsBefore) {
  BoundMachine m;
  g_cpu.R[15] = kCode;  // where the run began
  const uint64_t cycles = g_runtime_cycles;
  const uint64_t pending = g_runtime_pending_cycles;
  const uint64_t video = ppu_position(*m.ppu);
  const uint64_t disturbs = g_idle_disturb_epoch;
  m.bus->open_bus_pc = 0;
  g_idle_memory_written = 0;
  RuntimeSegment seg = {5u, 0u, 0u, 0u, 0u};
  // Work RAM stays inline: nothing is handed over, and the access context
  // and the idle disturbance wait in the run.
  mem_write_u32_seg(kIwram, 0x1234u, kCode + 8, &seg);
  EXPECT_EQ(mem_read_u32_seg(kIwram, kCode + 8, &seg), 0x1234u);
  EXPECT_EQ(seg.cycles, 5u);
  EXPECT_EQ(seg.synced, 0u);
  EXPECT_EQ(g_cpu.R[15], kCode);
  EXPECT_EQ(m.bus->open_bus_pc, 0u);
  EXPECT_EQ(g_idle_disturb_epoch, disturbs);
  EXPECT_EQ(g_idle_memory_written, 0u);
  EXPECT_EQ(m.bus->reads, 0);
  // A write to I/O takes the call: what waited comes out first, then the
  // write's own context (a DMA transfer it starts reads that open bus).
  mem_write_u16_seg(kIf, 0u, kCode + 10, &seg);
  EXPECT_EQ(m.bus->open_bus_pc, kCode + 10);
  EXPECT_EQ(g_idle_memory_written, 1u);
  EXPECT_GT(g_idle_disturb_epoch, disturbs);
  EXPECT_EQ(seg.synced, 1u);
  seg.synced = 0u;
  seg.cycles = 5u;
  // I/O reads take the call too: R15 first, the five cycles charged
  // before it.
  const uint64_t cycles_before_read = g_runtime_cycles;
  (void)mem_read_u16_seg(kVcount, kCode + 12, &seg);
  EXPECT_EQ(g_cpu.R[15], kCode + 12);
  EXPECT_EQ(seg.cycles, 0u);
  EXPECT_EQ(seg.synced, 1u);
  EXPECT_EQ(g_runtime_cycles, cycles_before_read + 5);
  EXPECT_EQ(g_runtime_cycles, cycles + 10);
  EXPECT_EQ(m.bus->open_bus_pc, kCode + 12);
  EXPECT_EQ(g_runtime_pending_cycles, 0u) << "the read caught the devices up";
  EXPECT_EQ(ppu_position(*m.ppu), video + pending + 10);
  // Where the run ends, a last served read leaves its context.
  (void)mem_read_u32_seg(kIwram, kCode + 16, &seg);
  EXPECT_EQ(m.bus->open_bus_pc, kCode + 12);
  runtime_segment_leave(&seg);
  EXPECT_EQ(m.bus->open_bus_pc, kCode + 16);
}

}  // namespace
}  // namespace korvane::test
