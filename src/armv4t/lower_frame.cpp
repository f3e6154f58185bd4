// The frame every lowered instruction shares, and the native-region form.
#include <bit>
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
// The inline yield check; code in the BIOS names its instruction for the
// BIOS open-bus latch in front of it (bios_fetch_line).
constexpr const char* kYieldLine = "    if (runtime_yield_check()) return;\n";
constexpr const char* kBiosFetchHead = "    runtime_bios_fetch(";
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
  // A write-back into the PC refills the pipeline as a loaded PC does.
  else if (in_range(in.op, IrOp::LDR, IrOp::LDRSH) && in.mem_base == 15 &&
           (in.mem_writeback || !in.mem_pre_index))
    base += 2;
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
    if (text.compare(pos, std::char_traits<char>::length(kBiosFetchHead), kBiosFetchHead) == 0) {
      const size_t end = text.find('\n', pos);
      pos = end == std::string::npos ? text.size() : end + 1;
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

std::string bios_fetch_line(const Instr& in) {
  if (!korvane::base::in_bios(in.address)) return {};
  const uint32_t fetch = 0x80000000u | in.address << 1 | (in.thumb ? 1u : 0u);
  return kBiosFetchHead + fmt_hex32(fetch) + ");\n";
}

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

  const bool frame = !ctx.segment_fast;
  if (frame) {
    out << "    g_cpu.R[15] = " << pc << ";\n";
    out << bios_fetch_line(in) << kYieldLine;
    out << kInsnTraceLine;
  }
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
  if (!frame) return out.str();
  out << "    g_cpu.R[15] = " << pc_expr(next, ctx) << ";\n";
  out << "    runtime_charge(" << cyc << ");\n";
  return out.str();
}

void CycleBound::add(const CycleBound& other) {
  constant += other.constant;
  for (const auto& [text, count] : other.terms) terms[text] += count;
}

void CycleBound::add_text(const std::string& text, uint32_t count) {
  if (text.size() >= 2 && text.back() == 'u' && text.find_first_not_of("0123456789") == text.size() - 1) {
    constant += count * static_cast<uint32_t>(std::stoul(text.substr(0, text.size() - 1)));
    return;
  }
  terms[text] += count;
}

std::string CycleBound::text() const {
  std::string out = std::to_string(constant) + "u";
  for (const auto& [entry, count] : terms) {
    out += " + ";
    if (count != 1) out += std::to_string(count) + "u * ";
    out += entry;
  }
  return out;
}

namespace {

// The calls a run's fast copy may make: pure costs, and the store trace,
// which records only when tracing came on inside the instruction.
bool allowed_in_segment(const std::string& ident) {
  static const char* const kAllowed[] = {"runtime_prefetch_adjust_inline", "runtime_mul_cycles_inline",
                                         "runtime_trace_enabled", "runtime_trace_event",
                                         "runtime_bios_fetch"};
  for (const char* name : kAllowed)
    if (ident == name) return true;
  return false;
}

// Whether the fast copy's text stays inside the instruction: no way out of
// the function or the run, no R15 read at run time and no call into the
// runtime but the pure ones.
bool segment_text_ok(const std::string& text) {
  if (text.find("R[15]") != std::string::npos) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    if (!is_ident_char(text[pos])) {
      ++pos;
      continue;
    }
    const size_t start = pos;
    while (pos < text.size() && is_ident_char(text[pos])) ++pos;
    const std::string ident = text.substr(start, pos - start);
    if (ident == "return" || ident == "goto" || ident.rfind("KORVANE_TAIL", 0) == 0) return false;
    const bool runtime_name = ident.rfind("runtime_", 0) == 0 || ident.rfind("bus_", 0) == 0 ||
                              ident.rfind("gba_", 0) == 0 || ident.rfind("g_runtime_", 0) == 0;
    if (runtime_name && ident != "g_runtime_waits" && !allowed_in_segment(ident)) return false;
  }
  return true;
}

// The cost of one data access of `bytes` at an address known when the code
// is lowered, as mem_access_cycles folds it.
void add_known_access(CycleBound& bound, uint32_t address, uint32_t bytes) {
  const uint32_t page = address >> 24;
  if (page >= 0x10u) {
    bound.constant += 1;
    return;
  }
  const char* row = (bytes == 4 && page < 0x0Eu) ? "n32" : "n16";
  bound.add_text("(uint32_t)g_runtime_waits." + std::string(row) + "[" + std::to_string(page) + "]", 1);
  bound.constant += 1;
}

// The data accesses of a load, store, swap or block transfer; 0 for any
// other instruction.
uint32_t data_accesses(const Instr& in) {
  if (in_range(in.op, IrOp::LDR, IrOp::LDRSH)) return 1;
  if (in.op == IrOp::SWP || in.op == IrOp::SWPB) return 2;
  if (in.op == IrOp::LDM || in.op == IrOp::STM)
    return in.blk_list == 0 ? 1u : static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(in.blk_list)));
  return 0;
}

// The multiplier's largest cost: its base of 0 to 2 plus up to four cycles.
uint32_t multiply_bound(IrOp op) {
  switch (op) {
    case IrOp::MUL:
      return 4;
    case IrOp::MLA:
    case IrOp::UMULL:
    case IrOp::SMULL:
      return 5;
    case IrOp::UMLAL:
    case IrOp::SMLAL:
      return 6;
    default:
      return 0;
  }
}

}  // namespace

bool emit_segment_instr(const Instr& in, const CodegenCtx& ctx, SegmentInstr* out) {
  // The first half of a Thumb BL pair only writes LR.
  const bool branch = in.is_branch && in.op != IrOp::BL_HI;
  if (in.is_undefined || branch || in.writes_pc || in.cond == Cond::NV) return false;
  if (ctx.ram_native() || ctx.in_region || ctx.live_immediate) return false;
  // A run's record of its last read takes pc 0 for none (RuntimeSegment).
  if (in.address == 0 && data_accesses(in) != 0) return false;
  if (ctx.alu_imm_sites && ctx.alu_imm_sites->count(in.address)) return false;
  const IrOp op = in.op;
  if (op == IrOp::SWI || op == IrOp::MSR || op == IrOp::MRS || op == IrOp::UND || op == IrOp::B ||
      op == IrOp::BL || op == IrOp::BX || op == IrOp::BL_LO)
    return false;
  if ((writes_result(op) || is_load_op(op)) && in.rd == 15) return false;
  if ((op == IrOp::LDM || op == IrOp::STM) &&
      (in.blk_user_bank || (in.blk_list & 0x8000u) != 0 || in.blk_list == 0))
    return false;

  CodegenCtx fast = ctx;
  fast.segment_fast = true;
  bool missing = false;
  std::string text = emit_reference_instr(in, fast, &missing);
  if (missing || !segment_text_ok(text)) return false;

  // The bound: the cost of the pass path, which with a non-sequential fetch
  // may be below the failed condition's sequential one, so a conditional
  // instruction counts both fetches then.
  const bool nonseq = next_fetch_nonsequential(op);
  CycleBound bound;
  bound.constant = base_cycles(in);
  bound.add_text(fetch_wait_expr(in.address, in.thumb, !nonseq), 1);
  if (in.cond != Cond::AL && nonseq) bound.add_text(fetch_wait_expr(in.address, in.thumb, true), 1);
  const uint32_t accesses = data_accesses(in);
  const bool literal = in_range(op, IrOp::LDR, IrOp::LDRSH) && in.mem_base == 15 && !in.mem_reg_offset;
  if (literal) {
    const uint32_t base = in.thumb ? ((in.address + 4) & ~3u) : in.address + 8;
    const uint32_t offset = in.mem_pre_index ? in.mem_offset_imm : 0u;
    const uint32_t address = in.mem_up ? base + offset : base - offset;
    add_known_access(bound, address, armv4t::transfer_bytes(op));
  } else if (accesses != 0 && ctx.data_page >= 0) {
    // Every access at the guessed page's first-access cost: a block
    // transfer's later words cost no more there but in the cartridge, whose
    // data a guess rarely names.
    const uint32_t bytes =
        (op == IrOp::LDM || op == IrOp::STM || op == IrOp::SWP) ? 4u : armv4t::transfer_bytes(op);
    for (uint32_t k = 0; k < accesses; ++k)
      add_known_access(bound, static_cast<uint32_t>(ctx.data_page) << 24, bytes);
  } else {
    bound.constant += accesses * kSegmentAccessCycles;
  }
  bound.constant += multiply_bound(op);

  // An access may leave the inline paths, where the BIOS latch is looked
  // at (the run's last instruction names itself too: write_run).
  out->text = accesses != 0 ? bios_fetch_line(in) + text : std::move(text);
  out->bound = std::move(bound);
  out->checked = accesses != 0 || out->text.find("runtime_prefetch_adjust_inline") != std::string::npos;
  out->group = in_range(op, IrOp::LDR, IrOp::LDRSB) ? ctx.access_group : std::string();
  return true;
}

bool emit_segment_branch(const Instr& in, const Instr* pair_first, const CodegenCtx& ctx, SegmentInstr* out) {
  if (in.is_undefined || in.cond == Cond::NV) return false;
  if (ctx.ram_native() || ctx.in_region || ctx.live_immediate) return false;
  const auto jump_link = [&](uint32_t address) -> const uint32_t* {
    if (!ctx.jump_links) return nullptr;
    const auto it = ctx.jump_links->find(address);
    return it == ctx.jump_links->end() ? nullptr : &it->second;
  };
  const uint32_t next = in.address + (in.thumb ? 2 : 4);
  uint32_t target = in.target;
  bool link = false;
  // The pair's second half: the target its first half left in LR.
  bool pair_call = false;
  std::string lr_line;
  switch (in.op) {
    case IrOp::B:
      break;
    case IrOp::BL:
    case IrOp::BL_LO: {
      // After a call the frame's closing charge is a real one, which a
      // condition that fails would have to settle instead.
      if (in.cond != Cond::AL) return false;
      if (in.op == IrOp::BL_LO &&
          (!pair_first || pair_first->op != IrOp::BL_HI || pair_first->address + 2 != in.address))
        return false;
      if (const uint32_t* jump = jump_link(in.address)) {
        lr_line = "    g_cpu.R[14] = " + pc_expr(in.thumb ? next | 1u : next, ctx) + ";\n";
        target = *jump;
      } else if (in.op == IrOp::BL) {
        link = true;
      } else {
        pair_call = true;
        target = (pair_first->target + in.imm) & ~1u;
      }
      break;
    }
    default:
      return false;
  }
  // A BL to the next instruction only reads the PC into LR.
  const bool calls = (link && target != next) || pair_call;

  CodegenCtx fast = ctx;
  fast.segment_fast = true;
  const std::string cyc = cyc_var_for(in);
  const std::string cost = cost_with_fetch(base_cycles(in), in.address, in.thumb, true, ctx);
  const bool conditional = in.cond != Cond::AL;
  std::ostringstream text;
  text << bios_fetch_line(in);
  text << "    uint32_t " << cyc << " = "
       << (conditional ? cost_with_fetch(1, in.address, in.thumb, true, ctx) : cost) << ";\n";
  std::string ind = "    ";
  if (conditional) {
    text << lower_detail::cond_test_line(static_cast<uint32_t>(in.cond), false);
    ind = "        ";
    text << ind << cyc << " = " << cost << ";\n";
  }
  CycleBound bound;
  bound.constant = base_cycles(in);
  bound.add_text(fetch_wait_expr(in.address, in.thumb, true), 1);
  std::string refill;
  if (pair_call) {
    // As the per-instruction form has it, with the target it computes.
    const uint32_t ret = next;
    text << ind << "g_cpu.R[14] = " << fmt_hex32(ret | 1u) << ";\n";
    text << ind << "g_cpu.R[15] = " << fmt_hex32(target) << ";\n";
    text << ind << "runtime_call_push_return(" << fmt_hex32(ret) << ");\n";
    text << ind << cyc << " += runtime_refill_cycles(" << fmt_hex32(target) << ", 1u);\n";
    text << lower_detail::segment_settle_lines(cyc, ind);
    text << ind << cyc << " = 0u;\n";
    // The pair is known whole here, so the call can name its callee where
    // the per-instruction form, which may resume at the second half, cannot.
    if (const std::string* name = known_function(target, ctx))
      text << ind << "KORVANE_CALL_KNOWN(" << *name << ", " << fmt_hex32(target) << ", 1u);\n";
    else
      text << ind << "runtime_dispatch(" << fmt_hex32(target) << ");\n";
    text << ind << "if (g_cpu.R[15] != " << fmt_hex32(ret) << ") { runtime_call_cancel_return("
         << fmt_hex32(ret) << "); return; }\n";
    if (target < 0x10000000u) {
      const std::string region = std::to_string(target >> 24);
      refill =
          "(uint32_t)g_runtime_waits.n16[" + region + "] + (uint32_t)g_runtime_waits.s16[" + region + "]";
    }
  } else {
    text << lr_line;
    text << emit_direct_branch(target, in.address, link, next, in.thumb, fast, ind);
    refill = direct_refill_expr(target, in.thumb, ctx);
  }
  if (conditional) text << "    }\n";
  if (calls) {
    // Back from the call: the frame's closing charge, of nothing.
    text << "    g_cpu.R[15] = " << fmt_hex32(next) << ";\n";
    text << "    runtime_charge(" << cyc << ");\n";
  } else if (conditional || link) {
    // A failed condition, or a BL that only set LR, goes on after the run.
    text << lower_detail::segment_settle_lines(cyc, "    ");
    text << "    g_cpu.R[15] = " << fmt_hex32(next) << ";\n";
  }
  // The refill's terms, each a table entry or a constant.
  for (size_t pos = 0; !refill.empty() && pos != std::string::npos;) {
    const size_t plus = refill.find(" + ", pos);
    bound.add_text(refill.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos), 1);
    pos = plus == std::string::npos ? plus : plus + 3;
  }

  out->text = text.str();
  out->bound = std::move(bound);
  out->checked = false;
  out->ends_run = true;
  return true;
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
