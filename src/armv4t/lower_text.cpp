#include "armv4t/lower_text.h"

#include "armv4t/codegen_ctx.h"

namespace armv4t::lower_detail {

std::string local(const char* prefix, const Instr& in) { return prefix + uniq_suffix(in); }

std::string dec_u(uint32_t value) { return std::to_string(value) + "u"; }

std::string reg_ref(uint32_t reg) { return "g_cpu.R[" + std::to_string(reg) + "]"; }

bool is_load_op(IrOp op) {
  return op == IrOp::LDR || op == IrOp::LDRB || op == IrOp::LDRH || op == IrOp::LDRSB || op == IrOp::LDRSH;
}

}  // namespace armv4t::lower_detail
