/*
 * Checks how the emulated ARM CPU keeps its registers and works out its flags: the layout and
 * banking of the register file, the condition test, the flag setters and the shifts. Expected
 * values come from hand-made tables, a small model of the banks or 64-bit arithmetic. The inline,
 * masked and lazy forms are also compared with the plain helpers, so those comparisons are only as
 * good as the tests of the helpers. Much of this goes through the global g_cpu, so the tests load
 * a known g_cpu.cpsr before they judge a result.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "runtime_iface/runtime_iface.h"

namespace {

using korvane::runtime_arm::bank_slot;
using korvane::runtime_arm::bank_switch;
using korvane::runtime_arm::mode_has_spsr;

// The flags at their CPSR positions, so a four-bit nzcv number shifted left by 28 lines up with
// them.
constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;

// ---- register file ----

TEST(RegisterFile, LayoutIsGapFreeInInterfaceOrder) {
  // Sixteen registers and the CPSR take 68 bytes. The three banks hold six words each and so start
  // at 68, 92 and 116; the two sets of R8 to R12 hold five words each, at 140 and 160, and end at
  // 180.
  EXPECT_EQ(sizeof(ArmCpuState), 180u);
  EXPECT_EQ(offsetof(ArmCpuState, R), 0u);
  EXPECT_EQ(offsetof(ArmCpuState, cpsr), 64u);
  EXPECT_EQ(offsetof(ArmCpuState, r13_bank), 68u);
  EXPECT_EQ(offsetof(ArmCpuState, r14_bank), 92u);
  EXPECT_EQ(offsetof(ArmCpuState, spsr_bank), 116u);
  EXPECT_EQ(offsetof(ArmCpuState, r8_r12_usr), 140u);
  EXPECT_EQ(offsetof(ArmCpuState, r8_r12_fiq), 160u);
}

TEST(RegisterFile, StartsZeroedInAFreshProcess) {
  // The threadsafe style runs the test binary anew for the child, so its globals still have their
  // starting values. A plain fork would inherit whatever earlier tests left in g_cpu.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, because a failed expectation inside it would not
  // reach the parent's results.
  EXPECT_EXIT(
      {
        static const ArmCpuState zero{};
        std::exit(std::memcmp(&g_cpu, &zero, sizeof zero) == 0 && g_runtime_resume_pc == 0 &&
                          g_runtime_fn_entry_hook == nullptr && g_runtime_cycles == 0
                      ? 0
                      : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(RegisterFile, EveryModeEncodingMapsToItsBankSlot) {
  // Invalid encodings land in slot 0, which User and System share, so the slot stays within the
  // six-entry banks whatever the mode bits hold.
  const uint32_t expected[32] = {// 0x00..0x0F: invalid encodings
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                 // 0x10 usr, 0x11 fiq, 0x12 irq, 0x13 svc, 0x14..0x16 invalid, 0x17 abt,
                                 // 0x18..0x1A invalid, 0x1B und, 0x1C..0x1E invalid, 0x1F sys
                                 0, 1, 2, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0};
  for (uint32_t mode = 0; mode < 32; ++mode) {
    EXPECT_EQ(bank_slot(mode), expected[mode]) << "mode 0x" << std::hex << mode;
    EXPECT_EQ(bank_slot(mode | 0xFFFFFFE0u), expected[mode]) << "only the mode bits count";
  }
}

// Invalid encodings count as having an SPSR: mode 0x00 must give true here, although bank_slot
// puts it in slot 0 with User and System.
TEST(RegisterFile, OnlyUserAndSystemLackAnSpsr) {
  for (uint32_t mode = 0; mode < 32; ++mode)
    EXPECT_EQ(mode_has_spsr(mode), mode != 0x10 && mode != 0x1F) << "mode 0x" << std::hex << mode;
}

// What R8..R14 must read in each mode, kept apart from the banking code.
struct BankModel {
  // Only FIQ has its own R8 to R12, so two sets of five are enough, while R13 and R14 need one
  // entry for each of the six slots.
  uint32_t usr[5]{}, fiq[5]{}, r13[6]{}, r14[6]{};

  void expect_visible(const ArmCpuState& cpu, uint32_t mode) const {
    const uint32_t* r8 = mode == 0x11 ? fiq : usr;
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(cpu.R[8 + i], r8[i]) << "R" << 8 + i << " in mode 0x" << std::hex << mode;
    EXPECT_EQ(cpu.R[13], r13[bank_slot(mode)]) << "R13 in mode 0x" << std::hex << mode;
    EXPECT_EQ(cpu.R[14], r14[bank_slot(mode)]) << "R14 in mode 0x" << std::hex << mode;
  }

  // Writes fresh values to R8..R14 as code running in `mode` would.
  void write_all(ArmCpuState& cpu, uint32_t mode, uint32_t tag) {
    uint32_t* r8 = mode == 0x11 ? fiq : usr;
    // Each value goes to the CPU and the model at once. With tag 0x2000, R8 to R12 become 0x2000
    // to 0x2004, R13 0x200D and R14 0x200E, so a value restored to the wrong register shows up as
    // well as one from the wrong mode.
    for (int i = 0; i < 5; ++i) r8[i] = cpu.R[8 + i] = tag + i;
    r13[bank_slot(mode)] = cpu.R[13] = tag + 13;
    r14[bank_slot(mode)] = cpu.R[14] = tag + 14;
  }
};

TEST(RegisterFile, BankSwitchesKeepEveryModesRegisters) {
  // A walk through every slot, including invalid encodings and the
  // User/System pair that share a slot, writing in each mode and checking
  // what each mode sees when it comes back.
  const uint32_t walk[] = {0x10, 0x12, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F, 0x11, 0x14,
                           0x13, 0x11, 0x11, 0x10, 0x1B, 0x12, 0x00, 0x17, 0x10};
  // CPU and model both start at zero, so a slot entered for the first time must show zero in R13
  // and R14. At step 1, IRQ mode sees those zeros but still the 0x1000 to 0x1004 that User mode
  // wrote to R8 to R12.
  ArmCpuState cpu{};
  BankModel model;
  uint32_t mode = walk[0];
  model.write_all(cpu, mode, 0x1000);
  // The check must come before the new write, which would hide what the switch restored. At step 9
  // the invalid mode 0x14 must show the R13 that System mode left at step 7, 0x800D, since both
  // use slot 0 and FIQ ran in between. Step 12 switches from FIQ to FIQ, which must lose nothing.
  for (size_t step = 1; step < std::size(walk); ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    bank_switch(cpu, mode, walk[step]);
    mode = walk[step];
    model.expect_visible(cpu, mode);
    model.write_all(cpu, mode, 0x1000 * (step + 1));
  }
}

TEST(RegisterFile, IrqToFiqAndBackRestoresR8ToR12Exactly) {
  ArmCpuState cpu{};
  for (int i = 0; i < 16; ++i) cpu.R[i] = 0xA0 + i;
  for (int i = 0; i < 5; ++i) cpu.r8_r12_fiq[i] = 0xF0 + i;
  cpu.r13_bank[1] = 0xF13;
  cpu.r14_bank[1] = 0xF14;

  // The modes are passed as old, then new. The CPSR is zero throughout this test, so the switch
  // has to go by its arguments and not by the mode bits.
  bank_switch(cpu, 0x12, 0x11);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cpu.R[8 + i], 0xF0u + i);
  EXPECT_EQ(cpu.R[13], 0xF13u);
  for (int i = 0; i < 5; ++i) cpu.R[8 + i] = 0xBAD0 + i;  // FIQ's own work
  bank_switch(cpu, 0x11, 0x12);

  // All sixteen registers are compared, so R0 to R7 and R15, which have no banks, must come
  // through both switches untouched. R13 must be back at 0xAD, not at FIQ's 0xF13.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(cpu.R[i], 0xA0u + i) << "R" << i;
  // Leaving FIQ must save what it wrote, not the values it was entered with.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cpu.r8_r12_fiq[i], 0xBAD0u + i);
}

TEST(RegisterFile, SwitchLeavesCpsrAndSpsrAlone) {
  ArmCpuState cpu{};
  cpu.cpsr = 0x60000092;
  for (int i = 0; i < 6; ++i) cpu.spsr_bank[i] = 0x100 + i;
  // The CPSR still says IRQ, 0x12, after the switch to Supervisor, 0x13. A caller that changes
  // mode has to write the mode bits itself.
  bank_switch(cpu, 0x12, 0x13);
  EXPECT_EQ(cpu.cpsr, 0x60000092u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cpu.spsr_bank[i], 0x100u + i);
}

TEST(RegisterFile, InitKeepsTheBusHandleAndShutdownDropsIt) {
  int bus = 0;
  runtime_init(&bus);
  EXPECT_EQ(korvane::runtime_arm::g_bus_handle, &bus);
  g_cpu.R[15] = 0x08001234;
  EXPECT_EQ(runtime_current_pc(), 0x08001234u);
  runtime_shutdown();
  EXPECT_EQ(korvane::runtime_arm::g_bus_handle, nullptr);
  // The global state outlives the test, so the program counter set above is cleared for the tests
  // that follow.
  g_cpu = ArmCpuState{};
}

// ---- condition test ----

TEST(FlagFunctions, ConditionsFollowTheFlags) {
  for (uint32_t nzcv = 0; nzcv < 16; ++nzcv) {
    const bool n = nzcv & 8, z = nzcv & 4, c = nzcv & 2, v = nzcv & 1;
    // Indexed by the ARM condition number, from EQ at 0 to AL at 14; 15 never passes. With only N
    // set, nzcv is 8 and n differs from v, so LT (11) and LE (13) pass while GE (10) and GT (12)
    // fail.
    const bool expected[16] = {z,       !z,     c,      !c,           n,           !n,   v,    !v, c && !z,
                               !c || z, n == v, n != v, !z && n == v, z || n != v, true, false};
    for (uint32_t cond = 0; cond < 16; ++cond) {
      g_cpu.cpsr = nzcv << 28 | 0x1F;
      EXPECT_EQ(arm_cond_passes(cond), expected[cond]) << "cond " << cond << " nzcv " << nzcv;
      EXPECT_EQ(arm_cond_passes(cond | 0xABCDE0u), expected[cond]) << "only the low four bits count";
      EXPECT_EQ(arm_cond_passes_inline(cond), expected[cond]) << "inline, cond " << cond << " nzcv " << nzcv;
      EXPECT_EQ(arm_cond_passes_inline(cond | 0xABCDE0u), expected[cond]) << "inline, low four bits";
      // Testing a condition only reads the CPSR. Translated code may test several conditions on
      // the same flags, so a write here would upset the later ones.
      EXPECT_EQ(g_cpu.cpsr, nzcv << 28 | 0x1F);
    }
  }
}

// ---- flag functions ----

enum class FlagOp { Nz, Logic, Add, Adc, Sub, Sbc };

// The result is an input, not something the helper works out: the caller does the arithmetic and
// the helper derives flags from it. Operands that an operation does not take, such as a and b for
// Nz and Logic, are left at zero and never passed on by call.
struct FlagCase {
  const char* what;
  FlagOp op;
  uint32_t a, b, carry, result;
  uint32_t cpsr_before;
  uint32_t cpsr_after;
};

// The exported helper, or with `inline_form` the inline form translated
// code calls; every table below runs through both.
uint32_t call(FlagOp op, uint32_t a, uint32_t b, uint32_t carry, uint32_t result, bool inline_form = false) {
  switch (op) {
    case FlagOp::Nz:
      return inline_form ? arm_set_nz_inline(result) : arm_set_nz(result);
    case FlagOp::Logic:
      return inline_form ? arm_set_nzc_logic_inline(result, carry) : arm_set_nzc_logic(result, carry);
    case FlagOp::Add:
      return inline_form ? arm_set_nzcv_add_inline(a, b, result) : arm_set_nzcv_add(a, b, result);
    case FlagOp::Adc:
      return inline_form ? arm_set_nzcv_adc_inline(a, b, carry, result)
                         : arm_set_nzcv_adc(a, b, carry, result);
    case FlagOp::Sub:
      return inline_form ? arm_set_nzcv_sub_inline(a, b, result) : arm_set_nzcv_sub(a, b, result);
    case FlagOp::Sbc:
      return inline_form ? arm_set_nzcv_sbc_inline(a, b, carry, result)
                         : arm_set_nzcv_sbc(a, b, carry, result);
  }
  return 0;
}

TEST(FlagFunctions, RewriteOnlyTheirFlags) {
  // 0xBF is I (0x80), T (0x20) and the System mode bits (0x1F).
  const uint32_t low = 0x000000BF;  // I, T and mode bits must survive every call
  // C after a subtraction means no borrow. For the last case, 0x80000000 - 0 with carry 0 takes
  // away one more and gives 0x7FFFFFFF: nothing was borrowed, so C is set, but the sign flipped,
  // so V is set too. Many cases start with flags that must be cleared, so a helper that only sets
  // bits fails.
  const FlagCase cases[] = {
      {"nz zero keeps C and V", FlagOp::Nz, 0, 0, 0, 0, N | C | V | low, Z | C | V | low},
      {"nz negative", FlagOp::Nz, 0, 0, 0, 0x80000000, Z | low, N | low},
      {"logic sets C from any nonzero carry", FlagOp::Logic, 0, 0, 0x40, 5, V | low, C | V | low},
      {"logic clears C, keeps V", FlagOp::Logic, 0, 0, 0, 0, C | V | low, Z | V | low},
      {"add carry out to zero", FlagOp::Add, 0xFFFFFFFF, 1, 0, 0, N | V | low, Z | C | low},
      {"add signed overflow", FlagOp::Add, 0x7FFFFFFF, 1, 0, 0x80000000, Z | C | low, N | V | low},
      {"add negative overflow with carry", FlagOp::Add, 0x80000000, 0x80000000, 0, 0, low, Z | C | V | low},
      {"adc carry in makes the carry", FlagOp::Adc, 0xFFFFFFFF, 0, 1, 0, low, Z | C | low},
      {"adc without carry in", FlagOp::Adc, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, C | low, N | low},
      {"adc overflow through carry in", FlagOp::Adc, 0x7FFFFFFF, 0, 1, 0x80000000, low, N | V | low},
      {"sub equal: no borrow", FlagOp::Sub, 5, 5, 0, 0, N | low, Z | C | low},
      {"sub borrow", FlagOp::Sub, 0, 1, 0, 0xFFFFFFFF, C | Z | low, N | low},
      {"sub signed overflow", FlagOp::Sub, 0x80000000, 1, 0, 0x7FFFFFFF, low, C | V | low},
      {"sbc borrow in and out", FlagOp::Sbc, 0, 0, 0, 0xFFFFFFFF, C | Z | low, N | low},
      {"sbc no borrow", FlagOp::Sbc, 0, 0, 1, 0, N | low, Z | C | low},
      {"sbc overflow", FlagOp::Sbc, 0x80000000, 0, 0, 0x7FFFFFFF, low, C | V | low},
  };
  for (const bool inline_form : {false, true}) {
    for (const FlagCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (inline_form ? " (inline)" : ""));
      g_cpu.cpsr = c.cpsr_before;
      // The new CPSR is both returned and stored, and the two must agree.
      EXPECT_EQ(call(c.op, c.a, c.b, c.carry, c.result, inline_form), c.cpsr_after);
      EXPECT_EQ(g_cpu.cpsr, c.cpsr_after);
    }
  }
}

TEST(FlagFunctions, ArithmeticFlagsMatchWideArithmetic) {
  // The seed is fixed and mt19937 gives the same sequence everywhere, so a failing draw comes back
  // on the next run.
  const uint32_t seed = 20240611;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const uint32_t edges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x80000001};
  auto pick = [&] {
    // About a quarter of the operands are edge values. Uniform draws alone would almost never
    // produce a zero result or a carry that hinges on the last bit.
    return (rng() & 3) == 0 ? edges[rng() % std::size(edges)] : static_cast<uint32_t>(rng());
  };
  // V is set when the exact signed result does not fit in 32 bits: 0x7FFFFFFF + 1 is 2147483648,
  // one above INT32_MAX. The 64-bit sum cannot overflow, so this is independent of the bit tricks
  // a helper may use.
  auto flags = [](uint32_t result, bool c, int64_t wide_signed) {
    return (result & N) | (result == 0 ? Z : 0) | (c ? C : 0) |
           (wide_signed < INT32_MIN || wide_signed > INT32_MAX ? V : 0);
  };
  for (int i = 0; i < 20000; ++i) {
    const uint32_t a = pick(), b = pick(), cin = rng() & 1;
    const int64_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    SCOPED_TRACE(testing::Message() << std::hex << "a=" << a << " b=" << b << " cin=" << cin);

    // Set once for all four calls: each of them rewrites all four flags, so what the call before
    // it left does not matter.
    g_cpu.cpsr = 0x1F;
    EXPECT_EQ(arm_set_nzcv_add(a, b, a + b), flags(a + b, uint64_t{a} + b > UINT32_MAX, sa + sb) | 0x1F);
    EXPECT_EQ(arm_set_nzcv_adc(a, b, cin, a + b + cin),
              flags(a + b + cin, uint64_t{a} + b + cin > UINT32_MAX, sa + sb + cin) | 0x1F);
    EXPECT_EQ(arm_set_nzcv_sub(a, b, a - b), flags(a - b, a >= b, sa - sb) | 0x1F);
    const uint32_t sbc = a - b - (1 - cin);
    // The borrow test needs 64 bits. With b = 0xFFFFFFFF and cin = 0, a 32-bit b + 1 would wrap to
    // 0 and every a would seem large enough, though even a = 0xFFFFFFFF has to borrow.
    EXPECT_EQ(arm_set_nzcv_sbc(a, b, cin, sbc),
              flags(sbc, uint64_t{a} >= uint64_t{b} + (1 - cin), sa - sb - (1 - cin)) | 0x1F);
  }
}

// ---- shifts ----

enum class ShiftOp { Lsl, Lsr, Asr, Ror };

struct ShiftCase {
  ShiftOp op;
  uint32_t value, amount;
  uint32_t result;
  int carry;  // expected C with set_carry; -1: C kept
};

uint32_t shift(ShiftOp op, uint32_t value, uint32_t amount, int set_carry, bool inline_form = false) {
  switch (op) {
    case ShiftOp::Lsl:
      return inline_form ? arm_shift_lsl_inline(value, amount, set_carry)
                         : arm_shift_lsl(value, amount, set_carry);
    case ShiftOp::Lsr:
      return inline_form ? arm_shift_lsr_inline(value, amount, set_carry)
                         : arm_shift_lsr(value, amount, set_carry);
    case ShiftOp::Asr:
      return inline_form ? arm_shift_asr_inline(value, amount, set_carry)
                         : arm_shift_asr(value, amount, set_carry);
    case ShiftOp::Ror:
      return inline_form ? arm_shift_ror_inline(value, amount, set_carry)
                         : arm_shift_ror(value, amount, set_carry);
  }
  return 0;
}

TEST(ShiftFunctions, FollowTheAmountTable) {
  // At 32 the carry is the last bit shifted out: bit 0 for lsl, bit 31 for lsr. Beyond 32 both
  // give 0 with C clear, while asr keeps filling with the sign. Only the low five bits of the
  // amount turn a ror, so 36 acts as 4; but 32 is not 0, as it leaves the value alone and still
  // copies bit 31 to C.
  const ShiftCase cases[] = {
      {ShiftOp::Lsl, 0x80000001, 0, 0x80000001, -1}, {ShiftOp::Lsl, 0x80000001, 1, 0x00000002, 1},
      {ShiftOp::Lsl, 0x40000000, 1, 0x80000000, 0},  {ShiftOp::Lsl, 0x00000003, 31, 0x80000000, 1},
      {ShiftOp::Lsl, 0x00000001, 32, 0, 1},          {ShiftOp::Lsl, 0x00000002, 32, 0, 0},
      {ShiftOp::Lsl, 0x00000001, 33, 0, 0},          {ShiftOp::Lsl, 0xFFFFFFFF, 100, 0, 0},
      {ShiftOp::Lsl, 0xFFFFFFFF, 256, 0, 0},  // the full amount counts, not its low byte
      {ShiftOp::Lsr, 0x80000001, 0, 0x80000001, -1}, {ShiftOp::Lsr, 0x00000003, 1, 0x00000001, 1},
      {ShiftOp::Lsr, 0x80000000, 31, 0x00000001, 0}, {ShiftOp::Lsr, 0xC0000000, 31, 0x00000001, 1},
      {ShiftOp::Lsr, 0x80000000, 32, 0, 1},          {ShiftOp::Lsr, 0x7FFFFFFF, 32, 0, 0},
      {ShiftOp::Lsr, 0x80000000, 33, 0, 0},          {ShiftOp::Lsr, 0xFFFFFFFF, 100, 0, 0},
      {ShiftOp::Asr, 0x80000001, 0, 0x80000001, -1}, {ShiftOp::Asr, 0x80000001, 1, 0xC0000000, 1},
      {ShiftOp::Asr, 0x40000000, 30, 0x00000001, 0}, {ShiftOp::Asr, 0x80000000, 31, 0xFFFFFFFF, 0},
      {ShiftOp::Asr, 0x80000000, 32, 0xFFFFFFFF, 1}, {ShiftOp::Asr, 0x7FFFFFFF, 32, 0, 0},
      {ShiftOp::Asr, 0x80000000, 33, 0xFFFFFFFF, 1}, {ShiftOp::Asr, 0x80000000, 100, 0xFFFFFFFF, 1},
      {ShiftOp::Asr, 0x7FFFFFFF, 0xFFFFFFFF, 0, 0},  {ShiftOp::Ror, 0x80000001, 0, 0x80000001, -1},
      {ShiftOp::Ror, 0x00000001, 1, 0x80000000, 1},  {ShiftOp::Ror, 0x00000002, 1, 0x00000001, 0},
      {ShiftOp::Ror, 0x12345678, 4, 0x81234567, 1},  {ShiftOp::Ror, 0x80000001, 32, 0x80000001, 1},
      {ShiftOp::Ror, 0x00000001, 32, 0x00000001, 0}, {ShiftOp::Ror, 0x12345678, 36, 0x81234567, 1},
      {ShiftOp::Ror, 0x00000001, 33, 0x80000000, 1}, {ShiftOp::Ror, 0x00000001, 100, 0x10000000, 0},
  };
  // Indexed by the enumerator's value, so the order must follow ShiftOp.
  const char* names[] = {"lsl", "lsr", "asr", "ror"};
  for (const bool inline_form : {false, true}) {
    for (const ShiftCase& c : cases) {
      SCOPED_TRACE(testing::Message() << names[static_cast<int>(c.op)] << " 0x" << std::hex << c.value
                                      << " by " << std::dec << c.amount << (inline_form ? " (inline)" : ""));
      // Both starting carries are needed to tell a kept C from one that was set or cleared.
      for (uint32_t c_before : {0u, C}) {
        // N and V are set and Z is clear even where the result is zero, so a shift that touched
        // any flag but C would fail. Setting N and Z is left to the other helpers.
        const uint32_t before = c_before | N | V | 0xBF;
        g_cpu.cpsr = before;
        EXPECT_EQ(shift(c.op, c.value, c.amount, 1, inline_form), c.result);
        const uint32_t want_c = c.carry < 0 ? c_before : (c.carry ? C : 0);
        EXPECT_EQ(g_cpu.cpsr, (before & ~C) | want_c) << "with set_carry";

        g_cpu.cpsr = before;
        EXPECT_EQ(shift(c.op, c.value, c.amount, 0, inline_form), c.result);
        EXPECT_EQ(g_cpu.cpsr, before) << "without set_carry nothing changes";
      }
    }
  }
}

// The inline forms against the exported helpers (the runtime's own code) over
// the carry and overflow edges and seeded random operands, from every flag
// state: the same return value and the same CPSR, bit for bit.
TEST(InlineFlagForms, AgreeWithTheExportedHelpers) {
  const uint32_t seed = 20261218;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const uint32_t edges[] = {0, 1, 2, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
  const uint32_t amounts[] = {0, 1, 31, 32, 33, 64, 255, 256, 0xFFFFFFFF};
  auto pick = [&](const auto& from) {
    return (rng() & 1) == 0 ? from[rng() % std::size(from)] : static_cast<uint32_t>(rng());
  };
  const FlagOp ops[] = {FlagOp::Nz, FlagOp::Logic, FlagOp::Add, FlagOp::Adc, FlagOp::Sub, FlagOp::Sbc};
  const ShiftOp shifts[] = {ShiftOp::Lsl, ShiftOp::Lsr, ShiftOp::Asr, ShiftOp::Ror};
  for (int i = 0; i < 20000; ++i) {
    // A carry of 2 is for the separate logic check below. The loop over ops passes carry & 1,
    // because adc and sbc do arithmetic with the carry and are given 0 or 1.
    const uint32_t a = pick(edges), b = pick(edges), carry = rng() % 3;  // 2: any nonzero carry
    const uint32_t before = (rng() & 0xF0000000u) | 0x1F;
    // Half of the results are drawn on their own and need not match a and b. The two forms must
    // agree even then, so an inline form cannot quietly work out the result anew.
    const uint32_t result = (rng() & 1) == 0 ? pick(edges) : a + b;
    SCOPED_TRACE(testing::Message() << std::hex << "a=" << a << " b=" << b << " carry=" << carry
                                    << " result=" << result << " cpsr=" << before);
    for (const FlagOp op : ops) {
      g_cpu.cpsr = before;
      const uint32_t want = call(op, a, b, carry & 1, result);
      const uint32_t want_cpsr = g_cpu.cpsr;
      // The first call has changed the CPSR, so the second needs the same start again. Without
      // this, flags that an operation keeps would be compared from different states.
      g_cpu.cpsr = before;
      EXPECT_EQ(call(op, a, b, carry & 1, result, true), want) << "op " << static_cast<int>(op);
      EXPECT_EQ(g_cpu.cpsr, want_cpsr) << "op " << static_cast<int>(op);
    }
    g_cpu.cpsr = before;
    const uint32_t logic = arm_set_nzc_logic(result, carry);
    g_cpu.cpsr = before;
    EXPECT_EQ(arm_set_nzc_logic_inline(result, carry), logic) << "any nonzero carry sets C";
    for (uint32_t cond = 0; cond < 16; ++cond) {
      g_cpu.cpsr = before;
      EXPECT_EQ(arm_cond_passes_inline(cond), arm_cond_passes(cond)) << "cond " << cond;
    }
    const uint32_t amount = pick(amounts);
    for (const ShiftOp op : shifts) {
      // 7 checks that both forms read a set_carry other than 1 in the same way.
      for (int set_carry : {0, 1, 7}) {
        g_cpu.cpsr = before;
        const uint32_t want = shift(op, a, amount, set_carry);
        const uint32_t want_cpsr = g_cpu.cpsr;
        g_cpu.cpsr = before;
        EXPECT_EQ(shift(op, a, amount, set_carry, true), want)
            << "shift " << static_cast<int>(op) << " by " << amount;
        EXPECT_EQ(g_cpu.cpsr, want_cpsr) << "shift " << static_cast<int>(op) << " by " << amount;
      }
    }
  }
}

// A run's fast copy writes only some of an instruction's flags: each masked
// form leaves the flags outside its mask as they were and writes the others
// as the full form does, for every mask and seeded random operands.
TEST(InlineFlagForms, MaskedFormsWriteTheirFlagsAsTheFullFormsDo) {
  const uint32_t seed = 20261219;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const uint32_t edges[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  auto pick = [&]() {
    return (rng() & 1) == 0 ? edges[rng() % std::size(edges)] : static_cast<uint32_t>(rng());
  };
  for (int i = 0; i < 5000; ++i) {
    const uint32_t a = pick(), b = pick(), carry = rng() & 1;
    const uint32_t before = (static_cast<uint32_t>(rng()) & 0xF0000000u) | 0x1F;
    for (uint32_t mask = 0; mask < 16; ++mask) {
      const uint32_t m = mask << 28;
      SCOPED_TRACE(testing::Message() << std::hex << "a=" << a << " b=" << b << " carry=" << carry
                                      << " cpsr=" << before << " mask=" << m);
      const auto check = [&](const char* what, const auto& masked, const auto& full) {
        g_cpu.cpsr = before;
        masked();
        const uint32_t got = g_cpu.cpsr;
        g_cpu.cpsr = before;
        // The masked form works on g_cpu, while the full form's return value supplies the flags
        // inside the mask. For 1 - 1 with only N set before and a mask of Z alone, the full form
        // gives 0x6000001F; its Z joins the old N and the word must be 0xC000001F, without the C.
        EXPECT_EQ(got, (full() & m) | (before & ~m)) << what;
      };
      const uint32_t x = a ^ b, sum = a + b, diff = a - b;
      // These wrap modulo 2^32 as the CPU's own results do. A carry of 0 makes the subtraction
      // take one more.
      const uint32_t sum_c = a + b + carry, diff_c = a - b - (1u - carry);
      // A logical operation has no V to give, as its full form keeps the old one. The masked form
      // is therefore tried only with masks that leave V out.
      if ((m & V) == 0)
        check(
            "logic", [&] { arm_write_flags_logic_inline(m, x, carry); },
            [&] { return arm_set_nzc_logic(x, carry); });
      check(
          "add", [&] { arm_write_flags_add_inline(m, a, b, sum); },
          [&] { return arm_set_nzcv_add(a, b, sum); });
      check(
          "sub", [&] { arm_write_flags_sub_inline(m, a, b, diff); },
          [&] { return arm_set_nzcv_sub(a, b, diff); });
      check(
          "adc", [&] { arm_write_flags_adc_inline(m, a, b, carry, sum_c); },
          [&] { return arm_set_nzcv_adc(a, b, carry, sum_c); });
      check(
          "sbc", [&] { arm_write_flags_sbc_inline(m, a, b, carry, diff_c); },
          [&] { return arm_set_nzcv_sbc(a, b, carry, diff_c); });
    }
  }
}

// A loop's fast copy forms the flags of its last setter from the operands
// only where they leave it, and tests its conditions on the operands: the
// word and every condition agree with the eager setter's, and with nothing
// pending the word and the conditions are the CPSR's own.
TEST(InlineFlagForms, LazyFlagsAndConditionsAgreeWithTheEagerSetters) {
  const uint32_t seed = 20261228;
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const uint32_t edges[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF};
  auto pick = [&]() {
    return (rng() & 1) == 0 ? edges[rng() % std::size(edges)] : static_cast<uint32_t>(rng());
  };
  for (int i = 0; i < 5000; ++i) {
    // Every third round makes the operands equal, so that the difference and the exclusive or are
    // zero and Z is set often enough to test the conditions that need it.
    const uint32_t a = pick(), b = i % 3 == 0 ? a : pick(), carry = rng() & 1;
    const uint32_t before = (static_cast<uint32_t>(rng()) & 0xF0000000u) | 0x1F;
    SCOPED_TRACE(testing::Message() << std::hex << "a=" << a << " b=" << b << " carry=" << carry
                                    << " cpsr=" << before);
    // The eager setters here change the word they are pointed at, so each gets its own copy of the
    // starting CPSR.
    uint32_t sub = before, add = before, logic = before;
    arm_set_nzcv_sub_at(&sub, a, b, a - b);
    arm_set_nzcv_add_at(&add, a, b, a + b);
    arm_set_nzc_logic_at(&logic, a ^ b, carry);
    // The second argument says whether a setter is pending: with 1 the flags come from the
    // operands, with 0 the given word comes back as it is. The old word matters even with 1, since
    // it supplies the mode bits and, for logic, V.
    EXPECT_EQ(arm_lazy_flags_sub(before, 1u, a, b, a - b), sub);
    EXPECT_EQ(arm_lazy_flags_add(before, 1u, a, b, a + b), add);
    EXPECT_EQ(arm_lazy_flags_logic(before, 1u, a ^ b, carry), logic);
    EXPECT_EQ(arm_lazy_flags_sub(before, 0u, a, b, a - b), before);
    EXPECT_EQ(arm_lazy_flags_add(before, 0u, a, b, a + b), before);
    EXPECT_EQ(arm_lazy_flags_logic(before, 0u, a ^ b, carry), before);
    for (uint32_t cond = 0; cond < 16; ++cond) {
      // The condition is judged without forming the word first. For 0 - 1 the eager word has N set
      // and C, Z and V clear, so LT (11) and CC (3) must pass here too.
      EXPECT_EQ(arm_lazy_cond_sub(before, 1u, a, b, a - b, cond), arm_cond_passes_at(&sub, cond)) << cond;
      EXPECT_EQ(arm_lazy_cond_add(before, 1u, a, b, a + b, cond), arm_cond_passes_at(&add, cond)) << cond;
      EXPECT_EQ(arm_lazy_cond_logic(before, 1u, a ^ b, carry, cond), arm_cond_passes_at(&logic, cond))
          << cond;
      EXPECT_EQ(arm_lazy_cond_sub(before, 0u, a, b, a - b, cond), arm_cond_passes_at(&before, cond)) << cond;
      EXPECT_EQ(arm_lazy_cond_logic(before, 0u, a ^ b, carry, cond), arm_cond_passes_at(&before, cond))
          << cond;
    }
  }
}

}  // namespace
