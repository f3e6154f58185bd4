// Branches: how guest control flow becomes host control flow.
//
// A branch inside the function is a goto; a guest call is a host call (by
// name to a known translated function, otherwise through runtime_dispatch)
// with its return address mirrored on the runtime's call-return stack, so
// the guest return can return on the host; every other transfer leaves the
// function through a tail call or tail dispatch.
#include <cstdio>

#include "armv4t/lower_text.h"
#include "armv4t/lowering.h"

namespace armv4t {
namespace {

using lower_detail::local;

std::string label(uint32_t address) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "L_%08X", address);
  return buf;
}

std::string cyc_at(uint32_t address) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "_cyc_%08X", address);
  return buf;
}

// After the host call: continue only when the callee came back to the return
// address; otherwise drop the entry and unwind to the dispatcher.
std::string return_check(uint32_t return_address, const CodegenCtx& ctx, const std::string& ind) {
  const std::string ret = pc_expr(return_address & ~1u, ctx);
  return ind + "if (g_cpu.R[15] != " + ret + ") { runtime_call_cancel_return(" + ret + "); return; }\n";
}

// The charge of a branch: in a run's fast copy, where the branch ends the
// run, the run's cycles and the branch's are handed over together, as the
// run's test proved every charge up to here inline.
std::string charge_line(const std::string& cyc, const CodegenCtx& ctx, const std::string& ind) {
  if (!ctx.segment_fast) return ind + "runtime_charge(" + cyc + ");\n";
  return lower_detail::segment_settle_lines(cyc, ind);
}

}  // namespace

// RAM copies run at other addresses than their names, so they never call by
// name.
const std::string* known_function(uint32_t target, const CodegenCtx& ctx) {
  if (!ctx.names || ctx.ram_native()) return nullptr;
  const uint64_t key = static_cast<uint64_t>(target) * 2 + (ctx.thumb ? 1 : 0);
  const auto it = ctx.names->find(key);
  return it == ctx.names->end() ? nullptr : &it->second;
}

std::string emit_direct_branch(uint32_t target, uint32_t branch_address, bool link, uint32_t return_value,
                               bool thumb, const CodegenCtx& ctx, const std::string& ind) {
  const std::string cyc = cyc_at(branch_address);
  std::string text;
  if (link) text += ind + "g_cpu.R[14] = " + pc_expr(thumb ? return_value | 1u : return_value, ctx) + ";\n";
  text += ind + "g_cpu.R[15] = " + pc_expr(target, ctx) + ";\n";
  const std::string refill = direct_refill_expr(target, thumb, ctx);
  if (!refill.empty()) text += ind + cyc + " += " + refill + ";\n";

  const bool in_range = target >= ctx.range_start && target < ctx.range_end;
  if (!link && in_range && (target < branch_address || (ctx.labels && ctx.labels->count(target)))) {
    // A run's fast copy runs only with tracing off, and nothing it did
    // before the branch called out.
    if (!ctx.segment_fast)
      text += ind + "if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_BRANCH, " +
              pc_expr(branch_address, ctx) + ", " + pc_expr(target, ctx) + ", 0u, 0u);\n";
    text += charge_line(cyc, ctx, ind);
    if (ctx.idle_backedges && ctx.idle_backedges->count(branch_address))
      text += ind + "runtime_idle_backedge_inline(" + pc_expr(target, ctx) + ");\n";
    text += ind + "goto " + label(target) + ";\n";
    return text;
  }
  // A BL to the next instruction only reads the PC into LR.
  if (link && target == return_value) return text;

  const std::string* name = known_function(target, ctx);
  if (link) {
    // The cycles are charged before the call, so the frame's closing charge
    // after the return adds nothing.
    text += ind + "runtime_call_push_return(" + pc_expr(return_value & ~1u, ctx) + ");\n";
    text += charge_line(cyc, ctx, ind);
    text += ind + cyc + " = 0u;\n";
    if (name)
      text += ind + *name + "();\n";
    else
      text += ind + "runtime_dispatch(" + pc_expr(target, ctx) + ");\n";
    text += return_check(return_value, ctx, ind);
    return text;
  }
  text += charge_line(cyc, ctx, ind);
  if (target == ctx.range_start)
    text += ind + "return;\n";  // the dispatcher runs the address again
  else if (name)
    text += ind + "KORVANE_TAIL_CALL(" + *name + ");\n";
  else
    text += ind + "KORVANE_TAIL_DISPATCH(" + pc_expr(target, ctx) + ");\n";
  return text;
}

bool emit_branch(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& ind) {
  const auto jump_link = [&](uint32_t address) -> const uint32_t* {
    if (!ctx.jump_links) return nullptr;
    const auto it = ctx.jump_links->find(address);
    return it == ctx.jump_links->end() ? nullptr : &it->second;
  };
  switch (in.op) {
    case IrOp::B:
      out << emit_direct_branch(in.target, in.address, false, 0, in.thumb, ctx, ind);
      return true;
    case IrOp::BL: {
      const uint32_t ret = in.address + (in.thumb ? 2 : 4);
      if (const uint32_t* target = jump_link(in.address)) {
        // The callee never returns through LR: set LR and jump.
        out << ind << "g_cpu.R[14] = " << pc_expr(in.thumb ? ret | 1u : ret, ctx) << ";\n";
        out << emit_direct_branch(*target, in.address, false, 0, in.thumb, ctx, ind);
      } else {
        out << emit_direct_branch(in.target, in.address, true, ret, in.thumb, ctx, ind);
      }
      return true;
    }
    case IrOp::BL_HI:
      out << ind << "g_cpu.R[14] = " << pc_expr(in.target, ctx) << ";\n";
      return true;
    case IrOp::BL_LO: {
      const uint32_t ret = in.address + 2;
      if (const uint32_t* target = jump_link(in.address)) {
        out << ind << "g_cpu.R[14] = " << pc_expr(ret | 1u, ctx) << ";\n";
        out << emit_direct_branch(*target, in.address, false, 0, true, ctx, ind);
        return true;
      }
      // The target comes from the LR the first half left; a Thumb call that
      // returns therefore always goes through the dispatcher.
      const std::string t = local("_blt", in);
      const std::string cyc = cyc_var_for(in);
      out << ind << "uint32_t " << t << " = (g_cpu.R[14] + " << fmt_hex32(in.imm) << ") & ~1u;\n";
      out << ind << "g_cpu.R[14] = " << pc_expr(ret | 1u, ctx) << ";\n";
      out << ind << "g_cpu.R[15] = " << t << ";\n";
      out << ind << "runtime_call_push_return(" << pc_expr(ret, ctx) << ");\n";
      out << dynamic_refill_stmt(in.address, t, "1u", ind);
      out << ind << "runtime_charge(" << cyc << ");\n";
      out << ind << cyc << " = 0u;\n";
      out << ind << "runtime_dispatch(" << t << ");\n";
      out << return_check(ret, ctx, ind);
      return true;
    }
    case IrOp::BX: {
      const std::string v = local("_bxt", in);
      out << ind << "uint32_t " << v << " = " << read_reg_expr(in.rm, in, ctx) << ";\n";
      out << ind << "g_cpu.R[15] = " << v << " & ~1u;\n";
      out << ind << "if (" << v << " & 1u) g_cpu.cpsr |= CPSR_T_BIT; else g_cpu.cpsr &= ~CPSR_T_BIT;\n";
      out << dynamic_refill_stmt(in.address, v + " & ~1u", v + " & 1u", ind);
      out << ind << "runtime_charge(" << cyc_var_for(in) << ");\n";
      if (in.rm == 14 || ctx.bx_is_return)
        out << ind << "if (runtime_call_should_return(g_cpu.R[15])) return;\n";
      out << ind << "KORVANE_TAIL_DISPATCH_WITH_EXCHANGE(" << v << ");\n";
      return true;
    }
    default:
      return false;
  }
}

}  // namespace armv4t
