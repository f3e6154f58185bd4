// Cycle counts of interpreted instructions and the order of the bus calls
// that produce them. The logging bus answers the timing questions with
// fixed values, so every term of a count can be told apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "armv4t/cycles.h"
#include "interp_test_util.h"

namespace armv4t_test {
namespace {

// An address on the cartridge bus: data accesses there get no prefetch
// adjustment.
constexpr uint32_t kCartData = 0x08000400;

struct CycleCase {
  const char* text;
  bool thumb;
  uint32_t encoding;
  uint32_t r1;  // base or operand, by case
  uint32_t r2;
  bool z;  // Z flag before the step
  uint32_t cycles;
};

void set_up(Rig& rig, const CycleCase& c) {
  rig.s.r[0] = kData;
  rig.s.r[1] = c.r1;
  rig.s.r[2] = c.r2;
  rig.s.r[13] = kData;
  rig.s.r[14] = 0x08000200;
  rig.s.cpsr.z = c.z;
}

TEST(InterpreterCycles, BusWithDefaultTimingCostsTheBaseCycles) {
  const CycleCase cases[] = {
      {"ldr", false, 0xE5910000, kData, 0, false, 1 + 2},
      {"str", false, 0xE5810000, kData, 0, false, 1 + 1},
      {"taken b", false, 0xEA000000, 0, 0, false, 3},
      {"mov pc, lr", false, 0xE1A0F00E, 0, 0, false, 1 + 2},
      {"add with a register-shifted register", false, 0xE0810312, 0, 0, false, 1 + 1},
      {"mul with a two-byte multiplier", false, 0xE0000291, 0, 0x1234, false, 1 + 2},
      {"ldm of three registers", false, 0xE890000E, 0, 0, false, 3 + 2},
      {"ldr pc", false, 0xE591F000, kData, 0, false, 1 + 2 + 2},
      {"failed condition", false, 0x15910000, kData, 0, true, 1},
      {"swi", false, 0xEF000000, 0, 0, false, 3},
      {"undefined", false, 0xE6000010, 0, 0, false, 1},
      {"swp", false, 0xE1010092, kData, 0, false, 2 + 2},
      {"thumb bl first half", true, 0xF000, 0, 0, false, 1},
      {"thumb bl second half", true, 0xF87E, 0, 0, false, 3},
      {"thumb push of two registers", true, 0xB501, 0, 0, false, 2 + 1},
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    set_up(rig, c);
    c.thumb ? rig.thumb(static_cast<uint16_t>(c.encoding)) : rig.arm(c.encoding);
    EXPECT_EQ(rig.cycles, c.cycles);
    EXPECT_EQ(rig.bus.timing_calls(), 0u) << "a bus that keeps the default timing is not asked";
  }
}

TEST(InterpreterCycles, LongMultiplyDataCyclesFollowTheSignedness) {
  // The multiplier operand 0xFFFFFFFF runs all four rounds unsigned but
  // stops after one when signed.
  struct Case {
    const char* text;
    uint32_t word;
    uint32_t data_cycles;
  };
  const Case cases[] = {
      {"umull", 0xE0810392, 1 + 4},
      {"smull", 0xE0C10392, 1 + 1},
      {"umlal", 0xE0A10392, 2 + 4},
      {"smlal", 0xE0E10392, 2 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rig plain;
    plain.s.r[3] = 0xFFFFFFFF;
    plain.arm(c.word);
    EXPECT_EQ(plain.cycles, c.data_cycles + 1);

    // The prefetcher is handed exactly the multiplier's cycles.
    Rig timed;
    timed.bus.use_timing(FixedTiming{});
    timed.s.r[3] = 0xFFFFFFFF;
    timed.arm(c.word);
    ASSERT_EQ(timed.bus.calls.size(), 2u);
    EXPECT_EQ(timed.bus.calls[1], Stall(kCode, false, c.data_cycles));
  }

  // Thumb MUL takes its multiplier from the destination's old value.
  Rig thumb;
  thumb.s.r[0] = 0x12345678;  // four rounds
  thumb.s.r[1] = 2;           // one round
  thumb.thumb(0x4348);        // muls r0, r1
  EXPECT_EQ(thumb.cycles, 1u + 4u);
}

TEST(InterpreterCycles, TermsAddUpWithTheBusTimingAnswers) {
  const FixedTiming t{};  // access 4 / 2, fetch wait 30 / 10, prefetch answer 1
  const int n = t.access_nonseq, s = t.access_seq, fn = t.code_nonseq, fs = t.code_seq, p = t.prefetch;
  const auto u = [](int v) { return static_cast<uint32_t>(v); };
  const CycleCase cases[] = {
      // data + base + fetch after + prefetch adjustment (answer - k)
      {"ldr from work ram", false, 0xE5910000, kData, 0, false, u(n + 2 + fn + (p - (n + 1)))},
      {"ldr from the cartridge", false, 0xE5910000, kCartData, 0, false, u(n + 2 + fn)},
      {"str to work ram", false, 0xE5810000, kData, 0, false, u(n + 1 + fn + (p - n))},
      // + 2 refill and the two fetch waits at the new PC
      {"ldr pc", false, 0xE591F000, kData, 0, false, u(n + 2 + 2 + fn + fn + fs + (p - (n + 1)))},
      {"ldm of three registers", false, 0xE890000E, 0, 0, false,
       u(n + 2 * s + 2 + fn + (p - (n + 2 * s + 1)))},
      {"stm of two registers", false, 0xE8800006, 0, 0, false, u(n + s + 1 + fn + (p - (n + s)))},
      {"swp", false, 0xE1010092, kData, 0, false, u(2 * n + 2 + fs + (p - (n + 1)) + (p - n))},
      {"swp on the cartridge", false, 0xE1010092, kCartData, 0, false, u(2 * n + 2 + fs)},
      {"mul", false, 0xE0000291, 0, 0x1234, false, u(2 + 1 + fn + (p - 2))},
      {"add with a register-shifted register", false, 0xE0810312, 0, 0, false, u(1 + 1 + fs)},
      {"taken b", false, 0xEA000000, 0, 0, false, u(3 + fs + fn + fs)},
      {"mov pc, lr", false, 0xE1A0F00E, 0, 0, false, u(1 + 2 + fs + fn + fs)},
      {"failed condition", false, 0x15910000, kData, 0, true, u(1 + fs)},
      {"swi", false, 0xEF000000, 0, 0, false, u(3 + fs)},
      {"thumb bl first half", true, 0xF000, 0, 0, false, u(1 + fs)},
  };
  for (const CycleCase& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    rig.bus.use_timing(t);
    set_up(rig, c);
    c.thumb ? rig.thumb(static_cast<uint16_t>(c.encoding)) : rig.arm(c.encoding);
    EXPECT_EQ(rig.cycles, c.cycles);
  }
}

TEST(InterpreterCycles, FetchWaitsFollowTheStateAfterTheStep) {
  // bx into Thumb asks for the refill at the new PC in Thumb state.
  Rig rig;
  rig.bus.use_timing(FixedTiming{});
  rig.s.r[0] = 0x08000201;
  rig.arm(0xE12FFF10);  // bx r0
  const std::vector<BusCall> want = {Fetch(kCode, false, true), Fetch(0x08000200, true, false),
                                     Fetch(0x08000200, true, true)};
  EXPECT_EQ(rig.bus.calls, want);

  // A null cycle pointer is allowed and changes nothing else.
  Rig quiet;
  quiet.s.r[1] = kData;
  quiet.bus.poke32(kData, 9);
  const Instr in = ArmDecoder::decode(0xE5910000, kCode);
  quiet.s.r[15] = kCode;
  EXPECT_EQ(Interpreter::step(quiet.s, quiet.bus, in, nullptr), StepResult::Sequential);
  EXPECT_EQ(quiet.s.r[0], 9u);
}

// A bus on which a write to the wait-state control register changes the
// fetch waits, as WAITCNT does on the console.
class WaitControlBus : public LoggingBus {
 public:
  static constexpr uint32_t kWaitControl = 0x04000204;
  void write16(uint32_t addr, uint16_t v) override {
    LoggingBus::write16(addr, v);
    if (addr == kWaitControl) use_timing(kNewTiming);
  }
  void write32(uint32_t addr, uint32_t v) override {
    LoggingBus::write32(addr, v);
    if (addr == kWaitControl) use_timing(kNewTiming);
  }

 private:
  static constexpr FixedTiming kNewTiming{4, 2, 3, 1, 1};
};

TEST(InterpreterCycles, StoreThatChangesTheWaitStatesPaysItsFetchAtTheOldOnes) {
  // The next instruction is fetched in the store's first cycle, before the
  // data reaches the register; translated code charges it the same way.
  const FixedTiming old_timing{};
  const struct {
    const char* text;
    uint32_t word;
    int data_cycles;
  } cases[] = {
      {"strh", 0xE1C150B0, old_timing.access_nonseq},                   // strh r5, [r1]
      {"stmia of one register", 0xE8810020, old_timing.access_nonseq},  // stmia r1, {r5}
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WaitControlBus bus;
    bus.use_timing(old_timing);
    CPUState s{};
    s.cpsr.mode = armv4t::kModeSystem;
    s.r[1] = WaitControlBus::kWaitControl;
    s.r[5] = 0x4317;
    s.r[15] = kCartData;
    const Instr in = ArmDecoder::decode(c.word, kCartData);
    uint32_t cycles = 0;
    ASSERT_EQ(Interpreter::step(s, bus, in, &cycles), StepResult::Sequential);
    EXPECT_EQ(bus.peek16(WaitControlBus::kWaitControl), 0x4317u);
    // data + base + the old fetch wait + the prefetch adjustment
    EXPECT_EQ(cycles, static_cast<uint32_t>(c.data_cycles + 1 + old_timing.code_nonseq +
                                            (old_timing.prefetch - c.data_cycles)));
  }
}

TEST(InterpreterBusOrder, LdrAsksTheFetchThenTimingThenPrefetcherThenReads) {
  Rig rig;
  rig.bus.use_timing(FixedTiming{});
  rig.s.r[1] = kData + 1;
  rig.bus.poke32(kData, 0x44332211);
  rig.arm(0xE5910000);  // ldr r0, [r1]
  const std::vector<BusCall> want = {
      Fetch(kCode, false, false),
      Timing(kData + 1, 4, false),  // the unaligned transfer address
      Stall(kCode, false, 4 + 1),
      Rd(BusOp::Read32, kData, 0x44332211),
  };
  EXPECT_EQ(rig.bus.calls, want);
}

TEST(InterpreterBusOrder, SwpAsksBothAdjustmentsBeforeReadAndWrite) {
  Rig rig;
  rig.bus.use_timing(FixedTiming{});
  rig.s.r[1] = kData + 2;
  rig.s.r[2] = 0xCAFE;
  rig.bus.poke32(kData, 0x44332211);
  rig.arm(0xE1010092);  // swp r0, r2, [r1]
  const std::vector<BusCall> want = {
      Fetch(kCode, false, true),
      Timing(kData, 4, false),
      Stall(kCode, false, 4 + 1),
      Stall(kCode, false, 4),
      Rd(BusOp::Read32, kData, 0x44332211),
      Wr(BusOp::Write32, kData, 0xCAFE),
  };
  EXPECT_EQ(rig.bus.calls, want);
}

TEST(InterpreterBusOrder, LdmInterleavesTimingAndAccessPerWordThenAdjusts) {
  Rig rig;
  rig.bus.use_timing(FixedTiming{});
  rig.s.r[0] = kData;
  for (uint32_t i = 0; i < 3; ++i) rig.bus.poke32(kData + 4 * i, 0x100 + i);
  rig.arm(0xE890000E);  // ldmia r0, {r1, r2, r3}
  const std::vector<BusCall> want = {
      Fetch(kCode, false, false),          Timing(kData, 4, false),
      Rd(BusOp::Read32, kData, 0x100),     Timing(kData + 4, 4, true),
      Rd(BusOp::Read32, kData + 4, 0x101), Timing(kData + 8, 4, true),
      Rd(BusOp::Read32, kData + 8, 0x102), Stall(kCode, false, 4 + 2 + 2 + 1),
  };
  EXPECT_EQ(rig.bus.calls, want);
}

}  // namespace
}  // namespace armv4t_test
