// The interpreter's per-form handlers against its general step: every
// instruction a form covers must give the same registers, flags, memory
// traffic, timing questions, cycles and result through either.
#include "armv4t/interpreter_forms.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>

#include "armv4t/arm_decoder.h"
#include "armv4t/interpreter_core.h"
#include "armv4t/thumb_decoder.h"
#include "logging_bus.h"

namespace {

using armv4t::CPUState;
using armv4t::Instr;
using armv4t::StepResult;
using armv4t_test::LoggingBus;
using Exec = armv4t::core::Exec<CPUState>;

constexpr uint32_t kCode = 0x08000100;
constexpr uint32_t kSeed = 20261218;

// Fetch wait tables with a different entry per page and order, so a wrong
// address, width or order gives a wrong count.
struct WaitTables {
  std::array<uint8_t, 16> n16{}, s16{}, n32{}, s32{};
  WaitTables() {
    for (uint8_t i = 0; i < 16; ++i) {
      n16[i] = static_cast<uint8_t>(i + 1);
      s16[i] = static_cast<uint8_t>(i + 2);
      n32[i] = static_cast<uint8_t>(2 * i + 3);
      s32[i] = static_cast<uint8_t>(2 * i + 4);
    }
  }
};

enum class Timing { Default, Asked, Tables };

void configure(LoggingBus& bus, Timing timing, const WaitTables& t) {
  if (timing == Timing::Default) return;
  bus.use_timing({});
  if (timing == Timing::Tables) bus.fetch_waits = {t.n16.data(), t.s16.data(), t.n32.data(), t.s32.data()};
}

CPUState random_state(std::mt19937& rng, bool thumb) {
  static constexpr uint32_t kModes[] = {armv4t::kModeUser, armv4t::kModeSystem, armv4t::kModeIrq,
                                        armv4t::kModeSupervisor, armv4t::kModeFiq};
  CPUState s{};
  for (uint32_t& r : s.r) r = rng();
  // Small values and edge values make carries, zeros and shifts by 32 likely.
  for (int i = 0; i < 15; i += 3) s.r[i] = rng() % 40;
  s.r[rng() % 15] = 0x80000000u;
  s.r[rng() % 15] = 0xFFFFFFFFu;
  const uint32_t psr = (rng() & 0xF0000000u) | kModes[rng() % 5] | (thumb ? 0x20u : 0u);
  s.cpsr = armv4t::unpack_cpsr(psr);
  s.thumb = thumb;
  for (uint32_t& v : s.spsr_bank) v = rng() & 0xF00000FFu;
  s.r[15] = kCode;
  return s;
}

bool same_state(const CPUState& a, const CPUState& b) {
  return std::equal(std::begin(a.r), std::end(a.r), std::begin(b.r)) &&
         armv4t::pack_cpsr(a.cpsr) == armv4t::pack_cpsr(b.cpsr) && a.thumb == b.thumb &&
         std::equal(std::begin(a.spsr_bank), std::end(a.spsr_bank), std::begin(b.spsr_bank)) &&
         std::equal(std::begin(a.r13_bank), std::end(a.r13_bank), std::begin(b.r13_bank)) &&
         std::equal(std::begin(a.r14_bank), std::end(a.r14_bank), std::begin(b.r14_bank));
}

// Runs `in` both ways from the same state and bus; returns its form.
uint8_t compare_one(const Instr& in, const CPUState& start, Timing timing, const WaitTables& tables) {
  const uint8_t form = armv4t::interpreter_form(in);
  LoggingBus general_bus, form_bus;
  configure(general_bus, timing, tables);
  configure(form_bus, timing, tables);
  CPUState general = start, formed = start;
  uint32_t general_cycles = 0, form_cycles = 0;
  const StepResult want = Exec::step(general, general_bus, in, &general_cycles);
  const StepResult got = Exec::step_form(formed, form_bus, in, form, &form_cycles);
  EXPECT_EQ(got, want) << std::hex << "word 0x" << in.raw << " form " << std::dec << int{form};
  EXPECT_EQ(form_cycles, general_cycles) << std::hex << "word 0x" << in.raw;
  EXPECT_TRUE(same_state(formed, general)) << std::hex << "word 0x" << in.raw;
  EXPECT_EQ(form_bus.calls, general_bus.calls) << std::hex << "word 0x" << in.raw;
  return form;
}

class InterpForms : public ::testing::TestWithParam<Timing> {};

TEST_P(InterpForms, ArmInstructionsGiveWhatTheGeneralStepGives) {
  std::printf("seed %u\n", kSeed);
  std::mt19937 rng(kSeed);
  const WaitTables tables;
  std::set<uint8_t> seen;
  for (int i = 0; i < 40000 && !HasFailure(); ++i) {
    uint32_t word = rng();
    // Favour data processing and branches, and the always condition.
    if (i % 2 == 0) word &= ~0x0C000000u;
    if (i % 3 == 0) word = (word & 0x0FFFFFFFu) | 0xE0000000u;
    if (i % 50 == 0) word = (word & 0xF000000Fu) | 0x012FFF10u;  // BX, which random bits seldom make
    if (i % 7 == 1) word &= ~0xFF0u;  // a plain register operand or offset (LSL #0)
    const Instr in = armv4t::ArmDecoder::decode(word, kCode);
    const CPUState start = random_state(rng, false);
    seen.insert(compare_one(in, start, GetParam(), tables));
  }
  // Every form was reached, so none of them went untested: the compares
  // always set the flags (without S they are the status transfers), and
  // the halves of the long branch are Thumb's.
  for (uint8_t f = 0; f < armv4t::kFormCount; ++f) {
    const unsigned k = f - armv4t::kFormAluFirst;
    if (f >= armv4t::kFormAluFirst && k < armv4t::kFormAluCount) {
      const auto op = static_cast<armv4t::IrOp>(static_cast<unsigned>(armv4t::IrOp::AND) +
                                                k / (2 * armv4t::kFormAluKinds));
      if (armv4t::core::is_compare(op) && (k & 1) == 0) continue;
    } else if (f >= armv4t::kFormTransferFirst) {
    } else if (f >= armv4t::kFormOpFirst) {
      const auto op = static_cast<armv4t::IrOp>(f - armv4t::kFormOpFirst);
      if (!armv4t::interpreter_executes(op) || op == armv4t::IrOp::BL_HI || op == armv4t::IrOp::BL_LO)
        continue;
    }
    EXPECT_TRUE(seen.count(f)) << "form " << int{f};
  }
}

TEST_P(InterpForms, ThumbInstructionsGiveWhatTheGeneralStepGives) {
  std::mt19937 rng(kSeed + 1);
  const WaitTables tables;
  for (uint32_t half = 0; half < 0x10000 && !HasFailure(); ++half) {
    const Instr in = armv4t::ThumbDecoder::decode(static_cast<uint16_t>(half), kCode);
    compare_one(in, random_state(rng, true), GetParam(), tables);
  }
}

INSTANTIATE_TEST_SUITE_P(Timings, InterpForms,
                         ::testing::Values(Timing::Default, Timing::Asked, Timing::Tables));

// The forms the decoder's common shapes get: the cache relies on these to
// skip the general step.
TEST(InterpForms, GivesDataProcessingWithoutR15AHandlerOfItsOwn) {
  struct Case {
    uint32_t word;
    bool has_form;
  };
  const Case cases[] = {
      {0xE2800001, true},   // add r0, r0, #1
      {0xE0910102, true},   // adds r0, r1, r2, lsl #2
      {0xE1A00001, true},   // mov r0, r1
      {0xE3500000, true},   // cmp r0, #0
      {0xE0810312, false},  // add r0, r1, r2, lsl r3: a register-specified shift
      {0xE28F0004, false},  // add r0, pc, #4: reads r15
      {0xE1A0F00E, false},  // mov pc, lr: writes r15
      {0xE081000F, false},  // add r0, r1, pc: r15 as the operand
  };
  for (const Case& c : cases) {
    const uint8_t form = armv4t::interpreter_form(armv4t::ArmDecoder::decode(c.word, kCode));
    const bool alu = form >= armv4t::kFormAluFirst && form < armv4t::kFormOpFirst;
    EXPECT_EQ(alu, c.has_form) << std::hex << c.word;
  }
  // What the step only reports keeps the general step.
  EXPECT_EQ(armv4t::interpreter_form(armv4t::ArmDecoder::decode(0xEF000001, kCode)), armv4t::kFormGeneral);
  EXPECT_EQ(armv4t::interpreter_form(armv4t::ArmDecoder::decode(0xE7F000F0, kCode)), armv4t::kFormGeneral);
}

// Loads and stores with the offset applied before the access, no writeback
// and no r15 get a handler of their own; the rest go to their operation's.
TEST(InterpForms, GivesPlainSingleTransfersAHandlerOfTheirOwn) {
  struct Case {
    uint32_t word;
    bool has_form;
  };
  const Case cases[] = {
      {0xE5910000, true},   // ldr r0, [r1]
      {0xE5010004, true},   // str r0, [r1, #-4]
      {0xE7910002, true},   // ldr r0, [r1, r2]
      {0xE1D100B2, true},   // ldrh r0, [r1, #2]
      {0xE19100D2, true},   // ldrsb r0, [r1, r2]
      {0xE7910102, false},  // ldr r0, [r1, r2, lsl #2]: a shifted offset
      {0xE5B10004, false},  // ldr r0, [r1, #4]!: writeback
      {0xE4910004, false},  // ldr r0, [r1], #4: post-indexed
      {0xE59F0004, false},  // ldr r0, [pc, #4]: r15 as the base
      {0xE591F000, false},  // ldr pc, [r1]: r15 loaded
      {0xE581F000, false},  // str pc, [r1]: r15 stored
  };
  for (const Case& c : cases) {
    const uint8_t form = armv4t::interpreter_form(armv4t::ArmDecoder::decode(c.word, kCode));
    const bool transfer = form >= armv4t::kFormTransferFirst && form < armv4t::kFormCount;
    EXPECT_EQ(transfer, c.has_form) << std::hex << c.word;
  }
}

}  // namespace
