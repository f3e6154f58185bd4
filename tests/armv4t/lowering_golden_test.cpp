// Golden text of the instruction lowering: where the exact text is the
// contract (names, indents, costs, the order of statements), rows of
// (address, mode, encoding, context) are compared with their expected text
// byte for byte. Whether the text computes the right thing is the
// differential test's business.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "armv4t/arm_decoder.h"
#include "armv4t/codegen_ctx.h"
#include "armv4t/lowering.h"
#include "armv4t/thumb_decoder.h"
#include "lowering_rows.h"
#include "support/child_process.h"

namespace lowering_test {
namespace {

using armv4t::CodegenCtx;
using armv4t::Instr;
using armv4t::IrOp;

// One row: the instruction, the flags of its context (lowering_rows.h), an
// optional further change to the context, and the expected text. Expected
// texts are raw strings that start on the line after the opening quote.
struct Golden {
  const char* what;
  bool thumb;
  uint32_t address;
  uint32_t encoding;
  uint32_t flags;
  const char* expected;
  void (*adjust)(RowContext&) = nullptr;
};

std::string expected_text(const char* raw) { return raw[0] == '\n' ? raw + 1 : raw; }

Instr decode(const Golden& g) {
  return g.thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(g.encoding), g.address)
                 : armv4t::ArmDecoder::decode(g.encoding, g.address);
}

std::unique_ptr<RowContext> context_for(const Golden& g, const Instr& in) {
  const LoweringRow row{g.what, g.thumb, g.address, g.encoding, g.flags};
  auto rc = make_row_context(row, in);
  if (g.adjust) g.adjust(*rc);
  return rc;
}

// The operation body as the frame places it at the top level.
std::string body(const Golden& g) {
  const Instr in = decode(g);
  const auto rc = context_for(g, in);
  std::ostringstream out;
  const std::string ind = "    ";
  const auto v = static_cast<uint16_t>(in.op);
  bool lowered = true;
  if (v >= static_cast<uint16_t>(IrOp::AND) && v <= static_cast<uint16_t>(IrOp::MVN))
    lowered = armv4t::emit_data_processing(out, in, rc->ctx, ind);
  else if (in.op == IrOp::MRS || in.op == IrOp::MSR)
    armv4t::emit_psr_transfer(out, in, rc->ctx, ind);
  else if (v >= static_cast<uint16_t>(IrOp::LDR) && v <= static_cast<uint16_t>(IrOp::LDRSH))
    lowered = armv4t::emit_memory(out, in, rc->ctx, ind);
  else if (in.op == IrOp::LDM || in.op == IrOp::STM)
    armv4t::emit_block_transfer(out, in, rc->ctx, ind);
  else if (in.op == IrOp::SWP || in.op == IrOp::SWPB)
    armv4t::emit_swap(out, in, rc->ctx, ind);
  else if (v >= static_cast<uint16_t>(IrOp::MUL) && v <= static_cast<uint16_t>(IrOp::SMLAL))
    lowered = armv4t::emit_multiply(out, in, rc->ctx, ind);
  else
    lowered = armv4t::emit_branch(out, in, rc->ctx, ind);
  EXPECT_TRUE(lowered);
  return out.str();
}

std::string frame(const Golden& g, bool* unimplemented = nullptr) {
  const Instr in = decode(g);
  const auto rc = context_for(g, in);
  return armv4t::emit_reference_instr(in, rc->ctx, unimplemented);
}

template <size_t N>
void expect_bodies(const Golden (&rows)[N]) {
  for (const Golden& g : rows) {
    SCOPED_TRACE(g.what);
    EXPECT_EQ(body(g), expected_text(g.expected));
  }
}

// ---- Code generation context ----

TEST(LoweringGolden, LocalsAndConstantsAreSpelledWithEightUpperCaseDigits) {
  struct Case {
    uint32_t value;
    const char* suffix;
    const char* hex;
  } cases[] = {
      {0x00000000, "_00000000", "0x00000000u"},
      {0x0000000F, "_0000000F", "0x0000000Fu"},
      {0xABCDEF12, "_ABCDEF12", "0xABCDEF12u"},
  };
  for (const Case& c : cases) {
    Instr in{};
    in.address = c.value;
    EXPECT_EQ(armv4t::uniq_suffix(in), c.suffix);
    EXPECT_EQ(armv4t::cyc_var_for(in), std::string("_cyc") + c.suffix);
    EXPECT_EQ(armv4t::fmt_hex32(c.value), c.hex);
  }
}

TEST(LoweringGolden, OnlyABaseExpressionMakesCodeRamNative) {
  // Every other field set, and still a fixed address.
  std::unordered_map<uint64_t, std::string> names{{0x10000000, "f"}};
  std::unordered_set<uint32_t> set{0x03000000};
  CodegenCtx ctx;
  ctx.names = &names;
  ctx.range_start = 0x03000000;
  ctx.range_end = 0x03000100;
  ctx.thumb = true;
  ctx.bx_is_return = true;
  ctx.idle_backedges = &set;
  ctx.labels = &set;
  EXPECT_FALSE(ctx.ram_native());
  EXPECT_EQ(armv4t::pc_expr(0x03000010, ctx), "0x03000010u");
  ctx.base_expr = "(_ram_base + 16u)";
  EXPECT_TRUE(ctx.ram_native());
  EXPECT_EQ(armv4t::pc_expr(0x03000010, ctx), "((_ram_base + 16u) + 0x00000010u)");
  // Below the range start the offset wraps, which the run-time sum undoes.
  EXPECT_EQ(armv4t::pc_expr(0x02FFFFF0, ctx), "((_ram_base + 16u) + 0xFFFFFFF0u)");
}

// ---- Cycle-cost expressions ----

TEST(LoweringGolden, FetchWaitsComeFromTheTableWhereTheGameSetsThem) {
  struct Case {
    uint32_t address;
    bool thumb;
    bool sequential;
    const char* expected;
  } cases[] = {
      {0x08000000, true, true, "(uint32_t)g_runtime_waits.s16[8]"},
      {0x0E001234, false, false, "(uint32_t)g_runtime_waits.n32[14]"},
      {0x0D000000, true, false, "(uint32_t)g_runtime_waits.n16[13]"},
      {0x02000000, false, true, "(uint32_t)g_runtime_waits.s32[2]"},
      {0x05000000, false, true, "1u"},  // 16-bit palette and video memory
      {0x06000000, false, false, "1u"},
      {0x06000000, true, true, "0u"},
      {0x03000000, false, true, "0u"},
      {0x00000000, false, true, "0u"},
      {0x0F000000, false, true, "0u"},
      {0x10000000, false, false, "0u"},
      {0xFFFFFFFC, false, false, "0u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(armv4t::fetch_wait_expr(c.address, c.thumb, c.sequential), c.expected);
  }
}

TEST(LoweringGolden, CostsFoldIntoConstantsWhenTheFetchIsKnown) {
  CodegenCtx fixed;
  CodegenCtx ram;
  ram.base_expr = "(_ram_base + 16u)";
  ram.range_start = 0x03000010;
  EXPECT_EQ(armv4t::cost_with_fetch(1, 0x03000000, true, true, fixed), "1u");
  EXPECT_EQ(armv4t::cost_with_fetch(1, 0x06000000, false, true, fixed), "2u");
  EXPECT_EQ(armv4t::cost_with_fetch(3, 0x10000000, false, false, fixed), "3u");
  EXPECT_EQ(armv4t::cost_with_fetch(1, 0x08000000, true, true, fixed),
            "1u + (uint32_t)g_runtime_waits.s16[8]");
  EXPECT_EQ(armv4t::cost_with_fetch(2, 0x08000000, true, false, fixed),
            "2u + (uint32_t)g_runtime_waits.n16[8]");
  // RAM-native code takes the region from its run-time base, even in IWRAM.
  EXPECT_EQ(armv4t::cost_with_fetch(1, 0x03000010, false, true, ram),
            "1u + (uint32_t)g_runtime_waits.s32[((_ram_base + 16u) >> 24) & 15u]");
  EXPECT_EQ(armv4t::cost_with_fetch(2, 0x03000010, true, false, ram),
            "2u + (uint32_t)g_runtime_waits.n16[((_ram_base + 16u) >> 24) & 15u]");
}

TEST(LoweringGolden, PrefetchAdjustmentsOnlyForCodeInTheCartridge) {
  CodegenCtx ctx;
  Instr in{};
  in.address = 0x09000000;
  EXPECT_EQ(armv4t::prefetch_adjust_stmt(in, "_mc_09000000", "_ea_09000000", "    ", ctx),
            "    _cyc_09000000 += runtime_prefetch_adjust(_mc_09000000, _ea_09000000, 0x09000000u, 0u);\n");
  in.thumb = true;
  EXPECT_EQ(armv4t::prefetch_adjust_stmt(in, "_mw_09000000", "0u", nullptr, ctx),
            "_cyc_09000000 += runtime_prefetch_adjust(_mw_09000000, 0u, 0x09000000u, 1u);\n");
  for (uint32_t address : {0x03000000u, 0x02000000u, 0x0E000000u, 0x00000100u}) {
    in.address = address;
    EXPECT_EQ(armv4t::prefetch_adjust_stmt(in, "_mc", "_ea", "    ", ctx), "") << address;
  }
}

TEST(LoweringGolden, RefillsOfKnownAndComputedTargets) {
  CodegenCtx fixed;
  CodegenCtx ram;
  ram.base_expr = "(_ram_base + 16u)";
  ram.range_start = 0x03000010;
  EXPECT_EQ(armv4t::direct_refill_expr(0x08001000, false, fixed),
            "(uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8]");
  EXPECT_EQ(armv4t::direct_refill_expr(0x02000000, true, fixed),
            "(uint32_t)g_runtime_waits.n16[2] + (uint32_t)g_runtime_waits.s16[2]");
  EXPECT_EQ(armv4t::direct_refill_expr(0x06000000, false, fixed), "2u");
  EXPECT_EQ(armv4t::direct_refill_expr(0x06000000, true, fixed), "");
  EXPECT_EQ(armv4t::direct_refill_expr(0x03000000, false, fixed), "");
  EXPECT_EQ(armv4t::direct_refill_expr(0x10000000, false, fixed), "");
  EXPECT_EQ(armv4t::direct_refill_expr(0x03000100, true, ram),
            "runtime_refill_cycles(((_ram_base + 16u) + 0x000000F0u), 1u)");
  EXPECT_EQ(armv4t::dynamic_refill_stmt(0x08000100, "_pc_08000100", "0u", "        "),
            "        _cyc_08000100 += runtime_refill_cycles(_pc_08000100, 0u);\n");
}

// ---- The instruction frame ----

const Golden kFrameRows[] = {
    {"a passing condition replaces the failed-condition cost", false, 0x08000100, 0x10810312, 0, R"(
    g_cpu.R[15] = 0x08000100u;
    if (runtime_yield_check()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000100 = 1u + (uint32_t)g_runtime_waits.s32[8];
    if (arm_cond_passes_inline(0x1u)) {
        _cyc_08000100 = 2u + (uint32_t)g_runtime_waits.s32[8];
        uint32_t _rm_08000100 = g_cpu.R[2];
        uint32_t _op2_08000100;
        uint32_t _co_08000100;
        uint32_t _cnt_08000100 = (g_cpu.R[3]) & 0xFFu;
        if (_cnt_08000100 == 0)      { _op2_08000100 = _rm_08000100; _co_08000100 = cpsr_c(); }
        else if (_cnt_08000100 < 32) { _op2_08000100 = _rm_08000100 << _cnt_08000100; _co_08000100 = (_rm_08000100 >> (32u - _cnt_08000100)) & 1u; }
        else if (_cnt_08000100 == 32){ _op2_08000100 = 0u; _co_08000100 = _rm_08000100 & 1u; }
        else                                { _op2_08000100 = 0u; _co_08000100 = 0u; }
        uint32_t _rn_08000100 = g_cpu.R[1];
        uint32_t _r_08000100;
        _r_08000100 = _rn_08000100 + _op2_08000100;
        g_cpu.R[0] = _r_08000100;
    }
    g_cpu.R[15] = 0x08000104u;
    runtime_charge(_cyc_08000100);
)"},
    {"an unconditional instruction in IWRAM charges a constant", true, 0x03000000, 0x2001, 0, R"(
    g_cpu.R[15] = 0x03000000u;
    if (runtime_yield_check()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_03000000 = 1u;
    uint32_t _r_03000000;
    _r_03000000 = 0x00000001u;
    arm_set_nz_inline(_r_03000000);
    g_cpu.R[0] = _r_03000000;
    g_cpu.R[15] = 0x03000002u;
    runtime_charge(_cyc_03000000);
)"},
    {"a Thumb load in the cartridge ends with a non-sequential fetch", true, 0x08000102, 0x6848, 0, R"(
    g_cpu.R[15] = 0x08000102u;
    if (runtime_yield_check()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000102 = 2u + (uint32_t)g_runtime_waits.n16[8];
    uint32_t _base_08000102 = g_cpu.R[1];
    uint32_t _off_08000102;
    _off_08000102 = 0x00000004u;
    uint32_t _ea_08000102 = _base_08000102 + _off_08000102;
    uint32_t _post_08000102 = _base_08000102 + _off_08000102;
    uint32_t _mc_08000102 = mem_access_cycles(_ea_08000102, 4u, 0u);
    _cyc_08000102 += _mc_08000102;
    _cyc_08000102 += runtime_prefetch_adjust(_mc_08000102 + 1u, _ea_08000102, 0x08000102u, 1u);
    uint32_t _v_08000102;
    { uint32_t _w = mem_read_u32(((_ea_08000102) & (((_ea_08000102) >> 25) != 7u ? ~3u : ~0u))); uint32_t _rot = (_ea_08000102 & 3u) * 8u; _v_08000102 = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }
    g_cpu.R[0] = _v_08000102;
    g_cpu.R[15] = 0x08000104u;
    runtime_charge(_cyc_08000102);
)"},
    {"a write to R15 costs two cycles more than to another register", false, 0x03000100, 0xE1A0F002, 0, R"(
    g_cpu.R[15] = 0x03000100u;
    if (runtime_yield_check()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_03000100 = 3u;
    uint32_t _rm_03000100 = g_cpu.R[2];
    uint32_t _op2_03000100;
    uint32_t _co_03000100;
    _op2_03000100 = _rm_03000100;
    _co_03000100 = cpsr_c();
    uint32_t _r_03000100;
    _r_03000100 = _op2_03000100;
    uint32_t _pc_03000100 = _r_03000100 & ~3u;
    g_cpu.R[15] = _pc_03000100;
    _cyc_03000100 += runtime_refill_cycles(_pc_03000100, 0u);
    runtime_charge(_cyc_03000100);
    KORVANE_TAIL_DISPATCH(_pc_03000100);
    g_cpu.R[15] = 0x03000104u;
    runtime_charge(_cyc_03000100);
)"},
    {"a conditional software interrupt charges only when it fails", false, 0x03000100, 0x0F123456, 0, R"(
    g_cpu.R[15] = 0x03000100u;
    if (runtime_yield_check()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_03000100 = 1u;
    if (arm_cond_passes_inline(0x0u)) {
        g_cpu.R[15] = 0x03000104u;
        KORVANE_TAIL_SWI(0x00123456u);
    }
    g_cpu.R[15] = 0x03000104u;
    runtime_charge(_cyc_03000100);
)"},
    {"a Thumb software interrupt in the cartridge", true, 0x08000102, 0xDF06, 0, R"(
    g_cpu.R[15] = 0x08000102u;
    if (runtime_yield_check()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_08000102 = 1u + (uint32_t)g_runtime_waits.s16[8];
    g_cpu.R[15] = 0x08000104u;
    KORVANE_TAIL_SWI(0x00000006u);
    g_cpu.R[15] = 0x08000104u;
    runtime_charge(_cyc_08000102);
)"},
    {"condition never stores both PCs and charges one fetch", false, 0x06000000, 0xF0000000, 0, R"(
    /* cond NV: never executes */
    g_cpu.R[15] = 0x06000000u;
    if (g_runtime_insn_trace) runtime_insn_fp();
    g_cpu.R[15] = 0x06000004u;
    runtime_charge(2u);
)"},
    {"an undefined ARM instruction stops", false, 0x08000100, 0xE7F000F0, 0, R"(
    /* undefined instruction at 0x8000100 */
    runtime_unimplemented_op("undefined", 0x08000100u);
    return;
)"},
    {"an undefined Thumb instruction stops, at its RAM-native address", true, 0x03000112, 0xE800, kRamNative,
     R"(
    /* undefined instruction at 0x3000112 */
    runtime_unimplemented_op("undefined", ((_ram_base + 16u) + 0x00000000u));
    return;
)"},
};

TEST(LoweringGolden, FrameRows) {
  for (const Golden& g : kFrameRows) {
    SCOPED_TRACE(g.what);
    bool unimplemented = false;
    EXPECT_EQ(frame(g, &unimplemented), expected_text(g.expected));
    EXPECT_EQ(unimplemented, decode(g).is_undefined);
  }
}

TEST(LoweringGolden, BiosCodeNamesItsInstructionForTheLatchAndNothingCallsTheFullCheckOrCharge) {
  // Code in the BIOS leaves the name of its instruction for the BIOS
  // open-bus latch in front of the inline check; the inline check and
  // charge stand in for the calls everywhere.
  const struct {
    uint32_t address;
    const char* fetch;
  } cases[] = {{0x00000100, "    runtime_bios_fetch(0x80000200u);\n    if (runtime_yield_check()) return;\n"},
               {0x00003FFC, "    runtime_bios_fetch(0x80007FF8u);\n    if (runtime_yield_check()) return;\n"},
               {0x02000000, nullptr},
               {0x03000100, nullptr},
               {0x08000100, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const Instr in = armv4t::ArmDecoder::decode(0xE2800001, c.address);  // add r0, r0, #1
    const std::string text = armv4t::emit_reference_instr(in, CodegenCtx{}, nullptr);
    EXPECT_EQ(text.find("runtime_bios_fetch(") != std::string::npos, c.fetch != nullptr) << text;
    if (c.fetch != nullptr) {
      EXPECT_NE(text.find(c.fetch), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("runtime_should_yield("), std::string::npos) << text;
    EXPECT_NE(text.find("runtime_yield_check()"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime_tick("), std::string::npos) << text;
    EXPECT_NE(text.find("runtime_charge("), std::string::npos) << text;
  }
  const Instr thumb = armv4t::ThumbDecoder::decode(0x3001, 0x1F2);  // adds r0, #1
  EXPECT_NE(
      armv4t::emit_reference_instr(thumb, CodegenCtx{}, nullptr).find("runtime_bios_fetch(0x800003E5u);"),
      std::string::npos);
}

TEST(LoweringGolden, OperationsWithoutLoweringStopWithTheirName) {
  struct Case {
    IrOp op;
    armv4t::Cond cond;
    const char* expected;
  } cases[] = {
      {IrOp::BLX, armv4t::Cond::AL, R"(
    g_cpu.R[15] = 0x03000000u;
    if (runtime_yield_check()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_03000000 = 3u;
    runtime_unimplemented_op("blx", 0x03000000u);
    return;
    g_cpu.R[15] = 0x03000004u;
    runtime_charge(_cyc_03000000);
)"},
      {static_cast<IrOp>(60), armv4t::Cond::LE, R"(
    g_cpu.R[15] = 0x03000000u;
    if (runtime_yield_check()) return;
    if (g_runtime_insn_trace) runtime_insn_fp();
    uint32_t _cyc_03000000 = 1u;
    if (arm_cond_passes_inline(0xdu)) {
        _cyc_03000000 = 1u;
        runtime_unimplemented_op("?", 0x03000000u);
        return;
    }
    g_cpu.R[15] = 0x03000004u;
    runtime_charge(_cyc_03000000);
)"},
  };
  for (const Case& c : cases) {
    Instr in{};
    in.address = 0x03000000;
    in.op = c.op;
    in.cond = c.cond;
    bool unimplemented = false;
    EXPECT_EQ(armv4t::emit_reference_instr(in, CodegenCtx{}, &unimplemented), expected_text(c.expected));
    EXPECT_TRUE(unimplemented);
  }
  // The flag is cleared for an instruction that has a lowering.
  bool unimplemented = true;
  armv4t::emit_reference_instr(armv4t::ArmDecoder::decode(0xE1A00001, 0x03000000), CodegenCtx{},
                               &unimplemented);
  EXPECT_FALSE(unimplemented);
}

TEST(LoweringGolden, RefusedShapesThrowTheirMessages) {
  const std::string live = "live ARM immediate requires a guarded AL non-S MOV/ADD without PC operands";
  const std::string base = "runtime PC base requires canonical RAM/cartridge IR";
  struct Case {
    const char* what;
    bool thumb;
    uint32_t address;
    uint32_t encoding;
    bool ram_native;
    bool live_immediate;
    uint32_t range_start;
    const std::string* message;  // null: accepted
  } cases[] = {
      {"live MOV in RAM-native code", false, 0x03000010, 0xE3A00C3F, true, true, 0x03000010, nullptr},
      {"live CMP in RAM-native code", false, 0x03000010, 0xE3530040, true, true, 0x03000010, nullptr},
      {"live MOV at a fixed address", false, 0x03000010, 0xE3A00C3F, false, true, 0x03000010, &live},
      {"live MOVS", false, 0x03000010, 0xE3B00C3F, true, true, 0x03000010, &live},
      {"live ADD from the PC", false, 0x03000010, 0xE28F101C, true, true, 0x03000010, &live},
      {"live ADD into the PC", false, 0x03000010, 0xE282F01C, true, true, 0x03000010, &live},
      {"live CMP of the PC", false, 0x03000010, 0xE35F0040, true, true, 0x03000010, &live},
      {"live conditional MOV", false, 0x03000010, 0x13A00C3F, true, true, 0x03000010, &live},
      {"live MOV of a register", false, 0x03000010, 0xE1A00001, true, true, 0x03000010, &live},
      {"live ORR", false, 0x03000010, 0xE3810C3F, true, true, 0x03000010, &live},
      {"live Thumb MOVS", true, 0x03000010, 0x2001, true, true, 0x03000010, &live},
      {"RAM-native code in EWRAM", false, 0x02000010, 0xE1A00001, true, false, 0x02000000, nullptr},
      {"RAM-native code in the last cartridge mirror", false, 0x0D000010, 0xE1A00001, true, false, 0x0D000000,
       nullptr},
      {"RAM-native code in I/O space", false, 0x04000010, 0xE1A00001, true, false, 0x04000000, &base},
      {"RAM-native code in the BIOS", false, 0x00000010, 0xE1A00001, true, false, 0x00000000, &base},
      {"RAM-native code in save memory", false, 0x0E000010, 0xE1A00001, true, false, 0x0E000000, &base},
      {"RAM-native code outside its range's region", false, 0x03000010, 0xE1A00001, true, false, 0x02000000,
       &base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Instr in = c.thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(c.encoding), c.address)
                             : armv4t::ArmDecoder::decode(c.encoding, c.address);
    CodegenCtx ctx;
    ctx.range_start = c.range_start;
    ctx.range_end = c.address + 4;
    ctx.live_immediate = c.live_immediate;
    if (c.ram_native) ctx.base_expr = "(_ram_base + 0u)";
    if (!c.message) {
      EXPECT_NO_THROW(armv4t::emit_reference_instr(in, ctx, nullptr));
      continue;
    }
    try {
      armv4t::emit_reference_instr(in, ctx, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), *c.message);
    }
  }
}

TEST(LoweringGolden, NativeRegionTextRunsOnTheRegionsView) {
  const Golden rows[] = {
      {"a load, with its bounds test", false, 0x08000100, 0xE5910004, 0, R"(
    g_cpu.R[15] = 0x08000100u;
    uint32_t _cyc_08000100 = 2u + (uint32_t)_region.waits.n32[8];
    uint32_t _base_08000100 = g_cpu.R[1];
    uint32_t _off_08000100;
    _off_08000100 = 0x00000004u;
    uint32_t _ea_08000100 = _base_08000100 + _off_08000100;
    uint32_t _post_08000100 = _base_08000100 + _off_08000100;
    if (!_region.memory_range(_ea_08000100, 4u, false)) { _region.commit(); goto NR_REF_8000100; }
    uint32_t _mc_08000100 = _region.runtime_mem_cycles(_ea_08000100, 4u, 0u);
    _cyc_08000100 += _mc_08000100;
    _cyc_08000100 += _region.runtime_prefetch_adjust(_mc_08000100 + 1u, _ea_08000100, 0x08000100u, 0u);
    uint32_t _v_08000100;
    { uint32_t _w = _region.bus_read_u32(((_ea_08000100) & (((_ea_08000100) >> 25) != 7u ? ~3u : ~0u))); uint32_t _rot = (_ea_08000100 & 3u) * 8u; _v_08000100 = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }
    g_cpu.R[0] = _v_08000100;
    g_cpu.R[15] = 0x08000104u;
    _region.runtime_tick(_cyc_08000100);
)"},
      {"a store loses its trace statement but not the indent before it", true, 0x08000102, 0x8008, 0, R"(
    g_cpu.R[15] = 0x08000102u;
    uint32_t _cyc_08000102 = 1u + (uint32_t)_region.waits.n16[8];
    uint32_t _base_08000102 = g_cpu.R[1];
    uint32_t _off_08000102;
    _off_08000102 = 0x00000000u;
    uint32_t _ea_08000102 = _base_08000102 + _off_08000102;
    uint32_t _post_08000102 = _base_08000102 + _off_08000102;
    if (!_region.memory_range(_ea_08000102, 2u, true)) { _region.commit(); goto NR_REF_8000102; }
    uint32_t _mc_08000102 = _region.runtime_mem_cycles(_ea_08000102, 2u, 0u);
    _cyc_08000102 += _mc_08000102;
    _cyc_08000102 += _region.runtime_prefetch_adjust(_mc_08000102, _ea_08000102, 0x08000102u, 1u);
        _region.bus_write_u16(((_ea_08000102) & (((_ea_08000102) >> 25) != 7u ? ~1u : ~0u)), (uint16_t)(g_cpu.R[0] & 0xFFFFu));
    g_cpu.R[15] = 0x08000104u;
    _region.runtime_tick(_cyc_08000102);
)"},
      {"conditional arithmetic calls the region's flag helpers", false, 0x08000100, 0x30B43005, 0, R"(
    g_cpu.R[15] = 0x08000100u;
    uint32_t _cyc_08000100 = 1u + (uint32_t)_region.waits.s32[8];
    if (_region.cpu.arm_cond_passes(0x3u)) {
        _cyc_08000100 = 1u + (uint32_t)_region.waits.s32[8];
        uint32_t _rm_08000100 = g_cpu.R[5];
        uint32_t _op2_08000100;
        uint32_t _co_08000100;
        _op2_08000100 = _rm_08000100;
        _co_08000100 = _region.cpu.cpsr_c();
        uint32_t _rn_08000100 = g_cpu.R[4];
        uint32_t _r_08000100;
        _r_08000100 = _rn_08000100 + _op2_08000100 + _region.cpu.cpsr_c();
        _region.cpu.arm_set_nzcv_adc(_rn_08000100, _op2_08000100, _region.cpu.cpsr_c(), _r_08000100);
        g_cpu.R[3] = _r_08000100;
    }
    g_cpu.R[15] = 0x08000104u;
    _region.runtime_tick(_cyc_08000100);
)"},
  };
  for (const Golden& g : rows) {
    SCOPED_TRACE(g.what);
    const Instr in = decode(g);
    const auto rc = context_for(g, in);
    rc->ctx.in_region = true;
    bool unimplemented = true;
    EXPECT_EQ(armv4t::ArmCodegen::emit_instr(in, rc->ctx, &unimplemented), expected_text(g.expected));
    EXPECT_FALSE(unimplemented);
  }
}

TEST(LoweringGolden, OutsideARegionOrForOtherShapesTheReferenceTextStands) {
  // adds r0, #5 in Thumb, a load into the PC, and the same add at an
  // override site.
  const Instr add = armv4t::ThumbDecoder::decode(0x3005, 0x08000102);
  const Instr load_pc = armv4t::ArmDecoder::decode(0xE590F000, 0x08000100);
  std::unordered_set<uint32_t> sites{0x08000102};
  CodegenCtx plain;
  CodegenCtx region;
  region.in_region = true;
  CodegenCtx region_site = region;
  region_site.alu_imm_sites = &sites;
  CodegenCtx plain_site;
  plain_site.alu_imm_sites = &sites;
  EXPECT_EQ(armv4t::ArmCodegen::emit_instr(add, plain, nullptr),
            armv4t::emit_reference_instr(add, plain, nullptr));
  EXPECT_EQ(armv4t::ArmCodegen::emit_instr(add, region_site, nullptr),
            armv4t::emit_reference_instr(add, region_site, nullptr));
  EXPECT_NE(armv4t::ArmCodegen::emit_instr(add, region, nullptr),
            armv4t::emit_reference_instr(add, plain, nullptr));
  EXPECT_EQ(armv4t::ArmCodegen::emit_instr(load_pc, region, nullptr),
            armv4t::emit_reference_instr(load_pc, region, nullptr));
}

TEST(LoweringGolden, NativeRegionsHoldRegisterArithmeticAndSingleTransfersOnly) {
  struct Case {
    bool thumb;
    uint32_t encoding;
    bool supported;
  } cases[] = {
      {false, 0xE0943005, true},   // adds r3, r4, r5
      {false, 0xE150F001, true},   // cmp with destination field 15
      {false, 0xE1A0F002, false},  // mov pc, r2
      {false, 0xE5910004, true},   // ldr r0, [r1, #4]
      {false, 0xE581F000, false},  // str pc, [r1]: R15 as the transfer register
      {false, 0xE590F000, false},  // ldr pc, [r0]
      {false, 0xE5BF0004, false},  // ldr r0, [pc, #4]!: writes R15 back
      {false, 0xE1D100F0, true},   // ldrsh
      {false, 0xE8A00003, false},  // stmia
      {false, 0xE1010090, false},  // swp
      {false, 0xE0100291, false},  // muls
      {false, 0xE10F0000, false},  // mrs
      {false, 0xEA00003E, false},  // b
      {false, 0xEF000006, false},  // swi
      {false, 0xE7F000F0, false},  // undefined
      {true, 0x4687, false},       // mov pc, r0
      {true, 0x45C7, true},        // cmp pc, r8
      {true, 0x4801, true},        // ldr r0, [pc, #4]
      {true, 0xF000, false},       // first half of bl
  };
  for (const Case& c : cases) {
    const Instr in = c.thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(c.encoding), 0x08000100)
                             : armv4t::ArmDecoder::decode(c.encoding, 0x08000100);
    EXPECT_EQ(armv4t::ArmCodegen::supports_native_region(in), c.supported) << std::hex << c.encoding;
  }
}

TEST(LoweringGolden, ABlockConcatenatesItsInstructionsAndReportsMissingLowerings) {
  const std::vector<Instr> instrs = {armv4t::ArmDecoder::decode(0xE1A00001, 0x03000000),
                                     armv4t::ArmDecoder::decode(0xE7F000F0, 0x03000004),
                                     armv4t::ArmDecoder::decode(0xE0943005, 0x03000008)};
  const CodegenCtx ctx;
  const armv4t::LoweredBlock block = armv4t::ArmCodegen::emit_block(instrs, ctx);
  EXPECT_EQ(block.count, 3u);
  EXPECT_TRUE(block.unimplemented);
  std::string text;
  for (const Instr& in : instrs) text += armv4t::emit_reference_instr(in, ctx, nullptr);
  EXPECT_EQ(block.text, text);
  EXPECT_FALSE(armv4t::ArmCodegen::emit_block({instrs[0], instrs[2]}, ctx).unimplemented);
}

// ---- Data processing and operand 2 ----

const Golden kDataProcessingRows[] = {
    {"LSR #32 gives 0 and carries out bit 31", false, 0x08000000, 0xE1B00021, 0, R"(
    uint32_t _rm_08000000 = g_cpu.R[1];
    uint32_t _op2_08000000;
    uint32_t _co_08000000;
    _op2_08000000 = 0u;
    _co_08000000 = (_rm_08000000 >> 31) & 1u;
    uint32_t _r_08000000;
    _r_08000000 = _op2_08000000;
    arm_set_nzc_logic_inline(_r_08000000, _co_08000000);
    g_cpu.R[0] = _r_08000000;
)"},
    {"ASR #32 fills with the sign", false, 0x03000100, 0xE1F00041, 0, R"(
    uint32_t _rm_03000100 = g_cpu.R[1];
    uint32_t _op2_03000100;
    uint32_t _co_03000100;
    _op2_03000100 = (_rm_03000100 & 0x80000000u) ? 0xFFFFFFFFu : 0u;
    _co_03000100 = (_rm_03000100 >> 31) & 1u;
    uint32_t _r_03000100;
    _r_03000100 = ~(_op2_03000100);
    arm_set_nzc_logic_inline(_r_03000100, _co_03000100);
    g_cpu.R[0] = _r_03000100;
)"},
    {"ROR #0 is RRX", false, 0x03000100, 0xE0B43065, 0, R"(
    uint32_t _rm_03000100 = g_cpu.R[5];
    uint32_t _op2_03000100;
    uint32_t _co_03000100;
    _op2_03000100 = (_rm_03000100 >> 1) | (cpsr_c() << 31);
    _co_03000100 = _rm_03000100 & 1u;
    uint32_t _rn_03000100 = g_cpu.R[4];
    uint32_t _r_03000100;
    _r_03000100 = _rn_03000100 + _op2_03000100 + cpsr_c();
    arm_set_nzcv_adc_inline(_rn_03000100, _op2_03000100, cpsr_c(), _r_03000100);
    g_cpu.R[3] = _r_03000100;
)"},
    {"shifts by 1 to 31 fold their amounts", false, 0x03000100, 0xE0F431A5, 0, R"(
    uint32_t _rm_03000100 = g_cpu.R[5];
    uint32_t _op2_03000100;
    uint32_t _co_03000100;
    _op2_03000100 = _rm_03000100 >> 3;
    _co_03000100 = (_rm_03000100 >> 2) & 1u;
    uint32_t _rn_03000100 = g_cpu.R[4];
    uint32_t _r_03000100;
    _r_03000100 = _op2_03000100 - _rn_03000100 - (1u - cpsr_c());
    arm_set_nzcv_sbc_inline(_op2_03000100, _rn_03000100, cpsr_c(), _r_03000100);
    g_cpu.R[3] = _r_03000100;
)"},
    {"ROR by an immediate carries out the new bit 31", false, 0x03000100, 0xE1D433E5, 0, R"(
    uint32_t _rm_03000100 = g_cpu.R[5];
    uint32_t _op2_03000100;
    uint32_t _co_03000100;
    _op2_03000100 = (_rm_03000100 >> 7) | (_rm_03000100 << 25);
    _co_03000100 = (_op2_03000100 >> 31) & 1u;
    uint32_t _rn_03000100 = g_cpu.R[4];
    uint32_t _r_03000100;
    _r_03000100 = _rn_03000100 & ~(_op2_03000100);
    arm_set_nzc_logic_inline(_r_03000100, _co_03000100);
    g_cpu.R[3] = _r_03000100;
)"},
    {"ASR by 1 to 31 and the reversed subtraction", false, 0x03000100, 0xE07430C5, 0, R"(
    uint32_t _rm_03000100 = g_cpu.R[5];
    uint32_t _op2_03000100;
    uint32_t _co_03000100;
    _op2_03000100 = (uint32_t)((int32_t)_rm_03000100 >> 1);
    _co_03000100 = (_rm_03000100 >> 0) & 1u;
    uint32_t _rn_03000100 = g_cpu.R[4];
    uint32_t _r_03000100;
    _r_03000100 = _op2_03000100 - _rn_03000100;
    arm_set_nzcv_sub_inline(_op2_03000100, _rn_03000100, _r_03000100);
    g_cpu.R[3] = _r_03000100;
)"},
    {"LSR by register, with the PC as Rn reading + 12", false, 0x03000100, 0xE05F3635, 0, R"(
    uint32_t _rm_03000100 = g_cpu.R[5];
    uint32_t _op2_03000100;
    uint32_t _co_03000100;
    uint32_t _cnt_03000100 = (g_cpu.R[6]) & 0xFFu;
    if (_cnt_03000100 == 0)      { _op2_03000100 = _rm_03000100; _co_03000100 = cpsr_c(); }
    else if (_cnt_03000100 < 32) { _op2_03000100 = _rm_03000100 >> _cnt_03000100; _co_03000100 = (_rm_03000100 >> (_cnt_03000100 - 1u)) & 1u; }
    else if (_cnt_03000100 == 32){ _op2_03000100 = 0u; _co_03000100 = (_rm_03000100 >> 31) & 1u; }
    else                                { _op2_03000100 = 0u; _co_03000100 = 0u; }
    uint32_t _rn_03000100 = 0x0300010Cu;
    uint32_t _r_03000100;
    _r_03000100 = _rn_03000100 - _op2_03000100;
    arm_set_nzcv_sub_inline(_rn_03000100, _op2_03000100, _r_03000100);
    g_cpu.R[3] = _r_03000100;
)"},
    {"ASR by register, with the PC as Rm reading + 12", false, 0x03000100, 0xE1B0365F, 0, R"(
    uint32_t _rm_03000100 = 0x0300010Cu;
    uint32_t _op2_03000100;
    uint32_t _co_03000100;
    uint32_t _cnt_03000100 = (g_cpu.R[6]) & 0xFFu;
    if (_cnt_03000100 == 0)      { _op2_03000100 = _rm_03000100; _co_03000100 = cpsr_c(); }
    else if (_cnt_03000100 < 32) { _op2_03000100 = (uint32_t)((int32_t)_rm_03000100 >> _cnt_03000100); _co_03000100 = (_rm_03000100 >> (_cnt_03000100 - 1u)) & 1u; }
    else                                { _op2_03000100 = (_rm_03000100 & 0x80000000u) ? 0xFFFFFFFFu : 0u; _co_03000100 = (_rm_03000100 >> 31) & 1u; }
    uint32_t _r_03000100;
    _r_03000100 = _op2_03000100;
    arm_set_nzc_logic_inline(_r_03000100, _co_03000100);
    g_cpu.R[3] = _r_03000100;
)"},
    {"ROR by register, with the PC as Rs reading + 12", false, 0x03000100, 0xE1360F77, 0, R"(
    uint32_t _rm_03000100 = g_cpu.R[7];
    uint32_t _op2_03000100;
    uint32_t _co_03000100;
    uint32_t _cnt_03000100 = (0x0300010Cu) & 0xFFu;
    if (_cnt_03000100 == 0)      { _op2_03000100 = _rm_03000100; _co_03000100 = cpsr_c(); }
    else { uint32_t _n = _cnt_03000100 & 31u; if (_n == 0) { _op2_03000100 = _rm_03000100; _co_03000100 = (_rm_03000100 >> 31) & 1u; } else { _op2_03000100 = (_rm_03000100 >> _n) | (_rm_03000100 << (32u - _n)); _co_03000100 = (_op2_03000100 >> 31) & 1u; } }
    uint32_t _rn_03000100 = g_cpu.R[6];
    uint32_t _r_03000100;
    _r_03000100 = _rn_03000100 ^ _op2_03000100;
    arm_set_nzc_logic_inline(_r_03000100, _co_03000100);
)"},
    {"a Thumb shift by register reads its count from a low register", true, 0x03000200, 0x4088, 0, R"(
    uint32_t _rm_03000200 = g_cpu.R[0];
    uint32_t _op2_03000200;
    uint32_t _co_03000200;
    uint32_t _cnt_03000200 = (g_cpu.R[1]) & 0xFFu;
    if (_cnt_03000200 == 0)      { _op2_03000200 = _rm_03000200; _co_03000200 = cpsr_c(); }
    else if (_cnt_03000200 < 32) { _op2_03000200 = _rm_03000200 << _cnt_03000200; _co_03000200 = (_rm_03000200 >> (32u - _cnt_03000200)) & 1u; }
    else if (_cnt_03000200 == 32){ _op2_03000200 = 0u; _co_03000200 = _rm_03000200 & 1u; }
    else                                { _op2_03000200 = 0u; _co_03000200 = 0u; }
    uint32_t _r_03000200;
    _r_03000200 = _op2_03000200;
    arm_set_nzc_logic_inline(_r_03000200, _co_03000200);
    g_cpu.R[0] = _r_03000200;
)"},
    {"a rotated immediate carries out a constant", false, 0x08000100, 0xE3943102, 0, R"(
    uint32_t _rn_08000100 = g_cpu.R[4];
    uint32_t _r_08000100;
    _r_08000100 = _rn_08000100 | 0x80000000u;
    arm_set_nzc_logic_inline(_r_08000100, 1u);
    g_cpu.R[3] = _r_08000100;
)"},
    {"a test writes no register", false, 0x08000100, 0xE3160C01, 0, R"(
    uint32_t _rn_08000100 = g_cpu.R[6];
    uint32_t _r_08000100;
    _r_08000100 = _rn_08000100 & 0x00000100u;
    arm_set_nzc_logic_inline(_r_08000100, 0u);
)"},
    {"an unrotated immediate keeps the carry", false, 0x08000100, 0xE2D430FF, 0, R"(
    uint32_t _rn_08000100 = g_cpu.R[4];
    uint32_t _r_08000100;
    _r_08000100 = _rn_08000100 - 0x000000FFu - (1u - cpsr_c());
    arm_set_nzcv_sbc_inline(_rn_08000100, 0x000000FFu, cpsr_c(), _r_08000100);
    g_cpu.R[3] = _r_08000100;
)"},
    {"CMN", false, 0x08000100, 0xE1760007, 0, R"(
    uint32_t _rm_08000100 = g_cpu.R[7];
    uint32_t _op2_08000100;
    uint32_t _co_08000100;
    _op2_08000100 = _rm_08000100;
    _co_08000100 = cpsr_c();
    uint32_t _rn_08000100 = g_cpu.R[6];
    uint32_t _r_08000100;
    _r_08000100 = _rn_08000100 + _op2_08000100;
    arm_set_nzcv_add_inline(_rn_08000100, _op2_08000100, _r_08000100);
)"},
    {"a compare with destination 15 loads the CPSR from the SPSR, or sets the flags in User and System",
     false, 0x08000100, 0xE150F001, 0, R"(
    uint32_t _rm_08000100 = g_cpu.R[1];
    uint32_t _op2_08000100;
    uint32_t _co_08000100;
    _op2_08000100 = _rm_08000100;
    _co_08000100 = cpsr_c();
    uint32_t _rn_08000100 = g_cpu.R[0];
    uint32_t _r_08000100;
    _r_08000100 = _rn_08000100 - _op2_08000100;
    if (((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu)) {
        runtime_msr_cpsr(runtime_mrs_spsr(), 0xFu);
    } else {
        arm_set_nzcv_sub_inline(_rn_08000100, _op2_08000100, _r_08000100);
    }
)"},
    {"Thumb CMP with the PC as first operand compares in any mode", true, 0x08000102, 0x45C7, 0, R"(
    uint32_t _rm_08000102 = g_cpu.R[8];
    uint32_t _op2_08000102;
    uint32_t _co_08000102;
    _op2_08000102 = _rm_08000102;
    _co_08000102 = cpsr_c();
    uint32_t _rn_08000102 = 0x08000106u;
    uint32_t _r_08000102;
    _r_08000102 = _rn_08000102 - _op2_08000102;
    arm_set_nzcv_sub_inline(_rn_08000102, _op2_08000102, _r_08000102);
)"},
    {"SUBS PC, LR, #4 returns from an exception, else jumps", false, 0x08000000, 0xE25EF004, 0, R"(
    uint32_t _rn_08000000 = g_cpu.R[14];
    uint32_t _r_08000000;
    _r_08000000 = _rn_08000000 - 0x00000004u;
    if (((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu)) {
        _cyc_08000000 += runtime_exception_return_refill(_r_08000000);
        runtime_charge(_cyc_08000000);
        runtime_exception_return(_r_08000000);
        return;
    }
    arm_set_nzcv_sub_inline(_rn_08000000, 0x00000004u, _r_08000000);
    uint32_t _pc_08000000 = _r_08000000 & ~3u;
    g_cpu.R[15] = _pc_08000000;
    _cyc_08000000 += runtime_refill_cycles(_pc_08000000, 0u);
    runtime_charge(_cyc_08000000);
    KORVANE_TAIL_DISPATCH(_pc_08000000);
)"},
    {"MOV PC, LR may return to the pending call", false, 0x08000100, 0xE1A0F00E, 0, R"(
    uint32_t _rm_08000100 = g_cpu.R[14];
    uint32_t _op2_08000100;
    uint32_t _co_08000100;
    _op2_08000100 = _rm_08000100;
    _co_08000100 = cpsr_c();
    uint32_t _r_08000100;
    _r_08000100 = _op2_08000100;
    uint32_t _pc_08000100 = _r_08000100 & ~3u;
    g_cpu.R[15] = _pc_08000100;
    _cyc_08000100 += runtime_refill_cycles(_pc_08000100, 0u);
    runtime_charge(_cyc_08000100);
    if (runtime_call_should_return(_pc_08000100)) return;
    KORVANE_TAIL_DISPATCH(_pc_08000100);
)"},
    {"ADD PC, PC, R0 reads + 8 and jumps without the return test", false, 0x08000100, 0xE08FF000, 0, R"(
    uint32_t _rm_08000100 = g_cpu.R[0];
    uint32_t _op2_08000100;
    uint32_t _co_08000100;
    _op2_08000100 = _rm_08000100;
    _co_08000100 = cpsr_c();
    uint32_t _rn_08000100 = 0x08000108u;
    uint32_t _r_08000100;
    _r_08000100 = _rn_08000100 + _op2_08000100;
    uint32_t _pc_08000100 = _r_08000100 & ~3u;
    g_cpu.R[15] = _pc_08000100;
    _cyc_08000100 += runtime_refill_cycles(_pc_08000100, 0u);
    runtime_charge(_cyc_08000100);
    KORVANE_TAIL_DISPATCH(_pc_08000100);
)"},
    {"Thumb MOV PC, R2 keeps the Thumb state", true, 0x03000200, 0x4697, 0, R"(
    uint32_t _rm_03000200 = g_cpu.R[2];
    uint32_t _op2_03000200;
    uint32_t _co_03000200;
    _op2_03000200 = _rm_03000200;
    _co_03000200 = cpsr_c();
    uint32_t _r_03000200;
    _r_03000200 = _op2_03000200;
    uint32_t _pc_03000200 = _r_03000200 & ~1u;
    g_cpu.R[15] = _pc_03000200;
    _cyc_03000200 += runtime_refill_cycles(_pc_03000200, 1u);
    runtime_charge(_cyc_03000200);
    KORVANE_TAIL_DISPATCH(_pc_03000200);
)"},
    {"Thumb ADD Rd, PC, #imm reads the word-aligned PC", true, 0x08000102, 0xA002, 0, R"(
    uint32_t _rn_08000102 = 0x08000106u & ~3u;
    uint32_t _r_08000102;
    _r_08000102 = _rn_08000102 + 0x00000008u;
    g_cpu.R[0] = _r_08000102;
)"},
    {"Thumb ADD R0, PC reads + 4 unaligned", true, 0x08000102, 0x4478, 0, R"(
    uint32_t _rm_08000102 = 0x08000106u;
    uint32_t _op2_08000102;
    uint32_t _co_08000102;
    _op2_08000102 = _rm_08000102;
    _co_08000102 = cpsr_c();
    uint32_t _rn_08000102 = g_cpu.R[0];
    uint32_t _r_08000102;
    _r_08000102 = _rn_08000102 + _op2_08000102;
    g_cpu.R[0] = _r_08000102;
)"},
    {"an override site at a fixed address", true, 0x03000200, 0x3005, kAluSite, R"(
    uint32_t _imm_03000200 = runtime_thumb_alu_immediate(0x03000200u, 0x00000005u);
    uint32_t _rn_03000200 = g_cpu.R[0];
    uint32_t _r_03000200;
    _r_03000200 = _rn_03000200 + _imm_03000200;
    arm_set_nzcv_add_inline(_rn_03000200, _imm_03000200, _r_03000200);
    g_cpu.R[0] = _r_03000200;
)"},
    {"override sites of the same memory class in RAM-native code", true, 0x03000112, 0x3005,
     kRamNative | kAluSite,
     R"(
    uint32_t _imm_03000112 = (((_ram_base + 16u) + 0x00000000u) == 0x02000010u || ((_ram_base + 16u) + 0x00000000u) == 0x03000112u) ? runtime_thumb_alu_immediate(((_ram_base + 16u) + 0x00000000u), 0x00000005u) : 0x00000005u;
    uint32_t _rn_03000112 = g_cpu.R[0];
    uint32_t _r_03000112;
    _r_03000112 = _rn_03000112 + _imm_03000112;
    arm_set_nzcv_add_inline(_rn_03000112, _imm_03000112, _r_03000112);
    g_cpu.R[0] = _r_03000112;
)",
     [](RowContext& rc) { rc.alu_imm_sites.insert(0x02000010); }},
    {"no listed site in the class leaves the immediate alone", true, 0x08000112, 0x3005, kRamNative, R"(
    uint32_t _rn_08000112 = g_cpu.R[0];
    uint32_t _r_08000112;
    _r_08000112 = _rn_08000112 + 0x00000005u;
    arm_set_nzcv_add_inline(_rn_08000112, 0x00000005u, _r_08000112);
    g_cpu.R[0] = _r_08000112;
)",
     [](RowContext& rc) {
       rc.alu_imm_sites = {0x03000112, 0x0E000000};
       rc.ctx.alu_imm_sites = &rc.alu_imm_sites;
     }},
    {"a live immediate is read from the copy", false, 0x03000110, 0xE3530040, kRamNative | kLiveImmediate, R"(
    uint32_t _rn_03000110 = g_cpu.R[3];
    uint32_t _r_03000110;
    _r_03000110 = _rn_03000110 - runtime_native_arm_immediate(((_ram_base + 16u) + 0x00000000u));
    arm_set_nzcv_sub_inline(_rn_03000110, runtime_native_arm_immediate(((_ram_base + 16u) + 0x00000000u)), _r_03000110);
)"},
    {"MRS of the SPSR", false, 0x08000100, 0xE14F0000, 0, R"(
    g_cpu.R[0] = runtime_mrs_spsr();
)"},
    {"MSR of an immediate to the CPSR flags", false, 0x08000100, 0xE328F20F, 0, R"(
    uint32_t _msrv_08000100;
    _msrv_08000100 = 0xF0000000u;
    runtime_msr_cpsr(_msrv_08000100, 8u);
)"},
    {"MSR of a register to every SPSR field", false, 0x08000100, 0xE16FF003, 0, R"(
    uint32_t _msrv_08000100;
    _msrv_08000100 = g_cpu.R[3];
    runtime_msr_spsr(_msrv_08000100, 15u);
)"},
};

TEST(LoweringGolden, DataProcessingRows) { expect_bodies(kDataProcessingRows); }

TEST(LoweringGolden, OperandTwoOfUnusualRecords) {
  // RRX by register, which no decoder produces, stops loudly.
  Instr in = armv4t::ArmDecoder::decode(0xE1A00211, 0x03000000);  // mov r0, r1, lsl r2
  in.op2.shift = armv4t::kShiftRrx;
  const armv4t::Op2Code op = armv4t::emit_op2(in, CodegenCtx{}, "    ");
  EXPECT_EQ(op.code, expected_text(R"(
    uint32_t _rm_03000000 = g_cpu.R[1];
    uint32_t _op2_03000000;
    uint32_t _co_03000000;
    uint32_t _cnt_03000000 = (g_cpu.R[2]) & 0xFFu;
    runtime_unimplemented_op("reg-shift RRX", 0x03000000u);
    _op2_03000000 = 0u; _co_03000000 = 0u;
)"));
  EXPECT_EQ(op.value, "_op2_03000000");
  EXPECT_EQ(op.carry_out, "_co_03000000");

  // A data-processing call for another operation declares its operands and
  // result, then declines.
  Instr mul = armv4t::ArmDecoder::decode(0xE0100291, 0x03000000);
  std::ostringstream out;
  EXPECT_FALSE(armv4t::emit_data_processing(out, mul, CodegenCtx{}, "    "));
  EXPECT_EQ(out.str(), "    uint32_t _rn_03000000 = g_cpu.R[0];\n    uint32_t _r_03000000;\n");
}

// ---- Memory, swap and multiply ----

const Golden kMemoryRows[] = {
    {"a load into its base register wins over the write-back", false, 0x03000100, 0xE5B00004, 0, R"(
    uint32_t _base_03000100 = g_cpu.R[0];
    uint32_t _off_03000100;
    _off_03000100 = 0x00000004u;
    uint32_t _ea_03000100 = _base_03000100 + _off_03000100;
    uint32_t _post_03000100 = _base_03000100 + _off_03000100;
    uint32_t _mc_03000100 = mem_access_cycles(_ea_03000100, 4u, 0u);
    _cyc_03000100 += _mc_03000100;
    uint32_t _v_03000100;
    { uint32_t _w = mem_read_u32(((_ea_03000100) & (((_ea_03000100) >> 25) != 7u ? ~3u : ~0u))); uint32_t _rot = (_ea_03000100 & 3u) * 8u; _v_03000100 = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }
    if (0u != 0u) g_cpu.R[0] = _ea_03000100;
    g_cpu.R[0] = _v_03000100;
)"},
    {"a post-indexed store writes back after storing the old base", false, 0x08000100, 0xE4800004, 0, R"(
    uint32_t _base_08000100 = g_cpu.R[0];
    uint32_t _off_08000100;
    _off_08000100 = 0x00000004u;
    uint32_t _ea_08000100 = _base_08000100;
    uint32_t _post_08000100 = _base_08000100 + _off_08000100;
    uint32_t _mc_08000100 = mem_access_cycles(_ea_08000100, 4u, 0u);
    _cyc_08000100 += _mc_08000100;
    _cyc_08000100 += runtime_prefetch_adjust(_mc_08000100, _ea_08000100, 0x08000100u, 0u);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000100u, ((_ea_08000100) & (((_ea_08000100) >> 25) != 7u ? ~3u : ~0u)), g_cpu.R[0], 4u);
    mem_write_u32(((_ea_08000100) & (((_ea_08000100) >> 25) != 7u ? ~3u : ~0u)), g_cpu.R[0]);
    g_cpu.R[0] = _post_08000100;
)"},
    {"LDRH rotates an odd halfword; a post-indexed load writes back", false, 0x03000100, 0xE09100B2, 0, R"(
    uint32_t _base_03000100 = g_cpu.R[1];
    uint32_t _off_03000100;
    uint32_t _morm_03000100 = g_cpu.R[2];
    _off_03000100 = _morm_03000100;
    uint32_t _ea_03000100 = _base_03000100;
    uint32_t _post_03000100 = _base_03000100 + _off_03000100;
    uint32_t _mc_03000100 = mem_access_cycles(_ea_03000100, 2u, 0u);
    _cyc_03000100 += _mc_03000100;
    uint32_t _v_03000100;
    { uint32_t _h = mem_read_u16(((_ea_03000100) & (((_ea_03000100) >> 25) != 7u ? ~1u : ~0u))); if ((_ea_03000100 & 1u) && ((_ea_03000100) >> 25) != 7u) _v_03000100 = ((_h >> 8) | (_h << 24)); else _v_03000100 = _h; }
    if (1u != 0u) g_cpu.R[1] = _post_03000100;
    g_cpu.R[0] = _v_03000100;
)"},
    {"LDRSH loads a signed byte from an odd address", false, 0x03000100, 0xE15100F3, 0, R"(
    uint32_t _base_03000100 = g_cpu.R[1];
    uint32_t _off_03000100;
    _off_03000100 = 0x00000003u;
    uint32_t _ea_03000100 = _base_03000100 - _off_03000100;
    uint32_t _post_03000100 = _base_03000100 - _off_03000100;
    uint32_t _mc_03000100 = mem_access_cycles(_ea_03000100, 2u, 0u);
    _cyc_03000100 += _mc_03000100;
    uint32_t _v_03000100;
    if (_ea_03000100 & 1u) _v_03000100 = (uint32_t)(int32_t)(int8_t)mem_read_u8(_ea_03000100);
    else _v_03000100 = (uint32_t)(int32_t)(int16_t)mem_read_u16(_ea_03000100);
    g_cpu.R[0] = _v_03000100;
)"},
    {"LDRSB with a register offset", false, 0x03000100, 0xE19100D2, 0, R"(
    uint32_t _base_03000100 = g_cpu.R[1];
    uint32_t _off_03000100;
    uint32_t _morm_03000100 = g_cpu.R[2];
    _off_03000100 = _morm_03000100;
    uint32_t _ea_03000100 = _base_03000100 + _off_03000100;
    uint32_t _post_03000100 = _base_03000100 + _off_03000100;
    uint32_t _mc_03000100 = mem_access_cycles(_ea_03000100, 1u, 0u);
    _cyc_03000100 += _mc_03000100;
    uint32_t _v_03000100;
    _v_03000100 = (uint32_t)(int32_t)(int8_t)mem_read_u8(_ea_03000100);
    g_cpu.R[0] = _v_03000100;
)"},
    {"STRB of the PC stores the address + 12", false, 0x03000100, 0xE5C1F001, 0, R"(
    uint32_t _base_03000100 = g_cpu.R[1];
    uint32_t _off_03000100;
    _off_03000100 = 0x00000001u;
    uint32_t _ea_03000100 = _base_03000100 + _off_03000100;
    uint32_t _post_03000100 = _base_03000100 + _off_03000100;
    uint32_t _mc_03000100 = mem_access_cycles(_ea_03000100, 1u, 0u);
    _cyc_03000100 += _mc_03000100;
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x03000100u, _ea_03000100, (uint32_t)(0x0300010Cu & 0xFFu), 1u);
    mem_write_u8(_ea_03000100, (uint8_t)(0x0300010Cu & 0xFFu));
)"},
    {"STRH aligns its address and writes back the pre-indexed one", false, 0x03000100, 0xE1A430B5, 0, R"(
    uint32_t _base_03000100 = g_cpu.R[4];
    uint32_t _off_03000100;
    uint32_t _morm_03000100 = g_cpu.R[5];
    _off_03000100 = _morm_03000100;
    uint32_t _ea_03000100 = _base_03000100 + _off_03000100;
    uint32_t _post_03000100 = _base_03000100 + _off_03000100;
    uint32_t _mc_03000100 = mem_access_cycles(_ea_03000100, 2u, 0u);
    _cyc_03000100 += _mc_03000100;
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x03000100u, ((_ea_03000100) & (((_ea_03000100) >> 25) != 7u ? ~1u : ~0u)), (uint32_t)(g_cpu.R[3] & 0xFFFFu), 2u);
    mem_write_u16(((_ea_03000100) & (((_ea_03000100) >> 25) != 7u ? ~1u : ~0u)), (uint16_t)(g_cpu.R[3] & 0xFFFFu));
    g_cpu.R[4] = _ea_03000100;
)"},
    {"an ARM load from the PC reads + 8", false, 0x03000100, 0xE71F0022, 0, R"(
    uint32_t _base_03000100 = 0x03000108u;
    uint32_t _off_03000100;
    uint32_t _morm_03000100 = g_cpu.R[2];
    _off_03000100 = 0u;
    uint32_t _ea_03000100 = _base_03000100 - _off_03000100;
    uint32_t _post_03000100 = _base_03000100 - _off_03000100;
    uint32_t _mc_03000100 = mem_access_cycles(_ea_03000100, 4u, 0u);
    _cyc_03000100 += _mc_03000100;
    uint32_t _v_03000100;
    { uint32_t _w = mem_read_u32(((_ea_03000100) & (((_ea_03000100) >> 25) != 7u ? ~3u : ~0u))); uint32_t _rot = (_ea_03000100 & 3u) * 8u; _v_03000100 = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }
    g_cpu.R[0] = _v_03000100;
)"},
    {"an offset shifted arithmetically by 32 is the sign fill", false, 0x03000100, 0xE7910042, 0, R"(
    uint32_t _base_03000100 = g_cpu.R[1];
    uint32_t _off_03000100;
    uint32_t _morm_03000100 = g_cpu.R[2];
    _off_03000100 = (_morm_03000100 & 0x80000000u) ? 0xFFFFFFFFu : 0u;
    uint32_t _ea_03000100 = _base_03000100 + _off_03000100;
    uint32_t _post_03000100 = _base_03000100 + _off_03000100;
    uint32_t _mc_03000100 = mem_access_cycles(_ea_03000100, 4u, 0u);
    _cyc_03000100 += _mc_03000100;
    uint32_t _v_03000100;
    { uint32_t _w = mem_read_u32(((_ea_03000100) & (((_ea_03000100) >> 25) != 7u ? ~3u : ~0u))); uint32_t _rot = (_ea_03000100 & 3u) * 8u; _v_03000100 = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }
    g_cpu.R[0] = _v_03000100;
)"},
    {"Thumb LDR Rd, [PC, #imm] uses the word-aligned PC", true, 0x08000102, 0x4801, 0, R"(
    uint32_t _base_08000102 = 0x08000106u & ~3u;
    uint32_t _off_08000102;
    _off_08000102 = 0x00000004u;
    uint32_t _ea_08000102 = _base_08000102 + _off_08000102;
    uint32_t _post_08000102 = _base_08000102 + _off_08000102;
    uint32_t _mc_08000102 = mem_access_cycles(_ea_08000102, 4u, 0u);
    _cyc_08000102 += _mc_08000102;
    _cyc_08000102 += runtime_prefetch_adjust(_mc_08000102 + 1u, _ea_08000102, 0x08000102u, 1u);
    uint32_t _v_08000102;
    { uint32_t _w = mem_read_u32(((_ea_08000102) & (((_ea_08000102) >> 25) != 7u ? ~3u : ~0u))); uint32_t _rot = (_ea_08000102 & 3u) * 8u; _v_08000102 = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }
    g_cpu.R[0] = _v_08000102;
)"},
    {"an ARM load into the PC clears bits 1-0 and dispatches", false, 0x08000100, 0xE590F000, 0, R"(
    uint32_t _base_08000100 = g_cpu.R[0];
    uint32_t _off_08000100;
    _off_08000100 = 0x00000000u;
    uint32_t _ea_08000100 = _base_08000100 + _off_08000100;
    uint32_t _post_08000100 = _base_08000100 + _off_08000100;
    uint32_t _mc_08000100 = mem_access_cycles(_ea_08000100, 4u, 0u);
    _cyc_08000100 += _mc_08000100;
    _cyc_08000100 += runtime_prefetch_adjust(_mc_08000100 + 1u, _ea_08000100, 0x08000100u, 0u);
    uint32_t _v_08000100;
    { uint32_t _w = mem_read_u32(((_ea_08000100) & (((_ea_08000100) >> 25) != 7u ? ~3u : ~0u))); uint32_t _rot = (_ea_08000100 & 3u) * 8u; _v_08000100 = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }
    g_cpu.R[15] = _v_08000100 & ~3u;
    _cyc_08000100 += runtime_refill_cycles(_v_08000100 & ~3u, 0u);
    runtime_charge(_cyc_08000100);
    KORVANE_TAIL_DISPATCH(_v_08000100 & ~3u);
)"},
};

TEST(LoweringGolden, SingleTransferRows) { expect_bodies(kMemoryRows); }

const Golden kBlockRows[] = {
    {"a pop of the PC writes SP back before it may return on the host", true, 0x03000200, 0xBD01, 0, R"(
    uint32_t _b_03000200 = g_cpu.R[13];
    uint32_t _a_03000200 = _b_03000200;
    uint32_t _fb_03000200 = _b_03000200 + 8u;
    uint32_t _lo_03000200 = _a_03000200;
    uint32_t _ba_03000200 = 0u;
    _ba_03000200 += mem_access_cycles(_a_03000200 & ~3u, 4u, 0u);
    g_cpu.R[0] = mem_read_u32(_a_03000200 & ~3u);
    _a_03000200 += 4u;
    _ba_03000200 += mem_access_cycles(_a_03000200 & ~3u, 4u, 1u);
    _cyc_03000200 += _ba_03000200;
    uint32_t _pc_03000200 = mem_read_u32(_a_03000200 & ~3u);
    g_cpu.R[15] = _pc_03000200 & ~1u;
    _a_03000200 += 4u;
    g_cpu.R[13] = _fb_03000200;
    _cyc_03000200 += runtime_refill_cycles(g_cpu.R[15], 1u);
    runtime_charge(_cyc_03000200);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    KORVANE_TAIL_DISPATCH(g_cpu.R[15]);
)"},
    {"LDM with the PC and S returns from an exception after the write-back", false, 0x08000100, 0xE8FD8001, 0,
     R"(
    uint32_t _b_08000100 = g_cpu.R[13];
    uint32_t _a_08000100 = _b_08000100;
    uint32_t _fb_08000100 = _b_08000100 + 8u;
    uint32_t _lo_08000100 = _a_08000100;
    uint32_t _ba_08000100 = 0u;
    _ba_08000100 += mem_access_cycles(_a_08000100 & ~3u, 4u, 0u);
    g_cpu.R[0] = mem_read_u32(_a_08000100 & ~3u);
    _a_08000100 += 4u;
    _ba_08000100 += mem_access_cycles(_a_08000100 & ~3u, 4u, 1u);
    _cyc_08000100 += _ba_08000100;
    _cyc_08000100 += runtime_prefetch_adjust(_ba_08000100 + 1u, _lo_08000100, 0x08000100u, 0u);
    uint32_t _pc_08000100 = mem_read_u32(_a_08000100 & ~3u);
    g_cpu.R[13] = _fb_08000100;
    if (((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu)) { _cyc_08000100 += runtime_exception_return_refill(_pc_08000100 & ~1u); runtime_charge(_cyc_08000100); runtime_exception_return(_pc_08000100 & ~1u); return; }
    g_cpu.R[15] = _pc_08000100 & ~1u;
    _a_08000100 += 4u;
    _cyc_08000100 += runtime_refill_cycles(g_cpu.R[15], 0u);
    runtime_charge(_cyc_08000100);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    KORVANE_TAIL_DISPATCH(g_cpu.R[15]);
)"},
    {"a load of the PC from another base has no return test", false, 0x03000100, 0xE8B28010, 0, R"(
    uint32_t _b_03000100 = g_cpu.R[2];
    uint32_t _a_03000100 = _b_03000100;
    uint32_t _fb_03000100 = _b_03000100 + 8u;
    uint32_t _lo_03000100 = _a_03000100;
    uint32_t _ba_03000100 = 0u;
    _ba_03000100 += mem_access_cycles(_a_03000100 & ~3u, 4u, 0u);
    g_cpu.R[4] = mem_read_u32(_a_03000100 & ~3u);
    _a_03000100 += 4u;
    _ba_03000100 += mem_access_cycles(_a_03000100 & ~3u, 4u, 1u);
    _cyc_03000100 += _ba_03000100;
    uint32_t _pc_03000100 = mem_read_u32(_a_03000100 & ~3u);
    g_cpu.R[15] = _pc_03000100 & ~1u;
    _a_03000100 += 4u;
    g_cpu.R[2] = _fb_03000100;
    _cyc_03000100 += runtime_refill_cycles(g_cpu.R[15], 0u);
    runtime_charge(_cyc_03000100);
    KORVANE_TAIL_DISPATCH(g_cpu.R[15]);
)"},
    {"a base stored after a lower register is the final base", false, 0x03000100, 0xE9A10003, 0, R"(
    uint32_t _b_03000100 = g_cpu.R[1];
    uint32_t _a_03000100 = _b_03000100 + 4u;
    uint32_t _fb_03000100 = _b_03000100 + 8u;
    uint32_t _lo_03000100 = _a_03000100;
    uint32_t _ba_03000100 = 0u;
    _ba_03000100 += mem_access_cycles(_a_03000100 & ~3u, 4u, 0u);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x03000100u, _a_03000100 & ~3u, g_cpu.R[0], 4u);
    mem_write_u32(_a_03000100 & ~3u, g_cpu.R[0]);
    _a_03000100 += 4u;
    _ba_03000100 += mem_access_cycles(_a_03000100 & ~3u, 4u, 1u);
    _cyc_03000100 += _ba_03000100;
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x03000100u, _a_03000100 & ~3u, _fb_03000100, 4u);
    mem_write_u32(_a_03000100 & ~3u, _fb_03000100);
    _a_03000100 += 4u;
    g_cpu.R[1] = _fb_03000100;
)"},
    {"a loaded base is not written back; one register descending after starts at the base", false, 0x03000100,
     0xE8300001, 0, R"(
    uint32_t _b_03000100 = g_cpu.R[0];
    uint32_t _a_03000100 = _b_03000100 - 0u;
    uint32_t _fb_03000100 = _b_03000100 - 4u;
    uint32_t _lo_03000100 = _a_03000100;
    uint32_t _ba_03000100 = 0u;
    _ba_03000100 += mem_access_cycles(_a_03000100 & ~3u, 4u, 0u);
    _cyc_03000100 += _ba_03000100;
    g_cpu.R[0] = mem_read_u32(_a_03000100 & ~3u);
    _a_03000100 += 4u;
)"},
    {"User-bank stores and the PC stored as the address + 12", false, 0x03000100, 0xE9406000 | 0x8000, 0, R"(
    uint32_t _b_03000100 = g_cpu.R[0];
    uint32_t _a_03000100 = _b_03000100 - 12u;
    uint32_t _fb_03000100 = _b_03000100 - 12u;
    uint32_t _lo_03000100 = _a_03000100;
    uint32_t _ba_03000100 = 0u;
    _ba_03000100 += mem_access_cycles(_a_03000100 & ~3u, 4u, 0u);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x03000100u, _a_03000100 & ~3u, runtime_read_user_reg(13u), 4u);
    mem_write_u32(_a_03000100 & ~3u, runtime_read_user_reg(13u));
    _a_03000100 += 4u;
    _ba_03000100 += mem_access_cycles(_a_03000100 & ~3u, 4u, 1u);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x03000100u, _a_03000100 & ~3u, runtime_read_user_reg(14u), 4u);
    mem_write_u32(_a_03000100 & ~3u, runtime_read_user_reg(14u));
    _a_03000100 += 4u;
    _ba_03000100 += mem_access_cycles(_a_03000100 & ~3u, 4u, 1u);
    _cyc_03000100 += _ba_03000100;
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x03000100u, _a_03000100 & ~3u, 0x0300010Cu, 4u);
    mem_write_u32(_a_03000100 & ~3u, 0x0300010Cu);
    _a_03000100 += 4u;
)"},
    {"User-bank loads", false, 0x03000100, 0xE8D06000, 0, R"(
    uint32_t _b_03000100 = g_cpu.R[0];
    uint32_t _a_03000100 = _b_03000100;
    uint32_t _fb_03000100 = _b_03000100 + 8u;
    uint32_t _lo_03000100 = _a_03000100;
    uint32_t _ba_03000100 = 0u;
    _ba_03000100 += mem_access_cycles(_a_03000100 & ~3u, 4u, 0u);
    runtime_write_user_reg(13u, mem_read_u32(_a_03000100 & ~3u));
    _a_03000100 += 4u;
    _ba_03000100 += mem_access_cycles(_a_03000100 & ~3u, 4u, 1u);
    _cyc_03000100 += _ba_03000100;
    runtime_write_user_reg(14u, mem_read_u32(_a_03000100 & ~3u));
    _a_03000100 += 4u;
)"},
    {"an empty list descending before loads the PC at base - 0x40", false, 0x03000100, 0xE9300000, 0, R"(
    uint32_t _b_03000100 = g_cpu.R[0];
    uint32_t _a_03000100 = _b_03000100 - 0x40u;
    uint32_t _fb_03000100 = _b_03000100 - 0x40u;
    uint32_t _mc_03000100 = mem_access_cycles(_a_03000100 & ~3u, 4u, 0u);
    _cyc_03000100 += _mc_03000100;
    uint32_t _pc_03000100 = mem_read_u32(_a_03000100 & ~3u);
    g_cpu.R[0] = _fb_03000100;
    g_cpu.R[15] = _pc_03000100 & ~1u;
    _cyc_03000100 += runtime_refill_cycles(g_cpu.R[15], 0u);
    runtime_charge(_cyc_03000100);
    KORVANE_TAIL_DISPATCH(g_cpu.R[15]);
)"},
    {"an empty list descending after stores the PC at base - 0x3C", false, 0x08000100, 0xE8200000, 0, R"(
    uint32_t _b_08000100 = g_cpu.R[0];
    uint32_t _a_08000100 = _b_08000100 - 0x3Cu;
    uint32_t _fb_08000100 = _b_08000100 - 0x40u;
    uint32_t _mc_08000100 = mem_access_cycles(_a_08000100 & ~3u, 4u, 0u);
    _cyc_08000100 += _mc_08000100;
    _cyc_08000100 += runtime_prefetch_adjust(_mc_08000100, _a_08000100, 0x08000100u, 0u);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000100u, _a_08000100 & ~3u, 0x0800010Cu, 4u);
    mem_write_u32(_a_08000100 & ~3u, 0x0800010Cu);
    g_cpu.R[0] = _fb_08000100;
)"},
    {"an empty list ascending before, with S", false, 0x03000100, 0xE9F00000, 0, R"(
    uint32_t _b_03000100 = g_cpu.R[0];
    uint32_t _a_03000100 = _b_03000100 + 4u;
    uint32_t _fb_03000100 = _b_03000100 + 0x40u;
    uint32_t _mc_03000100 = mem_access_cycles(_a_03000100 & ~3u, 4u, 0u);
    _cyc_03000100 += _mc_03000100;
    uint32_t _pc_03000100 = mem_read_u32(_a_03000100 & ~3u);
    g_cpu.R[0] = _fb_03000100;
    if (((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu)) { _cyc_03000100 += runtime_exception_return_refill(_pc_03000100 & ~1u); runtime_charge(_cyc_03000100); runtime_exception_return(_pc_03000100 & ~1u); return; }
    g_cpu.R[15] = _pc_03000100 & ~1u;
    _cyc_03000100 += runtime_refill_cycles(g_cpu.R[15], 0u);
    runtime_charge(_cyc_03000100);
    KORVANE_TAIL_DISPATCH(g_cpu.R[15]);
)"},
    {"an empty list ascending after, without write-back", false, 0x03000100, 0xE8800000, 0, R"(
    uint32_t _b_03000100 = g_cpu.R[0];
    uint32_t _a_03000100 = _b_03000100;
    uint32_t _fb_03000100 = _b_03000100 + 0x40u;
    uint32_t _mc_03000100 = mem_access_cycles(_a_03000100 & ~3u, 4u, 0u);
    _cyc_03000100 += _mc_03000100;
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x03000100u, _a_03000100 & ~3u, 0x0300010Cu, 4u);
    mem_write_u32(_a_03000100 & ~3u, 0x0300010Cu);
)"},
    {"SWP takes the new value before writing Rd", false, 0x08000100, 0xE1010090, 0, R"(
    uint32_t _a_08000100 = g_cpu.R[1];
    uint32_t _sa_08000100 = mem_access_cycles(_a_08000100 & ~3u, 4u, 0u);
    _cyc_08000100 += 2u * _sa_08000100;
    _cyc_08000100 += runtime_prefetch_adjust(_sa_08000100 + 1u, _a_08000100, 0x08000100u, 0u);
    _cyc_08000100 += runtime_prefetch_adjust(_sa_08000100, _a_08000100, 0x08000100u, 0u);
    uint32_t _o_08000100 = mem_read_u32(_a_08000100 & ~3u);
    { uint32_t _rot = (_a_08000100 & 3u) * 8u; if (_rot) _o_08000100 = (_o_08000100 >> _rot) | (_o_08000100 << (32u - _rot)); }
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x08000100u, _a_08000100 & ~3u, g_cpu.R[0], 4u);
    mem_write_u32(_a_08000100 & ~3u, g_cpu.R[0]);
    g_cpu.R[0] = _o_08000100;
)"},
    {"SWPB moves one byte", false, 0x03000100, 0xE1442093, 0, R"(
    uint32_t _a_03000100 = g_cpu.R[4];
    uint32_t _sa_03000100 = mem_access_cycles(_a_03000100, 1u, 0u);
    _cyc_03000100 += 2u * _sa_03000100;
    uint8_t _o_03000100 = mem_read_u8(_a_03000100);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, 0x03000100u, _a_03000100, (uint32_t)(g_cpu.R[3] & 0xFFu), 1u);
    mem_write_u8(_a_03000100, (uint8_t)(g_cpu.R[3] & 0xFFu));
    g_cpu.R[2] = _o_03000100;
)"},
    {"MULS sets N and Z through the flag helper", false, 0x08000100, 0xE0100291, 0, R"(
    uint32_t _mw_08000100 = runtime_mul_cycles(g_cpu.R[2], 1u, 0u);
    _cyc_08000100 += _mw_08000100;
    _cyc_08000100 += runtime_prefetch_adjust(_mw_08000100, 0u, 0x08000100u, 0u);
    uint32_t _r_08000100 = g_cpu.R[1] * g_cpu.R[2];
    g_cpu.R[0] = _r_08000100;
    arm_set_nz_inline(_r_08000100);
)"},
    {"MLA adds the accumulator", false, 0x03000100, 0xE0236594, 0, R"(
    uint32_t _mw_03000100 = runtime_mul_cycles(g_cpu.R[5], 1u, 1u);
    _cyc_03000100 += _mw_03000100;
    uint32_t _r_03000100 = g_cpu.R[4] * g_cpu.R[5] + g_cpu.R[6];
    g_cpu.R[3] = _r_03000100;
)"},
    {"Thumb MUL times its multiplier by Rd", true, 0x03000200, 0x4348, 0, R"(
    uint32_t _mw_03000200 = runtime_mul_cycles(g_cpu.R[0], 1u, 0u);
    _cyc_03000200 += _mw_03000200;
    uint32_t _r_03000200 = g_cpu.R[0] * g_cpu.R[1];
    g_cpu.R[0] = _r_03000200;
    arm_set_nz_inline(_r_03000200);
)"},
    {"UMULLS with RdLo = RdHi writes the low word first", false, 0x03000100, 0xE0900291, 0, R"(
    uint32_t _mw_03000100 = runtime_mul_cycles(g_cpu.R[2], 0u, 1u);
    _cyc_03000100 += _mw_03000100;
    uint64_t _p_03000100 = (uint64_t)g_cpu.R[1] * (uint64_t)g_cpu.R[2];
    g_cpu.R[0] = (uint32_t)(_p_03000100 & 0xFFFFFFFFu);
    g_cpu.R[0] = (uint32_t)(_p_03000100 >> 32);
    { uint32_t _c = g_cpu.cpsr & ~(CPSR_N_BIT|CPSR_Z_BIT); if (_p_03000100 >> 63) _c |= CPSR_N_BIT; if (_p_03000100 == 0) _c |= CPSR_Z_BIT; g_cpu.cpsr = _c; }
)"},
    {"SMULLS tests the sign of a signed product", false, 0x03000100, 0xE0D10392, 0, R"(
    uint32_t _mw_03000100 = runtime_mul_cycles(g_cpu.R[3], 1u, 1u);
    _cyc_03000100 += _mw_03000100;
    int64_t _p_03000100 = (int64_t)(int32_t)g_cpu.R[2] * (int64_t)(int32_t)g_cpu.R[3];
    g_cpu.R[0] = (uint32_t)((uint64_t)_p_03000100 & 0xFFFFFFFFu);
    g_cpu.R[1] = (uint32_t)((uint64_t)_p_03000100 >> 32);
    { uint32_t _c = g_cpu.cpsr & ~(CPSR_N_BIT|CPSR_Z_BIT); if ((uint64_t)_p_03000100 >> 63) _c |= CPSR_N_BIT; if (_p_03000100 == 0) _c |= CPSR_Z_BIT; g_cpu.cpsr = _c; }
)"},
    {"UMLALS tests the 64-bit sum", false, 0x03000100, 0xE0B54796, 0, R"(
    uint32_t _mw_03000100 = runtime_mul_cycles(g_cpu.R[7], 0u, 2u);
    _cyc_03000100 += _mw_03000100;
    uint64_t _p_03000100 = (uint64_t)g_cpu.R[6] * (uint64_t)g_cpu.R[7];
    uint64_t _acc_03000100 = ((uint64_t)g_cpu.R[5] << 32) | g_cpu.R[4];
    uint64_t _sum_03000100 = _acc_03000100 + _p_03000100;
    g_cpu.R[4] = (uint32_t)(_sum_03000100 & 0xFFFFFFFFu);
    g_cpu.R[5] = (uint32_t)(_sum_03000100 >> 32);
    { uint32_t _c = g_cpu.cpsr & ~(CPSR_N_BIT|CPSR_Z_BIT); if (_sum_03000100 >> 63) _c |= CPSR_N_BIT; if (_sum_03000100 == 0) _c |= CPSR_Z_BIT; g_cpu.cpsr = _c; }
)"},
    {"SMLAL adds the signed product as unsigned bits", false, 0x03000100, 0xE0E54796, 0, R"(
    uint32_t _mw_03000100 = runtime_mul_cycles(g_cpu.R[7], 1u, 2u);
    _cyc_03000100 += _mw_03000100;
    int64_t _p_03000100 = (int64_t)(int32_t)g_cpu.R[6] * (int64_t)(int32_t)g_cpu.R[7];
    uint64_t _acc_03000100 = ((uint64_t)g_cpu.R[5] << 32) | g_cpu.R[4];
    uint64_t _sum_03000100 = _acc_03000100 + (uint64_t)_p_03000100;
    g_cpu.R[4] = (uint32_t)(_sum_03000100 & 0xFFFFFFFFu);
    g_cpu.R[5] = (uint32_t)(_sum_03000100 >> 32);
)"},
};

TEST(LoweringGolden, BlockSwapAndMultiplyRows) { expect_bodies(kBlockRows); }

TEST(LoweringGolden, OtherOperationsAreNotMemoryOrMultiplies) {
  const Instr add = armv4t::ArmDecoder::decode(0xE0943005, 0x03000100);
  std::ostringstream out;
  EXPECT_FALSE(armv4t::emit_multiply(out, add, CodegenCtx{}, "    "));
  EXPECT_EQ(out.str(), "");
  // emit_memory writes its address and cycle statements before it declines.
  EXPECT_FALSE(armv4t::emit_memory(out, add, CodegenCtx{}, "    "));
  EXPECT_NE(out.str().find("mem_access_cycles("), std::string::npos);
  EXPECT_EQ(armv4t::stm_pc_store_value(0x08000100, false, CodegenCtx{}), "0x0800010Cu");
}

// ---- Branches ----

const Golden kBranchRows[] = {
    {"a jump out of the function dispatches by address", false, 0x08000100, 0xEA00003E, 0, R"(
    g_cpu.R[15] = 0x08000200u;
    _cyc_08000100 += (uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8];
    runtime_charge(_cyc_08000100);
    KORVANE_TAIL_DISPATCH(0x08000200u);
)"},
    {"a jump to a named function is a tail call", false, 0x08000100, 0xEA00003E, kNamedTarget, R"(
    g_cpu.R[15] = 0x08000200u;
    _cyc_08000100 += (uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8];
    runtime_charge(_cyc_08000100);
    KORVANE_TAIL_CALL(lowered_named_callee);
)"},
    {"a forward jump in the range to an unlabelled address leaves", false, 0x03000100, 0xCA000002, 0, R"(
    g_cpu.R[15] = 0x03000110u;
    runtime_charge(_cyc_03000100);
    KORVANE_TAIL_DISPATCH(0x03000110u);
)",
     [](RowContext& rc) { rc.ctx.range_end = 0x03000200; }},
    {"a forward jump to a label stays in the function", false, 0x03000100, 0xCA000002, kInRange, R"(
    g_cpu.R[15] = 0x03000110u;
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x03000100u, 0x03000110u, 0u, 0u);
    runtime_charge(_cyc_03000100);
    goto L_03000110;
)"},
    {"a backward jump closing an idle loop tells the runtime", false, 0x08000110, 0xEAFFFFFA,
     kInRange | kIdle, R"(
    g_cpu.R[15] = 0x08000100u;
    _cyc_08000110 += (uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8];
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, 0x08000110u, 0x08000100u, 0u, 0u);
    runtime_charge(_cyc_08000110);
    runtime_idle_backedge_inline(0x08000100u);
    goto L_08000100;
)"},
    {"a jump to itself at the range start returns to the dispatcher", false, 0x03000100, 0xEAFFFFFE, 0, R"(
    g_cpu.R[15] = 0x03000100u;
    runtime_charge(_cyc_03000100);
    return;
)"},
    {"BL to the next instruction only reads the PC", false, 0x03000100, 0xEBFFFFFF, 0, R"(
    g_cpu.R[14] = 0x03000104u;
    g_cpu.R[15] = 0x03000104u;
)"},
    {"BL to a named function calls it on the host", false, 0x08000100, 0xEB00003E, kNamedTarget, R"(
    g_cpu.R[14] = 0x08000104u;
    g_cpu.R[15] = 0x08000200u;
    _cyc_08000100 += (uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8];
    runtime_call_push_return(0x08000104u);
    runtime_charge(_cyc_08000100);
    _cyc_08000100 = 0u;
    lowered_named_callee();
    if (g_cpu.R[15] != 0x08000104u) { runtime_call_cancel_return(0x08000104u); return; }
)"},
    {"the same BL in RAM-native code dispatches", false, 0x03000110, 0xEB00003E, kRamNative | kNamedTarget,
     R"(
    g_cpu.R[14] = ((_ram_base + 16u) + 0x00000004u);
    g_cpu.R[15] = ((_ram_base + 16u) + 0x00000100u);
    _cyc_03000110 += runtime_refill_cycles(((_ram_base + 16u) + 0x00000100u), 0u);
    runtime_call_push_return(((_ram_base + 16u) + 0x00000004u));
    runtime_charge(_cyc_03000110);
    _cyc_03000110 = 0u;
    runtime_dispatch(((_ram_base + 16u) + 0x00000100u));
    if (g_cpu.R[15] != ((_ram_base + 16u) + 0x00000004u)) { runtime_call_cancel_return(((_ram_base + 16u) + 0x00000004u)); return; }
)"},
    {"a call that never returns through LR sets LR and jumps", false, 0x08000100, 0xEB00003E, kJumpLink, R"(
    g_cpu.R[14] = 0x08000104u;
    g_cpu.R[15] = 0x08000200u;
    _cyc_08000100 += (uint32_t)g_runtime_waits.n32[8] + (uint32_t)g_runtime_waits.s32[8];
    runtime_charge(_cyc_08000100);
    KORVANE_TAIL_DISPATCH(0x08000200u);
)"},
    {"the first half of a Thumb BL sets LR", true, 0x08000102, 0xF000, 0, R"(
    g_cpu.R[14] = 0x08000106u;
)"},
    {"the second half calls through LR and the dispatcher", true, 0x08000104, 0xFF7E, 0, R"(
    uint32_t _blt_08000104 = (g_cpu.R[14] + 0x00000EFCu) & ~1u;
    g_cpu.R[14] = 0x08000107u;
    g_cpu.R[15] = _blt_08000104;
    runtime_call_push_return(0x08000106u);
    _cyc_08000104 += runtime_refill_cycles(_blt_08000104, 1u);
    runtime_charge(_cyc_08000104);
    _cyc_08000104 = 0u;
    runtime_dispatch(_blt_08000104);
    if (g_cpu.R[15] != 0x08000106u) { runtime_call_cancel_return(0x08000106u); return; }
)"},
    {"a second half whose callee never returns jumps to the mapped target", true, 0x08000104, 0xFF7E, 0, R"(
    g_cpu.R[14] = 0x08000107u;
    g_cpu.R[15] = 0x08001000u;
    _cyc_08000104 += (uint32_t)g_runtime_waits.n16[8] + (uint32_t)g_runtime_waits.s16[8];
    runtime_charge(_cyc_08000104);
    KORVANE_TAIL_DISPATCH(0x08001000u);
)",
     [](RowContext& rc) {
       rc.jump_links[0x08000104] = 0x08001000;
       rc.ctx.jump_links = &rc.jump_links;
     }},
    {"BX LR may return on the host", false, 0x03000100, 0xE12FFF1E, 0, R"(
    uint32_t _bxt_03000100 = g_cpu.R[14];
    g_cpu.R[15] = _bxt_03000100 & ~1u;
    if (_bxt_03000100 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_03000100 += runtime_refill_cycles(_bxt_03000100 & ~1u, _bxt_03000100 & 1u);
    runtime_charge(_cyc_03000100);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    KORVANE_TAIL_DISPATCH_WITH_EXCHANGE(_bxt_03000100);
)"},
    {"BX R3 tests for a return only when marked as one", false, 0x03000100, 0xE12FFF13, 0, R"(
    uint32_t _bxt_03000100 = g_cpu.R[3];
    g_cpu.R[15] = _bxt_03000100 & ~1u;
    if (_bxt_03000100 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_03000100 += runtime_refill_cycles(_bxt_03000100 & ~1u, _bxt_03000100 & 1u);
    runtime_charge(_cyc_03000100);
    KORVANE_TAIL_DISPATCH_WITH_EXCHANGE(_bxt_03000100);
)"},
    {"Thumb BX PC reads + 4", true, 0x08000102, 0x4778, kBxReturn, R"(
    uint32_t _bxt_08000102 = 0x08000106u;
    g_cpu.R[15] = _bxt_08000102 & ~1u;
    if (_bxt_08000102 & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;
    _cyc_08000102 += runtime_refill_cycles(_bxt_08000102 & ~1u, _bxt_08000102 & 1u);
    runtime_charge(_cyc_08000102);
    if (runtime_call_should_return(g_cpu.R[15])) return;
    KORVANE_TAIL_DISPATCH_WITH_EXCHANGE(_bxt_08000102);
)"},
};

TEST(LoweringGolden, BranchRows) { expect_bodies(kBranchRows); }

TEST(LoweringGolden, OnlyBranchesAreBranches) {
  std::ostringstream out;
  EXPECT_FALSE(
      armv4t::emit_branch(out, armv4t::ArmDecoder::decode(0xE0943005, 0x03000100), CodegenCtx{}, "    "));
  EXPECT_EQ(out.str(), "");
}

// ---- The developer tool ----

using korvane::test::ToolRun;

ToolRun run_lower(const std::string& args) {
  return korvane::test::run_command(std::string("'") + KORVANE_LOWER_PATH + "' " + args + " 2>&1");
}

TEST(LoweringTool, PrintsTheInstructionTextAndItsLowering) {
  ToolRun run = run_lower("--arm 0x08000000 0xE1B00021");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("08000000 A movs r0,r1,lsr #0\n", 0), 0u) << run.out;
  const Instr in = armv4t::ArmDecoder::decode(0xE1B00021, 0x08000000);
  EXPECT_EQ(run.out.substr(run.out.find('\n') + 1), armv4t::emit_reference_instr(in, CodegenCtx{}, nullptr));
  for (const char* line : {"    _op2_08000000 = 0u;\n", "    _co_08000000 = (_rm_08000000 >> 31) & 1u;\n",
                           "    arm_set_nzc_logic_inline(_r_08000000, _co_08000000);\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line;

  run = run_lower("--thumb 0x03000000 0x2001");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("    uint32_t _cyc_03000000 = 1u;\n"), std::string::npos) << run.out;
  run = run_lower("--arm 0x08000000 0xE8BD8010");
  EXPECT_NE(run.out.find("    if (runtime_call_should_return(g_cpu.R[15])) return;\n"), std::string::npos);
  run = run_lower("--arm 0x08000000 0xE25EF004");
  EXPECT_NE(run.out.find("runtime_exception_return(_r_08000000);"), std::string::npos);
}

TEST(LoweringTool, RefusesBadArgumentsWithAMessage) {
  for (const char* args : {"", "--arm 0x08000000", "--mips 0 0", "--arm zero 0xE1A00000",
                           "--arm 0x08000002 0xE1A00000", "--thumb 0x03000001 0x2001",
                           "--thumb 0x03000000 0x12001", "--arm 0 0x1E1A00000", "--arm 0 0xE1A00000 extra"}) {
    const ToolRun run = run_lower(args);
    EXPECT_EQ(run.status, 2) << args;
    EXPECT_EQ(run.out.rfind("korvane_lower: ", 0), 0u) << args << ": " << run.out;
  }
}

}  // namespace
}  // namespace lowering_test
