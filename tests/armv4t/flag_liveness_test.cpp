// Flag liveness over a run: which flag writes a run's fast copy may leave
// out. A table of the shapes that matter, and the claim itself checked
// against the reference interpreter: with every flag the analysis calls
// unseen overwritten by garbage, registers and, at each way out, the whole
// CPSR still come out as the interpreter leaves them.
#include "armv4t/flag_liveness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/cpu_state.h"
#include "armv4t/interpreter.h"
#include "armv4t/thumb_decoder.h"
#include "logging_bus.h"

namespace lowering_test {
namespace {

using armv4t::Instr;

constexpr uint32_t kCode = 0x03000100;

std::vector<Instr> decode_all(bool thumb, const std::vector<uint32_t>& words) {
  std::vector<Instr> out;
  uint32_t at = kCode;
  for (uint32_t w : words) {
    out.push_back(thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(w), at)
                        : armv4t::ArmDecoder::decode(w, at));
    at += thumb ? 2 : 4;
  }
  return out;
}

TEST(FlagLiveness, KeepsJustTheFlagsReadBeforeTheyAreWrittenAgainOrThatReachAWayOut) {
  struct Case {
    const char* name;
    bool thumb;
    std::vector<uint32_t> words;
    std::vector<bool> exits;
    std::vector<uint8_t> needed;  // NZCV as bits 3 to 0
  } cases[] = {
      {"adds; eors; lsls; str: only adds' V outlives the stretch up to the store",
       true,
       {0x1964, 0x4074, 0x0097, 0x51CC},
       {false, false, false, true},
       {0x1, 0x0, 0xE, 0x0}},
      {"adds; rors by register; subs: subs replaces everything",
       true,
       {0x191B, 0x41D3, 0x3A01},
       {},
       {0, 0, 0xF}},
      {"the carry-in of adc and the Z of addne keep what they read",
       false,
       {0xE0911182, 0xE0A222A1, 0xE02114E2, 0xE3150001, 0x10811003, 0xE1510002},
       {},
       {0x2, 0, 0, 0x4, 0, 0xF}},
      {"hi reads C and Z, mi reads N",
       false,
       {0xE1510002, 0x81A04001, 0xE1340005, 0x41E04004, 0xE2533001},
       {},
       {0x6, 0, 0x8, 0, 0xF}},
      {"a way out keeps every flag before it",
       true,
       {0x1964, 0x4074, 0x0097},
       {false, true, false},
       {0xF, 0xC, 0xE}},
      {"a condition that may fail replaces nothing", false, {0xE0911182, 0x10911003}, {}, {0xF, 0xF}},
      {"a shift by a register amount of 0 passes C through", false, {0xE0911182, 0xE1B00170}, {}, {0x3, 0xE}},
      {"rrx reads C", false, {0xE0911182, 0xE1B00061, 0xE2533001}, {}, {0x2, 0, 0xF}},
      {"a multiply with S replaces N and Z", false, {0xE0911182, 0xE0100291}, {}, {0x3, 0xC}},
      {"a status write counts as reading and writing every flag",
       false,
       {0xE0911182, 0xE128F000, 0xE2533001},
       {},
       {0xF, 0xF, 0xF}},
  };
  for (const Case& c : cases) {
    const std::vector<Instr> instrs = decode_all(c.thumb, c.words);
    std::vector<bool> exits = c.exits;
    exits.resize(instrs.size(), false);
    const std::vector<uint8_t> got = armv4t::flags_needed(instrs, exits);
    ASSERT_EQ(got.size(), c.needed.size()) << c.name;
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_EQ(static_cast<int>(got[k]), static_cast<int>(c.needed[k])) << c.name << ", instruction " << k;
  }
}

// Random flag-heavy ARM code: data processing of every kind with S, shifts
// by immediate and by register, RRX, conditions, and the multiplies. No
// operand or destination is R15.
uint32_t random_arm(std::mt19937& rng) {
  const auto bits = [&](unsigned n) { return static_cast<uint32_t>(rng()) & ((1u << n) - 1u); };
  const auto reg = [&]() { return static_cast<uint32_t>(rng()) % 15u; };
  const uint32_t cond = bits(2) == 0 ? static_cast<uint32_t>(rng()) % 14u : 0xEu;
  if (bits(3) == 0) {
    const uint32_t rd = reg(), rn = reg(), rs = reg(), rm = reg();
    if (bits(1) == 0) return cond << 28 | bits(2) << 20 | rd << 16 | rn << 12 | rs << 8 | 0x90u | rm;
    return cond << 28 | 0x00800000u | bits(3) << 20 | rd << 16 | rn << 12 | rs << 8 | 0x90u | rm;
  }
  const uint32_t op = bits(4);
  const bool test = op >= 8 && op <= 11;
  const uint32_t s = test ? 1u : bits(1) | bits(1);
  uint32_t op2;
  switch (bits(2)) {
    case 0:
      op2 = 0x02000000u | bits(12);  // rotated immediate
      break;
    case 1:
      op2 = reg() << 8 | bits(2) << 5 | 0x10u | reg();  // shift by register
      break;
    default:
      op2 = bits(5) << 7 | bits(2) << 5 | reg();  // shift by immediate, RRX among them
      break;
  }
  return cond << 28 | op << 21 | s << 20 | reg() << 16 | (test ? 0u : reg() << 12) | op2;
}

// Random Thumb ALU code: the shift and add/subtract forms, the immediate
// forms and the register operations, all of which set flags.
uint16_t random_thumb(std::mt19937& rng) {
  const auto bits = [&](unsigned n) { return static_cast<uint32_t>(rng()) & ((1u << n) - 1u); };
  switch (bits(2)) {
    case 0:
      return static_cast<uint16_t>(bits(2) % 3u << 11 | bits(11));  // LSL, LSR, ASR by immediate
    case 1:
      return static_cast<uint16_t>(0x1800u | bits(11));  // ADD, SUB of a register or a 3-bit immediate
    case 2:
      return static_cast<uint16_t>(0x2000u | bits(13));  // MOV, CMP, ADD, SUB of an 8-bit immediate
    default:
      return static_cast<uint16_t>(0x4000u | bits(10));  // the register operations
  }
}

TEST(FlagLiveness, FlagsCalledUnseenCanHoldAnythingWithoutChangingWhatTheInterpreterLeaves) {
  constexpr uint32_t kSeed = 0x464C4147;
  std::mt19937 rng(kSeed);
  SCOPED_TRACE(testing::Message() << "seed " << kSeed);
  armv4t_test::LoggingBus bus;
  int elided = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const bool thumb = (trial & 1) != 0;
    const size_t n = 2 + rng() % 11;
    std::vector<uint32_t> words(n);
    for (uint32_t& w : words) w = thumb ? random_thumb(rng) : random_arm(rng);
    const std::vector<Instr> instrs = decode_all(thumb, words);
    std::vector<bool> exits(n);
    for (size_t k = 0; k < n; ++k) exits[k] = rng() % 6 == 0;
    const std::vector<uint8_t> needed = armv4t::flags_needed(instrs, exits);

    armv4t::CPUState start{};
    for (int r = 0; r < 15; ++r) {
      const uint32_t pick = rng() % 4;
      start.r[r] = pick == 0 ? 0u : pick == 1 ? 0x80000000u >> (rng() % 2) : static_cast<uint32_t>(rng());
    }
    start.r[1] &= 0x1Fu;  // often a small shift amount
    start.cpsr = armv4t::unpack_cpsr((static_cast<uint32_t>(rng()) & 0xF0000000u) | armv4t::kModeSystem |
                                     (thumb ? 0x20u : 0u));
    start.thumb = thumb;
    armv4t::CPUState want = start;
    armv4t::CPUState got = start;
    for (size_t k = 0; k < n; ++k) {
      SCOPED_TRACE(testing::Message()
                   << "trial " << trial << ", instruction " << k << " of " << std::hex << words[0] << "...");
      for (armv4t::CPUState* s : {&want, &got}) {
        s->r[15] = instrs[k].address;
        armv4t::Interpreter::step(*s, bus, instrs[k], nullptr);
      }
      // What the fast copy leaves out: the written flags nobody sees.
      const uint32_t unseen = static_cast<uint32_t>(armv4t::flag_use(instrs[k]).writes & ~needed[k]) << 28;
      if (unseen != 0) {
        ++elided;
        const uint32_t cpsr = armv4t::pack_cpsr(got.cpsr);
        got.cpsr = armv4t::unpack_cpsr((cpsr & ~unseen) | (static_cast<uint32_t>(rng()) & unseen));
      }
      for (int r = 0; r < 15; ++r) ASSERT_EQ(got.r[r], want.r[r]) << "r" << r;
      if (exits[k] || k + 1 == n) {
        ASSERT_EQ(armv4t::pack_cpsr(got.cpsr), armv4t::pack_cpsr(want.cpsr));
      }
    }
  }
  EXPECT_GT(elided, 4000) << "the random code gives the analysis little to leave out";
}

}  // namespace
}  // namespace lowering_test
