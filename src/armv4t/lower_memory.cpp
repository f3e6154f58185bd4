// Single loads and stores, swaps, block transfers and multiplies.
//
// Data-access and multiply cycles go into the instruction's cycle variable;
// the frame (or a computed jump written here) hands it to runtime_tick.
// Guest memory is touched only through the guest-memory helpers of the
// translated-code interface (mem_read_u32, mem_access_cycles, ...), which
// give what the bus entry points and runtime_mem_cycles give but reach the
// bus's plain memories and the wait table inline; a native region names the
// entry points themselves, which its renaming sends to the region's private
// memory.
// Every store is reported to the trace while tracing is on.
#include <bit>
#include <cstdio>

#include "armv4t/lower_text.h"
#include "armv4t/lowering.h"
#include "base/memory_map.h"

namespace armv4t {
namespace {

using lower_detail::dec_u;
using lower_detail::is_load_op;
using lower_detail::kModeHasSpsr;
using lower_detail::local;
using lower_detail::reg_ref;

// The names the lowered text reaches guest memory by.
struct MemoryNames {
  const char* cycles;
  const char* read8;
  const char* read16;
  const char* read32;
  const char* write8;
  const char* write16;
  const char* write32;
};

constexpr MemoryNames kInlineNames{"mem_access_cycles", "mem_read_u8",   "mem_read_u16", "mem_read_u32",
                                   "mem_write_u8",      "mem_write_u16", "mem_write_u32"};
// Inside a native region the renaming of the region form maps these names
// onto the region's own memory, so the region keeps them.
constexpr MemoryNames kEntryNames{"runtime_mem_cycles", "bus_read_u8",   "bus_read_u16", "bus_read_u32",
                                  "bus_write_u8",       "bus_write_u16", "bus_write_u32"};

// The fast copy of a run names the run's helpers, which take the
// instruction's address and the run as well.
constexpr MemoryNames kSegmentNames{"mem_access_cycles_seg", "mem_read_u8_seg",  "mem_read_u16_seg",
                                    "mem_read_u32_seg",      "mem_write_u8_seg", "mem_write_u16_seg",
                                    "mem_write_u32_seg"};

const MemoryNames& memory_names(const CodegenCtx& ctx) {
  if (ctx.in_region) return kEntryNames;
  return ctx.segment_fast ? kSegmentNames : kInlineNames;
}

// The arguments a run's helper takes after the access's own.
std::string access_tail(const Instr& in, const CodegenCtx& ctx) {
  return ctx.segment_fast ? ", " + pc_expr(in.address, ctx) + ", &_seg" : std::string();
}

// A read or a write through `name` as text, without the statement's end.
std::string read_call(const char* name, const std::string& address, const Instr& in, const CodegenCtx& ctx) {
  return std::string(name) + "(" + address + access_tail(in, ctx) + ")";
}

std::string write_call(const char* name, const std::string& address, const std::string& value,
                       const Instr& in, const CodegenCtx& ctx) {
  return std::string(name) + "(" + address + ", " + value + access_tail(in, ctx) + ")";
}

std::string hex_lower(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%x", value);
  return buf;
}

// The offset register shifted by an immediate, with the encoding's meanings
// of 0 (LSR and ASR by 32, ROR by 0 is RRX).
std::string offset_line(const Instr& in, const std::string& off, const std::string& morm) {
  const unsigned n = in.mem_offset_amount;
  const std::string ns = std::to_string(n);
  switch (in.mem_offset_shift) {
    case kShiftLsl:
      return n == 0 ? off + " = " + morm + ";\n" : off + " = " + morm + " << " + ns + ";\n";
    case kShiftLsr:
      return n == 0 ? off + " = 0u;\n" : off + " = " + morm + " >> " + ns + ";\n";
    case kShiftAsr:
      return n == 0 ? off + " = (" + morm + " & 0x80000000u) ? 0xFFFFFFFFu : 0u;\n"
                    : off + " = (uint32_t)((int32_t)" + morm + " >> " + ns + ");\n";
    case kShiftRor:
      return off + " = (" + morm + " >> " + ns + ") | (" + morm + " << " + std::to_string(32 - n) + ");\n";
    default:  // RRX
      return off + " = (" + morm + " >> 1) | (cpsr_c() << 31);\n";
  }
}

std::string store_trace(const Instr& in, const CodegenCtx& ctx, const std::string& rest) {
  // In a run's fast copy tracing was off at the last test, and only a call
  // out of the inline paths since (which marks the run synced) can have
  // switched it on.
  const char* head = ctx.segment_fast
                         ? "if (_seg.synced != 0u && runtime_trace_enabled()) runtime_trace_event("
                         : "if (runtime_trace_enabled()) runtime_trace_event(";
  return std::string(head) + "RUNTIME_TRACE_MEM_WRITE, " + pc_expr(in.address, ctx) + ", " + rest + ");\n";
}

// In a mode with an SPSR a loaded PC with the S bit returns from the
// exception: charge the refill of the target, let the runtime restore the
// CPSR and continue there, and leave the function.
std::string exception_return_test(const Instr& in, const std::string& ind, const std::string& x) {
  const std::string cyc = cyc_var_for(in);
  return ind + "if (" + kModeHasSpsr + ") { " + cyc + " += runtime_exception_return_refill(" + x +
         " & ~1u); runtime_charge(" + cyc + "); runtime_exception_return(" + x + " & ~1u); return; }\n";
}

}  // namespace

bool emit_memory(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
  const MemoryNames& nm = memory_names(ctx);
  const IrOp op = in.op;
  const uint32_t bytes = armv4t::transfer_bytes(op);
  const bool load = is_load_op(op);
  const std::string base = local("_base", in);
  const std::string off = local("_off", in);
  const std::string ea = local("_ea", in);
  const std::string post = local("_post", in);
  const std::string cyc = cyc_var_for(in);

  // The PC-relative Thumb load addresses from the word-aligned PC.
  out << ind << "uint32_t " << base << " = " << read_reg_expr(in.mem_base, in, ctx)
      << (in.thumb && in.mem_base == 15 ? " & ~3u" : "") << ";\n";
  out << ind << "uint32_t " << off << ";\n";
  if (!in.mem_reg_offset) {
    out << ind << off << " = " << fmt_hex32(in.mem_offset_imm) << ";\n";
  } else {
    const std::string morm = local("_morm", in);
    const std::string src =
        in.mem_offset_rm == 15 ? pc_expr(in.address + (in.thumb ? 4 : 8), ctx) : reg_ref(in.mem_offset_rm);
    out << ind << "uint32_t " << morm << " = " << src << ";\n";
    out << ind << offset_line(in, off, morm);
  }
  const char* sign = in.mem_up ? " + " : " - ";
  out << ind << "uint32_t " << ea << " = " << base;
  if (in.mem_pre_index) out << sign << off;
  out << ";\n";
  out << ind << "uint32_t " << post << " = " << base << sign << off << ";\n";
  if (ctx.in_region) {
    // Leave the region for the reference code when the access falls outside
    // the memory the region has made private.
    out << ind << "if (!_region.memory_range(" << ea << ", " << bytes << "u, " << (load ? "false" : "true")
        << ")) { _region.commit(); goto NR_REF_" << hex_lower(in.address) << "; }\n";
  }
  // A non-sequential access at the effective address, as the bus sees it.
  auto cost = [&](const std::string& wind) {
    const std::string mc = local("_mc", in);
    out << wind << "uint32_t " << mc << " = " << nm.cycles << "(" << ea << ", " << bytes << "u, 0u);\n";
    out << wind << cyc << " += " << mc << ";\n";
    out << prefetch_adjust_stmt(in, load ? mc + " + 1u" : mc, ea, wind.c_str(), ctx);
  };
  const auto value = static_cast<uint16_t>(op);
  if (value < static_cast<uint16_t>(IrOp::LDR) || value > static_cast<uint16_t>(IrOp::LDRSH)) {
    // Only the cost statements for anything else, as the callers expect.
    cost(ind);
    return false;
  }

  const bool writeback = in.mem_writeback || !in.mem_pre_index;
  const std::string& moved = in.mem_pre_index ? ea : post;
  const std::string val = local("_v", in);
  // A stored PC is the instruction's address + 12.
  const std::string x = load ? std::string() : in.rd == 15 ? pc_expr(in.address + 12, ctx) : reg_ref(in.rd);

  // Save memory (0x0E000000-0x0FFFFFFF) sits on an 8-bit bus: it sees the
  // address of a wider access as it stands and answers with its byte on
  // every lane, so only elsewhere is the address aligned or a halfword
  // rotated.
  const std::string not_save =
      "((" + ea + ") >> 25) != " + std::to_string(korvane::base::kSave.begin >> 25) + "u";
  const std::string word_at = "((" + ea + ") & (" + not_save + " ? ~3u : ~0u))";
  const std::string half_at = "((" + ea + ") & (" + not_save + " ? ~1u : ~0u))";
  // The access through the helpers, costed first.
  auto helper_access = [&](const std::string& wind, bool declare) {
    cost(wind);
    if (declare && load) out << wind << "uint32_t " << val << ";\n";
    switch (op) {
      case IrOp::STR:
        out << wind << store_trace(in, ctx, word_at + ", " + x + ", 4u");
        out << wind << write_call(nm.write32, word_at, x, in, ctx) << ";\n";
        break;
      case IrOp::STRB:
        out << wind << store_trace(in, ctx, ea + ", (uint32_t)(" + x + " & 0xFFu), 1u");
        out << wind << write_call(nm.write8, ea, "(uint8_t)(" + x + " & 0xFFu)", in, ctx) << ";\n";
        break;
      case IrOp::STRH:
        out << wind << store_trace(in, ctx, half_at + ", (uint32_t)(" + x + " & 0xFFFFu), 2u");
        out << wind << write_call(nm.write16, half_at, "(uint16_t)(" + x + " & 0xFFFFu)", in, ctx) << ";\n";
        break;
      case IrOp::LDR:
        // A misaligned word load reads the aligned word and rotates it right
        // by eight times the low address bits.
        out << wind << "{ uint32_t _w = " << read_call(nm.read32, word_at, in, ctx) << "; uint32_t _rot = ("
            << ea << " & 3u) * 8u; " << val
            << " = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }\n";
        break;
      case IrOp::LDRB:
        out << wind << val << " = " << read_call(nm.read8, ea, in, ctx) << ";\n";
        break;
      case IrOp::LDRH:
        out << wind << "{ uint32_t _h = " << read_call(nm.read16, half_at, in, ctx) << "; if ((" << ea
            << " & 1u) && " << not_save << ") " << val << " = ((_h >> 8) | (_h << 24)); else " << val
            << " = _h; }\n";
        break;
      case IrOp::LDRSB:
        out << wind << val << " = (uint32_t)(int32_t)(int8_t)" << read_call(nm.read8, ea, in, ctx) << ";\n";
        break;
      default:  // LDRSH; an odd address loads the sign-extended byte
        out << wind << "if (" << ea << " & 1u) " << val << " = (uint32_t)(int32_t)(int8_t)"
            << read_call(nm.read8, ea, in, ctx) << ";\n";
        out << wind << "else " << val << " = (uint32_t)(int32_t)(int16_t)"
            << read_call(nm.read16, ea, in, ctx) << ";\n";
        break;
    }
  };

  if (!ctx.segment_fast || ctx.access_group.empty() || op == IrOp::LDRSH) {
    helper_access(ind, true);
  } else {
    // A member of an access group: while the group's look holds, a plain
    // host access at the span's cost; a sync is then impossible, so the
    // store trace, which records only after one, has nothing to say.
    const std::string& g = ctx.access_group;
    const auto rel = [](int32_t d) {
      return d < 0 ? " - " + std::to_string(-static_cast<int64_t>(d)) + "u" : " + " + std::to_string(d) + "u";
    };
    if (ctx.group_head)
      out << ind << "mem_group_seg(&" << g << ", " << ea << rel(ctx.group_lo) << ", " << ea
          << rel(ctx.group_hi) << ", " << ctx.group_tables << "u, " << ctx.data_page << ", "
          << kSegmentAccessCycles << "u);\n";
    const std::string inner = ind + "    ";
    const std::string c = g + (bytes == 4 ? ".c32" : ".c16");
    if (load) out << ind << "uint32_t " << val << ";\n";
    const auto at = [&](const char* table, const char* align) {
      return g + "." + table + " + ((" + ea + align + ") - " + g + ".lo)";
    };
    out << ind << "if (" << g << ".ok != 0u) {\n";
    out << inner << cyc << " += " << c << ";\n";
    out << prefetch_adjust_stmt(in, load ? c + " + 1u" : c, ea, inner.c_str(), ctx);
    switch (op) {
      case IrOp::STR:
        out << inner << "mem_block_put_u32(" << at("write", " & ~3u") << ", " << x << ");\n";
        break;
      case IrOp::STRB:
        out << inner << "*(" << at("write8", "") << ") = (uint8_t)(" << x << " & 0xFFu);\n";
        break;
      case IrOp::STRH:
        out << inner << "mem_group_put_u16(" << at("write", " & ~1u") << ", " << x << ");\n";
        break;
      case IrOp::LDR:
        out << inner << "{ uint32_t _w = mem_block_get_u32(" << at("read", " & ~3u") << "); uint32_t _rot = ("
            << ea << " & 3u) * 8u; " << val
            << " = (_rot == 0u) ? _w : ((_w >> _rot) | (_w << (32u - _rot))); }\n";
        break;
      case IrOp::LDRB:
        out << inner << val << " = *(" << at("read", "") << ");\n";
        break;
      case IrOp::LDRH:
        out << inner << "{ uint32_t _h = mem_group_get_u16(" << at("read", " & ~1u") << "); if (" << ea
            << " & 1u) " << val << " = ((_h >> 8) | (_h << 24)); else " << val << " = _h; }\n";
        break;
      default:  // LDRSB
        out << inner << val << " = (uint32_t)(int32_t)(int8_t)*(" << at("read", "") << ");\n";
        break;
    }
    if (load)
      out << inner << "_seg.read_pc = " << pc_expr(in.address, ctx) << "; _seg.disturbs += " << g
          << ".disturbs;\n";
    else
      out << inner << "_seg.written = 1u;\n";
    out << ind << "} else {\n";
    helper_access(inner, false);
    out << ind << "}\n";
  }

  // A write-back into R15 (the base is the PC) is a jump to the new base,
  // aligned to the instruction set, as the reference interpreter makes it;
  // a load into R15 itself wins over it.
  const bool pc_writeback = writeback && in.mem_base == 15 && !(load && in.rd == 15);
  if (pc_writeback) {
    if (load) out << ind << reg_ref(in.rd) << " = " << val << ";\n";
    const std::string target = "(" + moved + ")" + (in.thumb ? " & ~1u" : " & ~3u");
    out << ind << "g_cpu.R[15] = " << target << ";\n";
    out << dynamic_refill_stmt(in.address, target, in.thumb ? "1u" : "0u", ind);
    out << ind << "runtime_charge(" << cyc << ");\n";
    out << ind << "KORVANE_TAIL_DISPATCH(" << target << ");\n";
    return true;
  }
  if (!load) {
    // After the store, so a stored base register holds its old value.
    if (writeback) out << ind << reg_ref(in.mem_base) << " = " << moved << ";\n";
    return true;
  }
  // A load into the base register wins over the write-back.
  if (writeback)
    out << ind << "if (" << dec_u(in.mem_base) << " != " << dec_u(in.rd) << ") " << reg_ref(in.mem_base)
        << " = " << moved << ";\n";
  if (in.rd != 15) {
    out << ind << reg_ref(in.rd) << " = " << val << ";\n";
    return true;
  }
  // A loaded PC keeps the instruction set; it is aligned to it, as the
  // reference interpreter does (bits 1-0 in ARM code, bit 0 in Thumb code).
  const std::string target = val + (in.thumb ? " & ~1u" : " & ~3u");
  out << ind << "g_cpu.R[15] = " << target << ";\n";
  out << dynamic_refill_stmt(in.address, target, in.thumb ? "1u" : "0u", ind);
  out << ind << "runtime_charge(" << cyc << ");\n";
  out << ind << "KORVANE_TAIL_DISPATCH(" << target << ");\n";
  return true;
}

std::string stm_pc_store_value(uint32_t address, bool thumb, const CodegenCtx& ctx) {
  // Thumb block stores cannot name R15; should a record ever carry it, the
  // value follows the reference interpreter's rule for it.
  if (thumb) return pc_expr(((address + 4) & ~2u) + 4, ctx);
  return pc_expr(address + 12, ctx);
}

void emit_swap_cycles(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind,
                      const std::string& a, uint32_t width) {
  const MemoryNames& nm = memory_names(ctx);
  const std::string sa = local("_sa", in);
  out << ind << "uint32_t " << sa << " = " << nm.cycles << "(" << a << (width == 4 ? " & ~3u" : "") << ", "
      << width << "u, 0u);\n";
  out << ind << cyc_var_for(in) << " += 2u * " << sa << ";\n";
  out << prefetch_adjust_stmt(in, sa + " + 1u", a, ind.c_str(), ctx);
  out << prefetch_adjust_stmt(in, sa, a, ind.c_str(), ctx);
}

void emit_swap(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
  const MemoryNames& nm = memory_names(ctx);
  const std::string a = local("_a", in);
  const std::string o = local("_o", in);
  const std::string rm = reg_ref(in.rm);
  out << ind << "uint32_t " << a << " = " << reg_ref(in.rn) << ";\n";
  // The new value is taken from Rm before Rd is written, so Rd = Rm swaps.
  if (in.op == IrOp::SWP) {
    emit_swap_cycles(out, in, ctx, ind, a, 4);
    out << ind << "uint32_t " << o << " = " << read_call(nm.read32, a + " & ~3u", in, ctx) << ";\n";
    out << ind << "{ uint32_t _rot = (" << a << " & 3u) * 8u; if (_rot) " << o << " = (" << o
        << " >> _rot) | (" << o << " << (32u - _rot)); }\n";
    out << ind << store_trace(in, ctx, a + " & ~3u, " + rm + ", 4u");
    out << ind << write_call(nm.write32, a + " & ~3u", rm, in, ctx) << ";\n";
  } else {
    emit_swap_cycles(out, in, ctx, ind, a, 1);
    out << ind << "uint8_t " << o << " = " << read_call(nm.read8, a, in, ctx) << ";\n";
    out << ind << store_trace(in, ctx, a + ", (uint32_t)(" + rm + " & 0xFFu), 1u");
    out << ind << write_call(nm.write8, a, "(uint8_t)(" + rm + " & 0xFFu)", in, ctx) << ";\n";
  }
  out << ind << reg_ref(in.rd) << " = " << o << ";\n";
}

void emit_block_transfer(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
  const MemoryNames& nm = memory_names(ctx);
  const bool load = in.op == IrOp::LDM;
  const std::string b = local("_b", in);
  const std::string a = local("_a", in);
  const std::string fb = local("_fb", in);
  const std::string p = local("_pc", in);
  const std::string cyc = cyc_var_for(in);
  const std::string thumb_text = in.thumb ? "1u" : "0u";
  const std::string base_reg = reg_ref(in.blk_base);
  out << ind << "uint32_t " << b << " = " << base_reg << ";\n";

  if (in.blk_list == 0) {
    // An empty list transfers R15 alone and moves the base by 0x40.
    const std::string mc = local("_mc", in);
    if (in.blk_up) {
      out << ind << "uint32_t " << a << " = " << b << (in.blk_pre_index ? " + 4u" : "") << ";\n";
      out << ind << "uint32_t " << fb << " = " << b << " + 0x40u;\n";
    } else {
      out << ind << "uint32_t " << a << " = " << b << (in.blk_pre_index ? " - 0x40u" : " - 0x3Cu") << ";\n";
      out << ind << "uint32_t " << fb << " = " << b << " - 0x40u;\n";
    }
    out << ind << "uint32_t " << mc << " = " << nm.cycles << "(" << a << " & ~3u, 4u, 0u);\n";
    out << ind << cyc << " += " << mc << ";\n";
    out << prefetch_adjust_stmt(in, load ? mc + " + 1u" : mc, a, ind.c_str(), ctx);
    if (!load) {
      const std::string x = stm_pc_store_value(in.address, in.thumb, ctx);
      out << ind << store_trace(in, ctx, a + " & ~3u, " + x + ", 4u");
      out << ind << write_call(nm.write32, a + " & ~3u", x, in, ctx) << ";\n";
      if (in.blk_writeback) out << ind << base_reg << " = " << fb << ";\n";
      return;
    }
    out << ind << "uint32_t " << p << " = " << read_call(nm.read32, a + " & ~3u", in, ctx) << ";\n";
    if (in.blk_writeback) out << ind << base_reg << " = " << fb << ";\n";
    if (in.blk_user_bank) out << exception_return_test(in, ind, p);
    out << ind << "g_cpu.R[15] = " << p << " & ~1u;\n";
    out << dynamic_refill_stmt(in.address, "g_cpu.R[15]", thumb_text, ind);
    out << ind << "runtime_charge(" << cyc << ");\n";
    out << ind << "KORVANE_TAIL_DISPATCH(g_cpu.R[15]);\n";
    return;
  }

  const uint32_t list = in.blk_list;
  const uint32_t n = static_cast<uint32_t>(std::popcount(list));
  const int highest = 31 - std::countl_zero(list);
  const bool has_pc = (list & 0x8000u) != 0;
  const bool base_listed = ((list >> in.blk_base) & 1u) != 0;
  // The S bit with R15 loaded is the exception return; otherwise it selects
  // the User bank.
  const bool user_regs = in.blk_user_bank && !(load && has_pc);
  // The loaded base wins over the write-back; with the exception return the
  // base is written once, before the mode changes, so the exception mode's
  // stack pointer is the one updated.
  const bool writeback = in.blk_writeback && !(load && base_listed);
  const bool writeback_before_return = writeback && load && has_pc && in.blk_user_bank;

  if (in.blk_up) {
    out << ind << "uint32_t " << a << " = " << b << (in.blk_pre_index ? " + 4u" : "") << ";\n";
  } else {
    const uint32_t k = in.blk_pre_index ? 4 * n : 4 * n - 4;
    out << ind << "uint32_t " << a << " = " << b << " - " << k << "u;\n";
  }
  out << ind << "uint32_t " << fb << " = " << b << (in.blk_up ? " + " : " - ") << 4 * n << "u;\n";
  const std::string lo = local("_lo", in);
  const std::string ba = local("_ba", in);
  out << ind << "uint32_t " << lo << " = " << a << ";\n";
  out << ind << "uint32_t " << ba << " = 0u;\n";

  // The value a block store writes for register i.
  auto stored = [&](int i) {
    if (i == 15) return stm_pc_store_value(in.address, in.thumb, ctx);
    // A lower register went first, so the base was already written back.
    if (in.blk_writeback && i == in.blk_base && (list & ((1u << i) - 1)) != 0) return fb;
    if (in.blk_user_bank) return "runtime_read_user_reg(" + dec_u(static_cast<uint32_t>(i)) + ")";
    return reg_ref(static_cast<uint32_t>(i));
  };
  // The word-by-word transfer, each word through its own helper.
  auto words = [&](const std::string& wind) {
    bool first = true;
    for (int i = 0; i < 16; ++i) {
      if (((list >> i) & 1u) == 0) continue;
      // A word after the first may follow an access that left the inline
      // paths, so its cost takes the general look-up.
      out << wind << ba << " += " << (ctx.segment_fast ? kInlineNames.cycles : nm.cycles) << "(" << a
          << " & ~3u, 4u, " << (first ? "0u" : "1u") << ");\n";
      first = false;
      if (i == highest) {
        // The whole transfer is charged once, before its last access.
        out << wind << cyc << " += " << ba << ";\n";
        out << prefetch_adjust_stmt(in, load ? ba + " + 1u" : ba, lo, wind.c_str(), ctx);
      }
      if (!load) {
        const std::string x = stored(i);
        out << wind << store_trace(in, ctx, a + " & ~3u, " + x + ", 4u");
        out << wind << write_call(nm.write32, a + " & ~3u", x, in, ctx) << ";\n";
      } else if (i == 15) {
        out << wind << "uint32_t " << p << " = " << read_call(nm.read32, a + " & ~3u", in, ctx) << ";\n";
        if (in.blk_user_bank) {
          if (writeback_before_return) out << wind << base_reg << " = " << fb << ";\n";
          out << exception_return_test(in, wind, p);
        }
        out << wind << "g_cpu.R[15] = " << p << " & ~1u;\n";
      } else if (user_regs) {
        out << wind << "runtime_write_user_reg(" << dec_u(static_cast<uint32_t>(i)) << ", "
            << read_call(nm.read32, a + " & ~3u", in, ctx) << ");\n";
      } else {
        out << wind << reg_ref(static_cast<uint32_t>(i)) << " = "
            << read_call(nm.read32, a + " & ~3u", in, ctx) << ";\n";
      }
      out << wind << a << " += 4u;\n";
    }
  };
  if (!ctx.segment_fast || ctx.in_region || user_regs || has_pc) {
    words(ind);
  } else {
    // A run's fast copy moves a block that plain memory of one page serves
    // with one check and one wait lookup; otherwise word by word.
    const std::string hp = local("_hp", in);
    const std::string at = lo + " & ~3u";
    const std::string inner = ind + "    ";
    out << ind << (load ? "const uint8_t* " : "uint8_t* ") << hp << " = "
        << (load ? "mem_block_read_seg(" : "mem_block_write_seg(") << at << ", " << 4 * n << "u, &_seg);\n";
    out << ind << "if (" << hp << " != NULL) {\n";
    out << inner << ba << " = " << nm.cycles << "(" << at << ", 4u, 0u)";
    if (n > 1) out << " + " << n - 1 << "u * " << nm.cycles << "(" << at << ", 4u, 1u)";
    out << ";\n";
    out << inner << cyc << " += " << ba << ";\n";
    out << prefetch_adjust_stmt(in, load ? ba + " + 1u" : ba, lo, inner.c_str(), ctx);
    uint32_t k = 0;
    for (int i = 0; i < 16; ++i) {
      if (((list >> i) & 1u) == 0) continue;
      const std::string word = hp + " + " + std::to_string(4 * k++) + "u";
      if (load)
        out << inner << reg_ref(static_cast<uint32_t>(i)) << " = mem_block_get_u32(" << word << ");\n";
      else
        out << inner << "mem_block_put_u32(" << word << ", " << stored(i) << ");\n";
    }
    if (load)
      out << inner << "mem_note_block_read_seg(" << at << ", " << n << "u, " << pc_expr(in.address, ctx)
          << ", &_seg);\n";
    else
      out << inner << "_seg.written = 1u;\n";
    out << ind << "} else {\n";
    words(inner);
    out << ind << "}\n";
  }
  if (writeback && !writeback_before_return) out << ind << base_reg << " = " << fb << ";\n";
  if (!(load && has_pc)) return;
  out << dynamic_refill_stmt(in.address, "g_cpu.R[15]", thumb_text, ind);
  out << ind << "runtime_charge(" << cyc << ");\n";
  // A pop of the PC may be the return of a mirrored guest call.
  if (in.blk_base == 13) out << ind << "if (runtime_call_should_return(g_cpu.R[15])) return;\n";
  out << ind << "KORVANE_TAIL_DISPATCH(g_cpu.R[15]);\n";
}

bool emit_multiply(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
  const char* pair;
  switch (in.op) {
    case IrOp::MUL:
      pair = "], 1u, 0u);\n";
      break;
    case IrOp::MLA:
    case IrOp::SMULL:
      pair = "], 1u, 1u);\n";
      break;
    case IrOp::UMULL:
      pair = "], 0u, 1u);\n";
      break;
    case IrOp::UMLAL:
      pair = "], 0u, 2u);\n";
      break;
    case IrOp::SMLAL:
      pair = "], 1u, 2u);\n";
      break;
    default:
      return false;
  }
  // Thumb MUL Rd, Rs keeps Rd as the operand ARM code would hold in Rs.
  const unsigned m = (in.thumb && in.op == IrOp::MUL) ? in.rm : in.rs;
  const std::string mw = local("_mw", in);
  out << ind << "uint32_t " << mw << " = "
      << (ctx.segment_fast ? "runtime_mul_cycles_inline" : "runtime_mul_cycles") << "(g_cpu.R[" << m << pair;
  out << ind << cyc_var_for(in) << " += " << mw << ";\n";
  out << prefetch_adjust_stmt(in, mw, "0u", ind.c_str(), ctx);

  const std::string rd = reg_ref(in.rd);
  const std::string rn = reg_ref(in.rn);
  const std::string rm = reg_ref(in.rm);
  const std::string rs = reg_ref(in.rs);
  if (in.op == IrOp::MUL || in.op == IrOp::MLA) {
    const std::string r = local("_r", in);
    out << ind << "uint32_t " << r << " = " << rm << " * " << rs << (in.op == IrOp::MLA ? " + " + rn : "")
        << ";\n";
    out << ind << rd << " = " << r << ";\n";
    if (in.set_flags)
      out << ind << lower_detail::flag_helper("arm_set_nz", ctx.in_region) << "(" << r << ");\n";
    return true;
  }
  const bool is_signed = in.op == IrOp::SMULL || in.op == IrOp::SMLAL;
  const bool accumulate = in.op == IrOp::UMLAL || in.op == IrOp::SMLAL;
  const std::string pr = local("_p", in);
  if (is_signed)
    out << ind << "int64_t " << pr << " = (int64_t)(int32_t)" << rm << " * (int64_t)(int32_t)" << rs << ";\n";
  else
    out << ind << "uint64_t " << pr << " = (uint64_t)" << rm << " * (uint64_t)" << rs << ";\n";
  std::string q = pr;
  // The low word is written before the high word.
  if (accumulate) {
    const std::string acc = local("_acc", in);
    const std::string sum = local("_sum", in);
    out << ind << "uint64_t " << acc << " = ((uint64_t)" << rd << " << 32) | " << rn << ";\n";
    out << ind << "uint64_t " << sum << " = " << acc << (is_signed ? " + (uint64_t)" : " + ") << pr << ";\n";
    out << ind << rn << " = (uint32_t)(" << sum << " & 0xFFFFFFFFu);\n";
    out << ind << rd << " = (uint32_t)(" << sum << " >> 32);\n";
    q = sum;
  } else if (is_signed) {
    out << ind << rn << " = (uint32_t)((uint64_t)" << pr << " & 0xFFFFFFFFu);\n";
    out << ind << rd << " = (uint32_t)((uint64_t)" << pr << " >> 32);\n";
  } else {
    out << ind << rn << " = (uint32_t)(" << pr << " & 0xFFFFFFFFu);\n";
    out << ind << rd << " = (uint32_t)(" << pr << " >> 32);\n";
  }
  if (in.set_flags) {
    // Only N and Z change; C and V are left as they were.
    const bool signed_q = in.op == IrOp::SMULL;
    out << ind << "{ uint32_t _c = g_cpu.cpsr & ~(CPSR_N_BIT|CPSR_Z_BIT); "
        << (signed_q ? "if ((uint64_t)" + q + " >> 63)" : "if (" + q + " >> 63)") << " _c |= CPSR_N_BIT; if ("
        << q << " == 0) _c |= CPSR_Z_BIT; g_cpu.cpsr = _c; }\n";
  }
  return true;
}

}  // namespace armv4t
