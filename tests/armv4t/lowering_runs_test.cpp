// The fast copy of an instruction inside a run charged once: which
// instructions may stand in a run, what their fast text leaves out, and the
// cycle bound the run's test adds up.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "armv4t/arm_decoder.h"
#include "armv4t/codegen_ctx.h"
#include "armv4t/flag_liveness.h"
#include "armv4t/lowering.h"
#include "armv4t/thumb_decoder.h"

namespace lowering_test {
namespace {

using armv4t::CodegenCtx;
using armv4t::SegmentInstr;

constexpr uint32_t kRom = 0x08000000;
constexpr uint32_t kIwram = 0x03000000;

bool has(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

TEST(LoweringRuns, BranchesModeChangesAndWritesOfR15CannotStandInARun) {
  struct Case {
    const char* name;
    uint32_t word;
    uint32_t address;
  } cases[] = {
      {"b", 0xEA000000, kRom},
      {"bl", 0xEB000000, kRom},
      {"bx lr", 0xE12FFF1E, kRom},
      {"swi", 0xEF000005, kRom},
      {"msr cpsr_c, r0", 0xE121F000, kRom},
      {"mrs r0, cpsr", 0xE10F0000, kRom},
      {"mov pc, r0", 0xE1A0F000, kRom},
      {"ldr pc, [sp], #4", 0xE49DF004, kRom},
      {"ldmfd sp!, {r0, pc}", 0xE8BD8001, kRom},
      {"stmia r0, {r1}^", 0xE8C00002, kRom},
      {"addnv", 0xF2800001, kRom},
      {"undefined", 0xE7F000F0, kRom},
      {"a load at address 0, which a run's read record takes for none", 0xE5901000, 0x0},
  };
  for (const Case& c : cases) {
    SegmentInstr si;
    EXPECT_FALSE(armv4t::emit_segment_instr(armv4t::ArmDecoder::decode(c.word, c.address), CodegenCtx{}, &si))
        << c.name;
  }
  SegmentInstr si;
  EXPECT_TRUE(armv4t::emit_segment_instr(armv4t::ThumbDecoder::decode(0xF000, kRom), CodegenCtx{}, &si))
      << "the first half of a Thumb call only writes LR";
  EXPECT_TRUE(has(si.text, "g_cpu.R[14] = 0x08000004u;")) << si.text;
  // BIOS code stands in runs; an access names its instruction for the BIOS
  // latch first, since its call may reach the latch's readers.
  ASSERT_TRUE(armv4t::emit_segment_instr(armv4t::ArmDecoder::decode(0xE2800001, 0x100), CodegenCtx{}, &si));
  EXPECT_FALSE(has(si.text, "runtime_bios_fetch(")) << si.text;
  ASSERT_TRUE(armv4t::emit_segment_instr(armv4t::ArmDecoder::decode(0xE5901000, 0x104), CodegenCtx{}, &si));
  EXPECT_EQ(si.text.rfind("    runtime_bios_fetch(0x80000208u);\n", 0), 0u) << si.text;
  CodegenCtx ram_native;
  ram_native.base_expr = "(_ram_base + 0u)";
  ram_native.range_start = kIwram;
  EXPECT_FALSE(armv4t::emit_segment_instr(armv4t::ArmDecoder::decode(0xE2800001, kIwram), ram_native, &si))
      << "RAM-native code guards every instruction with a call";
}

TEST(LoweringRuns, FastTextHasNoFrameAndReachesMemoryThroughTheRunsHelpers) {
  struct Case {
    const char* name;
    uint32_t word;
    uint32_t address;
    const char* access;  // the helper call the text must hold, or null
    bool checked;
  } cases[] = {
      {"add r0, r0, #1", 0xE2800001, kRom, nullptr, false},
      {"ldr r1, [r2]", 0xE5921000, kIwram,
       "mem_read_u32_seg(((_ea_03000000) & (((_ea_03000000) >> 25) != 7u ? ~3u : ~0u)), 0x03000000u, &_seg)",
       true},
      {"strh r1, [r2]", 0xE1C210B0, kIwram,
       "mem_write_u16_seg(((_ea_03000000) & (((_ea_03000000) >> 25) != 7u ? ~1u : ~0u)), "
       "(uint16_t)(g_cpu.R[1] & 0xFFFFu), 0x03000000u, &_seg)",
       true},
      {"swpb r0, r1, [r2]", 0xE1420091, kIwram, "mem_read_u8_seg(_a_03000000, 0x03000000u, &_seg)", true},
      {"stmia r0!, {r1, r2}", 0xE8A00006, kIwram,
       "mem_write_u32_seg(_a_03000000 & ~3u, g_cpu.R[2], 0x03000000u, &_seg)", true},
      // A block over plain memory of one page is checked once; the words
      // above stay for the rest.
      {"stmia r0!, {r1, r2} in one check", 0xE8A00006, kIwram,
       "mem_block_write_seg(_lo_03000000 & ~3u, 8u, &_seg)", true},
      {"ldmib r12, {r5-r10}", 0xE99C07E0, kIwram,
       "mem_note_block_read_seg(_lo_03000000 & ~3u, 6u, 0x03000000u, &_seg)", true},
      {"mul r1, r2, r3 in IWRAM", 0xE0010392, kIwram, nullptr, false},
      {"mul r1, r2, r3 in the cartridge", 0xE0010392, kRom, nullptr, true},
  };
  for (const Case& c : cases) {
    SegmentInstr si;
    ASSERT_TRUE(armv4t::emit_segment_instr(armv4t::ArmDecoder::decode(c.word, c.address), CodegenCtx{}, &si))
        << c.name;
    EXPECT_FALSE(has(si.text, "g_cpu.R[15]")) << c.name << "\n" << si.text;
    EXPECT_FALSE(has(si.text, "runtime_yield_check")) << c.name;
    EXPECT_FALSE(has(si.text, "g_runtime_insn_trace")) << c.name;
    EXPECT_FALSE(has(si.text, "runtime_charge")) << c.name;
    EXPECT_FALSE(has(si.text, "mem_read_u32(") || has(si.text, "mem_write_u32(")) << c.name;
    if (c.access) {
      EXPECT_TRUE(has(si.text, c.access)) << c.name << "\n" << si.text;
    }
    EXPECT_EQ(si.checked, c.checked) << c.name;
  }
}

TEST(LoweringRuns, BoundCoversFetchesAccessesAndTheMultiplier) {
  struct Case {
    const char* name;
    uint32_t word;
    uint32_t address;
    const char* bound;
  } cases[] = {
      {"add in the cartridge", 0xE2800001, kRom, "1u + (uint32_t)g_runtime_waits.s32[8]"},
      // Base, internal cycle and an access of unknown address at the assumed
      // six cycles.
      {"ldr r1, [r2] in IWRAM", 0xE5921000, kIwram, "8u"},
      // A literal's address is known: its cost is the table's.
      {"ldr r0, [pc, #4] in the cartridge", 0xE59F0004, kRom, "3u + 2u * (uint32_t)g_runtime_waits.n32[8]"},
      // A failed condition fetches sequentially, a passing load does not.
      {"ldrne r1, [r2] in the cartridge", 0x15921000, kRom,
       "8u + (uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8]"},
      {"ldmia r0, {r1, r2, r3} in IWRAM", 0xE890000E, kIwram, "20u"},
      {"umlal in IWRAM", 0xE0A76398, kIwram, "7u"},
  };
  for (const Case& c : cases) {
    SegmentInstr si;
    ASSERT_TRUE(armv4t::emit_segment_instr(armv4t::ArmDecoder::decode(c.word, c.address), CodegenCtx{}, &si))
        << c.name;
    EXPECT_EQ(si.bound.text(), c.bound) << c.name;
  }
}

// A branch closing a run charges the run's cycles with its own where the
// per-instruction form charges the branch, and leaves as that form does.
TEST(LoweringRuns, ABranchClosingARunSettlesTheRunWhereItWouldCharge) {
  struct Case {
    const char* name;
    armv4t::Instr in;
    const char* leaves;  // the way out the text must hold
    const char* bound;
    bool falls_through;  // a failed condition or a call that came back
  } cases[] = {
      {"b to the function's start", armv4t::ArmDecoder::decode(0xEAFFFFFE, kRom + 8), "return;",
       "3u + (uint32_t)g_runtime_waits.n32[8] + 2u * (uint32_t)g_runtime_waits.s32[8]", false},
      {"bne out of IWRAM code", armv4t::ArmDecoder::decode(0x1A000010, kIwram),
       "KORVANE_TAIL_DISPATCH(0x03000048u);", "3u", true},
      {"bl to an unnamed callee", armv4t::ArmDecoder::decode(0xEB000010, kIwram),
       "runtime_dispatch(0x03000048u);", "3u", true},
  };
  CodegenCtx ctx;
  ctx.range_start = kRom + 8;
  ctx.range_end = kRom + 0x100;
  for (const Case& c : cases) {
    SegmentInstr si;
    ASSERT_TRUE(armv4t::emit_segment_branch(c.in, nullptr, ctx, &si)) << c.name;
    EXPECT_TRUE(si.ends_run) << c.name;
    EXPECT_FALSE(si.checked) << c.name;
    EXPECT_TRUE(has(si.text, c.leaves)) << c.name << "\n" << si.text;
    EXPECT_EQ(si.bound.text(), c.bound) << c.name;
    EXPECT_FALSE(has(si.text, "runtime_yield_check")) << c.name;
    EXPECT_FALSE(has(si.text, "runtime_trace_event")) << c.name;
    EXPECT_TRUE(has(si.text, "runtime_segment_settle(_seg.cycles + _cyc_")) << c.name << "\n" << si.text;
    EXPECT_EQ(has(si.text, ("g_cpu.R[15] = " + armv4t::fmt_hex32(c.in.address + 4) + ";").c_str()),
              c.falls_through)
        << c.name << "\n"
        << si.text;
  }
  // The call charges before it leaves, and the closing charge after it is a
  // real one, of nothing.
  SegmentInstr call;
  ASSERT_TRUE(armv4t::emit_segment_branch(cases[2].in, nullptr, ctx, &call));
  EXPECT_LT(call.text.find("runtime_call_push_return(0x03000004u);"),
            call.text.find("runtime_segment_settle(_seg.cycles + _cyc_03000000);"));
  EXPECT_LT(call.text.find("_cyc_03000000 = 0u;"), call.text.find("runtime_dispatch("));
  EXPECT_TRUE(has(call.text, "g_cpu.R[15] = 0x03000004u;\n    runtime_charge(_cyc_03000000);\n"))
      << call.text;
}

TEST(LoweringRuns, AThumbCallClosesARunOnlyBehindItsFirstHalfAndThenHasAFixedTarget) {
  // 0 bl.hi, 2 bl.lo: a call of 0x03000400 from IWRAM.
  const armv4t::Instr hi = armv4t::ThumbDecoder::decode(0xF000, kIwram);
  const armv4t::Instr lo = armv4t::ThumbDecoder::decode(0xF9FE, kIwram + 2);
  const CodegenCtx ctx;
  SegmentInstr si;
  EXPECT_FALSE(armv4t::emit_segment_branch(lo, nullptr, ctx, &si)) << "LR unknown without the first half";
  const armv4t::Instr elsewhere = armv4t::ThumbDecoder::decode(0xF000, kIwram + 0x10);
  EXPECT_FALSE(armv4t::emit_segment_branch(lo, &elsewhere, ctx, &si))
      << "a first half that is not just before";
  ASSERT_TRUE(armv4t::emit_segment_branch(lo, &hi, ctx, &si));
  EXPECT_TRUE(has(si.text, "g_cpu.R[14] = 0x03000005u;")) << si.text;
  EXPECT_TRUE(has(si.text, "g_cpu.R[15] = 0x03000400u;")) << si.text;
  EXPECT_TRUE(has(si.text, "_cyc_03000002 += runtime_refill_cycles(0x03000400u, 1u);")) << si.text;
  EXPECT_TRUE(has(si.text, "runtime_dispatch(0x03000400u);")) << si.text;
  EXPECT_TRUE(
      has(si.text, "if (g_cpu.R[15] != 0x03000004u) { runtime_call_cancel_return(0x03000004u); return; }"))
      << si.text;
  EXPECT_EQ(si.bound.text(), "3u + (uint32_t)g_runtime_waits.n16[3] + (uint32_t)g_runtime_waits.s16[3]");

  // Neither a return nor a conditional call closes a run; a branch in the
  // BIOS does, naming itself for the BIOS latch where the run is left.
  EXPECT_FALSE(armv4t::emit_segment_branch(armv4t::ArmDecoder::decode(0xE12FFF1E, kRom), nullptr, ctx, &si));
  EXPECT_FALSE(armv4t::emit_segment_branch(armv4t::ArmDecoder::decode(0x1B000010, kRom), nullptr, ctx, &si));
  ASSERT_TRUE(armv4t::emit_segment_branch(armv4t::ArmDecoder::decode(0xEA000010, 0x100), nullptr, ctx, &si));
  EXPECT_EQ(si.text.rfind("    runtime_bios_fetch(0x80000200u);\n", 0), 0u) << si.text;
}

// With some of its flags unseen, an instruction's fast copy names the
// masked form with the operands of the full one, in the same order, or
// writes no flags at all; the per-instruction copy keeps the full form.
TEST(LoweringRuns, FlagsNobodySeesAreLeftOutOfTheFastCopyOnly) {
  struct Case {
    const char* name;
    uint32_t word;
    const char* full;    // the full form's helper
    const char* masked;  // the masked form's helper
  } cases[] = {
      {"adds", 0xE0943005, "arm_set_nzcv_add_inline(", "arm_write_flags_add_inline("},
      {"cmn", 0xE1760007, "arm_set_nzcv_add_inline(", "arm_write_flags_add_inline("},
      {"adcs", 0xE0B432E5, "arm_set_nzcv_adc_inline(", "arm_write_flags_adc_inline("},
      {"subs", 0xE0543655, "arm_set_nzcv_sub_inline(", "arm_write_flags_sub_inline("},
      {"cmp", 0xE1560107, "arm_set_nzcv_sub_inline(", "arm_write_flags_sub_inline("},
      {"rsbs", 0xE0743085, "arm_set_nzcv_sub_inline(", "arm_write_flags_sub_inline("},
      {"sbcs", 0xE2D43FFF, "arm_set_nzcv_sbc_inline(", "arm_write_flags_sbc_inline("},
      {"rscs", 0xE0F431A5, "arm_set_nzcv_sbc_inline(", "arm_write_flags_sbc_inline("},
      {"ands by register", 0xE0143635, "arm_set_nzc_logic_inline(", "arm_write_flags_logic_inline("},
      {"movs lsl #31", 0xE1B00F81, "arm_set_nzc_logic_inline(", "arm_write_flags_logic_inline("},
      {"eors", 0xE0343005, "arm_set_nz_inline(", "arm_write_flags_logic_inline("},
  };
  const auto args = [](const std::string& text, const char* call, bool masked) {
    const size_t at = text.find(call);
    if (at == std::string::npos) return std::string("(none)");
    size_t from = at + std::string(call).size();
    if (masked) from = text.find(", ", from) + 2;  // past the mask
    return text.substr(from, text.find(");", from) - from);
  };
  for (const Case& c : cases) {
    const armv4t::Instr in = armv4t::ArmDecoder::decode(c.word, kIwram);
    SegmentInstr all;
    ASSERT_TRUE(armv4t::emit_segment_instr(in, CodegenCtx{}, &all)) << c.name;
    CodegenCtx ctx;
    ctx.flags_needed = armv4t::kFlagBitC | armv4t::kFlagBitN;
    SegmentInstr some;
    ASSERT_TRUE(armv4t::emit_segment_instr(in, ctx, &some)) << c.name;
    EXPECT_FALSE(has(some.text, c.full)) << c.name << "\n" << some.text;
    const bool nz_only = std::string(c.full) == "arm_set_nz_inline(";
    EXPECT_TRUE(has(some.text, nz_only ? "(0x80000000u, " : "(0xA0000000u, ")) << c.name << "\n" << some.text;
    if (nz_only) {
      EXPECT_TRUE(has(some.text, (args(all.text, c.full, false) + ", cpsr_c());").c_str())) << some.text;
    } else {
      EXPECT_EQ(args(some.text, c.masked, true), args(all.text, c.full, false)) << c.name;
    }
    ctx.flags_needed = 0;
    SegmentInstr none;
    ASSERT_TRUE(armv4t::emit_segment_instr(in, ctx, &none)) << c.name;
    EXPECT_FALSE(has(none.text, "arm_set_") || has(none.text, "arm_write_")) << c.name << "\n" << none.text;
    EXPECT_EQ(none.bound.text(), all.bound.text()) << c.name;
    EXPECT_TRUE(has(armv4t::emit_reference_instr(in, ctx, nullptr), c.full)) << c.name;
  }
}

TEST(LoweringRuns, BoundsAddUpTableEntriesOnce) {
  armv4t::CycleBound a;
  a.add_text("3u", 2);
  a.add_text("(uint32_t)g_runtime_waits.s16[8]", 1);
  armv4t::CycleBound b;
  b.constant = 4;
  b.add_text("(uint32_t)g_runtime_waits.s16[8]", 2);
  b.add_text("(uint32_t)g_runtime_waits.n16[2]", 1);
  a.add(b);
  EXPECT_EQ(a.text(), "10u + (uint32_t)g_runtime_waits.n16[2] + 3u * (uint32_t)g_runtime_waits.s16[8]");
  EXPECT_EQ(armv4t::CycleBound{}.text(), "0u");
}

}  // namespace
}  // namespace lowering_test
