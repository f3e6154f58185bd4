// The frame every lowered instruction shares, and the native-region form.
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "armv4t/cycles.h"
#include "armv4t/instr_text.h"
#include "armv4t/lower_text.h"
#include "armv4t/lowering.h"
#include "base/memory_map.h"

namespace armv4t {
namespace {

using lower_detail::is_load_op;

constexpr const char* kInsnTraceLine = "    if (g_runtime_insn_trace) runtime_insn_fp();\n";
// The inline yield check; code in the BIOS makes the full check, which also
// keeps the BIOS open-bus latch.
constexpr const char* kYieldLine = "    if (runtime_yield_check()) return;\n";
constexpr const char* kBiosYieldLine = "    if (runtime_should_yield()) return;\n";
constexpr const char* kStoreTraceHead = "if (runtime_trace_enabled()) runtime_trace_event(";

bool in_range(IrOp op, IrOp first, IrOp last) {
  const auto v = static_cast<uint16_t>(op);
  return v >= static_cast<uint16_t>(first) && v <= static_cast<uint16_t>(last);
}

bool is_test(IrOp op) { return op == IrOp::TST || op == IrOp::TEQ || op == IrOp::CMP || op == IrOp::CMN; }

bool writes_result(IrOp op) { return in_range(op, IrOp::AND, IrOp::MVN) && !is_test(op); }

// The shapes a RAM copy may have its immediate patched in: the translator
// guards them by their other bits and reads the immediate live.
bool live_immediate_shape(const Instr& in, const CodegenCtx& ctx) {
  if (!ctx.ram_native() || in.thumb || in.is_undefined || in.cond != Cond::AL || in.op2.is_reg) return false;
  if (in.op == IrOp::CMP) return in.rn <= 14;
  if (in.set_flags || in.rd >= 15) return false;
  if (in.op == IrOp::MOV) return true;
  return (in.op == IrOp::AND || in.op == IrOp::ADD) && in.rn <= 14;
}

// RAM-native code computes every address from its run-time base, which is
// only sound for code that lives in work RAM or the cartridge, within one
// region with its range.
bool canonical_ram_native_region(const Instr& in, const CodegenCtx& ctx) {
  const uint32_t region = korvane::base::page_of(in.address);
  const bool canonical = korvane::base::in_work_ram(in.address) || korvane::base::is_cartridge_page(region);
  return canonical && region == korvane::base::page_of(ctx.range_start);
}

// Base cycles of a passing instruction before its fetch.
uint32_t base_cycles(const Instr& in) {
  uint32_t base = static_cast<uint32_t>(instr_cycle_base(in.op));
  if (in.op2.is_reg && in.op2.shift_by_reg) base += 1;
  if ((writes_result(in.op) || is_load_op(in.op)) && in.rd == 15) base += 2;
  if (in.op == IrOp::LDM && (in.blk_list == 0 || (in.blk_list & 0x8000u) != 0)) base += 2;
  return base;
}

void unimplemented_text(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
  out << ind << "runtime_unimplemented_op(\"" << ir_op_name(in.op) << "\", " << pc_expr(in.address, ctx)
      << ");\n";
  out << ind << "return;\n";
}

// Removes the instruction trace, the yield check and the store and branch
// trace statements, which a native region does not carry.
std::string strip_region_lines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (text.compare(pos, std::char_traits<char>::length(kInsnTraceLine), kInsnTraceLine) == 0) {
      pos += std::char_traits<char>::length(kInsnTraceLine);
      continue;
    }
    if (text.compare(pos, std::char_traits<char>::length(kYieldLine), kYieldLine) == 0) {
      pos += std::char_traits<char>::length(kYieldLine);
      continue;
    }
    if (text.compare(pos, std::char_traits<char>::length(kBiosYieldLine), kBiosYieldLine) == 0) {
      pos += std::char_traits<char>::length(kBiosYieldLine);
      continue;
    }
    if (text.compare(pos, std::char_traits<char>::length(kStoreTraceHead), kStoreTraceHead) == 0) {
      const size_t end = text.find('\n', pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      continue;
    }
    out += text[pos++];
  }
  return out;
}

const std::unordered_map<std::string, std::string>& region_renames() {
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    t["g_runtime_waits"] = "_region.waits";
    t["g_runtime_insn_trace"] = "_region.insn_trace";
    // A region charges and checks through its own members, as it did before
    // the inline forms.
    t["runtime_charge"] = "_region.runtime_tick";
    t["runtime_yield_check"] = "_region.runtime_should_yield";
    for (const char* name :
         {"arm_cond_passes", "arm_shift_lsl", "arm_shift_lsr", "arm_shift_asr", "arm_shift_ror", "arm_set_nz",
          "arm_set_nzc_logic", "arm_set_nzcv_add", "arm_set_nzcv_adc", "arm_set_nzcv_sub", "arm_set_nzcv_sbc",
          "cpsr_n", "cpsr_z", "cpsr_c", "cpsr_v"})
      t[name] = std::string("_region.cpu.") + name;
    for (const char* name : {"bus_read_u8", "bus_read_u16", "bus_read_u32", "bus_write_u8", "bus_write_u16",
                             "bus_write_u32", "runtime_should_yield", "runtime_tick", "runtime_trace_enabled",
                             "runtime_insn_fp", "runtime_mem_cycles", "runtime_prefetch_adjust"})
      t[name] = std::string("_region.") + name;
    return t;
  }();
  return table;
}

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string rename_for_region(const std::string& text) {
  const auto& renames = region_renames();
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  size_t pos = 0;
  while (pos < text.size()) {
    if (!is_ident_char(text[pos])) {
      out += text[pos++];
      continue;
    }
    const size_t start = pos;
    while (pos < text.size() && is_ident_char(text[pos])) ++pos;
    const std::string ident = text.substr(start, pos - start);
    const auto it = renames.find(ident);
    out += it == renames.end() ? ident : it->second;
  }
  return out;
}

}  // namespace

std::string emit_reference_instr(const Instr& in, const CodegenCtx& ctx, bool* unimplemented) {
  if (unimplemented) *unimplemented = false;
  if (ctx.live_immediate && !live_immediate_shape(in, ctx))
    throw std::invalid_argument("live ARM immediate requires a guarded AL non-S MOV/ADD without PC operands");
  if (ctx.ram_native() && !canonical_ram_native_region(in, ctx))
    throw std::invalid_argument("runtime PC base requires canonical RAM/cartridge IR");

  std::ostringstream out;
  const std::string pc = pc_expr(in.address, ctx);
  const uint32_t next = in.address + (in.thumb ? 2 : 4);

  if (in.is_undefined) {
    char comment[64];
    std::snprintf(comment, sizeof(comment), "    /* undefined instruction at 0x%x */\n", in.address);
    out << comment;
    out << "    runtime_unimplemented_op(\"undefined\", " << pc << ");\n";
    out << "    return;\n";
    if (unimplemented) *unimplemented = true;
    return out.str();
  }

  if (in.cond == Cond::NV) {
    out << "    /* cond NV: never executes */\n";
    out << "    g_cpu.R[15] = " << pc << ";\n";
    out << kInsnTraceLine;
    out << "    g_cpu.R[15] = " << pc_expr(next, ctx) << ";\n";
    out << "    runtime_charge(" << cost_with_fetch(1, in.address, in.thumb, true, ctx) << ");\n";
    return out.str();
  }

  const std::string cyc = cyc_var_for(in);
  // A software interrupt charges its own cycles in the runtime.
  const bool has_cost = in.op != IrOp::SWI;
  const std::string cost =
      has_cost ? cost_with_fetch(base_cycles(in), in.address, in.thumb, !next_fetch_nonsequential(in.op), ctx)
               : "";
  const bool conditional = in.cond != Cond::AL;

  out << "    g_cpu.R[15] = " << pc << ";\n";
  out << (korvane::base::in_bios(in.address) ? kBiosYieldLine : kYieldLine);
  out << kInsnTraceLine;
  // A failed condition costs one cycle and a sequential fetch.
  out << "    uint32_t " << cyc << " = "
      << (!conditional && has_cost ? cost : cost_with_fetch(1, in.address, in.thumb, true, ctx)) << ";\n";
  std::string ind = "    ";
  if (conditional) {
    out << lower_detail::cond_test_line(static_cast<uint32_t>(in.cond), ctx.in_region);
    ind = "        ";
    if (has_cost) out << ind << cyc << " = " << cost << ";\n";
  }

  bool lowered = true;
  const IrOp op = in.op;
  if (in_range(op, IrOp::AND, IrOp::MVN)) {
    lowered = emit_data_processing(out, in, ctx, ind);
  } else if (op == IrOp::B || op == IrOp::BL || op == IrOp::BX || op == IrOp::BL_HI || op == IrOp::BL_LO) {
    lowered = emit_branch(out, in, ctx, ind);
  } else if (in_range(op, IrOp::LDR, IrOp::LDRSH)) {
    lowered = emit_memory(out, in, ctx, ind);
  } else if (op == IrOp::LDM || op == IrOp::STM) {
    emit_block_transfer(out, in, ctx, ind);
  } else if (op == IrOp::SWP || op == IrOp::SWPB) {
    emit_swap(out, in, ctx, ind);
  } else if (in_range(op, IrOp::MUL, IrOp::SMLAL)) {
    lowered = emit_multiply(out, in, ctx, ind);
  } else if (op == IrOp::MRS || op == IrOp::MSR) {
    emit_psr_transfer(out, in, ctx, ind);
  } else if (op == IrOp::SWI) {
    out << ind << "g_cpu.R[15] = " << pc_expr(next, ctx) << ";\n";
    out << ind << "KORVANE_TAIL_SWI(" << fmt_hex32(in.imm) << ");\n";
  } else {
    lowered = false;
  }
  if (!lowered) {
    unimplemented_text(out, in, ctx, ind);
    if (unimplemented) *unimplemented = true;
  }

  if (conditional) out << "    }\n";
  out << "    g_cpu.R[15] = " << pc_expr(next, ctx) << ";\n";
  out << "    runtime_charge(" << cyc << ");\n";
  return out.str();
}

bool ArmCodegen::supports_native_region(const Instr& in) {
  if (in.is_undefined || in.is_branch || in.writes_pc) return false;
  if (is_test(in.op)) return true;
  if (in_range(in.op, IrOp::AND, IrOp::MVN)) return in.rd != 15;
  if (in_range(in.op, IrOp::LDR, IrOp::LDRSH)) {
    // A write-back into R15 would be a jump as well.
    const bool base_pc_written = in.mem_base == 15 && (in.mem_writeback || !in.mem_pre_index);
    return in.rd != 15 && !base_pc_written;
  }
  return false;
}

std::string ArmCodegen::emit_instr(const Instr& in, const CodegenCtx& ctx, bool* unimplemented) {
  const bool region_form = ctx.in_region && supports_native_region(in) && !ctx.ram_native() &&
                           !ctx.live_immediate &&
                           !(ctx.alu_imm_sites && ctx.alu_imm_sites->count(in.address));
  if (!region_form) return emit_reference_instr(in, ctx, unimplemented);
  bool missing = false;
  const std::string text = emit_reference_instr(in, ctx, &missing);
  if (missing) throw std::invalid_argument("Native-region instruction shape has no lowering");
  if (unimplemented) *unimplemented = false;
  return rename_for_region(strip_region_lines(text));
}

LoweredBlock ArmCodegen::emit_block(const std::vector<Instr>& instrs, const CodegenCtx& ctx) {
  LoweredBlock block;
  for (const Instr& in : instrs) {
    bool missing = false;
    block.text += emit_instr(in, ctx, &missing);
    block.unimplemented = block.unimplemented || missing;
    ++block.count;
  }
  return block;
}

}  // namespace armv4t
