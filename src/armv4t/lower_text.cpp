/*
 * Builds fragments of source text from plain arguments and keeps no state; the condition test
 * takes its helper's name from the same in-region choice as other flag helpers.
 */
#include "armv4t/lower_text.h"

#include <cstdio>

#include "armv4t/codegen_ctx.h"

namespace armv4t::lower_detail {

std::string local(const char* prefix, const Instr& in) { return prefix + uniq_suffix(in); }

std::string dec_u(uint32_t value) { return std::to_string(value) + "u"; }

std::string reg_ref(uint32_t reg) { return "g_cpu.R[" + std::to_string(reg) + "]"; }

bool is_load_op(IrOp op) {
  return op == IrOp::LDR || op == IrOp::LDRB || op == IrOp::LDRH || op == IrOp::LDRSB || op == IrOp::LDRSH;
}

std::string flag_helper(const char* name, bool in_region) {
  return in_region ? std::string(name) : std::string(name) + "_inline";
}

// `cyc` is pasted unparenthesised after a plus, so it must not contain a looser-binding operator
// such as `?:`.
std::string segment_settle_lines(const std::string& cyc, const std::string& ind) {
  return ind + "runtime_segment_leave(&_seg);\n" + ind + "runtime_segment_settle(_seg.cycles + " + cyc +
         ");\n";
}

// Leaves a brace open for the caller to close. Condition 0xB outside a region gives `if
// (arm_cond_passes_inline(0xbu)) {`.
std::string cond_test_line(uint32_t cond, bool in_region) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "(0x%xu)", static_cast<unsigned>(cond & 0xFu));
  return "    if (" + flag_helper("arm_cond_passes", in_region) + hex + ") {\n";
}

}  // namespace armv4t::lower_detail
