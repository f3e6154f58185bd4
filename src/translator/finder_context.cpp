// Contextual callback analysis: a Thumb callee run abstractly from the
// argument values known at a call site. Handlers are often registered by
// passing their address to a routine that stores it, or picked from a table
// by an argument and called through a one-instruction "bx rN" veneer; both
// show only once the arguments are known. Every code address the run sees
// stored or called through a veneer is offered as a callback seed.
//
// The work is capped per kind of context and per call (steps, bytes,
// pending paths, depth), so a whole-image run stays bounded; a cap that is
// reached is reported once on standard error.
#include <array>
#include <cstdio>
#include <vector>

#include "armv4t/thumb_decoder.h"
#include "translator/function_finder.h"

namespace korvane {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;

namespace {

// The test is depth > kContextDepth, so a context at depth 15 still runs and one at 16 returns at
// once.
constexpr uint32_t kContextDepth = 15;
// Steps are counted per context and shared by its paths; a nested callee gets a fresh count.
constexpr int kContextSteps = 8192;
constexpr uint32_t kContextBytes = 2048;
constexpr size_t kPendingPaths = 16;
// Indexed by the numeric value of CallbackFlow, as is kFlowName, so a new flow needs an entry in
// both. Budgets count distinct contexts, not calls.
constexpr size_t kContextBudget[3] = {262144, 262144, 65536};
constexpr size_t kBranchContextBudget = 4096;
constexpr const char* kFlowName[3] = {"call-site", "byte-domain call-site", "branch call-site"};

// A register the run can't compute is unknown rather than guessed; value means something only
// while known is true.
struct Reg {
  bool known = false;
  uint32_t value = 0;
  uint32_t origin = 0;  // where a word load read the value; 0 otherwise
};

// Condition bits from the last modelled compare. They are set together and dropped together, so
// one known covers all four.
struct Flags {
  bool known = false;
  bool n = false, z = false, c = false, v = false;
};

// One complete machine state, r0 to r14 with pc kept apart. Forks copy it whole, so paths can't
// disturb each other. Memory isn't part of it: a store is never seen by a later load.
struct Path {
  uint32_t pc = 0;
  Reg r[15];
  Flags flags;
};

// Callers must check f.known first, since unknown flags would read as all clear. AL has no case
// and gets true from the default.
bool condition_holds(Cond cond, const Flags& f) {
  switch (cond) {
    case Cond::EQ:
      return f.z;
    case Cond::NE:
      return !f.z;
    case Cond::CS:
      return f.c;
    case Cond::CC:
      return !f.c;
    case Cond::MI:
      return f.n;
    case Cond::PL:
      return !f.n;
    case Cond::VS:
      return f.v;
    case Cond::VC:
      return !f.v;
    case Cond::HI:
      return f.c && !f.z;
    case Cond::LS:
      return !f.c || f.z;
    case Cond::GE:
      return f.n == f.v;
    case Cond::LT:
      return f.n != f.v;
    case Cond::GT:
      return !f.z && f.n == f.v;
    case Cond::LE:
      return f.z || f.n != f.v;
    default:
      return true;
  }
}

// The value of operand 2 when the path knows it: an immediate, or a known
// register shifted by an immediate LSL, LSR or ASR.
bool operand2(const Path& p, const armv4t::Op2& op2, uint32_t* out) {
  if (!op2.is_reg) {
    *out = op2.imm;
    return true;
  }
  // On false, *out is left untouched. Register 15 is refused because Path has no slot for it.
  if (op2.shift_by_reg || op2.rm > 14 || !p.r[op2.rm].known) return false;
  const uint32_t v = p.r[op2.rm].value;
  const uint32_t amount = op2.shift_amount;
  switch (op2.shift) {
    case armv4t::kShiftLsl:
      *out = v << amount;
      return true;
    case armv4t::kShiftLsr:  // LSR #0 encodes a shift by 32
      *out = amount == 0 ? 0 : v >> amount;
      return true;
    // ASR #0 also means a shift by 32, which leaves only copies of the sign bit: 0x80000000 gives
    // 0xFFFFFFFF and 0x7FFFFFFF gives 0. C++ leaves a 32-bit shift by 32 undefined, hence the
    // separate case.
    case armv4t::kShiftAsr:
      *out = amount == 0 ? ((v & 0x80000000u) ? 0xFFFFFFFFu : 0)
                         : static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
      return true;
    default:
      return false;
  }
}

}  // namespace

// Runs callee once per distinct context and reports through issue_callback_seed and
// harvest_stored_callback. Bit r of known_mask says values[r] holds argument r. callee must come
// without its Thumb bit, as an odd address is rejected. With no known argument there is nothing to
// follow, so only a branch context may start with an empty mask.
void FunctionFinder::harvest_contextual_callbacks(uint32_t callee, uint8_t known_mask,
                                                  const std::array<uint32_t, 4>& values, uint32_t depth,
                                                  bool branch_context, CallbackFlow flow) {
  if (depth > kContextDepth || !callback_window_active() || (known_mask == 0 && !branch_context) ||
      (callee & 1) != 0 || !in_image(callee) || !can_read_at(callee, 2) || addr_in_data_range(callee))
    return;
  if (branch_context) {
    if (branch_contexts_.size() >= kBranchContextBudget) {
      if (!callback_budget_reported_[3]) {
        callback_budget_reported_[3] = true;
        std::fprintf(stderr,
                     "[finder] callback branch analysis budget exhausted; additional branch contexts remain "
                     "unexamined\n");
      }
      return;
    }
    // Branch contexts are keyed by callee alone. Setting flow here makes the calls nested below
    // count against the branch kind.
    if (!branch_contexts_.insert(callee).second) return;
    flow = CallbackFlow::BranchCallSite;
  } else {
    const size_t kind = static_cast<size_t>(flow);
    if (callback_contexts_[kind].size() >= kContextBudget[kind]) {
      if (!callback_budget_reported_[kind]) {
        callback_budget_reported_[kind] = true;
        std::fprintf(
            stderr, "[finder] callback %s analysis budget exhausted; additional contexts remain unexamined\n",
            kFlowName[kind]);
      }
      return;
    }
    // Slots of unknown arguments stay 0, so leftover values can't make equal contexts look
    // different. With mask 5 and values 7, x, 9, x the key is callee, 5, 7, 0, 9, 0. The mask
    // keeps a known 0 apart from an unknown argument.
    std::array<uint32_t, 6> key{callee, known_mask, 0, 0, 0, 0};
    for (int r = 0; r < 4; ++r) {
      if (known_mask & (1u << r)) key[2 + r] = values[r];
    }
    // Inserting before the run also stops recursion: a routine that calls itself with the same
    // known arguments finds its key present and returns.
    if (!callback_contexts_[kind].insert(key).second) return;
  }

  std::vector<Path> pending;
  {
    Path first;
    first.pc = callee;
    for (int r = 0; r < 4; ++r) {
      if (known_mask & (1u << r)) first.r[r] = {true, values[r], 0};
    }
    pending.push_back(first);
  }
  int steps = kContextSteps;
  // Held in 64 bits so that a callee near the top of the address space doesn't wrap the limit.
  const uint64_t end = static_cast<uint64_t>(callee) + kContextBytes;

  while (!pending.empty()) {
    // Last in, first out: a fork is followed to its end before older ones resume.
    Path p = pending.back();
    pending.pop_back();
    for (;;) {
      if (steps == 0) return;
      --steps;
      // A path may branch only within callee to callee + 2048; leaving that range, on either side,
      // ends it.
      if (p.pc < callee || static_cast<uint64_t>(p.pc) + 2 > end || !can_read_at(p.pc, 2) ||
          addr_in_data_range(p.pc))
        break;
      const Instr in = armv4t::ThumbDecoder::decode(read_u16(p.pc), p.pc);
      if (in.is_undefined || in.op == IrOp::SWI) break;

      if (in.op == IrOp::B) {
        bool taken;
        if (in.cond == Cond::AL) {
          taken = true;
        } else if (p.flags.known) {
          taken = condition_holds(in.cond, p.flags);
        } else {
          // Flags unknown: either way is possible, so the target is queued if there is room and
          // this path takes the fall-through.
          if (pending.size() < kPendingPaths) {
            Path fork = p;
            fork.pc = in.target;
            pending.push_back(fork);
          }
          p.pc += 2;
          continue;
        }
        if (!taken) {
          p.pc += 2;
          continue;
        }
        // The queued target is the next path popped, so control moves straight there. Loops need
        // no check of their own, as the step count ends them.
        if (pending.size() < kPendingPaths) {
          Path fork = p;
          fork.pc = in.target;
          pending.push_back(fork);
        }
        break;
      }

      if (in.op == IrOp::BL_HI) {
        // Thumb BL is two halfwords: the first gives the upper part of the target, the second the
        // low offset. Without its second half the path ends.
        if (!can_read_at(p.pc + 2, 2)) break;
        const Instr lo = armv4t::ThumbDecoder::decode(read_u16(p.pc + 2), p.pc + 2);
        if (lo.op != IrOp::BL_LO) break;
        const uint32_t target = (in.target + lo.imm) & ~1u;
        if (!can_read_at(target, 2) || addr_in_data_range(target)) break;
        const Instr veneer = armv4t::ThumbDecoder::decode(read_u16(target), target);
        // r14 is left out because BL itself overwrites it, so the path's value isn't what the
        // veneer would see.
        if (veneer.op == IrOp::BX && veneer.rm <= 13 && p.r[veneer.rm].known) {
          // A call through "bx rN": rN is the code address called.
          const Reg via = p.r[veneer.rm];
          const uint32_t code = via.value & ~1u;
          const CpuMode mode = (via.value & 1) ? CpuMode::Thumb : CpuMode::Arm;
          if (!in_callback_window(code) || !in_image(code) || !looks_like_code(code, mode, false)) break;
          issue_callback_seed(code, mode, true);
          // The entry before the one loaded is often another handler.
          if (static_cast<uint64_t>(via.origin) >= static_cast<uint64_t>(base_) + 4 &&
              can_read_at(via.origin - 4, 4))
            harvest_stored_callback(read_u32(via.origin - 4));
          break;
        }
        uint8_t mask = 0;
        std::array<uint32_t, 4> args{};
        for (int r = 0; r < 4; ++r) {
          if (!p.r[r].known) continue;
          mask |= static_cast<uint8_t>(1u << r);
          args[r] = p.r[r].value;
        }
        // The callee gets its own run for whatever it stores or calls. Nothing comes back from it;
        // the state after the call is worked out separately from thumb_call_effects.
        harvest_contextual_callbacks(target, mask, args, depth + 1, false, flow);
        const ThumbCallEffects effects = thumb_call_effects(target, CpuMode::Thumb, 0);
        if (!effects.ok) break;
        // Only registers the callee is known to preserve keep their values. Keeping others would
        // carry stale values past the call; r14 and the flags are dropped in every case.
        for (int r = 0; r <= 13; ++r) {
          if ((effects.preserved & (1u << r)) == 0) p.r[r] = {};
        }
        p.r[14] = {};
        p.flags = {};
        p.pc += 4;
        continue;
      }

      if (in.is_branch || in.writes_pc || in.is_call || in.cond != Cond::AL) break;
      // Must come before the switch: CMP sets the flags again when both operands are known, and no
      // other case does.
      if (in.set_flags) p.flags = {};
      auto set = [&](uint8_t reg, Reg value) {
        if (reg <= 14) p.r[reg] = value;
      };
      auto unknown = [&](uint8_t reg) { set(reg, Reg{}); };
      // r15 reads as the instruction address plus 4, rounded down to a word: at 0x1002 that is
      // 0x1004. Literal loads depend on it.
      auto read_rn = [&](uint8_t reg, uint32_t* out) {
        if (reg == 15) {
          *out = (p.pc + 4) & ~3u;
          return true;
        }
        if (reg > 14 || !p.r[reg].known) return false;
        *out = p.r[reg].value;
        return true;
      };

      switch (in.op) {
        case IrOp::AND:
        case IrOp::EOR:
        case IrOp::SUB:
        case IrOp::ADD:
        case IrOp::ORR:
        case IrOp::BIC: {
          uint32_t a = 0, b = 0;
          const bool a_known = read_rn(in.rn, &a);
          const bool b_known = operand2(p, in.op2, &b);
          if (a_known && b_known) {
            // Unsigned arithmetic wraps at 32 bits like the CPU's. The result gets origin 0, since
            // it is no longer a word read from a table.
            uint32_t v = 0;
            switch (in.op) {
              case IrOp::AND:
                v = a & b;
                break;
              case IrOp::EOR:
                v = a ^ b;
                break;
              case IrOp::SUB:
                v = a - b;
                break;
              case IrOp::ADD:
                v = a + b;
                break;
              case IrOp::ORR:
                v = a | b;
                break;
              default:
                v = a & ~b;
                break;
            }
            set(in.rd, Reg{true, v, 0});
          } else if (in.op == IrOp::AND && a_known != b_known && in.rd <= 14) {
            // A mask of a few bits selects among a few values: follow each.
            const uint32_t mask = a_known ? a : b;
            // Four bits give at most 16 values, so 15 forks besides this path.
            if (mask <= 0xFF && __builtin_popcount(mask) <= 4) {
              // Steps through the nonzero subsets of mask, largest first. For 0x0A: 10, then 9 &
              // 10 = 8, then 7 & 10 = 2, then 1 & 10 = 0 ends the loop. The current path goes on
              // with 0.
              for (uint32_t sub = mask; sub != 0; sub = (sub - 1) & mask) {
                Path fork = p;
                fork.r[in.rd] = {true, sub, 0};
                fork.flags = {};
                fork.pc = p.pc + 2;
                pending.push_back(fork);
              }
              p.r[in.rd] = {true, 0, 0};
              p.flags = {};
            } else {
              unknown(in.rd);
            }
          } else {
            unknown(in.rd);
          }
          break;
        }
        case IrOp::MOV: {
          uint32_t v = 0;
          if (!in.op2.is_reg) {
            set(in.rd, Reg{true, in.op2.imm, 0});
          } else if (operand2(p, in.op2, &v)) {
            // A plain register copy keeps the load address, so a handler moved before its veneer
            // call can still lead to its table neighbour. A shift changes the value and drops it.
            const bool plain = in.op2.shift == armv4t::kShiftLsl && in.op2.shift_amount == 0;
            set(in.rd, Reg{true, v, plain ? p.r[in.op2.rm].origin : 0});
          } else {
            unknown(in.rd);
          }
          break;
        }
        case IrOp::CMP: {
          uint32_t a = 0, b = 0;
          if (in.rn <= 14 && p.r[in.rn].known && operand2(p, in.op2, &b)) {
            a = p.r[in.rn].value;
            const uint32_t d = a - b;
            // Carry means no borrow. Comparing 3 with 5 gives d = 0xFFFFFFFE, so n is set and z, c
            // and v are clear: LT and CC hold. Overflow needs operands of different sign and a
            // result whose sign differs from a.
            p.flags = {true, (d >> 31) != 0, d == 0, a >= b, (((a ^ b) & (a ^ d)) >> 31) != 0};
          }
          break;
        }
        case IrOp::TST:
        case IrOp::TEQ:
        case IrOp::CMN:
          break;
        case IrOp::LDR:
        case IrOp::LDRB:
        case IrOp::LDRH:
        case IrOp::LDRSB:
        case IrOp::LDRSH: {
          // Starts unknown, so a load that fails a check below clears rd instead of leaving its
          // old value.
          Reg loaded;
          uint32_t base = 0, offset = 0;
          bool ok = in.mem_pre_index && !in.mem_writeback && read_rn(in.mem_base, &base);
          if (ok && !in.mem_reg_offset) {
            offset = in.mem_offset_imm;
          } else if (ok) {
            ok = in.mem_offset_rm <= 14 && p.r[in.mem_offset_rm].known &&
                 in.mem_offset_shift == armv4t::kShiftLsl;
            if (ok) offset = p.r[in.mem_offset_rm].value << in.mem_offset_amount;
          }
          if (ok) {
            const uint32_t at = in.mem_up ? base + offset : base - offset;
            const uint32_t size = in.op == IrOp::LDR                              ? 4
                                  : (in.op == IrOp::LDRH || in.op == IrOp::LDRSH) ? 2
                                                                                  : 1;
            // Only words in the image have contents known here; anything else, or a misaligned
            // address, stays unknown.
            if (at % size == 0 && in_image(at) && can_read_at(at, size)) {
              uint32_t v = size == 4 ? read_u32(at) : size == 2 ? read_u16(at) : read_u8(at);
              if (in.op == IrOp::LDRSB) v = static_cast<uint32_t>(static_cast<int8_t>(v));
              if (in.op == IrOp::LDRSH) v = static_cast<uint32_t>(static_cast<int16_t>(v));
              loaded = {true, v, in.op == IrOp::LDR ? at : 0};
            }
          }
          set(in.rd, loaded);
          break;
        }
        case IrOp::STR:
          // The destination address isn't looked at, so a known value counts even when the place
          // it is stored is unknown.
          if (!in.mem_writeback && in.rd <= 14 && p.r[in.rd].known) harvest_stored_callback(p.r[in.rd].value);
          break;
        case IrOp::STRB:
        case IrOp::STRH:
          break;
        case IrOp::LDM:
          // Block loads aren't read; each listed register just becomes unknown, and so does a base
          // that is written back.
          for (uint8_t r = 0; r <= 14; ++r) {
            if (in.blk_list & (1u << r)) unknown(r);
          }
          if (in.blk_writeback) unknown(in.blk_base);
          break;
        case IrOp::STM:
          if (in.blk_writeback) unknown(in.blk_base);
          break;
        case IrOp::MUL:
          if (in.rm <= 14 && in.rs <= 14 && p.r[in.rm].known && p.r[in.rs].known) {
            set(in.rd, Reg{true, p.r[in.rm].value * p.r[in.rs].value, 0});
          } else {
            unknown(in.rd);
          }
          break;
        default:
          // Operations without a case lose their destination, so no old value outlives a write the
          // run doesn't model.
          unknown(in.rd);
          break;
      }
      // A break inside the switch lands here and the path goes on; the breaks before the switch
      // leave the loop and end it.
      p.pc += 2;
    }
  }
}

}  // namespace korvane
