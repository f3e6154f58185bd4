#include "gba/memory/wait_states.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "bus_test_support.h"
#include "gba/memory/gba_bus.h"
#include "runtime_iface/runtime_iface.h"

namespace {

using korvane::test::make_bus;

// Taken during static initialisation, before any test can bind a bus: what
// translated code would see at program start.
const RuntimeWaitTable kGlobalAtStartup = g_runtime_waits;

struct PageWaits {
  unsigned page;
  std::uint8_t n16, s16, n32, s32;
};

void expect_page(const RuntimeWaitTable& t, const PageWaits& p) {
  SCOPED_TRACE(testing::Message() << "page 0x" << std::hex << p.page);
  EXPECT_EQ(t.n16[p.page], p.n16);
  EXPECT_EQ(t.s16[p.page], p.s16);
  EXPECT_EQ(t.n32[p.page], p.n32);
  EXPECT_EQ(t.s32[p.page], p.s32);
}

const PageWaits kPowerOn[] = {
    {0x00, 0, 0, 0, 0},   {0x01, 0, 0, 0, 0},   {0x02, 2, 2, 5, 5}, {0x03, 0, 0, 0, 0},
    {0x04, 0, 0, 0, 0},   {0x05, 0, 0, 1, 1},   {0x06, 0, 0, 1, 1}, {0x07, 0, 0, 0, 0},
    {0x08, 4, 2, 7, 5},   {0x09, 4, 2, 7, 5},   {0x0A, 4, 4, 9, 9}, {0x0B, 4, 4, 9, 9},
    {0x0C, 4, 8, 13, 17}, {0x0D, 4, 8, 13, 17}, {0x0E, 4, 4, 9, 9}, {0x0F, 4, 4, 9, 9},
};

bool same_table(const RuntimeWaitTable& a, const RuntimeWaitTable& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Binding moves process-wide state: every test leaves the global as the
// runtime's deactivation would.
class WaitStates : public testing::Test {
 protected:
  void TearDown() override {
    if (gba::GbaBus* owner = gba::GbaBus::wait_table_owner()) owner->bind_wait_table(nullptr);
    gba::waits_reset(g_runtime_waits);
  }
};

TEST_F(WaitStates, GlobalTableHoldsPowerOnValuesFromProgramStart) {
  for (const PageWaits& p : kPowerOn) expect_page(kGlobalAtStartup, p);
  EXPECT_EQ(kGlobalAtStartup.prefetch_enabled, 0u);
  EXPECT_EQ(kGlobalAtStartup.prefetch_head, 0u);
  EXPECT_EQ(gba::GbaBus::wait_table_owner(), nullptr);
}

TEST_F(WaitStates, ResetWritesThePowerOnTable) {
  RuntimeWaitTable t;
  std::memset(&t, 0xEE, sizeof t);
  gba::waits_reset(t);
  for (const PageWaits& p : kPowerOn) expect_page(t, p);
  EXPECT_EQ(t.prefetch_enabled, 0u);
  EXPECT_EQ(t.prefetch_head, 0u);
}

TEST_F(WaitStates, WaitcntDecodesTheCartridgePages) {
  struct Case {
    std::uint16_t waitcnt;
    PageWaits pages[8];
    std::uint32_t prefetch;
  };
  const Case cases[] = {
      {0x4317,
       {{0x08, 3, 1, 5, 3},
        {0x09, 3, 1, 5, 3},
        {0x0A, 4, 4, 9, 9},
        {0x0B, 4, 4, 9, 9},
        {0x0C, 8, 8, 17, 17},
        {0x0D, 8, 8, 17, 17},
        {0x0E, 8, 8, 17, 17},
        {0x0F, 8, 8, 17, 17}},
       1},
      // Other values in every field; the set bits 11-13 and 15 change nothing.
      {0xBCB9,
       {{0x08, 2, 1, 4, 3},
        {0x09, 2, 1, 4, 3},
        {0x0A, 3, 1, 5, 3},
        {0x0B, 3, 1, 5, 3},
        {0x0C, 4, 1, 6, 3},
        {0x0D, 4, 1, 6, 3},
        {0x0E, 3, 3, 7, 7},
        {0x0F, 3, 3, 7, 7}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "WAITCNT 0x" << std::hex << c.waitcnt);
    RuntimeWaitTable t = gba::kWaitsPowerOn;
    t.n16[0x02] = 7;
    t.prefetch_head = 0x08000222;
    gba::waits_apply_waitcnt(t, c.waitcnt);
    for (const PageWaits& p : c.pages) expect_page(t, p);
    EXPECT_EQ(t.prefetch_enabled, c.prefetch);
    EXPECT_EQ(t.n16[0x02], 7u) << "pages below the cartridge are left alone";
    EXPECT_EQ(t.prefetch_head, 0x08000222u);
  }
}

TEST_F(WaitStates, MemoryControlDecodesTheEwramWait) {
  struct Case {
    std::uint32_t memctl;
    bool applied;
    std::uint8_t n16, s16, n32, s32;
  };
  const Case cases[] = {
      {0x0D000020, true, 2, 2, 5, 5},     {0x0E000020, true, 1, 1, 3, 3},
      {0x0F000020, false, 9, 9, 9, 9},                                     // wait 0 is refused
      {0x00000000, true, 15, 15, 31, 31}, {0xFE000000, true, 1, 1, 3, 3},  // bits 28-31 are not part of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "memctl 0x" << std::hex << c.memctl);
    RuntimeWaitTable t = gba::kWaitsPowerOn;
    t.n16[0x02] = t.s16[0x02] = t.n32[0x02] = t.s32[0x02] = 9;
    EXPECT_EQ(gba::waits_apply_memctl(t, c.memctl), c.applied);
    expect_page(t, {0x02, c.n16, c.s16, c.n32, c.s32});
  }
}

TEST_F(WaitStates, AccessCyclesByPageWidthAndSequence) {
  struct Case {
    std::uint32_t address;
    std::uint8_t width;
    bool sequential;
    int cycles;
  };
  const Case cases[] = {
      {0x0E000000, 4, true, 5},  {0x0E000000, 1, false, 5}, {0x0F000000, 2, true, 5},
      {0x10000000, 4, false, 1}, {0xFFFFFFFF, 2, true, 1},  {0x02000000, 4, false, 6},
      {0x02000000, 2, true, 3},  {0x03000000, 4, false, 1}, {0x06000000, 4, true, 2},
      {0x08000000, 1, false, 5}, {0x08000000, 2, true, 3},  {0x0D000000, 4, true, 18},
  };
  const RuntimeWaitTable t = gba::kWaitsPowerOn;
  for (const Case& c : cases) {
    EXPECT_EQ(gba::waits_access_cycles(t, c.address, c.width, c.sequential), c.cycles)
        << std::hex << "0x" << c.address << " width " << int(c.width);
  }
}

TEST_F(WaitStates, CodeWaitsUseTheFetchWidthOfTheState) {
  struct Case {
    std::uint32_t address;
    bool thumb;
    bool sequential;
    int waits;
  };
  const Case cases[] = {
      {0x10000000, false, false, 0}, {0x08000000, true, false, 4},  {0x08000000, true, true, 2},
      {0x08000000, false, false, 7}, {0x08000000, false, true, 5},  {0x02000000, false, true, 5},
      {0x03000000, true, false, 0},  {0x0C000000, false, true, 17},
  };
  const RuntimeWaitTable t = gba::kWaitsPowerOn;
  for (const Case& c : cases) {
    EXPECT_EQ(gba::waits_code(t, c.address, c.thumb, c.sequential), c.waits)
        << std::hex << "0x" << c.address << (c.thumb ? " thumb" : " arm");
  }
}

// The buffer fetches while the data access runs, so the next opcode fetch
// waits less or not at all; it never takes less than its 1 cycle, and the
// access itself is never hidden (a result below cycles - N cannot be).
TEST_F(WaitStates, PrefetchStallSavesAtMostTheNextFetchsWait) {
  // WAITCNT 0x4317: pages 0x08-0x09 at N = 3, S = 1, prefetch on.
  constexpr std::uint32_t kPc = 0x08000100;
  constexpr std::uint32_t kArmNext = kPc + 8;
  constexpr std::uint32_t kThumbNext = kPc + 4;
  struct Case {
    const char* what;
    std::uint32_t pc;
    bool thumb;
    std::uint32_t head;
    int cycles;
    int result;
    std::uint32_t new_head;
  };
  const Case cases[] = {
      {"head far away", kPc, false, 0x02000000, 3, 0, kArmNext + 2},
      {"head behind the next fetch", kPc, false, kArmNext - 2, 3, 0, kArmNext + 2},
      {"head 16 bytes ahead", kPc, false, kArmNext + 16, 3, 0, kArmNext + 2},
      {"head 14 bytes ahead, one slot free", kPc, false, kArmNext + 14, 3, 0, kArmNext + 14},
      {"a short access: the fetch waits for the buffer", kPc, false, kArmNext + 4, 1, -2, kArmNext + 4},
      {"a long access fills the buffer", kPc, false, 0, 100, 97, kArmNext + 14},
      {"thumb fetches 4 ahead", kPc, true, 0, 3, 0, kThumbNext + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuntimeWaitTable t = gba::kWaitsPowerOn;
    gba::waits_apply_waitcnt(t, 0x4317);
    t.prefetch_head = c.head;
    EXPECT_EQ(gba::waits_prefetch_stall(t, c.cycles, c.pc, c.thumb), c.result);
    EXPECT_EQ(t.prefetch_head, c.new_head);
  }
}

TEST_F(WaitStates, PrefetchStallIsNeutralOffCartridgeOrWhenOff) {
  RuntimeWaitTable t = gba::kWaitsPowerOn;
  gba::waits_apply_waitcnt(t, 0x4317);
  t.prefetch_head = 0x1234;
  EXPECT_EQ(gba::waits_prefetch_stall(t, 7, 0x03000100, false), 7);
  EXPECT_EQ(gba::waits_prefetch_stall(t, 7, 0x0E000100, true), 7);
  EXPECT_EQ(t.prefetch_head, 0x1234u);
  gba::waits_apply_waitcnt(t, 0x0317);
  EXPECT_EQ(gba::waits_prefetch_stall(t, 7, 0x08000100, false), 7);
  EXPECT_EQ(t.prefetch_head, 0x1234u);
}

TEST_F(WaitStates, BindingBusAThenBLeavesEachItsLatestValues) {
  auto a = make_bus();
  auto b = make_bus();
  a->bind_wait_table(&g_runtime_waits);
  EXPECT_EQ(a->waits, &g_runtime_waits);
  EXPECT_EQ(gba::GbaBus::wait_table_owner(), a.get());

  // A's changes go straight to the global while it is bound.
  a->write8(0x04000803, 0x0E);
  a->write16(0x04000204, 0x4317);
  a->prefetch_stall(3, 0x08000100, false);
  EXPECT_EQ(g_runtime_waits.n16[0x02], 1u);
  EXPECT_EQ(g_runtime_waits.n16[0x08], 3u);
  const RuntimeWaitTable a_latest = g_runtime_waits;

  b->bind_wait_table(&g_runtime_waits);
  EXPECT_EQ(gba::GbaBus::wait_table_owner(), b.get());
  EXPECT_EQ(a->waits, &a->own_waits);
  EXPECT_TRUE(same_table(a->own_waits, a_latest));
  EXPECT_TRUE(same_table(g_runtime_waits, gba::kWaitsPowerOn));
  EXPECT_EQ(b->waits, &g_runtime_waits);

  // The bus queries follow whichever table the bus uses.
  EXPECT_EQ(a->access_cycles(0x02000000, 2, false), 2);
  EXPECT_EQ(b->access_cycles(0x02000000, 2, false), 3);
  g_runtime_waits.n16[0x02] = 4;
  EXPECT_EQ(b->access_cycles(0x02000000, 2, false), 5);
  EXPECT_EQ(b->code_wait(0x02000000, true, false), 4);

  b->bind_wait_table(nullptr);
  EXPECT_EQ(gba::GbaBus::wait_table_owner(), nullptr);
  EXPECT_EQ(b->waits, &b->own_waits);
  EXPECT_EQ(b->own_waits.n16[0x02], 4u);
}

TEST_F(WaitStates, RebindingTheSameTableKeepsItsValues) {
  auto a = make_bus();
  a->bind_wait_table(&g_runtime_waits);
  g_runtime_waits.s16[0x08] = 1;
  a->bind_wait_table(&g_runtime_waits);
  EXPECT_EQ(g_runtime_waits.s16[0x08], 1u);
  EXPECT_EQ(gba::GbaBus::wait_table_owner(), a.get());
}

TEST_F(WaitStates, UnbindingABusThatDoesNotOwnTheGlobalLeavesTheOwner) {
  auto a = make_bus();
  auto b = make_bus();
  a->bind_wait_table(&g_runtime_waits);
  b->bind_wait_table(nullptr);
  EXPECT_EQ(gba::GbaBus::wait_table_owner(), a.get());
  EXPECT_EQ(a->waits, &g_runtime_waits);
}

TEST_F(WaitStates, DestroyingTheOwnerEndsTheLendingWithoutCopyingBack) {
  auto a = make_bus();
  a->bind_wait_table(&g_runtime_waits);
  a->write8(0x04000803, 0x0E);
  a.reset();
  EXPECT_EQ(gba::GbaBus::wait_table_owner(), nullptr);
  EXPECT_EQ(g_runtime_waits.n16[0x02], 1u) << "the global keeps what it held";

  // A bus bound afterwards starts from its own values, not from the dead one.
  auto b = make_bus();
  b->bind_wait_table(&g_runtime_waits);
  EXPECT_EQ(g_runtime_waits.n16[0x02], 2u);
}

TEST_F(WaitStates, RefreshReappliesWaitcntAndTheEwramWait) {
  auto bus = make_bus();
  bus->io.regs[0x204] = 0x17;
  bus->io.regs[0x205] = 0x43;
  bus->waits->n16[0x02] = 3;
  bus->waits->n32[0x02] = 0;
  bus->refresh_waitstates();
  expect_page(*bus->waits, {0x02, 3, 3, 7, 7});
  expect_page(*bus->waits, {0x08, 3, 1, 5, 3});
  EXPECT_EQ(bus->waits->prefetch_enabled, 1u);

  // An EWRAM wait of 0 is left as it is.
  bus->waits->n16[0x02] = 0;
  bus->waits->n32[0x02] = 9;
  bus->refresh_waitstates();
  EXPECT_EQ(bus->waits->n32[0x02], 9u);
}

}  // namespace
