// Data processing, operand 2 and the status-register transfers.
#include <algorithm>
#include <sstream>
#include <vector>

#include "armv4t/flag_liveness.h"
#include "armv4t/lower_text.h"
#include "armv4t/lowering.h"
#include "base/memory_map.h"

namespace armv4t {
namespace {

using lower_detail::kModeHasSpsr;
using lower_detail::local;
using lower_detail::reg_ref;

bool is_test(IrOp op) { return op == IrOp::TST || op == IrOp::TEQ || op == IrOp::CMP || op == IrOp::CMN; }

bool in_ram_class(uint32_t address) { return korvane::base::in_work_ram(address); }
bool in_cart_class(uint32_t address) { return korvane::base::in_cartridge(address); }

// The immediate operand, possibly read from live memory and possibly routed
// through the game layer's Thumb ALU-immediate override.
void immediate_operand(const Instr& in, const CodegenCtx& ctx, const std::string& ind, Op2Code& op) {
  const std::string pcx = pc_expr(in.address, ctx);
  const std::string imm =
      ctx.live_immediate ? "runtime_native_arm_immediate(" + pcx + ")" : fmt_hex32(in.op2.imm);
  op.value = imm;
  if (ctx.alu_imm_sites) {
    const std::string immv = local("_imm", in);
    const std::string call = "runtime_thumb_alu_immediate(" + pcx + ", " + imm + ")";
    if (!ctx.ram_native()) {
      if (ctx.alu_imm_sites->count(in.address)) {
        op.code = ind + "uint32_t " + immv + " = " + call + ";\n";
        op.value = immv;
      }
    } else {
      // A copy that runs at another base consults the override only when it
      // runs at one of the listed addresses of its own memory class.
      const bool ram = in_ram_class(in.address);
      std::vector<uint32_t> sites;
      for (uint32_t site : *ctx.alu_imm_sites)
        if (ram ? in_ram_class(site) : in_cart_class(site)) sites.push_back(site);
      std::sort(sites.begin(), sites.end());
      if (!sites.empty()) {
        std::string test;
        for (size_t i = 0; i < sites.size(); ++i) {
          if (i) test += " || ";
          test += pcx + " == " + fmt_hex32(sites[i]);
        }
        op.code = ind + "uint32_t " + immv + " = (" + test + ") ? " + call + " : " + imm + ";\n";
        op.value = immv;
      }
    }
  }
  op.carry_out = in.op2.imm_carry == kCarryUnchanged ? "cpsr_c()" : in.op2.imm_carry ? "1u" : "0u";
}

void shift_by_immediate(const Op2& o, const std::string& ind, const std::string& rm, const std::string& v,
                        const std::string& co, std::string& code) {
  const unsigned n = o.shift_amount;
  const std::string ns = std::to_string(n);
  switch (o.shift) {
    case kShiftLsl:
      if (n == 0) {
        code += ind + v + " = " + rm + ";\n";
        code += ind + co + " = cpsr_c();\n";
      } else {
        code += ind + v + " = " + rm + " << " + ns + ";\n";
        code += ind + co + " = (" + rm + " >> " + std::to_string(32 - n) + ") & 1u;\n";
      }
      break;
    case kShiftLsr:
      if (n == 0) {
        code += ind + v + " = 0u;\n";
        code += ind + co + " = (" + rm + " >> 31) & 1u;\n";
      } else {
        code += ind + v + " = " + rm + " >> " + ns + ";\n";
        code += ind + co + " = (" + rm + " >> " + std::to_string(n - 1) + ") & 1u;\n";
      }
      break;
    case kShiftAsr:
      if (n == 0) {
        code += ind + v + " = (" + rm + " & 0x80000000u) ? 0xFFFFFFFFu : 0u;\n";
        code += ind + co + " = (" + rm + " >> 31) & 1u;\n";
      } else {
        code += ind + v + " = (uint32_t)((int32_t)" + rm + " >> " + ns + ");\n";
        code += ind + co + " = (" + rm + " >> " + std::to_string(n - 1) + ") & 1u;\n";
      }
      break;
    case kShiftRor:
      code += ind + v + " = (" + rm + " >> " + ns + ") | (" + rm + " << " + std::to_string(32 - n) + ");\n";
      code += ind + co + " = (" + v + " >> 31) & 1u;\n";
      break;
    default:  // RRX
      code += ind + v + " = (" + rm + " >> 1) | (cpsr_c() << 31);\n";
      code += ind + co + " = " + rm + " & 1u;\n";
      break;
  }
}

void shift_by_register(const Instr& in, const CodegenCtx& ctx, const std::string& ind, const std::string& rm,
                       const std::string& v, const std::string& co, std::string& code) {
  const Op2& o = in.op2;
  const std::string cnt = local("_cnt", in);
  // With the register shift's extra cycle the pipeline has moved on by one
  // more fetch when R15 is read as the amount.
  const std::string srs =
      o.shift_amount == 15 ? pc_expr(in.address + (in.thumb ? 8 : 12), ctx) : reg_ref(o.shift_amount);
  code += ind + "uint32_t " + cnt + " = (" + srs + ") & 0xFFu;\n";
  if (o.shift == kShiftRrx) {
    // The decoders never record RRX by register; stop loudly if one shows up.
    code += ind + "runtime_unimplemented_op(\"reg-shift RRX\", " + pc_expr(in.address, ctx) + ");\n";
    code += ind + v + " = 0u; " + co + " = 0u;\n";
    return;
  }
  code += ind + "if (" + cnt + " == 0)      { " + v + " = " + rm + "; " + co + " = cpsr_c(); }\n";
  const std::string last_else = ind + "else                                { ";
  switch (o.shift) {
    case kShiftLsl:
      code += ind + "else if (" + cnt + " < 32) { " + v + " = " + rm + " << " + cnt + "; " + co + " = (" +
              rm + " >> (32u - " + cnt + ")) & 1u; }\n";
      code += ind + "else if (" + cnt + " == 32){ " + v + " = 0u; " + co + " = " + rm + " & 1u; }\n";
      code += last_else + v + " = 0u; " + co + " = 0u; }\n";
      break;
    case kShiftLsr:
      code += ind + "else if (" + cnt + " < 32) { " + v + " = " + rm + " >> " + cnt + "; " + co + " = (" +
              rm + " >> (" + cnt + " - 1u)) & 1u; }\n";
      code += ind + "else if (" + cnt + " == 32){ " + v + " = 0u; " + co + " = (" + rm + " >> 31) & 1u; }\n";
      code += last_else + v + " = 0u; " + co + " = 0u; }\n";
      break;
    case kShiftAsr:
      code += ind + "else if (" + cnt + " < 32) { " + v + " = (uint32_t)((int32_t)" + rm + " >> " + cnt +
              "); " + co + " = (" + rm + " >> (" + cnt + " - 1u)) & 1u; }\n";
      code += last_else + v + " = (" + rm + " & 0x80000000u) ? 0xFFFFFFFFu : 0u; " + co + " = (" + rm +
              " >> 31) & 1u; }\n";
      break;
    default:  // ROR
      code += ind + "else { uint32_t _n = " + cnt + " & 31u; if (_n == 0) { " + v + " = " + rm + "; " + co +
              " = (" + rm + " >> 31) & 1u; } else { " + v + " = (" + rm + " >> _n) | (" + rm +
              " << (32u - _n)); " + co + " = (" + v + " >> 31) & 1u; } }\n";
      break;
  }
}

std::string operation_line(IrOp op, const std::string& res, const std::string& rn, const std::string& v) {
  switch (op) {
    case IrOp::AND:
    case IrOp::TST:
      return res + " = " + rn + " & " + v + ";\n";
    case IrOp::EOR:
    case IrOp::TEQ:
      return res + " = " + rn + " ^ " + v + ";\n";
    case IrOp::SUB:
    case IrOp::CMP:
      return res + " = " + rn + " - " + v + ";\n";
    case IrOp::RSB:
      return res + " = " + v + " - " + rn + ";\n";
    case IrOp::ADD:
    case IrOp::CMN:
      return res + " = " + rn + " + " + v + ";\n";
    case IrOp::ADC:
      return res + " = " + rn + " + " + v + " + cpsr_c();\n";
    case IrOp::SBC:
      return res + " = " + rn + " - " + v + " - (1u - cpsr_c());\n";
    case IrOp::RSC:
      return res + " = " + v + " - " + rn + " - (1u - cpsr_c());\n";
    case IrOp::ORR:
      return res + " = " + rn + " | " + v + ";\n";
    case IrOp::MOV:
      return res + " = " + v + ";\n";
    case IrOp::BIC:
      return res + " = " + rn + " & ~(" + v + ");\n";
    default:  // MVN
      return res + " = ~(" + v + ");\n";
  }
}

// The flag update after the operation. Outside a native region it names the
// interface's inline forms; a logic operation whose shifter leaves C alone
// rewrites only N and Z, which is the same CPSR without reading C back.
std::string flag_call(IrOp op, const std::string& res, const std::string& rn, const Op2Code& op2,
                      const CodegenCtx& ctx) {
  const std::string& v = op2.value;
  const auto helper = [&](const char* name) { return lower_detail::flag_helper(name, ctx.in_region); };
  if (is_logic(op)) {
    if (!ctx.in_region && op2.carry_out == "cpsr_c()") return helper("arm_set_nz") + "(" + res + ");\n";
    return helper("arm_set_nzc_logic") + "(" + res + ", " + op2.carry_out + ");\n";
  }
  switch (op) {
    case IrOp::SUB:
    case IrOp::CMP:
      return helper("arm_set_nzcv_sub") + "(" + rn + ", " + v + ", " + res + ");\n";
    case IrOp::RSB:
      return helper("arm_set_nzcv_sub") + "(" + v + ", " + rn + ", " + res + ");\n";
    case IrOp::ADD:
    case IrOp::CMN:
      return helper("arm_set_nzcv_add") + "(" + rn + ", " + v + ", " + res + ");\n";
    case IrOp::ADC:
      return helper("arm_set_nzcv_adc") + "(" + rn + ", " + v + ", cpsr_c(), " + res + ");\n";
    case IrOp::SBC:
      return helper("arm_set_nzcv_sbc") + "(" + rn + ", " + v + ", cpsr_c(), " + res + ");\n";
    default:  // RSC
      return helper("arm_set_nzcv_sbc") + "(" + v + ", " + rn + ", cpsr_c(), " + res + ");\n";
  }
}

// The flags (N 8, Z 4, C 2, V 1) the update above writes.
uint8_t flags_written(IrOp op, const Op2Code& op2, const CodegenCtx& ctx) {
  if (!is_logic(op)) return 0xF;
  return (!ctx.in_region && op2.carry_out == "cpsr_c()") ? 0xC : 0xE;
}

// In a run's fast copy, the update for just the flags a later instruction or
// a way out of the run sees: nothing when none is, else the masked form.
std::string needed_flag_call(IrOp op, const std::string& res, const std::string& rn, const Op2Code& op2,
                             const CodegenCtx& ctx) {
  const uint8_t written = flags_written(op, op2, ctx);
  const uint8_t needed = written & ctx.flags_needed;
  if (!ctx.segment_fast || ctx.in_region || needed == written) return flag_call(op, res, rn, op2, ctx);
  if (needed == 0) return "";
  const std::string mask = fmt_hex32(static_cast<uint32_t>(needed) << 28) + ", ";
  const std::string& v = op2.value;
  if (is_logic(op)) return "arm_write_flags_logic_inline(" + mask + res + ", " + op2.carry_out + ");\n";
  switch (op) {
    case IrOp::SUB:
    case IrOp::CMP:
      return "arm_write_flags_sub_inline(" + mask + rn + ", " + v + ", " + res + ");\n";
    case IrOp::RSB:
      return "arm_write_flags_sub_inline(" + mask + v + ", " + rn + ", " + res + ");\n";
    case IrOp::ADD:
    case IrOp::CMN:
      return "arm_write_flags_add_inline(" + mask + rn + ", " + v + ", " + res + ");\n";
    case IrOp::ADC:
      return "arm_write_flags_adc_inline(" + mask + rn + ", " + v + ", cpsr_c(), " + res + ");\n";
    case IrOp::SBC:
      return "arm_write_flags_sbc_inline(" + mask + rn + ", " + v + ", cpsr_c(), " + res + ");\n";
    default:  // RSC
      return "arm_write_flags_sbc_inline(" + mask + v + ", " + rn + ", cpsr_c(), " + res + ");\n";
  }
}

}  // namespace

std::string read_reg_expr(uint8_t reg, const Instr& in, const CodegenCtx& ctx) {
  if (reg == 15) return pc_expr(in.address + (in.thumb ? 4 : 8), ctx);
  return reg_ref(reg);
}

Op2Code emit_op2(const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
  Op2Code op;
  const Op2& o = in.op2;
  if (!o.is_reg) {
    immediate_operand(in, ctx, ind, op);
    return op;
  }
  const std::string rm = local("_rm", in);
  const std::string v = local("_op2", in);
  const std::string co = local("_co", in);
  const std::string src = (!in.thumb && o.rm == 15 && o.shift_by_reg) ? pc_expr(in.address + 12, ctx)
                                                                      : read_reg_expr(o.rm, in, ctx);
  op.code = ind + "uint32_t " + rm + " = " + src + ";\n";
  op.code += ind + "uint32_t " + v + ";\n";
  op.code += ind + "uint32_t " + co + ";\n";
  if (o.shift_by_reg)
    shift_by_register(in, ctx, ind, rm, v, co, op.code);
  else
    shift_by_immediate(o, ind, rm, v, co, op.code);
  op.value = v;
  // No shift leaves C as it is: a logic operation then needs to write only
  // N and Z.
  const bool plain = !o.shift_by_reg && o.shift == kShiftLsl && o.shift_amount == 0;
  op.carry_out = plain ? "cpsr_c()" : co;
  return op;
}

bool emit_data_processing(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
  const IrOp op = in.op;
  const Op2Code op2 = emit_op2(in, ctx, ind);
  out << op2.code;

  const std::string rn = local("_rn", in);
  if (op != IrOp::MOV && op != IrOp::MVN) {
    const std::string src = (!in.thumb && in.rn == 15 && in.op2.is_reg && in.op2.shift_by_reg)
                                ? pc_expr(in.address + 12, ctx)
                                : read_reg_expr(in.rn, in, ctx);
    // Thumb ADD Rd, PC, #imm addresses from the word-aligned PC.
    const char* mask = (in.thumb && in.rn == 15 && !in.op2.is_reg) ? " & ~3u" : "";
    out << ind << "uint32_t " << rn << " = " << src << mask << ";\n";
  }
  const std::string res = local("_r", in);
  out << ind << "uint32_t " << res << ";\n";

  const auto value = static_cast<uint16_t>(op);
  if (value < static_cast<uint16_t>(IrOp::AND) || value > static_cast<uint16_t>(IrOp::MVN)) return false;
  out << ind << operation_line(op, res, rn, op2.value);

  const std::string cyc = cyc_var_for(in);
  const bool test = is_test(op);
  if (in.set_flags) {
    if (in.rd == 15 && !test) {
      // In a mode with an SPSR this is the exception return: the CPSR comes
      // back from the SPSR and execution continues at the result.
      out << ind << "if (" << kModeHasSpsr << ") {\n";
      out << ind << "    " << cyc << " += runtime_exception_return_refill(" << res << ");\n";
      out << ind << "    runtime_charge(" << cyc << ");\n";
      out << ind << "    runtime_exception_return(" << res << ");\n";
      out << ind << "    return;\n";
      out << ind << "}\n";
    }
    if (in.rd == 15 && test && !in.thumb) {
      // The old PSR-writing compare forms: in a mode with an SPSR the whole
      // CPSR comes back from it (with the bank switch) and the compare's own
      // flags are dropped; nothing jumps. In User and System mode they set
      // the flags as a plain compare.
      out << ind << "if (" << kModeHasSpsr << ") {\n";
      out << ind << "    runtime_msr_cpsr(runtime_mrs_spsr(), 0xFu);\n";
      out << ind << "} else {\n";
      out << ind << "    " << flag_call(op, res, rn, op2, ctx);
      out << ind << "}\n";
      return true;
    }
    const std::string update = needed_flag_call(op, res, rn, op2, ctx);
    if (!update.empty()) out << ind << update;
  }
  if (test) return true;

  if (in.rd != 15) {
    out << ind << reg_ref(in.rd) << " = " << res << ";\n";
    return true;
  }
  // A computed jump; the instruction set does not change.
  const std::string p = local("_pc", in);
  out << ind << "uint32_t " << p << " = " << res << (in.thumb ? " & ~1u" : " & ~3u") << ";\n";
  out << ind << "g_cpu.R[15] = " << p << ";\n";
  out << dynamic_refill_stmt(in.address, p, in.thumb ? "1u" : "0u", ind);
  out << ind << "runtime_charge(" << cyc << ");\n";
  const Op2& o = in.op2;
  if (op == IrOp::MOV && o.is_reg && o.rm == 14 && !o.shift_by_reg && o.shift == kShiftLsl &&
      o.shift_amount == 0)
    out << ind << "if (runtime_call_should_return(" << p << ")) return;\n";
  out << ind << "KORVANE_TAIL_DISPATCH(" << p << ");\n";
  return true;
}

void emit_psr_transfer(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
  (void)ctx;
  if (in.op == IrOp::MRS) {
    // runtime_mrs_spsr answers with the CPSR in User and System mode.
    out << ind << reg_ref(in.rd) << " = " << (in.use_spsr ? "runtime_mrs_spsr" : "runtime_mrs_cpsr")
        << "();\n";
    return;
  }
  const std::string mv = local("_msrv", in);
  out << ind << "uint32_t " << mv << ";\n";
  // MSR always takes the decoded immediate; it is never live or overridden.
  if (in.op2.is_reg)
    out << ind << mv << " = " << reg_ref(in.op2.rm) << ";\n";
  else
    out << ind << mv << " = " << fmt_hex32(in.op2.imm) << ";\n";
  out << ind << (in.use_spsr ? "runtime_msr_spsr" : "runtime_msr_cpsr") << "(" << mv << ", "
      << static_cast<unsigned>(in.psr_mask) << "u);\n";
}

}  // namespace armv4t
