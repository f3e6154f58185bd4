#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dispatch_test_env.h"

namespace korvane::test {
namespace {

using Dispatch = DispatchFixture;
using Kind = MissStandinCall::Kind;

struct StaticCase {
  const char* what;
  uint32_t target;
  bool thumb;
  std::optional<HostFn> runs;  // nullopt: a miss of `target`
  uint32_t resume_pc;
};

TEST_F(Dispatch, StaticRowsResolveByPcAndInstructionSet) {
  const StaticCase cases[] = {
      {"BIOS SWI vector", 0x08, false, HostFn::BiosSwiVector, 0},
      {"BIOS IRQ vector, resumed after its call", 0x28, false, HostFn::BiosIrqVector, 0x28},
      {"duplicate BIOS pair: first row wins", 0x1A8, false, HostFn::BiosEntry1A8, 0},
      {"BIOS interior row", 0x1AC, false, HostFn::BiosOther1A8, 0x1AC},
      {"BIOS pc in Thumb state", 0x1A8, true, std::nullopt, 0},
      {"ROM Thumb entry", 0x080001F8, true, HostFn::RomThumb, 0},
      {"ROM Thumb row dispatched in ARM state", 0x080001F8, false, std::nullopt, 0},
      {"ROM Thumb interior", 0x080001FA, true, HostFn::RomThumb, 0x080001FA},
      {"ROM ARM entry", 0x08000100, false, HostFn::RomArm, 0},
      {"odd target in ARM state resolves as ARM", 0x08000101, false, HostFn::RomArm, 0},
      {"odd target in Thumb state", 0x080001FB, true, HostFn::RomThumb, 0x080001FA},
      {"ROM ARM interior", 0x08000104, false, HostFn::RomArm, 0x08000104},
      {"IWRAM ARM interior", 0x03000104, false, HostFn::IwramArm, 0x03000104},
      {"IWRAM Thumb entry", 0x03000200, true, HostFn::IwramThumb, 0},
      {"between rows", 0x08000102, false, std::nullopt, 0},
      {"past the last row, odd", 0x08003001, false, std::nullopt, 0},
  };
  for (const StaticCase& c : cases) {
    SCOPED_TRACE(c.what);
    host_runs().clear();
    miss_standin_clear();
    set_thumb(c.thumb);
    g_runtime_resume_pc = 0xDEAD;  // a stale value must not survive
    runtime_dispatch(c.target);
    // The instruction set is never taken from the target.
    EXPECT_EQ((g_cpu.cpsr & kFlagT) != 0, c.thumb);
    if (c.runs) {
      ASSERT_EQ(host_runs().size(), 1u);
      EXPECT_EQ(host_runs()[0].fn, *c.runs);
      EXPECT_EQ(host_runs()[0].resume_pc, c.resume_pc);
      EXPECT_TRUE(miss_standin_calls().empty());
    } else {
      EXPECT_TRUE(host_runs().empty());
      const auto misses = calls_of(Kind::DispatchMiss);
      ASSERT_EQ(misses.size(), 1u);
      EXPECT_EQ(misses[0].pc, c.target);  // the full target, bit 0 included
      EXPECT_EQ(misses[0].thumb, c.thumb ? 1u : 0u);
    }
  }
}

TEST_F(Dispatch, ResolutionCanBeCalledOnItsOwn) {
  // The interrupt path resolves and then calls the function itself.
  g_runtime_resume_pc = 0;
  const DispatchEntry* row = runtime_dispatch_resolve(0x1AC);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->pc, 0x1ACu);
  EXPECT_EQ(row->interior, 1);
  EXPECT_EQ(g_runtime_resume_pc, 0x1ACu);
  EXPECT_TRUE(host_runs().empty());

  EXPECT_EQ(runtime_dispatch_resolve(0x08000300), nullptr);
  EXPECT_EQ(calls_of(Kind::DispatchMiss).size(), 1u);
}

TEST_F(Dispatch, ExchangeFormsTakeTheStateFromBitZero) {
  start_trace();
  runtime_dispatch_with_exchange(0x080001F9);
  EXPECT_NE(g_cpu.cpsr & kFlagT, 0u);
  g_runtime_tail_arg = 0x08000100;
  runtime_dispatch_with_exchange_tail();
  EXPECT_EQ(g_cpu.cpsr & kFlagT, 0u);
  g_runtime_tail_arg = 0x08000104;
  runtime_dispatch_tail();

  ASSERT_EQ(host_runs().size(), 3u);
  EXPECT_EQ(host_runs()[0].fn, HostFn::RomThumb);
  EXPECT_EQ(host_runs()[1].fn, HostFn::RomArm);
  EXPECT_EQ(host_runs()[1].resume_pc, 0u);
  EXPECT_EQ(host_runs()[2].resume_pc, 0x08000104u);

  // Each exchange records kind 2 before the dispatch event of kind 1.
  const auto events = trace_events();
  ASSERT_EQ(events.size(), 5u);
  const uint32_t want[5][3] = {{kTraceExchange, 0x080001F8, 0x080001F9},
                               {kTraceDispatch, 0x080001F8, 0x080001F9},
                               {kTraceExchange, 0x08000100, 0x08000100},
                               {kTraceDispatch, 0x08000100, 0x08000100},
                               {kTraceDispatch, 0x08000104, 0x08000104}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].kind, want[i][0]);
    EXPECT_EQ(events[i].pc, want[i][1]);
    EXPECT_EQ(events[i].addr, want[i][2]);
    EXPECT_EQ(events[i].value, 0u);
  }
}

TEST_F(Dispatch, StaticCacheSlotsRememberPcAndTable) {
  // 0x08000100 and 0x08002104 share a cache slot; so do two tables.
  for (int round = 0; round < 2; ++round) {
    runtime_dispatch(0x08000100);
    runtime_dispatch(0x08002104);
  }
  const DispatchEntry other[] = {{0x08000100, 0, 0, host_fn(HostFn::ProgramA)}};
  const RuntimeNativeProgram program{other, 1, nullptr, 0, nullptr, 0};
  runtime_select_native_program(&program);
  runtime_dispatch(0x08000100);
  runtime_dispatch(0x08000104);  // not in the selected program's table
  runtime_select_native_program(nullptr);
  runtime_dispatch(0x08000100);

  std::vector<HostFn> ran;
  for (const HostRun& r : host_runs()) ran.push_back(r.fn);
  EXPECT_EQ(ran, (std::vector<HostFn>{HostFn::RomArm, HostFn::RomSameSlot, HostFn::RomArm,
                                      HostFn::RomSameSlot, HostFn::ProgramA, HostFn::RomArm}));
  EXPECT_EQ(calls_of(Kind::DispatchMiss).size(), 1u);
  // The BIOS table stays in force under any program.
  EXPECT_EQ(lookup_in(kBiosDispatchTable, kBiosDispatchTableLen, 0x1A8, false), &kBiosDispatchTable[4]);
  EXPECT_EQ(lookup_in(other, 1, 0x08000100, true), nullptr);
}

// The per-page index built on selection against the searched lookup, over
// a seeded table with repeated pairs, both instruction sets, odd and
// out-of-range rows, and every address around them.
TEST_F(Dispatch, SelectedTableIndexAgreesWithTheSearchedLookup) {
  const uint32_t seed = 0xD15C0;
  std::mt19937 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << std::hex << seed);
  std::vector<DispatchEntry> table;
  const uint32_t bases[] = {0x03000000, 0x03007C00, 0x08000000, 0x08123400, 0x09FFFF00, 0x0DFFFFF0};
  for (uint32_t base : bases) {
    for (uint32_t i = 0; i < 300; ++i) {
      const uint32_t pc = base + 2 * (random() % 0x400);
      const uint8_t thumb = static_cast<uint8_t>(random() % 2);
      table.push_back({pc, thumb, static_cast<uint8_t>(random() % 2), host_fn(HostFn::ProgramA)});
    }
  }
  table.push_back({0x08000301, 1, 0, host_fn(HostFn::ProgramA)});  // odd: never asked for
  std::stable_sort(table.begin(), table.end(), [](const DispatchEntry& a, const DispatchEntry& b) {
    return a.pc != b.pc ? a.pc < b.pc : a.thumb < b.thumb;
  });
  const RuntimeNativeProgram program{
      table.data(), static_cast<uint32_t>(table.size()), nullptr, 0, nullptr, 0};
  runtime_select_native_program(&program);
  size_t found = 0;
  for (uint32_t base : bases) {
    for (uint32_t pc = base - 0x10; pc < base + 0x820; pc += 2) {
      for (bool thumb : {false, true}) {
        set_thumb(thumb);
        const DispatchEntry* want = lookup_in(table.data(), static_cast<uint32_t>(table.size()), pc, thumb);
        miss_standin_clear();
        EXPECT_EQ(runtime_dispatch_resolve(pc), want) << std::hex << pc << " thumb " << thumb;
        EXPECT_EQ(miss_standin_calls().empty(), want != nullptr) << std::hex << pc;
        if (want != nullptr) {
          EXPECT_EQ(g_runtime_resume_pc, want->interior ? pc : 0u) << std::hex << pc;
        }
        found += want != nullptr;
      }
    }
  }
  EXPECT_GT(found, 1000u);
  runtime_select_native_program(nullptr);
}

TEST_F(Dispatch, StaticEntryQueryFollowsTablesAndLiveCode) {
  struct Case {
    uint32_t pc;
    bool thumb;
    bool want;
  } const cases[] = {
      {0x1A8, false, true},     {0x1A9, false, true},       {0x1A8, true, false},
      {0x080001F8, true, true}, {0x080001F8, false, false}, {0x03000100, false, true},
      {0x03000200, true, true}, {0x08000300, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runtime_has_static_entry(c.pc, c.thumb), c.want) << std::hex << c.pc << " thumb " << c.thumb;

  // Live code in IWRAM that no template matches hides the IWRAM rows; a
  // template copy answers true.
  install_code_view(true);
  EXPECT_FALSE(runtime_has_static_entry(0x03000100, false));
  place(0x03000400, kTemplates[0]);
  EXPECT_TRUE(runtime_has_static_entry(0x03000402, true));
  EXPECT_TRUE(runtime_has_static_entry(0x080001F8, true));  // ordinary ROM: the view has no bytes
  EXPECT_TRUE(host_runs().empty());
}

// ---- tail calls ----

struct ChainResult {
  uint64_t left = 1;
  uint32_t r15 = 0;
  uint32_t cpsr = 0;
};

void* run_chain(void* out) {
  g_chain_dispatches_left = 1000000;
  g_cpu.R[15] = kChainStart;
  runtime_dispatch(kChainStart);
  auto* result = static_cast<ChainResult*>(out);
  result->left = g_chain_dispatches_left;
  result->r15 = g_cpu.R[15];
  result->cpsr = g_cpu.cpsr;
  return nullptr;
}

TEST(DispatchTailCall, MillionChainedDispatchesRunInASmallStack) {
  reset_dispatch_state(true);
  // Each link stores R15 and dispatches the next one with a different form;
  // unless every dispatch is a jump, 1,000,000 of them overflow 256 KiB.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  ChainResult result;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run_chain, &result), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);

  EXPECT_EQ(result.left, 0u);
  // 1,000,000 is a multiple of four: the last link to run is the fourth.
  EXPECT_EQ(result.r15, 0x0800100Au);
  EXPECT_NE(result.cpsr & kFlagT, 0u);
  EXPECT_TRUE(miss_standin_calls().empty());
  reset_dispatch_state(true);
}

}  // namespace
}  // namespace korvane::test
