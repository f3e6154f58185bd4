#include "runtime/bios_hle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "exception_test_env.h"
#include "gba/memory/gba_bus.h"
#include "runtime/runtime_bus_bridge.h"

namespace korvane::test {
namespace {

using gba::BiosHleMode;

constexpr uint32_t kSrc = 0x02000000;
constexpr uint32_t kDst = 0x02010000;
constexpr uint32_t kVram = 0x06000000;
constexpr uint32_t kIwram = 0x03000000;
constexpr uint32_t kNoCycles = 0;

struct Result {
  bool served;
  uint64_t cycles;
};

// A bound machine with the high-level mode on; calls go straight through
// the hook, as runtime_swi makes them.
class HleMachine : public ExceptionFixture {
 protected:
  std::unique_ptr<BoundMachine> m;

  void SetUp() override {
    ExceptionFixture::SetUp();
    m = std::make_unique<BoundMachine>();
    gba::bios_hle_set_mode(BiosHleMode::Hle);
    runtime_tick(1);  // settles the event budget, so later charges only count
  }
  void TearDown() override {
    gba::bios_hle_set_mode(BiosHleMode::Lle);
    m.reset();
    ExceptionFixture::TearDown();
  }

  static Result call(uint32_t swi) {
    const uint64_t before = g_runtime_cycles;
    const bool served = g_bios_hle_hook(swi, 8) != 0;
    return {served, g_runtime_cycles - before};
  }
  static void regs(uint32_t r0, uint32_t r1 = 0, uint32_t r2 = 0, uint32_t r3 = 0) {
    g_cpu.R[0] = r0;
    g_cpu.R[1] = r1;
    g_cpu.R[2] = r2;
    g_cpu.R[3] = r3;
  }
  static void put_bytes(uint32_t at, const std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) bus_write_u8(at + static_cast<uint32_t>(i), bytes[i]);
  }
  static std::vector<uint8_t> get_bytes(uint32_t at, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(bus_read_u8(at + static_cast<uint32_t>(i)));
    return out;
  }
  // VRAM takes no byte writes, so it is filled by halfwords.
  static void fill_vram(uint32_t at, size_t bytes, uint16_t value) {
    for (size_t i = 0; i < bytes; i += 2) bus_write_u16(at + static_cast<uint32_t>(i), value);
  }
  static std::vector<uint8_t> header(uint32_t size, uint8_t kind) {
    return {kind, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size >> 16)};
  }
};

class BiosHle : public HleMachine {};
class BiosHleRoundTrip : public HleMachine {};
class BiosHleTermination : public HleMachine {};

// ---- Mode and boot ----------------------------------------------------------

TEST_F(BiosHle, ModeInstallsTheHookOnlyForHighLevelEmulation) {
  EXPECT_EQ(gba::bios_hle_mode(), BiosHleMode::Hle);
  EXPECT_NE(g_bios_hle_hook, nullptr);
  gba::bios_hle_set_mode(static_cast<BiosHleMode>(2));
  EXPECT_EQ(g_bios_hle_hook, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(gba::bios_hle_mode()), 2u);
  gba::bios_hle_set_mode(BiosHleMode::Hle);
  gba::bios_hle_set_mode(BiosHleMode::Lle);
  EXPECT_EQ(g_bios_hle_hook, nullptr);
  EXPECT_EQ(gba::bios_hle_mode(), BiosHleMode::Lle);

  EXPECT_STREQ(gba::bios_hle_mode_name(BiosHleMode::Lle), "LLE (recompiled BIOS)");
  EXPECT_STREQ(gba::bios_hle_mode_name(BiosHleMode::Hle), "HLE (with LLE fallback)");
  EXPECT_STREQ(gba::bios_hle_mode_name(static_cast<BiosHleMode>(2)), "unknown");
  EXPECT_FALSE(gba::bios_native_math_enabled());
}

TEST_F(BiosHle, BootSkipLeavesThePostBootRegisterStateAndClearsTheHandlerPointer) {
  for (int i = 0; i < 16; ++i) g_cpu.R[i] = 0xDEAD0000u + i;
  for (int s = 0; s < 6; ++s) {
    g_cpu.r13_bank[s] = 0xAAAA0000u + s;
    g_cpu.r14_bank[s] = 0xBBBB0000u + s;
    g_cpu.spsr_bank[s] = 0xCCCC0000u + s;
  }
  g_cpu.cpsr = 0x93;
  bus_write_u32(0x03007FFC, 0x08001234);
  const ArmCpuState before = g_cpu;

  gba::bios_hle_boot_skip(0x08000000);

  for (int i = 0; i <= 12; ++i) EXPECT_EQ(g_cpu.R[i], 0u) << "R" << i;
  EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
  EXPECT_EQ(g_cpu.R[14], 0u);
  EXPECT_EQ(g_cpu.R[15], 0x08000000u);
  EXPECT_EQ(g_cpu.cpsr, 0x1Fu);
  EXPECT_EQ(g_cpu.r13_bank[0], 0x03007F00u);
  EXPECT_EQ(g_cpu.r13_bank[2], 0x03007FA0u);
  EXPECT_EQ(g_cpu.r13_bank[3], 0x03007FE0u);
  EXPECT_EQ(g_cpu.r14_bank[2], 0u);
  EXPECT_EQ(g_cpu.r14_bank[3], 0u);
  for (int s : {1, 4, 5}) {
    EXPECT_EQ(g_cpu.r13_bank[s], before.r13_bank[s]);
    EXPECT_EQ(g_cpu.r14_bank[s], before.r14_bank[s]);
  }
  EXPECT_EQ(std::memcmp(g_cpu.spsr_bank, before.spsr_bank, sizeof before.spsr_bank), 0);
  EXPECT_EQ(bus_read_u32(0x03007FFC), 0u);
}

TEST_F(BiosHle, TheBiosLatchHoldsTheConsoleBiosPrefetchOfEachEvent) {
  gba::GbaBus& bus = *g_active_bus;
  gba::bios_hle_latch_power_on();  // the intro runs
  EXPECT_EQ(bus.bios_latch, 0xE129F000u);
  bus.bios_latch = 0;
  gba::bios_hle_boot_skip(0x08000000);
  EXPECT_EQ(bus.bios_latch, 0xE129F000u);
  regs(100, 7);
  ASSERT_TRUE(call(0x06).served);
  EXPECT_EQ(bus.bios_latch, 0xE3A02004u);
  gba::bios_hle_latch_irq_entry();
  EXPECT_EQ(bus.bios_latch, 0xE25EF004u);
  gba::bios_hle_latch_exception_return(0x12);  // from IRQ mode
  EXPECT_EQ(bus.bios_latch, 0xE55EC002u);
  gba::bios_hle_latch_exception_return(0x13);  // from Supervisor mode
  EXPECT_EQ(bus.bios_latch, 0xE3A02004u);

  // Without the emulation the BIOS image's own prefetch sets it.
  gba::bios_hle_set_mode(BiosHleMode::Lle);
  EXPECT_FALSE(gba::bios_hle_owns_latch());
  gba::bios_hle_latch_power_on();
  gba::bios_hle_latch_irq_entry();
  gba::bios_hle_latch_exception_return(0x12);
  EXPECT_EQ(bus.bios_latch, 0xE3A02004u);
}

// ---- Dispatch ---------------------------------------------------------------

TEST_F(BiosHle, UnservedNumbersAreDeclinedWithoutCostOrEffect) {
  for (uint32_t swi :
       {0x00u, 0x01u, 0x02u, 0x03u, 0x04u, 0x05u, 0x1Au, 0x1Bu, 0x1Cu, 0x1Du, 0x1Eu, 0x20u, 0xFFu}) {
    SCOPED_TRACE(swi);
    regs(1, 2, 3, 4);
    const ArmCpuState before = g_cpu;
    const Result r = call(swi);
    EXPECT_FALSE(r.served);
    EXPECT_EQ(r.cycles, kNoCycles);
    EXPECT_EQ(std::memcmp(&g_cpu, &before, sizeof before), 0);
  }
}

TEST_F(BiosHle, ServedSwiCostsItsOwnCyclesPlusEntryAndDeclinedOneEntersSupervisorMode) {
  const uint32_t wait = g_runtime_waits.s16[8];
  g_cpu.cpsr = 0x3F;  // System, Thumb
  g_cpu.R[15] = 0x08000102;
  regs(7, 0);
  uint64_t before = g_runtime_cycles;
  runtime_swi(0x06);
  // As the stand-in BIOS takes it: its handler around the routine (the
  // comment byte read from the caller's ROM and the Thumb refill of the
  // return among it) and the routine's 19 cycles for a zero divisor.
  const uint32_t handler =
      2 + 3 + 9 + (g_runtime_waits.n16[8] + 1u) + 10 + 12 + g_runtime_waits.n16[8] + g_runtime_waits.s16[8];
  EXPECT_EQ(g_runtime_cycles - before, handler + 19 + wait + 1);
  EXPECT_EQ(g_cpu.R[0], 1u);
  EXPECT_EQ(g_cpu.cpsr, 0x3Fu);
  EXPECT_TRUE(host_runs().empty());

  g_cpu.r13_bank[3] = kSvcStackTop;
  runtime_swi(0x05);
  ASSERT_EQ(ran_fns(), std::vector<HostFn>{HostFn::BiosSwiVector});
  EXPECT_EQ(host_runs()[0].cpu.cpsr & 0x1Fu, 0x13u);
  EXPECT_EQ(host_runs()[0].cpu.R[15], 0x08u);
}

// ---- Maths ------------------------------------------------------------------

TEST_F(BiosHle, DivisionGivesQuotientRemainderAbsoluteAndTheStandInBiosCharge) {
  struct Case {
    int32_t n, d, r0, r1;
    uint32_t r3;
    uint64_t cycles;
  };
  // The charge is the stand-in BIOS's: its handler (37 cycles for a caller
  // at address 0) and 33 + 16 per shift of the divisor, plus 6 when the
  // shifting stops at the dividend or 4 at bit 31; 19 for a zero divisor.
  constexpr uint64_t kHandler = 37;
  const Case cases[] = {
      {7, 0, 1, 7, 1, kHandler + 19},
      {-7, 0, -1, -7, 1, kHandler + 19},
      {0, 0, 1, 0, 1, kHandler + 19},
      {INT32_MIN, -1, INT32_MIN, 0, 0x80000000u, kHandler + 33 + 16 * 31 + 4},
      {-7, 2, -3, -1, 3, kHandler + 33 + 16 * 2 + 6},
      {100, 7, 14, 2, 14, kHandler + 33 + 16 * 4 + 6},
      {1, 0x40000000, 0, 1, 0, kHandler + 33 + 6},
      {0, 5, 0, 0, 0, kHandler + 33 + 6},
      {INT32_MIN, 2, -0x40000000, 0, 0x40000000u, kHandler + 33 + 16 * 30 + 4},
  };
  for (const Case& c : cases) {
    for (uint32_t swi : {0x06u, 0x07u}) {
      SCOPED_TRACE(testing::Message() << c.n << " / " << c.d << " via " << swi);
      if (swi == 0x06)
        regs(static_cast<uint32_t>(c.n), static_cast<uint32_t>(c.d), 0x22, 0x33);
      else
        regs(static_cast<uint32_t>(c.d), static_cast<uint32_t>(c.n), 0x22, 0x33);
      const Result r = call(swi);
      EXPECT_TRUE(r.served);
      EXPECT_EQ(static_cast<int32_t>(g_cpu.R[0]), c.r0);
      EXPECT_EQ(static_cast<int32_t>(g_cpu.R[1]), c.r1);
      EXPECT_EQ(g_cpu.R[2], 0x22u);
      EXPECT_EQ(g_cpu.R[3], c.r3);
      EXPECT_EQ(r.cycles, c.cycles);
    }
  }
}

TEST_F(BiosHle, SquareRootTruncatesAndChargesItsIterations) {
  struct Case {
    uint32_t v, root;
    uint64_t cycles;  // 0: not worked out by hand
  };
  const Case cases[] = {{0, 0, 53},
                        {1, 1, 34},
                        {4, 2, 48},
                        {2, 1, 0},
                        {3, 1, 0},
                        {15, 3, 0},
                        {16, 4, 0},
                        {17, 4, 0},
                        {99, 9, 0},
                        {1000000, 1000, 0},
                        {0x7FFFFFFF, 46340, 0},
                        {0xFFFFFFFF, 65535, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    regs(c.v, 0x11, 0x22, 0x33);
    const Result r = call(0x08);
    EXPECT_TRUE(r.served);
    EXPECT_EQ(g_cpu.R[0], c.root);
    EXPECT_EQ(g_cpu.R[1], 0x11u);
    if (c.cycles != 0) {
      EXPECT_EQ(r.cycles, c.cycles);
    }
  }
}

TEST_F(BiosHle, ArcTanGivesTheAngleAndMultiplierCosts) {
  regs(0x1234);
  Result r = call(0x09);
  EXPECT_TRUE(r.served);
  EXPECT_EQ(g_cpu.R[0], 0xB4Au);
  EXPECT_EQ(g_cpu.R[3], 0x9EC7u);
  EXPECT_EQ(r.cycles, 63u);

  // A zero tangent: every product is 0 and costs one cycle.
  regs(0);
  r = call(0x09);
  EXPECT_EQ(g_cpu.R[0], 0u);
  EXPECT_EQ(g_cpu.R[1], 0u);
  EXPECT_EQ(g_cpu.R[3], 0xA2F9u);
  EXPECT_EQ(r.cycles, 37u + 8);

  // A negative tangent gives the angle sign-extended; the shift of the
  // final product rounds toward minus infinity.
  regs(static_cast<uint32_t>(-0x1234));
  call(0x09);
  EXPECT_EQ(g_cpu.R[0], static_cast<uint32_t>(-0xB4B));
}

TEST_F(BiosHle, ArcTan2TakesTheAxesAtElevenCyclesAndEveryOctantAroundTheCircle) {
  struct Axis {
    int32_t x, y;
    uint32_t angle;
  };
  for (const Axis& a :
       {Axis{-5, 0, 0x8000}, Axis{5, 0, 0}, Axis{0, 0, 0}, Axis{0, 3, 0x4000}, Axis{0, -3, 0xC000}}) {
    SCOPED_TRACE(testing::Message() << a.x << "," << a.y);
    regs(static_cast<uint32_t>(a.x), static_cast<uint32_t>(a.y));
    const Result r = call(0x0A);
    EXPECT_TRUE(r.served);
    EXPECT_EQ(g_cpu.R[0], a.angle);
    EXPECT_EQ(g_cpu.R[1], static_cast<uint32_t>(a.y));
    EXPECT_EQ(g_cpu.R[3], 0x170u);
    EXPECT_EQ(r.cycles, 11u);
  }

  // Off the axes the answer is the true angle to within the polynomial's
  // error, whichever octant the point lies in.
  const int32_t points[][2] = {{100, 30},  {30, 100},  {-30, 100}, {-100, 30}, {-100, -30}, {-30, -100},
                               {30, -100}, {100, -30}, {7, 7},     {-7, 7},    {-7, -7},    {7, -7}};
  for (const auto& p : points) {
    SCOPED_TRACE(testing::Message() << p[0] << "," << p[1]);
    regs(static_cast<uint32_t>(p[0]), static_cast<uint32_t>(p[1]));
    const Result r = call(0x0A);
    double expect = std::atan2(p[1], p[0]) / (2 * std::numbers::pi) * 65536.0;
    if (expect < 0) expect += 65536.0;
    EXPECT_NEAR(static_cast<double>(g_cpu.R[0]), expect, 16.0);
    EXPECT_EQ(g_cpu.R[3], 0x170u);
    EXPECT_GT(r.cycles, 11u);
  }
}

// ---- Copies -----------------------------------------------------------------

TEST_F(BiosHle, CpuSetCopiesAndFillsUnitsAndLeavesRegistersAlone) {
  for (uint32_t i = 0; i < 16; ++i) bus_write_u32(kSrc + 4 * i, 0x11110000u + i);
  struct Case {
    const char* what;
    uint32_t control;
    std::vector<uint8_t> expect;  // the first 12 destination bytes
  };
  const Case cases[] = {
      {"halfword copy", 3, {0x00, 0x00, 0x11, 0x11, 0x01, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"word copy", (1u << 26) | 2, {0x00, 0x00, 0x11, 0x11, 0x01, 0x00, 0x11, 0x11, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"halfword fill",
       (1u << 24) | 3,
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"word fill",
       (1u << 26) | (1u << 24) | 3,
       {0x00, 0x00, 0x11, 0x11, 0x00, 0x00, 0x11, 0x11, 0x00, 0x00, 0x11, 0x11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (uint32_t i = 0; i < 16; ++i) bus_write_u8(kDst + i, 0xEE);
    regs(kSrc, kDst, c.control, 0x33);
    const Result r = call(0x0B);
    EXPECT_TRUE(r.served);
    EXPECT_EQ(get_bytes(kDst, 12), c.expect);
    EXPECT_EQ(g_cpu.R[0], kSrc);
    EXPECT_EQ(g_cpu.R[1], kDst);
    EXPECT_EQ(g_cpu.R[3], 0x33u);
    // The stand-in BIOS's loop: its handler (39 cycles for a caller at
    // address 0), 18 or 20 to set up and finish, 10 per unit besides the
    // EWRAM read and write.
    const bool words = (c.control & (1u << 26)) != 0;
    EXPECT_EQ(r.cycles, 39u + (words ? 20 : 18) + (c.control & 0x1FFFFF) * (10u + (words ? 12 : 6)));
  }
}

TEST_F(BiosHle, CpuFastSetRoundsTheCountUpToBlocksOfEight) {
  for (uint32_t i = 0; i < 32; ++i) bus_write_u32(kSrc + 4 * i, 0xA0000000u + i);
  for (uint32_t i = 0; i < 32; ++i) bus_write_u32(kDst + 4 * i, 0xEEEEEEEE);
  regs(kSrc, kDst, 9, 0x33);
  Result r = call(0x0C);
  EXPECT_TRUE(r.served);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(bus_read_u32(kDst + 4 * i), 0xA0000000u + i) << i;
  EXPECT_EQ(bus_read_u32(kDst + 64), 0xEEEEEEEEu);
  EXPECT_EQ(g_cpu.R[0], kSrc + 64);
  EXPECT_EQ(g_cpu.R[1], kDst + 64);
  EXPECT_EQ(g_cpu.R[3], 0xA0000009u);  // the second word of the last block
  EXPECT_EQ(r.cycles, 2u * 16 + 10);

  // A fill reads its source once and leaves R0 where it was.
  regs(kSrc + 4, kDst, (1u << 24) | 3, 0);
  r = call(0x0C);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(bus_read_u32(kDst + 4 * i), 0xA0000001u) << i;
  EXPECT_EQ(g_cpu.R[0], kSrc + 4);
  EXPECT_EQ(g_cpu.R[1], kDst + 32);
  EXPECT_EQ(g_cpu.R[3], 0xA0000001u);
  EXPECT_EQ(r.cycles, 2u * 8 + 10);
}

TEST_F(BiosHle, CpuFastSetDeclinesMisalignedAddressesAndCountZeroOnlyCharges) {
  for (uint32_t i = 0; i < 16; ++i) bus_write_u32(kDst + 4 * i, 0xEEEEEEEE);
  for (auto [src, dst] : {std::pair{kSrc, kDst + 2}, std::pair{kSrc + 1, kDst}}) {
    regs(src, dst, 8, 0x33);
    const ArmCpuState before = g_cpu;
    const Result r = call(0x0C);
    EXPECT_FALSE(r.served);
    EXPECT_EQ(r.cycles, kNoCycles);
    EXPECT_EQ(std::memcmp(&g_cpu, &before, sizeof before), 0);
    EXPECT_EQ(bus_read_u32(kDst + 4), 0xEEEEEEEEu);
  }
  regs(kSrc, kDst, 0, 0x33);
  const Result r = call(0x0C);
  EXPECT_TRUE(r.served);
  EXPECT_EQ(r.cycles, 10u);
  EXPECT_EQ(g_cpu.R[0], kSrc);
  EXPECT_EQ(g_cpu.R[1], kDst);
  EXPECT_EQ(g_cpu.R[3], 0x33u);
  EXPECT_EQ(bus_read_u32(kDst), 0xEEEEEEEEu);
}

TEST_F(BiosHle, ChecksumGivesTheFixedValues) {
  const Result r = call(0x0D);
  EXPECT_TRUE(r.served);
  EXPECT_EQ(g_cpu.R[0], 0xBAAE187Fu);
  EXPECT_EQ(g_cpu.R[1], 1u);
  EXPECT_EQ(g_cpu.R[3], 0x4000u);
  EXPECT_EQ(r.cycles, 45u);
}

// ---- Affine set-ups ---------------------------------------------------------

struct Params {
  float pa, pb, pc, pd;
};

Params expected_params(int16_t scale_x, int16_t scale_y, uint16_t angle) {
  const float theta = static_cast<float>(angle >> 8) / 128.0f * std::numbers::pi_v<float>;
  const float sx = static_cast<float>(scale_x) / 256.0f;
  const float sy = static_cast<float>(scale_y) / 256.0f;
  return {sx * std::cos(theta), -sx * std::sin(theta), sy * std::sin(theta), sy * std::cos(theta)};
}

uint16_t fixed(float v) { return static_cast<uint16_t>(static_cast<int32_t>(v * 256.0f)); }

TEST_F(BiosHle, BgAffineSetWritesParametersAndTheStartPointFromTheRoundedParameters) {
  struct Record {
    int32_t ox, oy;
    int16_t sx, sy, scale_x, scale_y;
    uint16_t angle;
  };
  const Record records[] = {{0x12345, -0x6789, 120, 80, 0x100, 0x180, 0x2000},
                            {-0x40000, 0x800, -3, 17, -0x80, 0x300, 0xC0FF}};
  uint32_t at = kSrc;
  for (const Record& rec : records) {
    bus_write_u32(at, static_cast<uint32_t>(rec.ox));
    bus_write_u32(at + 4, static_cast<uint32_t>(rec.oy));
    bus_write_u16(at + 8, static_cast<uint16_t>(rec.sx));
    bus_write_u16(at + 10, static_cast<uint16_t>(rec.sy));
    bus_write_u16(at + 12, static_cast<uint16_t>(rec.scale_x));
    bus_write_u16(at + 14, static_cast<uint16_t>(rec.scale_y));
    bus_write_u16(at + 16, rec.angle);
    at += 20;
  }
  regs(kSrc, kDst, 2);
  const Result r = call(0x0E);
  EXPECT_TRUE(r.served);
  EXPECT_EQ(r.cycles, 60u * 2 + 10);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Record& rec = records[i];
    const uint32_t out = kDst + 16 * i;
    const Params p = expected_params(rec.scale_x, rec.scale_y, rec.angle);
    EXPECT_EQ(bus_read_u16(out), fixed(p.pa));
    EXPECT_EQ(bus_read_u16(out + 2), fixed(p.pb));
    EXPECT_EQ(bus_read_u16(out + 4), fixed(p.pc));
    EXPECT_EQ(bus_read_u16(out + 6), fixed(p.pd));
    // The start point from the rounded 8.8 parameters.
    const auto r = [](float v) { return static_cast<int32_t>(static_cast<int16_t>(fixed(v))); };
    EXPECT_EQ(static_cast<int32_t>(bus_read_u32(out + 8)), rec.ox - (r(p.pa) * rec.sx + r(p.pb) * rec.sy));
    EXPECT_EQ(static_cast<int32_t>(bus_read_u32(out + 12)), rec.oy - (r(p.pc) * rec.sx + r(p.pd) * rec.sy));
  }
}

TEST_F(BiosHle, BgAffineSetWrapsOutOfRangeOffsetsAndTransformsNothingForCountsBelowOne) {
  // Origin near the top of the range and a screen point that pushes the
  // offset past 2^31: the BIOS's 32-bit arithmetic wraps.
  bus_write_u32(kSrc, 0x7FFFFF00);
  bus_write_u32(kSrc + 4, 0x80000000u);
  bus_write_u16(kSrc + 8, 0x8000);   // screen x -32768
  bus_write_u16(kSrc + 10, 0x7FFF);  // screen y 32767
  bus_write_u16(kSrc + 12, 0x7FFF);
  bus_write_u16(kSrc + 14, 0x7FFF);
  bus_write_u16(kSrc + 16, 0);
  regs(kSrc, kDst, 1);
  call(0x0E);
  // pa = 0x7FFF, pb = pc = 0, pd = 0x7FFF.
  EXPECT_EQ(bus_read_u32(kDst + 8), 0x7FFFFF00u - 0x7FFFu * 0xFFFF8000u);
  EXPECT_EQ(bus_read_u32(kDst + 12), 0x80000000u - 0x7FFFu * 0x7FFFu);

  for (uint32_t count : {0u, 0xFFFFFFFFu, 0x80000000u}) {
    bus_write_u32(kDst, 0xEEEEEEEE);
    regs(kSrc, kDst, count);
    const Result r = call(0x0E);
    EXPECT_EQ(r.cycles, 10u);
    EXPECT_EQ(bus_read_u32(kDst), 0xEEEEEEEEu);
  }
}

TEST_F(BiosHle, ObjAffineSetWritesEachParameterOneStrideApart) {
  const int16_t scales[2][2] = {{0x100, 0x100}, {0x80, -0x200}};
  const uint16_t angles[2] = {0x4000, 0x1234};
  for (int i = 0; i < 2; ++i) {
    bus_write_u16(kSrc + 8 * i, static_cast<uint16_t>(scales[i][0]));
    bus_write_u16(kSrc + 8 * i + 2, static_cast<uint16_t>(scales[i][1]));
    bus_write_u16(kSrc + 8 * i + 4, angles[i]);
  }
  for (uint32_t i = 0; i < 64; ++i) bus_write_u8(kDst + i, 0xEE);
  regs(kSrc, kDst + 6, 2, 8);  // object attribute memory's layout
  const Result r = call(0x0F);
  EXPECT_TRUE(r.served);
  EXPECT_EQ(r.cycles, 40u * 2 + 10);
  for (int i = 0; i < 2; ++i) {
    const Params p = expected_params(scales[i][0], scales[i][1], angles[i]);
    const uint32_t out = kDst + 6 + 32 * i;
    EXPECT_EQ(bus_read_u16(out), fixed(p.pa));
    EXPECT_EQ(bus_read_u16(out + 8), fixed(p.pb));
    EXPECT_EQ(bus_read_u16(out + 16), fixed(p.pc));
    EXPECT_EQ(bus_read_u16(out + 24), fixed(p.pd));
  }
  EXPECT_EQ(bus_read_u32(kDst), 0xEEEEEEEEu);  // the attributes in between are untouched
}

// ---- Bit unpacking ----------------------------------------------------------

TEST_F(BiosHle, BitUnpackSpreadsUnitsWithTheOffsetAndItsZeroFlag) {
  constexpr uint32_t kInfo = kIwram + 0x100;
  struct Case {
    const char* what;
    std::vector<uint8_t> source;
    uint8_t src_width, dst_width;
    uint32_t offset;
    std::vector<uint32_t> words;
    uint32_t consumed;
  };
  const Case cases[] = {
      {"1 to 4 bits, offset not cut to the width", {0x01}, 1, 4, 15, {0x00000010}, 1},
      {"zero units take the offset with bit 31", {0x01}, 1, 4, 0x80000001, {0x11111112}, 1},
      {"2 to 8 bits", {0xE4}, 2, 8, 0, {0x03020100}, 1},
      {"8 to 32 bits", {0x05, 0x00, 0xFF}, 8, 32, 1, {6, 0, 0x100}, 3},
      {"partial last word is not written", {0xFF}, 8, 16, 0, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_bytes(kSrc, c.source);
    for (uint32_t i = 0; i < 16; ++i) bus_write_u32(kDst + 4 * i, 0xEEEEEEEE);
    bus_write_u16(kInfo, static_cast<uint16_t>(c.source.size()));
    bus_write_u8(kInfo + 2, c.src_width);
    bus_write_u8(kInfo + 3, c.dst_width);
    bus_write_u32(kInfo + 4, c.offset);
    regs(kSrc, kDst, kInfo);
    const Result r = call(0x10);
    EXPECT_TRUE(r.served);
    EXPECT_EQ(r.cycles, 45u);
    for (size_t i = 0; i < c.words.size(); ++i)
      EXPECT_EQ(bus_read_u32(kDst + 4 * static_cast<uint32_t>(i)), c.words[i]);
    EXPECT_EQ(bus_read_u32(kDst + 4 * static_cast<uint32_t>(c.words.size())), 0xEEEEEEEEu);
    EXPECT_EQ(g_cpu.R[0], kSrc + c.consumed);
    EXPECT_EQ(g_cpu.R[1], kDst + 4 * static_cast<uint32_t>(c.words.size()));
  }

  // Widths the unit does not know change nothing.
  for (auto [sw, dw] : {std::pair{3, 8}, std::pair{1, 3}, std::pair{16, 32}, std::pair{1, 64}}) {
    bus_write_u8(kInfo + 2, static_cast<uint8_t>(sw));
    bus_write_u8(kInfo + 3, static_cast<uint8_t>(dw));
    regs(kSrc, kDst, kInfo);
    const Result r = call(0x10);
    EXPECT_EQ(r.cycles, 45u);
    EXPECT_EQ(g_cpu.R[0], kSrc);
    EXPECT_EQ(g_cpu.R[1], kDst);
    EXPECT_EQ(bus_read_u32(kDst), 0xEEEEEEEEu);
  }
}

// ---- LZ77 -------------------------------------------------------------------

TEST_F(BiosHle, Lz77DecodesLiteralsShortLongAndOverlappingReferences) {
  // "abc", "abc" again (3 back), five more 'c' (overlapping, 1 back), then
  // 18 bytes from 8 back (the longest reference).
  std::vector<uint8_t> stream = header(3 + 3 + 5 + 18, 0x10);
  const std::vector<uint8_t> body = {0x1C, 'a', 'b', 'c', 0x00, 0x02, 0x20, 0x00, 0xF0, 0x07};
  stream.insert(stream.end(), body.begin(), body.end());
  put_bytes(kSrc, stream);
  regs(kSrc, kDst);
  const Result r = call(0x11);
  EXPECT_TRUE(r.served);
  std::string expect = "abcabcccccc";
  for (int i = 0; i < 18; ++i) expect += expect[expect.size() - 8];
  const std::vector<uint8_t> got = get_bytes(kDst, expect.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), expect);
  EXPECT_EQ(g_cpu.R[0], kSrc + static_cast<uint32_t>(stream.size()));
  EXPECT_EQ(g_cpu.R[1], kDst + static_cast<uint32_t>(expect.size()));
  EXPECT_EQ(g_cpu.R[3], 0u);
  EXPECT_EQ(r.cycles, 20u + 14 + 3 * 32 + (62 + 0) + (62 + 20) + (62 + 150));
}

TEST_F(BiosHle, Lz77ReferencesAreCopiedWholeAndSizeZeroOnlySkipsTheHeader) {
  std::vector<uint8_t> stream = header(2, 0x10);
  for (uint8_t b : std::vector<uint8_t>{0x40, 'x', 0x00, 0x00}) stream.push_back(b);
  put_bytes(kSrc, stream);
  regs(kSrc, kDst);
  call(0x11);
  EXPECT_EQ(get_bytes(kDst, 4), (std::vector<uint8_t>{'x', 'x', 'x', 'x'}));
  EXPECT_EQ(g_cpu.R[1], kDst + 4);

  put_bytes(kSrc, header(0, 0x10));
  regs(kSrc, kDst, 0, 0x33);
  const Result r = call(0x11);
  EXPECT_EQ(r.cycles, 20u);
  EXPECT_EQ(g_cpu.R[0], kSrc + 4);
  EXPECT_EQ(g_cpu.R[1], kDst);
  EXPECT_EQ(g_cpu.R[3], 0u);
}

TEST_F(BiosHle, Lz77IntoVramWritesHalfwordsAndLeavesAnOddLastByteUnwritten) {
  std::vector<uint8_t> stream = header(5, 0x10);
  for (uint8_t b : std::vector<uint8_t>{0x20, 'p', 'q', 0x00, 0x01})
    stream.push_back(b);  // pq, then pqp from 2 back
  put_bytes(kSrc, stream);
  fill_vram(kVram, 8, 0xEEEE);
  regs(kSrc, kVram);
  const Result r = call(0x12);
  EXPECT_EQ(get_bytes(kVram, 6), (std::vector<uint8_t>{'p', 'q', 'p', 'q', 0xEE, 0xEE}));
  EXPECT_EQ(g_cpu.R[1], kVram + 5);
  EXPECT_EQ(r.cycles, 20u + 14 + 2 * 32 + 74);
}

// ---- Huffman ------------------------------------------------------------------

TEST_F(BiosHle, HuffmanWalksTheTreeAndMasksLeavesToTheUnitSize) {
  // Codes: A = 0, B = 10, C = 11; 4-bit units whose leaf bytes carry junk in
  // the high nibble.
  std::vector<uint8_t> stream = header(4, 0x24);
  const std::vector<uint8_t> tree = {3, 0x80, 0xF1, 0xC0, 0xF2, 0xF3, 0, 0};
  stream.insert(stream.end(), tree.begin(), tree.end());
  // A B C A C B A A
  for (uint8_t b : std::vector<uint8_t>{0x00, 0x00, 0x80, 0x5B}) stream.push_back(b);
  put_bytes(kSrc, stream);
  regs(kSrc + 2, kDst);  // the source is taken word-aligned
  const Result r = call(0x13);
  EXPECT_TRUE(r.served);
  EXPECT_EQ(r.cycles, 45u);
  EXPECT_EQ(bus_read_u32(kDst), 0x11231321u);
  EXPECT_EQ(g_cpu.R[0], kSrc + 16);
  EXPECT_EQ(g_cpu.R[1], kDst + 4);

  // 8-bit units over two output words, and unit sizes that do not divide 32.
  std::vector<uint8_t> bytes = header(8, 0x28);
  const std::vector<uint8_t> byte_tree = {1, 0xC0, 'A', 'B'};
  bytes.insert(bytes.end(), byte_tree.begin(), byte_tree.end());
  for (uint8_t b : std::vector<uint8_t>{0x00, 0x00, 0x00, 0x6F}) bytes.push_back(b);  // 0110 1111
  put_bytes(kSrc, bytes);
  regs(kSrc, kDst);
  call(0x13);
  EXPECT_EQ(get_bytes(kDst, 8), (std::vector<uint8_t>{'A', 'B', 'B', 'A', 'B', 'B', 'B', 'B'}));
  for (uint8_t kind : {0x21, 0x23, 0x25}) {
    put_bytes(kSrc, {kind});
    regs(kSrc, kDst + 0x100);
    const Result bad = call(0x13);
    EXPECT_EQ(bad.cycles, 45u);
    EXPECT_EQ(g_cpu.R[0], kSrc);
    EXPECT_EQ(g_cpu.R[1], kDst + 0x100);
  }
}

// ---- Run-length ---------------------------------------------------------------

TEST_F(BiosHle, RunLengthByteFormFillsToAWordWithZeros) {
  std::vector<uint8_t> stream = header(5, 0x30);
  for (uint8_t b : std::vector<uint8_t>{0x01, 0x11, 0x22, 0x80, 0x33}) stream.push_back(b);
  put_bytes(kSrc, stream);
  for (uint32_t i = 0; i < 12; ++i) bus_write_u8(kDst + i, 0xEE);
  regs(kSrc, kDst);
  const Result r = call(0x14);
  EXPECT_EQ(r.cycles, 45u);
  EXPECT_EQ(get_bytes(kDst, 9), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x33, 0x33, 0, 0, 0, 0xEE}));
  EXPECT_EQ(g_cpu.R[0], kSrc + 9);
  EXPECT_EQ(g_cpu.R[1], kDst + 8);

  // A run is cut short once the size is reached.
  put_bytes(kSrc, header(4, 0x30));
  for (uint32_t i = 0; i < 12; ++i) bus_write_u8(kDst + i, 0xEE);
  regs(kSrc, kDst);
  call(0x14);
  EXPECT_EQ(get_bytes(kDst, 5), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x33, 0xEE}));
  EXPECT_EQ(g_cpu.R[1], kDst + 4);
}

TEST_F(BiosHle, RunLengthHalfwordFormStepsOverTheOddByteAndZeroFillsTheRest) {
  std::vector<uint8_t> stream = header(5, 0x30);
  for (uint8_t b : std::vector<uint8_t>{0x01, 0x11, 0x22, 0x80, 0x33}) stream.push_back(b);
  put_bytes(kSrc, stream);
  fill_vram(kVram, 12, 0xEEEE);
  regs(kSrc, kVram);
  call(0x15);
  EXPECT_EQ(get_bytes(kVram, 10),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x33, 0xEE, 0xEE, 0, 0, 0xEE, 0xEE}));
  EXPECT_EQ(g_cpu.R[0], kSrc + 9);
  EXPECT_EQ(g_cpu.R[1], kVram + 8);
}

// ---- Differential unfiltering -------------------------------------------------

TEST_F(BiosHle, Diff8WritesTheRunningSumInBothForms) {
  std::vector<uint8_t> stream = header(4, 0x81);
  for (uint8_t b : std::vector<uint8_t>{0x10, 0x01, 0xFF, 0x05}) stream.push_back(b);
  put_bytes(kSrc, stream);
  const std::vector<uint8_t> sums = {0x10, 0x11, 0x10, 0x15};

  regs(kSrc + 1, kDst);
  call(0x16);
  EXPECT_EQ(get_bytes(kDst, 4), sums);
  EXPECT_EQ(g_cpu.R[0], kSrc + 8);
  EXPECT_EQ(g_cpu.R[1], kDst + 4);

  fill_vram(kVram, 8, 0xEEEE);
  regs(kSrc, kVram);
  call(0x17);
  EXPECT_EQ(get_bytes(kVram, 6), (std::vector<uint8_t>{0x10, 0x11, 0x10, 0x15, 0xEE, 0xEE}));
  EXPECT_EQ(g_cpu.R[0], kSrc + 8);
  EXPECT_EQ(g_cpu.R[1], kVram + 4);

  // Size zero reads and writes nothing in either form.
  put_bytes(kSrc, header(0, 0x81));
  for (uint32_t swi : {0x16u, 0x17u}) {
    regs(kSrc + 3, kDst + 0x40);
    const Result r = call(swi);
    EXPECT_EQ(r.cycles, 45u);
    EXPECT_EQ(g_cpu.R[0], kSrc + 4);
    EXPECT_EQ(g_cpu.R[1], kDst + 0x40);
  }
}

TEST_F(BiosHle, Diff16ReadsHalfTheSizeRoundedUp) {
  std::vector<uint8_t> stream = header(5, 0x82);
  for (uint8_t b : std::vector<uint8_t>{0x00, 0x10, 0x01, 0x00, 0xFF, 0xFF, 0x77, 0x77}) stream.push_back(b);
  put_bytes(kSrc, stream);
  for (uint32_t i = 0; i < 8; ++i) bus_write_u16(kDst + 2 * i, 0xEEEE);
  regs(kSrc, kDst);
  call(0x18);
  EXPECT_EQ(bus_read_u16(kDst), 0x1000u);
  EXPECT_EQ(bus_read_u16(kDst + 2), 0x1001u);
  EXPECT_EQ(bus_read_u16(kDst + 4), 0x1000u);
  EXPECT_EQ(bus_read_u16(kDst + 6), 0xEEEEu);
  EXPECT_EQ(g_cpu.R[0], kSrc + 10);
  EXPECT_EQ(g_cpu.R[1], kDst + 6);

  put_bytes(kSrc, header(0, 0x82));
  regs(kSrc, kDst);
  call(0x18);
  EXPECT_EQ(g_cpu.R[0], kSrc + 4);
  EXPECT_EQ(g_cpu.R[1], kDst);
}

// ---- Sound ----------------------------------------------------------------------

TEST_F(BiosHle, SoundBiasWritesTheLevelAtOnce) {
  for (auto [r0, level] : {std::pair{1u, 0x200u}, std::pair{0u, 0u}, std::pair{0x80000000u, 0x200u}}) {
    regs(r0);
    const Result r = call(0x19);
    EXPECT_EQ(r.cycles, 45u);
    EXPECT_EQ(bus_read_u16(0x04000088) & 0x3FFu, level);
  }
}

TEST_F(BiosHle, MidiKeyToFrequencyScalesTheSampleRateAndPinsOverflow) {
  struct Case {
    uint32_t rate, key, fine, freq;
  };
  const Case cases[] = {
      {0x10000, 180, 0, 0x10000},
      {0x10000, 168, 0, 0x8000},
      {0x10000, 192, 0, 0x20000},
      {44100, 180, 0, 44100},
      {0xFFFFFFFF, 0x80000000u, 0, 0x80000000u},  // infinite: outside the 64-bit range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    bus_write_u32(kSrc + 4, c.rate);
    regs(kSrc, c.key, c.fine);
    const Result r = call(0x1F);
    EXPECT_EQ(r.cycles, 45u);
    EXPECT_EQ(g_cpu.R[0], c.freq);
  }
  // Above 2^32 the low 32 bits of the 64-bit value are kept.
  bus_write_u32(kSrc + 4, 0x80000000u);
  regs(kSrc, 180 + 24, 0);
  call(0x1F);
  EXPECT_EQ(g_cpu.R[0], 0u);  // 2^33
}

// ---- Round trips ----------------------------------------------------------------

std::vector<uint8_t> lz77_encode(const std::vector<uint8_t>& in, size_t min_distance) {
  std::vector<uint8_t> out = {0x10, static_cast<uint8_t>(in.size()), static_cast<uint8_t>(in.size() >> 8),
                              static_cast<uint8_t>(in.size() >> 16)};
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t flag_at = out.size();
    out.push_back(0);
    for (int bit = 7; bit >= 0 && pos < in.size(); --bit) {
      size_t best_len = 0, best_dist = 0;
      for (size_t dist = min_distance; dist <= 4096 && dist <= pos; ++dist) {
        size_t len = 0;
        while (len < 18 && pos + len < in.size() && in[pos + len] == in[pos + len - dist]) ++len;
        if (len > best_len) {
          best_len = len;
          best_dist = dist;
        }
      }
      if (best_len >= 3) {
        out[flag_at] |= static_cast<uint8_t>(1u << bit);
        const size_t d = best_dist - 1;
        out.push_back(static_cast<uint8_t>(((best_len - 3) << 4) | (d >> 8)));
        out.push_back(static_cast<uint8_t>(d));
        pos += best_len;
      } else {
        out.push_back(in[pos++]);
      }
    }
  }
  return out;
}

std::vector<uint8_t> rle_encode(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out = {0x30, static_cast<uint8_t>(in.size()), static_cast<uint8_t>(in.size() >> 8),
                              static_cast<uint8_t>(in.size() >> 16)};
  size_t pos = 0;
  std::vector<uint8_t> literals;
  auto flush = [&] {
    if (literals.empty()) return;
    out.push_back(static_cast<uint8_t>(literals.size() - 1));
    out.insert(out.end(), literals.begin(), literals.end());
    literals.clear();
  };
  while (pos < in.size()) {
    size_t run = 1;
    while (run < 130 && pos + run < in.size() && in[pos + run] == in[pos]) ++run;
    if (run >= 3) {
      flush();
      out.push_back(static_cast<uint8_t>(0x80 | (run - 3)));
      out.push_back(in[pos]);
      pos += run;
    } else {
      literals.push_back(in[pos++]);
      if (literals.size() == 128) flush();
    }
  }
  flush();
  return out;
}

// Compressible data: runs and repeats over a small alphabet.
std::vector<uint8_t> random_buffer(std::mt19937& rng) {
  std::vector<uint8_t> out(std::uniform_int_distribution<size_t>(1, 700)(rng));
  size_t i = 0;
  while (i < out.size()) {
    const uint8_t value = static_cast<uint8_t>(rng() % 6 * 37);
    size_t run = rng() % 4 == 0 ? rng() % 40 + 1 : 1;
    if (rng() % 3 == 0 && i >= 16) {
      const size_t back = rng() % 16 + 1;
      for (size_t k = 0; k < run + 4 && i < out.size(); ++k, ++i) out[i] = out[i - back];
      continue;
    }
    for (; run > 0 && i < out.size(); --run) out[i++] = value;
  }
  return out;
}

TEST_F(BiosHleRoundTrip, CompressedBuffersComeBackThroughEveryForm) {
  constexpr uint32_t kSeed = 0x5EED1125;
  std::printf("seed 0x%08X\n", kSeed);
  std::mt19937 rng(kSeed);
  for (int n = 0; n < 50; ++n) {
    const std::vector<uint8_t> data = random_buffer(rng);
    SCOPED_TRACE(testing::Message() << "buffer " << n << ", " << data.size() << " bytes");
    struct Form {
      uint32_t swi;
      std::vector<uint8_t> stream;
      uint32_t dst;
    };
    const Form forms[] = {{0x11, lz77_encode(data, 1), kDst},
                          {0x12, lz77_encode(data, 2), kVram},
                          {0x14, rle_encode(data), kDst},
                          {0x15, rle_encode(data), kVram}};
    for (const Form& f : forms) {
      SCOPED_TRACE(f.swi);
      put_bytes(kSrc, f.stream);
      fill_vram(f.dst, data.size() + 8, 0xEEEE);
      regs(kSrc, f.dst);
      ASSERT_TRUE(call(f.swi).served);
      // Halfword forms never write a final odd byte.
      const bool halfwords = f.dst == kVram;
      const size_t exact = halfwords ? data.size() & ~size_t{1} : data.size();
      const std::vector<uint8_t> got = get_bytes(f.dst, data.size());
      ASSERT_TRUE(std::equal(data.begin(), data.begin() + static_cast<ptrdiff_t>(exact), got.begin()));
      if (exact != data.size()) {
        EXPECT_EQ(got.back(), 0xEE);
      }
      EXPECT_EQ(g_cpu.R[0], kSrc + static_cast<uint32_t>(f.stream.size()));
    }
  }
}

// ---- Termination ----------------------------------------------------------------

TEST_F(BiosHleTermination, Diff8HalfwordsWithAnOddSizeWriteOneWholeLastHalfword) {
  struct Case {
    uint32_t size, halfwords;
  };
  for (const Case& c : {Case{5, 3}, Case{1, 1}, Case{2, 1}}) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> stream = header(c.size, 0x81);
    for (uint8_t b : std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}) stream.push_back(b);
    put_bytes(kSrc, stream);
    fill_vram(kVram, 16, 0xEEEE);
    regs(kSrc, kVram);
    const Result r = call(0x17);
    EXPECT_EQ(r.cycles, 45u);
    EXPECT_EQ(g_cpu.R[0], kSrc + 4 + 2 * c.halfwords);
    EXPECT_EQ(g_cpu.R[1], kVram + 2 * c.halfwords);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < c.halfwords; ++i) {
      const uint32_t low = (sum += 2 * i + 1) & 0xFF;
      const uint32_t high = (sum += 2 * i + 2) & 0xFF;
      EXPECT_EQ(bus_read_u16(kVram + 2 * i), (high << 8) | low) << i;
    }
    EXPECT_EQ(bus_read_u16(kVram + 2 * c.halfwords), 0xEEEEu);
  }
}

TEST_F(BiosHleTermination, HuffmanTreeThatNeverMarksALeafStopsDecoding) {
  // Every node byte 0: children two bytes on, never a leaf.
  std::vector<uint8_t> stream = header(16, 0x28);
  for (int i = 0; i < 4 + 64; ++i) stream.push_back(i == 0 ? 1 : 0);
  put_bytes(kSrc, stream);
  regs(kSrc, kDst);
  const Result r = call(0x13);
  EXPECT_TRUE(r.served);
  EXPECT_EQ(r.cycles, 45u);
  EXPECT_EQ(g_cpu.R[1], kDst);
  EXPECT_EQ(g_cpu.R[0], kSrc + 8 + 4);

  // Decoding that goes well at first keeps what it wrote before the walk
  // went astray: 'A' is code 0, the 1-child is a node that jumps far
  // ahead into zeros, where no node marks a leaf.
  std::vector<uint8_t> partial = header(64, 0x28);
  for (uint8_t b : std::vector<uint8_t>{3, 0x80, 'A', 0x3F, 0, 0, 0, 0}) partial.push_back(b);
  for (uint8_t b : std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}) partial.push_back(b);
  put_bytes(kSrc, partial);
  regs(kSrc, kDst);
  call(0x13);
  EXPECT_EQ(g_cpu.R[1], kDst + 32);
  EXPECT_EQ(g_cpu.R[0], kSrc + 12 + 8);
}

}  // namespace
}  // namespace korvane::test
