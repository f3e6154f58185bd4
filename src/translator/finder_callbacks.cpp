// Callback discovery: the harvesters that turn stored pointers, literal
// pointers and tables of pointers into tentative Thumb (or ARM) seeds, the
// two small abstract interpreters that judge candidates (the effects of a
// call on its caller, the RAM objects a routine stores into), and the scan
// of the whole image for registered handlers before the first trace.
//
// Everything here but the first step of `harvest_aot_reference` acts only
// inside the callback window; with the window empty the finder's results are
// those of a build without callback discovery.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "base/memory_map.h"
#include "translator/function_finder.h"

namespace korvane {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;

namespace {

constexpr uint32_t kRamStart = korvane::base::kWorkRamPages.begin;

bool in_ram(uint32_t v) { return korvane::base::in_work_ram(v); }

bool is_data_processing(IrOp op) { return op >= IrOp::AND && op <= IrOp::MVN; }
bool is_compare(IrOp op) { return op == IrOp::TST || op == IrOp::TEQ || op == IrOp::CMP || op == IrOp::CMN; }
bool is_single_load(IrOp op) {
  return op == IrOp::LDR || op == IrOp::LDRB || op == IrOp::LDRH || op == IrOp::LDRSB || op == IrOp::LDRSH;
}
bool is_single_store(IrOp op) { return op == IrOp::STR || op == IrOp::STRB || op == IrOp::STRH; }
// Whether an instruction transfers control: the decoders mark branches with
// `is_branch` and other writes of R15 with `writes_pc`.
bool transfers(const Instr& in) { return in.is_branch || in.writes_pc; }
bool is_unshifted_register(const armv4t::Op2& op2) {
  return op2.is_reg && !op2.shift_by_reg && op2.shift == armv4t::kShiftLsl && op2.shift_amount == 0;
}
}  // namespace

// ---------------------------------------------------------------------------
// Harvesters

bool FunctionFinder::issue_callback_seed(uint32_t address, CpuMode mode, bool count) {
  if (!issued_callback_keys_.insert(function_key(address, mode)).second) return false;
  FunctionSeed seed;
  seed.address = address;
  seed.mode = mode;
  seed.tentative = true;
  callback_seeds_.push_back(std::move(seed));
  if (count) ++counters_.callback_seeds;
  return true;
}

void FunctionFinder::note_relative_call_offset(uint32_t offset) {
  if (relative_call_offsets_.insert(offset).second) relative_callbacks_pending_ = true;
}

bool FunctionFinder::is_thumb_callback_leaf(uint32_t address) const {
  if ((address & 1) != 0 || address < callback_window_start || !fits_callback_window(address, 2))
    return false;
  // Handlers of this shape are reached by every path of a short routine,
  // so each path is walked; only forward branches keep the walk finite.
  std::vector<uint32_t> stack{address};
  std::set<uint32_t> visited;
  bool returns = false;
  const uint64_t limit = static_cast<uint64_t>(address) + 64;
  while (!stack.empty()) {
    const uint32_t x = stack.back();
    stack.pop_back();
    if (!visited.insert(x).second) continue;
    if (static_cast<uint64_t>(x) + 2 > limit || !fits_callback_window(x, 2) || !can_read_at(x, 2) ||
        addr_in_data_range(x))
      return false;
    const Instr in = armv4t::ThumbDecoder::decode(read_u16(x), x);
    if (in.is_undefined || in.is_call || in.op == IrOp::SWI) return false;
    if (in.op == IrOp::BX) {
      if (in.rm != 14) return false;
      returns = true;
      continue;
    }
    if (in.op == IrOp::B) {
      if (in.target <= x) return false;
      stack.push_back(in.target);
      if (in.cond != Cond::AL) stack.push_back(x + 2);
      continue;
    }
    if (transfers(in) || in.op > IrOp::MUL) return false;
    if ((is_data_processing(in.op) && in.op != IrOp::RSC) || in.op == IrOp::MUL) {
      if (!is_compare(in.op) && in.rd > 3 && in.rd != 12) return false;
    } else if (is_single_load(in.op) || is_single_store(in.op)) {
      if (is_single_load(in.op) && in.rd > 3 && in.rd != 12) return false;
      if (in.mem_writeback || in.mem_base == 13) return false;
    } else {
      return false;
    }
    stack.push_back(x + 2);
  }
  return returns;
}

void FunctionFinder::harvest_stored_callback(uint32_t value) {
  if (!callback_window_active() || (value & 1) == 0) return;
  const uint32_t entry = value & ~1u;
  if (!in_callback_window(entry) || !in_image(entry) || addr_in_data_range(entry)) return;
  if (issued_callback_keys_.count(function_key(entry, CpuMode::Thumb)) != 0) return;
  if ((fits_callback_window(entry, 12) && is_thumb_function_start(entry)) || is_thumb_callback_leaf(entry))
    issue_callback_seed(entry, CpuMode::Thumb, true);
}

void FunctionFinder::harvest_aot_reference(uint32_t value) {
  // A literal or pc-relative address that lands on a Thumb PUSH {..., lr}
  // is the usual way a Thumb function is handed out as a pointer.
  const uint32_t start = value & ~1u;
  if (!callback_window_active()) {
    if (is_thumb_function_start(start)) issue_callback_seed(start, CpuMode::Thumb, true);
    return;
  }
  if (start >= callback_window_start && fits_callback_window(start, 12) && is_thumb_function_start(start))
    issue_callback_seed(start, CpuMode::Thumb, true);

  // The constant may also be the address of a table of code addresses.
  if ((value & 3) != 0 || !in_image(value)) return;
  if (!referenced_words_.insert(value).second) return;
  relative_callbacks_pending_ = true;

  struct Entry {
    uint32_t word;
    uint32_t target;
  };
  std::vector<Entry> entries;
  for (uint64_t w = value; w < static_cast<uint64_t>(value) + 4096; w += 4) {
    const uint32_t at = static_cast<uint32_t>(w);
    if (w > 0xFFFFFFFCull || !can_read_at(at, 4)) break;
    const uint32_t word = read_u32(at);
    if ((word & 1) == 0 && (word & 3) != 0) break;
    const uint32_t target = word & ~1u;
    if (!in_callback_window(target)) break;
    entries.push_back({word, target});
  }
  if (entries.size() < 2) return;

  std::set<uint32_t> all, thumb_candidates, thumb_prologues, arm_prologues;
  for (const Entry& e : entries) {
    all.insert(e.target);
    if ((e.word & 1) != 0 && looks_like_code(e.target, CpuMode::Thumb, true))
      thumb_candidates.insert(e.target);
    if (is_thumb_function_start(e.target)) {
      thumb_prologues.insert(e.target);
    } else if (is_arm_func_prologue(e.target) && looks_like_code(e.target, CpuMode::Arm, true)) {
      arm_prologues.insert(e.target);
    }
  }
  enum class Modes { PerEntry, AllThumb, AllArm, None };
  const size_t n = all.size();
  Modes modes = Modes::None;
  if (thumb_candidates.size() >= 2 && 2 * thumb_candidates.size() >= n) {
    modes = Modes::PerEntry;
  } else if (thumb_prologues.size() >= 2) {
    if (2 * thumb_prologues.size() >= n && arm_prologues.empty()) modes = Modes::AllThumb;
  } else if (arm_prologues.size() >= 2 && 2 * arm_prologues.size() >= n && thumb_prologues.empty()) {
    modes = Modes::AllArm;
  }
  if (modes == Modes::None) return;

  bool issued_any = false;
  for (const Entry& e : entries) {
    const CpuMode mode = modes == Modes::AllThumb ? CpuMode::Thumb
                         : modes == Modes::AllArm ? CpuMode::Arm
                         : (e.word & 1) != 0      ? CpuMode::Thumb
                                                  : CpuMode::Arm;
    if (!looks_like_code(e.target, mode, true)) continue;
    if (mode == CpuMode::Arm && !is_arm_func_prologue(e.target)) continue;
    if (!issue_callback_seed(e.target, mode, false)) continue;
    issued_any = true;
    const bool prologue =
        mode == CpuMode::Thumb ? is_thumb_func_prologue(e.target) : is_arm_func_prologue(e.target);
    ++(prologue ? counters_.table_seeds_with_prologue : counters_.table_seeds_without_prologue);
  }
  if (issued_any) ++counters_.tables_harvested;
}

void FunctionFinder::harvest_relative_callbacks() {
  if (!relative_callbacks_pending_) return;
  relative_callbacks_pending_ = false;
  if (!callback_window_active()) return;
  // Tables of offsets from their own address, called through a veneer:
  // offset 0 of a real table names a function, and so do others.
  if (relative_call_offsets_.count(0) == 0 || relative_call_offsets_.size() < 2) return;
  for (const uint32_t table : referenced_words_) {
    if (!can_read_at(table, 4)) continue;
    const uint32_t first = table + read_u32(table);
    if ((first & 1) == 0) continue;
    const uint32_t first_entry = first & ~1u;
    if (first_entry < callback_window_start || !fits_callback_window(first_entry, 12) ||
        !is_thumb_function_start(first_entry))
      continue;
    std::set<uint32_t> functions;
    std::vector<uint32_t> targets;
    for (const uint32_t offset : relative_call_offsets_) {
      const uint32_t at = table + offset;
      if (!can_read_at(at, 4)) continue;
      const uint32_t t = table + read_u32(at);
      if ((t & 1) == 0) continue;
      const uint32_t u = t & ~1u;
      if (!in_callback_window(u)) continue;
      if (fits_callback_window(u, 12) && is_thumb_function_start(u)) {
        functions.insert(u);
        targets.push_back(u);
      } else if (can_read_at(u, 2) && read_u16(u) == 0x4770) {
        targets.push_back(u);  // a bare "bx lr": a handler that does nothing
      }
    }
    if (functions.size() < 2) continue;
    for (const uint32_t u : targets) issue_callback_seed(u, CpuMode::Thumb, true);
  }
}

// ---------------------------------------------------------------------------
// Call effects

namespace {

// Symbolic values of the call-effects run.
constexpr uint32_t kUnknown = 0xFFFFFFFF;
constexpr uint32_t kEntrySp = 0x10000;
constexpr uint32_t kStackLow = 0xF000;
constexpr uint32_t kStackHigh = 0x11000;
constexpr int kEffectsSteps = 2048;
constexpr uint32_t kEffectsWindow = 4096;
constexpr size_t kEffectsSlots = 128;
constexpr uint32_t kEffectsDepth = 11;

bool is_stack_address(uint32_t v) { return v >= kStackLow && v <= kStackHigh; }

struct EffectsState {
  uint32_t pc = 0;
  bool thumb = false;
  uint32_t r[16] = {};
  std::map<int32_t, uint32_t> stack;

  std::vector<uint32_t> signature(uint32_t width) const {
    std::vector<uint32_t> sig;
    sig.reserve(2 + 16 + 2 * stack.size());
    sig.push_back(pc);
    sig.push_back(width);
    sig.insert(sig.end(), r, r + 16);
    for (const auto& [offset, value] : stack) {
      sig.push_back(static_cast<uint32_t>(offset));
      sig.push_back(value);
    }
    return sig;
  }
  bool at_return(uint32_t lr_copy) const { return lr_copy == 14 && r[13] == kEntrySp; }
};

}  // namespace

FunctionFinder::ThumbCallEffects FunctionFinder::thumb_call_effects(uint32_t address, CpuMode mode,
                                                                    uint32_t depth) {
  const uint64_t key = function_key(address, mode);
  if (auto it = call_effects_.find(key); it != call_effects_.end()) return it->second;
  const ThumbCallEffects failed{};
  const bool thumb_entry = mode == CpuMode::Thumb;
  if (depth > kEffectsDepth) return failed;
  if (thumb_entry ? (address & 1) != 0 : (address & 3) != 0) return failed;
  if (!in_image(address) || !can_read_at(address, 2) || addr_in_data_range(address)) return failed;
  // A function that (indirectly) calls itself cannot be judged from the
  // effects of its own calls.
  if (!call_effects_in_progress_.insert(key).second) return failed;

  ThumbCallEffects result{true, 0xFFFF, false};
  bool returned = false;
  bool fail = false;
  int steps = kEffectsSteps;
  std::set<std::vector<uint32_t>> visited;
  std::vector<EffectsState> work;
  {
    EffectsState s;
    s.pc = address;
    s.thumb = thumb_entry;
    for (uint32_t i = 0; i < 16; ++i) s.r[i] = i;
    s.r[13] = kEntrySp;
    work.push_back(std::move(s));
  }

  auto take_return = [&](const EffectsState& s) {
    uint16_t mask = 0;
    for (uint32_t n = 0; n <= 12; ++n) {
      if (s.r[n] == n) mask |= static_cast<uint16_t>(1u << n);
    }
    if (s.r[13] == kEntrySp) mask |= 1u << 13;
    if (s.r[14] == 14) mask |= 1u << 14;
    result.preserved &= mask;
    returned = true;
  };
  auto set_reg = [](EffectsState& s, uint8_t reg, uint32_t value) {
    if (reg < 16) s.r[reg] = value;
  };

  while (!work.empty() && !fail) {
    EffectsState s = std::move(work.back());
    work.pop_back();
    bool path_ends = false;
    while (!path_ends && !fail) {
      if (steps == 0) {
        fail = true;
        break;
      }
      --steps;
      const uint32_t width = s.thumb ? 2 : 4;
      if (s.pc < address ||
          static_cast<uint64_t>(s.pc) + width > static_cast<uint64_t>(address) + kEffectsWindow ||
          !can_read_at(s.pc, width) || addr_in_data_range(s.pc) || s.stack.size() > kEffectsSlots) {
        fail = true;
        break;
      }
      if (!visited.insert(s.signature(width)).second) break;
      const Instr in = s.thumb ? armv4t::ThumbDecoder::decode(read_u16(s.pc), s.pc)
                               : armv4t::ArmDecoder::decode(read_u32(s.pc), s.pc);
      if (in.is_undefined || in.op == IrOp::SWI) {
        fail = true;
        break;
      }
      uint32_t next = s.pc + width;

      if (in.op == IrOp::B) {
        EffectsState taken = s;
        taken.pc = in.target;
        work.push_back(std::move(taken));
        if (in.cond == Cond::AL) break;
        s.pc = next;
        continue;
      }
      if (!s.thumb && in.cond != Cond::AL) {
        EffectsState skipped = s;
        skipped.pc = next;
        work.push_back(std::move(skipped));
      }

      switch (in.op) {
        case IrOp::BX:
          if (s.thumb && in.rm == 15) {
            // "bx pc" continues in ARM state at the next word.
            s.thumb = false;
            next = (s.pc + 4) & ~3u;
          } else if (s.at_return(s.r[in.rm])) {
            take_return(s);
            path_ends = true;
          } else {
            fail = true;
          }
          break;
        case IrOp::BL_HI:
        case IrOp::BL: {
          uint32_t target = in.target;
          if (in.op == IrOp::BL_HI) {
            if (!can_read_at(s.pc + 2, 2)) {
              fail = true;
              break;
            }
            const Instr lo = armv4t::ThumbDecoder::decode(read_u16(s.pc + 2), s.pc + 2);
            if (lo.op != IrOp::BL_LO) {
              fail = true;
              break;
            }
            target = (in.target + lo.imm) & ~1u;
            next = s.pc + 4;
          }
          const bool sp_known = is_stack_address(s.r[13]);
          const int32_t sp_offset = static_cast<int32_t>(s.r[13] - kEntrySp);
          const ThumbCallEffects callee =
              thumb_call_effects(target, s.thumb ? CpuMode::Thumb : CpuMode::Arm, depth + 1);
          if (!callee.ok) {
            fail = true;
            break;
          }
          for (uint32_t n = 0; n <= 13; ++n) {
            if ((callee.preserved & (1u << n)) == 0) s.r[n] = kUnknown;
          }
          s.r[14] = kUnknown;
          if (callee.writes_caller_stack) {
            for (auto& [offset, value] : s.stack) {
              if (!sp_known || offset >= sp_offset) value = kUnknown;
            }
            result.writes_caller_stack = true;
          }
          break;
        }
        case IrOp::MOV:
        case IrOp::ADD:
        case IrOp::SUB: {
          uint32_t value = kUnknown;
          if (in.op == IrOp::MOV) {
            if (is_unshifted_register(in.op2)) value = s.r[in.op2.rm];
          } else if (in.rn < 16 && is_stack_address(s.r[in.rn]) && !in.op2.is_reg) {
            value = in.op == IrOp::ADD ? s.r[in.rn] + in.op2.imm : s.r[in.rn] - in.op2.imm;
            if (!is_stack_address(value)) value = kUnknown;
          }
          if (in.rd == 15) {
            if (s.at_return(value)) {
              take_return(s);
              path_ends = true;
            } else {
              fail = true;
            }
          } else {
            set_reg(s, in.rd, value);
          }
          break;
        }
        case IrOp::TST:
        case IrOp::TEQ:
        case IrOp::CMP:
        case IrOp::CMN:
          break;
        case IrOp::LDR:
        case IrOp::STR:
        case IrOp::LDRB:
        case IrOp::STRB:
        case IrOp::LDRH:
        case IrOp::STRH:
        case IrOp::LDRSB:
        case IrOp::LDRSH: {
          const bool load = is_single_load(in.op);
          const uint32_t size = armv4t::transfer_bytes(in.op);
          const uint32_t base = s.r[in.mem_base];
          if (load && in.rd == 15) {
            fail = true;  // a jump through memory: no return the run can recognise
            break;
          }
          if (is_stack_address(base)) {
            if (in.mem_reg_offset || in.mem_writeback || !in.mem_pre_index) {
              fail = true;
              break;
            }
            const int32_t offset = static_cast<int32_t>(base - kEntrySp) +
                                   (in.mem_up ? static_cast<int32_t>(in.mem_offset_imm)
                                              : -static_cast<int32_t>(in.mem_offset_imm));
            if (load) {
              uint32_t value = kUnknown;
              if (size == 4 && offset % 4 == 0) {
                auto it = s.stack.find(offset);
                if (it != s.stack.end()) value = it->second;
              }
              s.r[in.rd] = value;
            } else {
              for (auto it = s.stack.lower_bound(offset - 3);
                   it != s.stack.end() && it->first < offset + (int32_t)size; ++it)
                it->second = kUnknown;
              if (size == 4 && offset % 4 == 0) s.stack[offset] = s.r[in.rd];
              if (offset >= 0) result.writes_caller_stack = true;
            }
          } else {
            if (load) s.r[in.rd] = kUnknown;
            if (in.mem_writeback) s.r[in.mem_base] = kUnknown;
          }
          break;
        }
        case IrOp::LDM:
        case IrOp::STM: {
          const bool load = in.op == IrOp::LDM;
          if (in.blk_base > 14 || in.blk_list == 0 ||
              (in.blk_writeback && (in.blk_list & (1u << in.blk_base)))) {
            fail = true;
            break;
          }
          const uint32_t base = s.r[in.blk_base];
          const uint32_t count = static_cast<uint32_t>(__builtin_popcount(in.blk_list));
          if (!is_stack_address(base)) {
            if (load && (in.blk_list & 0x8000)) {
              fail = true;
              break;
            }
            if (load) {
              for (uint32_t n = 0; n < 16; ++n) {
                if (in.blk_list & (1u << n)) s.r[n] = kUnknown;
              }
            }
            if (in.blk_writeback) s.r[in.blk_base] = kUnknown;
            break;
          }
          int32_t lowest = static_cast<int32_t>(base - kEntrySp);
          if (in.blk_up) {
            lowest += in.blk_pre_index ? 4 : 0;
          } else {
            lowest +=
                in.blk_pre_index ? -4 * static_cast<int32_t>(count) : 4 - 4 * static_cast<int32_t>(count);
          }
          int32_t slot = lowest;
          for (uint32_t n = 0; n < 16; ++n) {
            if ((in.blk_list & (1u << n)) == 0) continue;
            if (load) {
              auto it = s.stack.find(slot);
              s.r[n] = it != s.stack.end() ? it->second : kUnknown;
            } else {
              s.stack[slot] = s.r[n];
              if (slot >= 0) result.writes_caller_stack = true;
            }
            slot += 4;
          }
          if (in.blk_writeback) s.r[in.blk_base] = in.blk_up ? base + 4 * count : base - 4 * count;
          if (load && (in.blk_list & 0x8000)) {
            if (s.at_return(s.r[15])) {
              take_return(s);
              path_ends = true;
            } else {
              fail = true;
            }
          }
          break;
        }
        case IrOp::MSR:
          break;
        default:
          if (transfers(in) || in.is_call) {
            fail = true;
            break;
          }
          set_reg(s, in.rd, kUnknown);
          if (in.op == IrOp::UMULL || in.op == IrOp::UMLAL || in.op == IrOp::SMULL || in.op == IrOp::SMLAL)
            set_reg(s, in.rn, kUnknown);
          break;
      }
      if (path_ends || fail) break;
      s.pc = next;
    }
  }
  if (fail || !returned) result = failed;
  call_effects_[key] = result;
  call_effects_in_progress_.erase(key);
  return result;
}

std::vector<uint32_t> FunctionFinder::thumb_ram_store_roots(uint32_t address) const {
  if ((address & 1) != 0 || !in_callback_window(address)) return {};
  struct Fact {
    bool known = false;
    uint32_t value = 0;
    uint32_t root = 0;
  };
  Fact facts[15];
  std::set<uint32_t> roots;
  for (uint32_t i = 0; i < 32; ++i) {
    const uint32_t d = address + 2 * i;
    if (!fits_callback_window(d, 2) || !can_read_at(d, 2) || addr_in_data_range(d)) break;
    const Instr in = armv4t::ThumbDecoder::decode(read_u16(d), d);
    if (in.is_undefined || transfers(in) || in.is_call || in.op == IrOp::LDM || in.op == IrOp::SWI) break;
    auto clear = [&](uint8_t reg) {
      if (reg <= 14) facts[reg] = {};
    };
    if (in.op == IrOp::MOV) {
      if (!in.op2.is_reg) {
        if (in.rd <= 14) facts[in.rd] = {true, in.op2.imm, 0};
      } else if (is_unshifted_register(in.op2)) {
        if (in.rd <= 14) facts[in.rd] = in.op2.rm <= 14 ? facts[in.op2.rm] : Fact{};
      } else {
        clear(in.rd);
      }
    } else if (is_single_load(in.op)) {
      if (in.op == IrOp::LDR && in.mem_base == 15 && !in.mem_reg_offset && !in.mem_writeback) {
        const uint32_t pool = (d + 4) & ~3u;
        const uint32_t at = in.mem_up ? pool + in.mem_offset_imm : pool - in.mem_offset_imm;
        if (can_read_at(at, 4) && in.rd <= 14) {
          const uint32_t v = read_u32(at);
          facts[in.rd] = {true, v, in_ram(v) ? v : 0};
        } else {
          clear(in.rd);
        }
      } else {
        clear(in.rd);
      }
    } else if (in.op == IrOp::ADD || in.op == IrOp::SUB) {
      bool have = false;
      uint32_t operand = 0;
      if (!in.op2.is_reg) {
        have = true;
        operand = in.op2.imm;
      } else if (is_unshifted_register(in.op2) && in.op2.rm <= 14 && facts[in.op2.rm].known &&
                 facts[in.op2.rm].root == 0) {
        have = true;
        operand = facts[in.op2.rm].value;
      }
      if (in.rn <= 14 && facts[in.rn].known && have && in.rd <= 14) {
        const Fact rn = facts[in.rn];
        const uint32_t v = in.op == IrOp::ADD ? rn.value + operand : rn.value - operand;
        facts[in.rd] = {true, v, in_ram(v) ? rn.root : 0};
      } else {
        clear(in.rd);
      }
    } else if (is_single_store(in.op)) {
      if (in.mem_writeback || !in.mem_pre_index || in.mem_base > 14) break;
      bool usable = false;
      uint32_t offset = 0;
      if (!in.mem_reg_offset) {
        usable = true;
        offset = in.mem_offset_imm;
      } else if (in.mem_offset_rm < 15 && facts[in.mem_offset_rm].known && in.mem_offset_amount == 0 &&
                 in.mem_offset_shift == armv4t::kShiftLsl) {
        usable = true;
        offset = facts[in.mem_offset_rm].value;
      }
      const Fact base = facts[in.mem_base];
      if (base.known && usable && base.root != 0) {
        const int64_t at =
            in.mem_up ? static_cast<int64_t>(base.value) + offset : static_cast<int64_t>(base.value) - offset;
        const uint32_t size = armv4t::transfer_bytes(in.op);
        if (at >= kRamStart && at + size <= korvane::base::kWorkRamPages.end && at % size == 0)
          roots.insert(base.root);
      }
    } else if (in.op == IrOp::STM) {
      if (in.blk_base == 13 && in.blk_pre_index && !in.blk_up && in.blk_writeback) {
        facts[13] = {};
      } else {
        break;
      }
    } else if (!is_compare(in.op)) {
      clear(in.rd);
    }
  }
  return {roots.begin(), roots.end()};
}

// ---------------------------------------------------------------------------
// Referenced callback tables

std::vector<FunctionSeed> FunctionFinder::collect_referenced_callback_seeds() {
  std::vector<FunctionSeed> out;
  if (!callback_window_active()) return out;

  std::unordered_set<uint64_t> known_keys;
  for (const FunctionSeed& s : seeds_) known_keys.insert(function_key(s.address, s.mode));
  std::set<uint32_t> thumb_pointer_targets, words_seen, ram_handler_slots, table_store_roots,
      accepted_handlers, deferred_addresses;
  std::unordered_map<uint32_t, uint32_t> leaf_slots;

  auto leaf_slot = [&](uint32_t x) {
    auto it = leaf_slots.find(x);
    if (it != leaf_slots.end()) return it->second;
    uint32_t slot = 0;
    if (!is_thumb_ram_leaf(x, &slot)) slot = 0;
    leaf_slots.emplace(x, slot);
    return slot;
  };
  auto make_seed = [](uint32_t x) {
    FunctionSeed seed;
    seed.address = x;
    seed.mode = CpuMode::Thumb;
    seed.tentative = true;
    return seed;
  };
  auto issue = [&](uint32_t x) {
    const uint64_t key = function_key(x, CpuMode::Thumb);
    if (!known_keys.insert(key).second) return;
    out.push_back(make_seed(x));
    issued_callback_keys_.insert(key);
    ++counters_.callback_seeds;
  };
  auto register_entry = [&](uint32_t x) {
    for (const uint32_t root : thumb_ram_store_roots(x)) table_store_roots.insert(root);
    issue(x);
  };
  auto defer = [&](uint32_t x) {
    if (known_keys.count(function_key(x, CpuMode::Thumb)) != 0) return;
    if (deferred_addresses.insert(x).second) deferred_callback_seeds_.push_back(make_seed(x));
  };
  auto image_word = [&](uint64_t offset) {
    const uint8_t* p = image_ + offset;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  };
  auto window_from = [&](uint32_t x, uint32_t room) {
    return x >= callback_window_start && fits_callback_window(x, room);
  };

  // Phase 1: every pointer word of the image, as a pointer and as a table.
  for (uint64_t offset = 0; offset + 4 <= size_; offset += 4) {
    const uint32_t x = image_word(offset);
    if ((x & 1) != 0 && in_callback_window(x & ~1u)) thumb_pointer_targets.insert(x & ~1u);
    if ((x & 3) != 0 || !in_image(x) || !words_seen.insert(x).second) continue;
    const uint32_t table = x;
    const DataRange* range = find_data_range(table);
    const bool big_data =
        range != nullptr && static_cast<uint64_t>(range->end) >= static_cast<uint64_t>(table) + 8;
    const uint32_t n = (!in_callback_window(table) || big_data) ? 2 : 4;

    if (n == 4 && can_read_at(table, 32)) {
      // Pairs of a setter routine (a RAM leaf) and the handler it installs.
      std::set<uint32_t> setters, handlers, second_leaves, pair_slots;
      bool complete = true;
      for (uint32_t k = 0; k < 4 && complete; ++k) {
        const uint32_t h = read_u32(table + 8 * k);
        const uint32_t l = read_u32(table + 8 * k + 4);
        if (h == 0 && l == 0) continue;
        const uint32_t hh = h & ~1u;
        const uint32_t ll = l & ~1u;
        if ((h & 1) == 0 || (l & 1) == 0 || !in_callback_window(hh) || !window_from(ll, 12) ||
            leaf_slot(hh) == 0) {
          complete = false;
          break;
        }
        setters.insert(hh);
        pair_slots.insert(leaf_slot(hh));
        if (is_thumb_function_start(ll)) {
          handlers.insert(ll);
        } else if (leaf_slot(ll) != 0) {
          second_leaves.insert(ll);
          pair_slots.insert(leaf_slot(ll));
        } else {
          complete = false;
        }
      }
      if (complete && setters.size() >= 2 && handlers.size() >= 2) {
        ++counters_.callback_tables;
        ram_handler_slots.insert(pair_slots.begin(), pair_slots.end());
        for (const uint32_t a : setters) register_entry(a);
        for (const uint32_t a : handlers) register_entry(a);
        for (const uint32_t a : second_leaves) register_entry(a);
      }
    }

    if (!can_read_at(table, n * 4)) continue;
    uint32_t targets[4] = {};
    bool prologue[4] = {};
    uint32_t slots[4] = {};
    bool good = true;
    for (uint32_t i = 0; i < n && good; ++i) {
      const uint32_t e = read_u32(table + 4 * i);
      const uint32_t t = e & ~1u;
      if ((e & 1) == 0 || !in_callback_window(t) || !fits_callback_window(t, 12) ||
          !looks_like_code(t, CpuMode::Thumb, true)) {
        good = false;
        break;
      }
      targets[i] = t;
      prologue[i] = is_thumb_func_prologue(t);
      if (!prologue[i]) slots[i] = leaf_slot(t);
    }
    if (!good || targets[0] == targets[1]) continue;
    const bool pair_ok =
        (prologue[0] && (prologue[1] || slots[1] != 0)) || (!prologue[0] && prologue[1] && slots[0] != 0);
    if (!pair_ok) continue;
    if (n == 4) {
      const std::set<uint32_t> distinct(targets, targets + 4);
      if (!(prologue[0] && prologue[1] && prologue[2] && prologue[3]) || distinct.size() != 4) continue;
    }
    ++counters_.callback_tables;
    for (uint32_t i = 0; i < n; ++i) {
      if (slots[i] != 0) ram_handler_slots.insert(slots[i]);
    }
    for (uint32_t i = 0; i < n; ++i) register_entry(targets[i]);
  }

  // Phase 1.5: a setter followed by the handler it installs.
  if (!ram_handler_slots.empty() && size_ >= 8) {
    for (uint64_t offset = 0; offset + 8 <= size_; offset += 4) {
      const uint32_t w1 = image_word(offset);
      const uint32_t w2 = image_word(offset + 4);
      if ((w1 & 1) == 0 || (w2 & 1) == 0) continue;
      const uint32_t e = w1 & ~1u;
      const uint32_t f = w2 & ~1u;
      if (e == f || !in_callback_window(e) || !window_from(f, 12) || !is_thumb_function_start(f)) continue;
      const uint32_t slot = leaf_slot(e);
      if (slot == 0 || ram_handler_slots.count(slot) == 0) continue;
      issue(e);
      issue(f);
    }
  }

  // Phase 2: pointers to routines that work on the objects the accepted
  // tables' entries store into.
  for (const uint32_t x : thumb_pointer_targets) {
    const uint32_t slot = leaf_slot(x);
    if (slot != 0 && ram_handler_slots.count(slot) != 0) issue(x);
    bool shares_root = false;
    for (const uint32_t root : thumb_ram_store_roots(x)) shares_root |= table_store_roots.count(root) != 0;
    if (shares_root && (is_thumb_callback_leaf(x) || (is_thumb_function_start(x) && well_behaved(x)))) {
      accepted_handlers.insert(x);
      defer(x);
    }
  }

  // Phase 3: the word after an accepted handler's pointer.
  if (!accepted_handlers.empty()) {
    for (uint64_t offset = 0; offset + 8 <= size_; offset += 4) {
      const uint32_t w1 = image_word(offset);
      const uint32_t w2 = image_word(offset + 4);
      if ((w1 & 1) == 0 || w1 == w2 || (w2 & 1) == 0 || accepted_handlers.count(w1 & ~1u) == 0) continue;
      const uint32_t g = w2 & ~1u;
      if (!window_from(g, 2) || addr_in_data_range(g)) continue;
      if (is_thumb_callback_leaf(g)) {
        defer(g);
      } else if (can_read_at(g, 2) && (read_u16(g) >> 8) == 0xB5 &&
                 looks_like_code(g, CpuMode::Thumb, true) && well_behaved(g)) {
        defer(g);
      }
    }
  }

  // Phase 4: a function beside a leaf that stores into one of its objects.
  if (!ram_handler_slots.empty() && table_store_roots.size() >= 2) {
    for (uint64_t offset = 0; offset + 8 <= size_; offset += 4) {
      const uint32_t w1 = image_word(offset);
      const uint32_t w2 = image_word(offset + 4);
      if ((w1 & 1) == 0 || (w2 & 1) == 0 || w1 == w2) continue;
      const uint32_t g = w1 & ~1u;
      const uint32_t l = w2 & ~1u;
      if (!window_from(g, 12) || addr_in_data_range(g) || !window_from(l, 2)) continue;
      if (!is_thumb_function_start(g)) continue;
      const uint32_t m = leaf_slot(l);
      if (m == 0 || ram_handler_slots.count(m) == 0) continue;
      const std::vector<uint32_t> roots = thumb_ram_store_roots(g);
      if (!std::binary_search(roots.begin(), roots.end(), m)) continue;
      size_t shared = 0;
      for (const uint32_t root : roots) shared += table_store_roots.count(root);
      if (shared <= 1) continue;
      defer(g);
      issue(l);
    }
  }
  return out;
}

}  // namespace korvane
