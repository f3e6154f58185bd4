// The function emitter. See function_emitter.h for the scheme it writes.
#include "translator/function_emitter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

#include "armv4t/arm_decoder.h"
#include "armv4t/codegen_ctx.h"
#include "armv4t/flag_liveness.h"
#include "armv4t/instr_text.h"
#include "armv4t/lowering.h"
#include "armv4t/thumb_decoder.h"
#include "base/memory_map.h"

namespace korvane {
namespace {

using armv4t::Cond;
using armv4t::Instr;
using armv4t::IrOp;

constexpr const char* kNativeRegionsIf =
    "#if defined(KORVANE_NATIVE_REGIONS) && defined(__cplusplus) && !defined(GBA_COSIM)\n";

// A call's callee is scanned for its use of LR only where the code is fixed:
// the BIOS and the cartridge windows.
constexpr uint32_t kLinkScanBudget = 256;

// Native regions hold at least this many and at most this many instructions.
constexpr size_t kRegionMin = 4;
constexpr size_t kRegionMax = 8;

// A run charged once holds at least two instructions (one alone gains
// nothing from a second copy) and at most this many, so its cycle bound
// stays small next to the distance between device events: a run whose
// bound does not fit in what is left before the next event takes its
// per-instruction copy from the first stretch that does not fit, and with a
// few hundred cycles between the video unit's events a long run's bound
// misses often. Twelve instructions lose fewer runs to that than they spend
// on the fast tests of more runs.
constexpr size_t kRunMax = 12;

// A run that closes a loop back to its own first instruction may be longer:
// its fast copy goes round the loop without leaving (write_run), so a loop
// body that fits in one run costs one fast test per entry, not one per
// iteration, and the bound of its first stretch is all the entry needs.
constexpr size_t kLoopRunMax = 40;

// The fast copy of a run tests the budget again after a checked instruction
// once the bound since the last test has reached this many cycles.
constexpr uint32_t kStretchCycles = 12;

bool in_scan_window(uint32_t address) {
  return korvane::base::in_bios(address) || korvane::base::in_cartridge(address);
}

uint32_t op_value(IrOp op) { return static_cast<uint32_t>(op); }

bool op_between(IrOp op, IrOp first, IrOp last) {
  return op_value(op) >= op_value(first) && op_value(op) <= op_value(last);
}

bool is_compare(IrOp op) { return op == IrOp::TST || op == IrOp::TEQ || op == IrOp::CMP || op == IrOp::CMN; }
bool is_data_processing(IrOp op) { return op_between(op, IrOp::AND, IrOp::MVN); }
bool is_dp_result(IrOp op) { return is_data_processing(op) && !is_compare(op); }
// MOV and MVN have no first operand; their Rn field means nothing.
bool dp_reads_rn(IrOp op) { return is_data_processing(op) && op != IrOp::MOV && op != IrOp::MVN; }
bool is_store(IrOp op) { return op == IrOp::STR || op == IrOp::STRB || op == IrOp::STRH; }
bool is_load(IrOp op) { return op_between(op, IrOp::LDR, IrOp::LDRSH) && !is_store(op); }
bool is_long_multiply(IrOp op) { return op_between(op, IrOp::UMULL, IrOp::SMLAL); }
bool is_multiply(IrOp op) { return op_between(op, IrOp::MUL, IrOp::SMLAL); }
bool is_swap(IrOp op) { return op == IrOp::SWP || op == IrOp::SWPB; }

bool list_has(uint16_t list, unsigned reg) { return (list >> reg) & 1u; }

// Whether the image holds `size` bytes at guest address `address`.
bool image_holds(uint64_t image_size, uint32_t image_base, uint32_t address, uint32_t size) {
  if (address < image_base) return false;
  const uint64_t offset = address - image_base;
  return offset <= image_size && image_size - offset >= size;
}

uint32_t read_le(const uint8_t* image, uint32_t image_base, uint32_t address, uint32_t size) {
  const uint8_t* p = image + (address - image_base);
  uint32_t value = 0;
  for (uint32_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(p[i]) << (8 * i);
  return value;
}

// The instruction at `load` in the image, decoded as the code at `run`:
// copied code runs elsewhere than the image holds it, and its branch
// targets are those of the run address.
bool decode_at(const uint8_t* image, uint64_t image_size, uint32_t image_base, uint32_t load, uint32_t run,
               bool thumb, Instr* out) {
  const uint32_t size = thumb ? 2 : 4;
  if (!image || !image_holds(image_size, image_base, load, size)) return false;
  const uint32_t raw = read_le(image, image_base, load, size);
  *out = thumb ? armv4t::ThumbDecoder::decode(static_cast<uint16_t>(raw), run)
               : armv4t::ArmDecoder::decode(raw, run);
  return true;
}

// The registers an instruction writes as its result, for the link-copy
// tracking and the idle-loop barrier: up to two (the long multiplies).
struct Destinations {
  int first = -1;
  int second = -1;
};

Destinations destinations(const Instr& in) {
  Destinations d;
  const IrOp op = in.op;
  if (is_dp_result(op) || is_load(op) || op == IrOp::MRS || is_swap(op) || op == IrOp::MUL ||
      op == IrOp::MLA) {
    d.first = in.rd;
  } else if (is_long_multiply(op)) {
    d.first = in.rd;
    d.second = in.rn;
  }
  return d;
}

// Whether the instruction may change register r (as a result, a
// write-back, a loaded list or the link), whatever its condition.
bool may_write(const Instr& in, unsigned r) {
  const Destinations d = destinations(in);
  if (d.first == static_cast<int>(r) || d.second == static_cast<int>(r)) return true;
  const IrOp op = in.op;
  if (op_between(op, IrOp::LDR, IrOp::LDRSH))
    return (in.mem_writeback || !in.mem_pre_index) && in.mem_base == r;
  if (op == IrOp::LDM || op == IrOp::STM)
    return (in.blk_writeback && in.blk_base == r) || (op == IrOp::LDM && list_has(in.blk_list, r));
  if (op == IrOp::BL || op == IrOp::BL_HI || op == IrOp::BL_LO) return r == 14;
  return false;
}

bool writes_r15(const Instr& in) {
  const Destinations d = destinations(in);
  return in.writes_pc || d.first == 15 || d.second == 15;
}

// Whether the instruction reads R14 in the link-register scan's sense.
bool reads_r14(const Instr& in) {
  const IrOp op = in.op;
  if (is_data_processing(op)) {
    if (dp_reads_rn(op) && in.rn == 14) return true;
    if (in.op2.is_reg && (in.op2.rm == 14 || (in.op2.shift_by_reg && in.op2.shift_amount == 14))) return true;
    return false;
  }
  if (is_store(op)) return in.rd == 14 || in.mem_base == 14 || (in.mem_reg_offset && in.mem_offset_rm == 14);
  if (is_load(op)) return in.mem_base == 14 || (in.mem_reg_offset && in.mem_offset_rm == 14);
  if (op == IrOp::LDM || op == IrOp::STM) {
    if (in.blk_base == 14 || in.blk_user_bank) return true;
    return op == IrOp::STM && list_has(in.blk_list, 14);
  }
  if (is_swap(op)) return in.rn == 14 || in.rm == 14;
  if (is_multiply(op)) return in.rd == 14 || in.rn == 14 || in.rs == 14 || in.rm == 14;
  return false;
}

// Whether an unconditional instruction overwrites R14 without reading it.
bool overwrites_r14(const Instr& in) {
  if (in.cond != Cond::AL) return false;
  const IrOp op = in.op;
  if (is_dp_result(op) || is_load(op) || op == IrOp::MRS || is_swap(op)) return in.rd == 14;
  if (op == IrOp::LDM) return in.blk_load && list_has(in.blk_list, 14);
  return false;
}

struct LinkScan {
  const uint8_t* image;
  uint64_t image_size;
  uint32_t image_base;
  bool thumb;
  std::set<uint32_t> visited;
  uint32_t budget = kLinkScanBudget;

  bool dead_at(uint32_t address) {
    address &= ~1u;
    const uint32_t size = thumb ? 2 : 4;
    for (;;) {
      if (visited.count(address)) return true;
      if (budget == 0 || !in_scan_window(address)) return false;
      --budget;
      visited.insert(address);
      Instr in;
      if (!decode_at(image, image_size, image_base, address, address, thumb, &in)) return false;
      if (in.is_undefined || in.op == IrOp::UND) return false;
      const IrOp op = in.op;
      if (op == IrOp::B) {
        if (in.cond == Cond::AL) {
          address = in.target & ~1u;
          continue;
        }
        return dead_at(in.target) && dead_at(address + size);
      }
      if (op == IrOp::BL) return in.cond == Cond::AL;
      if (op == IrOp::BL_HI) return true;
      if (in.writes_pc || op == IrOp::BX || op == IrOp::BL_LO || op == IrOp::SWI ||
          op_value(op) >= op_value(IrOp::MSR))
        return false;
      if (reads_r14(in)) return false;
      if (overwrites_r14(in)) return true;
      address += size;
    }
  }
};

// ---- Locals of a loop's fast copy ----
//
// The fast copy of a run that closes a loop keeps the guest registers it
// names and the CPSR in host locals: "_lrN" for R<N> and "_lf" for the
// CPSR, loaded where the copy is entered and written back to g_cpu before
// anything outside the copy can look at them (a call out of the inline
// paths, a hand-over to the per-instruction copy, the end of the loop).

constexpr uint32_t kCpsrBit = 1u << 16;      // the CPSR in a mask of locals
constexpr uint32_t kPrefetchBit = 1u << 17;  // the prefetch head (RuntimePrefetchLocal)

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The flag helpers whose `_inline` form works on g_cpu.cpsr and whose `_at`
// form takes the word to work on first; the second field: whether it may
// write the flags.
struct FlagHelper {
  const char* name;
  bool writes;
};
constexpr FlagHelper kFlagHelpers[] = {
    {"arm_cond_passes", false},      {"arm_set_nz", true},          {"arm_set_nzc_logic", true},
    {"arm_write_nzcv", true},        {"arm_set_nzcv_add", true},    {"arm_set_nzcv_adc", true},
    {"arm_set_nzcv_sub", true},      {"arm_set_nzcv_sbc", true},    {"arm_write_flags", true},
    {"arm_write_flags_logic", true}, {"arm_write_flags_add", true}, {"arm_write_flags_adc", true},
    {"arm_write_flags_sub", true},   {"arm_write_flags_sbc", true}, {"arm_shifter_carry", true},
    {"arm_shift_lsl", true},         {"arm_shift_lsr", true},       {"arm_shift_asr", true},
    {"arm_shift_ror", true},
};

// What one instruction's fast text does with the locals.
struct LocalUse {
  std::string text;     // the text on the locals
  uint32_t reads = 0;   // registers (bits 0-14) and the CPSR (kCpsrBit) it names
  uint32_t writes = 0;  // ... it may assign
  bool ok = true;       // nothing of g_cpu is left that the locals do not cover
  // The wait-table entries it reads, as "<array>_<page>": each becomes the
  // local "_lw_<array>_<page>".
  std::set<std::string> waits;
};

// Whether text[pos..] starts an assignment (=, +=, |=, ..., not ==).
bool assigns_at(const std::string& text, size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos < text.size() && std::strchr("+-*/|&^", text[pos]) && pos + 1 < text.size() && text[pos + 1] == '=')
    return true;
  if (pos + 2 < text.size() && (text.compare(pos, 3, "<<=") == 0 || text.compare(pos, 3, ">>=") == 0))
    return true;
  return pos < text.size() && text[pos] == '=' && (pos + 1 >= text.size() || text[pos + 1] != '=');
}

// `keep_pc`: a store of R15 (the back edge's, where the copy is left) stays
// on g_cpu.
LocalUse on_locals(const std::string& text, bool keep_pc = false) {
  LocalUse use;
  std::string& out = use.text;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    if (!ident_char(text[pos]) || (pos > 0 && ident_char(text[pos - 1]))) {
      out += text[pos++];
      continue;
    }
    size_t end = pos;
    while (end < text.size() && ident_char(text[end])) ++end;
    const std::string ident = text.substr(pos, end - pos);
    if (ident == "g_cpu") {
      if (text.compare(end, 3, ".R[") == 0) {
        const size_t close = text.find(']', end + 3);
        const std::string digits = close == std::string::npos ? "" : text.substr(end + 3, close - end - 3);
        if (!digits.empty() && digits.size() <= 2 &&
            digits.find_first_not_of("0123456789") == std::string::npos && std::stoul(digits) < 15) {
          const uint32_t r = static_cast<uint32_t>(std::stoul(digits));
          use.reads |= 1u << r;
          if (assigns_at(text, close + 1)) use.writes |= 1u << r;
          out += "_lr" + digits;
          pos = close + 1;
          continue;
        }
        if (keep_pc && digits == "15" && assigns_at(text, close + 1)) {
          out += text.substr(pos, close + 1 - pos);
          pos = close + 1;
          continue;
        }
      } else if (text.compare(end, 5, ".cpsr") == 0 &&
                 (end + 5 >= text.size() || !ident_char(text[end + 5]))) {
        use.reads |= kCpsrBit;
        if (assigns_at(text, end + 5)) use.writes |= kCpsrBit;
        out += "_lf";
        pos = end + 5;
        continue;
      }
      use.ok = false;
      out += ident;
      pos = end;
      continue;
    }
    if (ident == "g_runtime_waits" && text.compare(end, 1, ".") == 0) {
      const size_t open = text.find('[', end);
      const size_t close = open == std::string::npos ? open : text.find(']', open);
      if (close != std::string::npos) {
        const std::string array = text.substr(end + 1, open - end - 1);
        const std::string page = text.substr(open + 1, close - open - 1);
        if ((array == "n16" || array == "s16" || array == "n32" || array == "s32") && !page.empty() &&
            page.size() <= 2 && page.find_first_not_of("0123456789") == std::string::npos) {
          use.waits.insert(array + "_" + page);
          out += "_lw_" + array + "_" + page;
          pos = close + 1;
          continue;
        }
      }
      out += ident;
      pos = end;
      continue;
    }
    if (ident == "runtime_prefetch_adjust_inline" && text.compare(end, 1, "(") == 0) {
      use.reads |= kPrefetchBit;
      use.writes |= kPrefetchBit;
      out += "runtime_prefetch_adjust_at(&_lpf, ";
      pos = end + 1;
      continue;
    }
    if (ident == "cpsr_c" && text.compare(end, 2, "()") == 0) {
      use.reads |= kCpsrBit;
      out += "((_lf >> 29) & 1u)";
      pos = end + 2;
      continue;
    }
    bool renamed = false;
    for (const FlagHelper& h : kFlagHelpers) {
      if (ident != std::string(h.name) + "_inline" || end >= text.size() || text[end] != '(') continue;
      use.reads |= kCpsrBit;
      if (h.writes) use.writes |= kCpsrBit;
      out += std::string(h.name) + "_at(&_lf, ";
      pos = end + 1;
      renamed = true;
      break;
    }
    if (renamed) continue;
    out += ident;
    pos = end;
  }
  return use;
}

// The statements that store the locals of `mask` to g_cpu, or load them.
// `cpsr`: what the CPSR's store takes (the flags computed where they are
// lazy).
std::string store_locals(uint32_t mask, const std::string& ind, const std::string& cpsr = "_lf") {
  std::string out;
  for (uint32_t r = 0; r < 15; ++r)
    if (mask & (1u << r)) out += ind + "g_cpu.R[" + std::to_string(r) + "] = _lr" + std::to_string(r) + ";\n";
  if (mask & kCpsrBit) out += ind + "g_cpu.cpsr = " + cpsr + ";\n";
  if (mask & kPrefetchBit) out += ind + "runtime_prefetch_local_store(&_lpf);\n";
  return out;
}

std::string load_locals(uint32_t mask, const std::string& ind) {
  std::string out;
  for (uint32_t r = 0; r < 15; ++r)
    if (mask & (1u << r)) out += ind + "_lr" + std::to_string(r) + " = g_cpu.R[" + std::to_string(r) + "];\n";
  if (mask & kCpsrBit) out += ind + "_lf = g_cpu.cpsr;\n";
  return out;
}

// The same for the wait-table entries and the prefetch state (code page
// `page`), which only a call can change and so are never stored.
std::string load_tables(const std::set<std::string>& waits, bool prefetch, uint32_t page,
                        const std::string& ind) {
  std::string out;
  for (const std::string& w : waits) {
    const size_t cut = w.find('_');
    out += ind + "_lw_" + w + " = (uint32_t)g_runtime_waits." + w.substr(0, cut) + "[" + w.substr(cut + 1) +
           "];\n";
  }
  if (prefetch) out += ind + "runtime_prefetch_local_load(&_lpf, " + std::to_string(page) + "u);\n";
  return out;
}

// Lazily computed flags in the loop form. The last instruction of a round
// that writes the flags, when it is one of the setters below, leaves only
// its operands in locals ("_lfa", "_lfb", "_lfr", "_lfc") and marks them
// pending ("_lfp"); the conditions after it in the round test those
// operands, and wherever the flags leave the locals (a store to g_cpu) they
// are computed from them. Every other flag access of the round comes after
// an unconditional setter of all four flags (or of all that anything sees
// before they are written again), which writes "_lf" itself and drops the
// pending mark, so no access sees the previous round's operands but the
// stores. A reload drops the mark too: "_lf" holds the flags then.
struct LazyFlags {
  bool on = false;
  std::string kind;  // "sub", "add", "logic" (N, Z and C) or "nz"
  bool b_local = false;
  bool c_local = false;
  std::string b;  // the second operand's text: "_lfb" or a constant
  std::string cpsr() const {
    if (!on) return "_lf";
    if (kind == "sub" || kind == "add")
      return "arm_lazy_flags_" + kind + "(_lf, _lfp, _lfa, " + b + ", _lfr)";
    if (kind == "logic") return "arm_lazy_flags_logic(_lf, _lfp, _lfr, _lfc)";
    return "arm_lazy_flags_logic(_lf, _lfp, _lfr, (_lf >> 29) & 1u)";
  }
  std::string cond(const std::string& c) const {
    if (kind == "sub" || kind == "add")
      return "arm_lazy_cond_" + kind + "(_lf, _lfp, _lfa, " + b + ", _lfr, " + c + ")";
    return "arm_lazy_cond_logic(_lf, _lfp, _lfr, " +
           std::string(kind == "logic" ? "_lfc" : "(_lf >> 29) & 1u") + ", " + c + ")";
  }
  std::string declarations() const {
    if (!on) return "";
    std::string out = "    uint32_t _lfp;\n    uint32_t _lfa;\n    uint32_t _lfr;\n";
    if (b_local) out += "    uint32_t _lfb;\n";
    if (c_local) out += "    uint32_t _lfc;\n";
    return out;
  }
  // With the reload: the flags are in "_lf".
  std::string reset(const std::string& ind) const {
    if (!on) return "";
    std::string out = ind + "_lfp = 0u; _lfa = 0u; _lfr = 0u;";
    if (b_local) out += " _lfb = 0u;";
    if (c_local) out += " _lfc = 0u;";
    return out + "\n";
  }
};

// Where the identifier `_lf` stands in text.
std::vector<size_t> flag_local_uses(const std::string& text) {
  std::vector<size_t> at;
  for (size_t pos = text.find("_lf"); pos != std::string::npos; pos = text.find("_lf", pos + 3)) {
    if (pos > 0 && ident_char(text[pos - 1])) continue;
    if (pos + 3 < text.size() && ident_char(text[pos + 3])) continue;
    at.push_back(pos);
  }
  return at;
}

// The helper called with "&_lf" at pos as its first argument ("" when the
// use is anything else), the position of its name and of its "(".
struct FlagCall {
  std::string name;
  size_t start = 0;
  size_t open = 0;
};

FlagCall flag_call_at(const std::string& text, size_t pos) {
  FlagCall call;
  if (pos < 2 || text[pos - 1] != '&' || text[pos - 2] != '(') return call;
  call.open = pos - 2;
  size_t s = call.open;
  while (s > 0 && ident_char(text[s - 1])) --s;
  call.start = s;
  call.name = text.substr(s, call.open - s);
  return call;
}

// The arguments of the call whose "(" is at open, split at its own commas,
// and the position of its ")".
std::vector<std::string> call_arguments(const std::string& text, size_t open, size_t* close) {
  std::vector<std::string> args;
  int depth = 0;
  size_t from = open + 1;
  for (size_t i = open; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '(') {
      ++depth;
    } else if (ch == ')') {
      if (--depth == 0) {
        args.push_back(text.substr(from, i - from));
        *close = i;
        break;
      }
    } else if (ch == ',' && depth == 1) {
      args.push_back(text.substr(from, i - from));
      from = i + 1;
    }
  }
  for (std::string& a : args) {
    while (!a.empty() && a.front() == ' ') a.erase(a.begin());
    while (!a.empty() && a.back() == ' ') a.pop_back();
  }
  return args;
}

bool is_constant_text(const std::string& s) {
  return s.size() > 3 && s.compare(0, 2, "0x") == 0 && s.back() == 'u' &&
         s.find_first_not_of("0123456789ABCDEFabcdef", 2) == s.size() - 1;
}

// The call at `call` is a whole statement: it starts its line and ";"
// follows its ")".
bool call_is_statement(const std::string& text, const FlagCall& call, size_t close) {
  size_t s = call.start;
  while (s > 0 && text[s - 1] == ' ') --s;
  return (s == 0 || text[s - 1] == '\n') && close + 1 < text.size() && text[close + 1] == ';';
}

// A carry read `_co_X = ((_lf >> 29) & 1u);` whose local nothing else
// names: the shifter's carry-out of an instruction that sets no flags.
bool dead_carry_read(const std::string& text, size_t pos) {
  static const std::string kRead = "((_lf >> 29) & 1u);";
  if (pos < 2 || text.compare(pos - 2, kRead.size(), kRead) != 0) return false;
  size_t eq = pos - 2;
  while (eq > 0 && text[eq - 1] == ' ') --eq;
  if (eq == 0 || text[eq - 1] != '=') return false;
  size_t e = eq - 1;
  while (e > 0 && text[e - 1] == ' ') --e;
  size_t s = e;
  while (s > 0 && ident_char(text[s - 1])) --s;
  const std::string name = text.substr(s, e - s);
  if (name.rfind("_co_", 0) != 0) return false;
  // Named once more than its declaration.
  size_t count = 0;
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
    if ((at == 0 || !ident_char(text[at - 1])) && !ident_char(text[at + name.size()]) &&
        !(at >= 9 && text.compare(at - 9, 9, "uint32_t ") == 0))
      ++count;
  return count == 1;
}

// A merged code range of the function, end exclusive.
struct Range {
  uint32_t start;
  uint32_t end;
};

std::vector<Range> merged_ranges(const Function& function) {
  std::vector<Range> blocks;
  blocks.reserve(function.blocks.size() + 1);
  for (const FunctionBlock& b : function.blocks) blocks.push_back({b.start, b.end});
  blocks.push_back({function.entry, function.end});
  std::sort(blocks.begin(), blocks.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> ranges;
  for (const Range& b : blocks) {
    if (!ranges.empty() && b.start <= ranges.back().end) {
      ranges.back().end = std::max(ranges.back().end, b.end);
    } else {
      ranges.push_back(b);
    }
  }
  return ranges;
}

struct NativeRegion {
  std::vector<Instr> instrs;
};

class Emitter {
 public:
  Emitter(const Function& function, const uint8_t* image, uint64_t image_size, uint32_t image_base,
          const std::unordered_map<uint64_t, std::string>& names,
          const std::unordered_set<uint32_t>* alu_imm_sites, const std::unordered_set<uint64_t>* hooked_keys,
          bool ram_native, bool native_regions, bool fast_runs)
      : fn_(function),
        image_(image),
        image_size_(image_size),
        image_base_(image_base),
        names_(names),
        alu_imm_sites_(alu_imm_sites),
        hooked_keys_(hooked_keys),
        ram_native_(ram_native),
        native_regions_(native_regions),
        fast_runs_(fast_runs),
        thumb_(function.mode == CpuMode::Thumb),
        size_(thumb_ ? 2 : 4),
        load_entry_(function.image_address ? function.image_address : function.entry),
        at_own_address_(function.image_address == 0 || function.image_address == function.entry),
        ranges_(merged_ranges(function)) {}

  std::string run() {
    analyse();
    for (const auto& link : jump_links_) run_starts_.insert(link.second);
    for (uint32_t r : fn_.resume_points) label_set_.insert(r);
    label_set_.insert(labels_.begin(), labels_.end());
    if (native_regions_ && !ram_native_ && at_own_address_) {
      for (const Range& range : ranges_) find_native_regions(range);
    }
    // A native region's entry and exit labels sit between instructions that
    // a run would join; functions with regions keep the per-instruction form.
    if (!regions_.empty()) fast_runs_ = false;
    write_preamble();
    for (const Range& range : ranges_) write_range(range);
    return std::move(out_);
  }

 private:
  uint32_t load_of(uint32_t address) const { return load_entry_ + (address - fn_.entry); }

  bool decode(uint32_t address, Instr* in) const {
    return decode_at(image_, image_size_, image_base_, load_of(address), address, thumb_, in);
  }

  // ---- Analysis ----

  void analyse() {
    bool have_prev = false;
    Instr prev;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      const Range& range = ranges_[i];
      link_copies_.fill(false);
      link_copies_[14] = true;
      // Signed so that a range at address 0 (the BIOS) starts with no
      // barrier in front of any of its instructions.
      int64_t barrier = static_cast<int64_t>(range.start) - 1;
      if (range.start == fn_.entry) {
        Instr before;
        if (!ram_native_ && load_entry_ >= size_ + image_base_ &&
            decode_at(image_, image_size_, image_base_, load_entry_ - size_, fn_.entry - size_, thumb_,
                      &before)) {
          prev = before;
          have_prev = true;
        } else if (i == 0) {
          have_prev = false;
        }
      } else {
        have_prev = false;
      }
      for (uint32_t a = range.start; a < range.end; a += size_) {
        Instr in;
        if (!decode(a, &in)) break;
        analyse_one(in, range, have_prev ? &prev : nullptr, barrier);
        prev = in;
        have_prev = true;
      }
    }
  }

  void analyse_one(const Instr& in, const Range& range, const Instr* prev, int64_t& barrier) {
    const IrOp op = in.op;
    const uint32_t a = in.address;
    if (in.is_branch) run_starts_.insert(in.target & ~1u);
    if (op == IrOp::B && in.target >= range.start && in.target < range.end && in.target < a) {
      labels_.insert(in.target);
      if (barrier < static_cast<int64_t>(in.target) && !never_quiet(in.target, in)) idle_backedges_.insert(a);
    }
    if ((op == IrOp::BL || op == IrOp::BL_LO) && at_own_address_ && !ram_native_) note_call(in, range);
    if (op == IrOp::BX) {
      const bool popped = prev && prev->op == IrOp::LDM && prev->blk_base == 13 && prev->blk_writeback &&
                          prev->blk_load && list_has(prev->blk_list, in.rm);
      if (popped || link_copies_[in.rm]) bx_returns_.insert(a);
    }
    if (op == IrOp::MOV) {
      const bool plain = in.op2.is_reg && in.op2.shift == armv4t::kShiftLsl && in.op2.shift_amount == 0 &&
                         !in.op2.shift_by_reg;
      link_copies_[in.rd] = plain && in.cond == Cond::AL && link_copies_[in.op2.rm];
    } else {
      const Destinations d = destinations(in);
      if (d.first >= 0) link_copies_[d.first] = false;
      if (d.second >= 0) link_copies_[d.second] = false;
      if (op == IrOp::BL || op == IrOp::BL_HI || op == IrOp::BL_LO) link_copies_[14] = false;
      if (op == IrOp::LDM && in.blk_load)
        for (unsigned r = 0; r < 16; ++r)
          if (list_has(in.blk_list, r)) link_copies_[r] = false;
    }
    const bool ends_idle = is_store(op) || op == IrOp::STM || is_swap(op) || op == IrOp::SWI ||
                           op == IrOp::MSR || in.is_undefined || op == IrOp::UND || op == IrOp::B ||
                           op == IrOp::BL || op == IrOp::BX || op == IrOp::BL_HI || op == IrOp::BL_LO ||
                           op == IrOp::LDM || writes_r15(in);
    if (ends_idle) barrier = a;
  }

  // Whether every round of the loop from `head` back through `branch`
  // leaves some register other than it found it, so that the idle-loop
  // detector, which skips only rounds that come round the same, can never
  // skip it: an unconditional add or subtract of a nonzero constant to a
  // register nothing else in the loop writes, or, for a back edge taken on
  // NE, a register shifted right by a constant in place by the last
  // instruction that sets the flags (taken, it is not 0, so it moved).
  bool never_quiet(uint32_t head, const Instr& branch) const {
    std::vector<Instr> body;
    for (uint32_t a = head; a < branch.address; a += size_) {
      Instr in;
      if (!decode(a, &in)) return false;
      body.push_back(in);
    }
    const auto written_elsewhere = [&](size_t k, unsigned r) {
      for (size_t j = 0; j < body.size(); ++j)
        if (j != k && may_write(body[j], r)) return true;
      return false;
    };
    for (size_t k = 0; k < body.size(); ++k) {
      const Instr& in = body[k];
      if (in.cond != Cond::AL || in.rd == 15 || written_elsewhere(k, in.rd)) continue;
      const bool step =
          (in.op == IrOp::ADD || in.op == IrOp::SUB) && !in.op2.is_reg && in.rn == in.rd && in.op2.imm != 0;
      if (step) return true;
      const bool shifted_in_place = in.op == IrOp::MOV && in.set_flags && in.op2.is_reg &&
                                    in.op2.rm == in.rd && in.op2.shift == armv4t::kShiftLsr &&
                                    !in.op2.shift_by_reg;
      if (!shifted_in_place || branch.cond != Cond::NE) continue;
      bool last_flags = true;
      for (size_t j = k + 1; j < body.size(); ++j)
        last_flags = last_flags && !body[j].set_flags && !is_compare(body[j].op) && body[j].op != IrOp::MSR;
      if (last_flags) return true;
    }
    return false;
  }

  void note_call(const Instr& in, const Range& range) {
    const uint32_t a = in.address;
    uint32_t target = in.target;
    if (in.op == IrOp::BL_LO) {
      Instr first;
      if (load_of(a) < 2 ||
          !decode_at(image_, image_size_, image_base_, load_of(a) - 2, a - 2, true, &first) ||
          first.op != IrOp::BL_HI)
        return;
      target = (first.target + in.imm) & ~1u;
    }
    if (target == a + size_) return;
    if (!link_register_dead_at(image_, image_size_, image_base_, target, thumb_)) return;
    jump_links_[a] = target;
    if (target >= range.start && target < std::min(range.end, a)) labels_.insert(target);
  }

  void find_native_regions(const Range& range) {
    if (!korvane::base::in_cartridge(range.start) || range.end > korvane::base::kCartridge.end ||
        range.end <= range.start)
      return;
    uint32_t pos = range.start;
    while (pos < range.end) {
      std::vector<Instr> run;
      uint32_t a = pos;
      while (a < range.end && run.size() < kRegionMax) {
        Instr in;
        if (!decode(a, &in)) break;
        if (!armv4t::ArmCodegen::supports_native_region(in)) break;
        if (alu_imm_sites_ && alu_imm_sites_->count(a)) break;
        if (!run.empty() && label_set_.count(a)) break;
        run.push_back(in);
        a += size_;
      }
      if (run.size() >= kRegionMin) {
        const uint32_t start = run.front().address;
        region_ends_[a] = start;
        for (const Instr& in : run)
          if (op_between(in.op, IrOp::LDR, IrOp::LDRSH)) region_mem_.insert(in.address);
        regions_[start].instrs = std::move(run);
      } else if (run.empty()) {
        a += size_;
      }
      pos = a;
    }
  }

  // ---- Writing ----

  void write_preamble() {
    if (ram_native_) {
      out_ += "    const uint32_t _ram_base = g_runtime_native_ram_base;\n";
      out_ +=
          "#if defined(KORVANE_NATIVE_RAM_CODE_VIEWS) && defined(__cplusplus) && !defined(GBA_COSIM)\n"
          "    const RuntimeNativeRamCodeView _ram_code;\n"
          "    [[maybe_unused]] const auto runtime_native_ram_instruction_matches = [&_ram_code](uint32_t "
          "pc, "
          "uint32_t opcode, uint32_t size) {\n"
          "        return _ram_code.matches(pc, opcode, size);\n"
          "    };\n"
          "    [[maybe_unused]] const auto runtime_native_ram_instruction_matches_masked = "
          "[&_ram_code](uint32_t "
          "pc, uint32_t opcode, uint32_t size, uint32_t mask) {\n"
          "        return _ram_code.matches(pc, opcode, size, mask);\n"
          "    };\n"
          "    [[maybe_unused]] const auto runtime_native_arm_immediate = [&_ram_code](uint32_t pc) {\n"
          "        return _ram_code.arm_immediate(pc);\n"
          "    };\n"
          "#endif\n";
      if (hooked_keys_) write_native_entry_switch();
    }
    if (!fn_.resume_points.empty()) {
      out_ += "    if (g_runtime_resume_pc) {\n";
      out_ += "        uint32_t _resume = g_runtime_resume_pc; g_runtime_resume_pc = 0u;\n";
      out_ += "        switch (_resume) {\n";
      for (uint32_t r : fn_.resume_points) appendf(out_, "        case 0x%08Xu: goto L_%08X;\n", r, r);
      out_ += "        default: break;\n";
      out_ += "        }\n    }\n";
    }
    if (!ram_native_) {
      if (hooked_keys_ && hooked_keys_->count(function_key(fn_.entry, fn_.mode)))
        appendf(out_, "    if (gba_mod_function_entry(0x%08Xu, %du, &g_cpu)) return;\n", fn_.entry,
                thumb_ ? 1 : 0);
      appendf(out_, "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(0x%08Xu);\n", fn_.entry);
    } else {
      out_ += "    if (g_runtime_fn_entry_hook) g_runtime_fn_entry_hook(_ram_base);\n";
    }
  }

  void write_native_entry_switch() {
    const bool ram_entry = korvane::base::in_work_ram(fn_.entry);
    std::vector<uint32_t> hooks;
    for (uint64_t key : *hooked_keys_) {
      if ((key & 1u) != (thumb_ ? 1u : 0u)) continue;
      const uint32_t address = static_cast<uint32_t>(key >> 1);
      const bool listed = ram_entry ? korvane::base::in_work_ram(address)
                                    : (korvane::base::in_cartridge(address) && (address & 0x01FFE000u) == 0);
      if (listed) hooks.push_back(address);
    }
    if (hooks.empty()) return;
    std::sort(hooks.begin(), hooks.end());
    appendf(out_,
            "    const uint32_t _native_entry = _ram_base + (g_runtime_resume_pc ? g_runtime_resume_pc - "
            "0x%08Xu : "
            "0u);\n    switch (_native_entry) {\n",
            fn_.entry);
    for (uint32_t h : hooks) appendf(out_, "    case 0x%08Xu:\n", h);
    appendf(out_,
            "        if (gba_mod_function_entry(_native_entry, %du, &g_cpu)) {\n"
            "            g_runtime_resume_pc = 0u; return;\n"
            "        }\n"
            "        break;\n"
            "    default: break;\n"
            "    }\n",
            thumb_ ? 1 : 0);
  }

  static bool live_immediate(const Instr& in) {
    if (in.thumb || in.is_undefined || in.cond != Cond::AL || in.op2.is_reg || !is_data_processing(in.op))
      return false;
    if (in.op == IrOp::CMP) return in.rn <= 14;
    if (in.set_flags || in.rd > 14) return false;
    if (in.op == IrOp::MOV) return true;
    return (in.op == IrOp::AND || in.op == IrOp::ADD) && in.rn <= 14;
  }

  void write_range(const Range& range) {
    armv4t::CodegenCtx ctx;
    ctx.names = &names_;
    ctx.range_start = range.start;
    ctx.range_end = range.end;
    ctx.thumb = thumb_;
    if (ram_native_) {
      ctx.base_expr = "(_ram_base + " + std::to_string(range.start - fn_.entry) + "u)";
    } else {
      ctx.idle_backedges = &idle_backedges_;
    }
    ctx.alu_imm_sites = alu_imm_sites_;
    ctx.jump_links = &jump_links_;
    ctx.labels = &label_set_;
    ctx.in_region = false;

    std::vector<Instr> instrs;
    for (uint32_t a = range.start; a < range.end; a += size_) {
      Instr in;
      if (!decode(a, &in)) break;
      instrs.push_back(in);
    }
    size_t i = 0;
    while (i < instrs.size()) {
      std::vector<armv4t::SegmentInstr> run =
          fast_runs_ ? collect_run(instrs, i, ctx) : std::vector<armv4t::SegmentInstr>{};
      if (run.size() >= 2) {
        write_run(instrs, i, run, ctx);
        i += run.size();
      } else {
        write_instruction(instrs[i], ctx, true);
        ++i;
      }
    }
    if (ram_native_) {
      const uint32_t offset = range.end - fn_.entry;
      appendf(out_, "    g_cpu.R[15] = _ram_base + %uu;\n    KORVANE_TAIL_DISPATCH(_ram_base + %uu);\n",
              offset, offset);
    } else if (const auto next = names_.find(function_key(range.end, fn_.mode)); next != names_.end()) {
      // The next address starts a function of this program: the dispatcher
      // would find its entry row, so when nothing asks for a look first the
      // function is entered straight away.
      appendf(out_,
              "    /* fall-through to 0x%08X */\n    g_cpu.R[15] = 0x%08Xu;\n    "
              "KORVANE_TAIL_KNOWN(%s, 0x%08Xu, %uu);\n",
              range.end, range.end, next->second.c_str(), range.end, thumb_ ? 1u : 0u);
    } else {
      appendf(out_,
              "    /* fall-through to 0x%08X */\n    g_cpu.R[15] = 0x%08Xu;\n    "
              "KORVANE_TAIL_DISPATCH(0x%08Xu);\n",
              range.end, range.end, range.end);
    }
  }

  // The instructions from `first` that can form a run: each may stand in
  // one, and only the first may be a branch target, so that the jumps of
  // the function's own branches meet the run's fast test. (A resume in the
  // middle of a run lands on its per-instruction copy, which is right, only
  // slower until the run's end.)
  std::vector<armv4t::SegmentInstr> collect_run(const std::vector<Instr>& instrs, size_t first,
                                                armv4t::CodegenCtx& ctx) {
    std::vector<armv4t::SegmentInstr> run;
    // The run's length up to and with its first side exit (0: none), where
    // it is cut again unless it closes a loop.
    size_t side_cut = 0;
    for (size_t j = first; j < instrs.size() && run.size() < kLoopRunMax; ++j) {
      const Instr& in = instrs[j];
      if (j > first && run_starts_.count(in.address)) break;
      ctx.bx_is_return = bx_returns_.count(in.address) != 0;
      ctx.live_immediate = false;
      ctx.data_page = guess_data_page(instrs, j);
      armv4t::SegmentInstr si;
      const bool fits = armv4t::emit_segment_instr(in, ctx, &si);
      ctx.data_page = -1;
      if (fits) {
        run.push_back(std::move(si));
        continue;
      }
      // A branch may close the run, so that short blocks between branches
      // get a fast copy too and a loop's back edge is charged with its body.
      const Instr* pair_first = j > first ? &instrs[j - 1] : nullptr;
      if (armv4t::emit_segment_branch(in, pair_first, ctx, &si)) {
        if (j + 1 < instrs.size() && as_side_exit(in, instrs[first].address, si)) {
          run.push_back(std::move(si));
          if (side_cut == 0) side_cut = run.size();
          continue;
        }
        run.push_back(std::move(si));
      }
      break;
    }
    // Side exits serve loops only: elsewhere the run ends at the first, as
    // an ordinary closing branch.
    if (side_cut != 0 && !closes_loop(instrs, first, run)) {
      run.resize(side_cut);
      armv4t::SegmentInstr si;
      const size_t j = first + side_cut - 1;
      ctx.bx_is_return = bx_returns_.count(instrs[j].address) != 0;
      ctx.live_immediate = false;
      if (!armv4t::emit_segment_branch(instrs[j], j > first ? &instrs[j - 1] : nullptr, ctx, &si))
        throw std::logic_error("a side exit no longer ends its run");
      run.back() = std::move(si);
    }
    // Only a loop's run may be longer than kRunMax: any other keeps the
    // first kRunMax instructions, as if it had been cut there.
    if (run.size() > kRunMax && !closes_loop(instrs, first, run)) run.resize(kRunMax);
    if (run.size() >= 2) {
      drop_unseen_flags(instrs, first, run, ctx);
      group_accesses(instrs, first, run, ctx);
      // Inside the BIOS the copy is left after its last instruction, which
      // names itself for the latch there (accesses and branches already do).
      const std::string fetch = armv4t::bios_fetch_line(instrs[first + run.size() - 1]);
      if (!fetch.empty() && run.back().text.find(fetch) == std::string::npos)
        run.back().text = fetch + run.back().text;
    }
    return run;
  }

  // A conditional B out of the code before a loop's back edge becomes a side
  // exit: its fast text without the lines that leave the run where the
  // condition fails, so that the run goes on with the next instruction.
  bool as_side_exit(const Instr& in, uint32_t loop_head, armv4t::SegmentInstr& si) const {
    if (in.op != IrOp::B || in.cond == Cond::AL || in.cond == Cond::NV || !si.ends_run) return false;
    if ((in.target & ~1u) == loop_head || idle_backedges_.count(in.address) ||
        jump_links_.count(in.address) || ram_native_)
      return false;
    const std::string cyc = armv4t::cyc_var_for(in);
    char tail[160];
    std::snprintf(tail, sizeof(tail),
                  "    runtime_segment_leave(&_seg);\n    runtime_segment_settle(_seg.cycles + %s);\n"
                  "    g_cpu.R[15] = 0x%08Xu;\n",
                  cyc.c_str(), in.address + size_);
    const size_t at = si.text.rfind(tail);
    if (at == std::string::npos || at + std::strlen(tail) != si.text.size()) return false;
    si.text.erase(at);
    si.ends_run = false;
    si.side_exit = true;
    return true;
  }

  // The loop form of a run's fast copy: each instruction's text on the
  // locals, with the locals the loop may change stored in front of every
  // call out of the inline paths, and the back edge.
  struct LoopPlan {
    std::vector<std::string> text;
    std::vector<std::string> bound;  // run[k].bound and ahead[k] on the locals
    std::vector<std::string> ahead;
    uint32_t all = 0;     // the locals
    uint32_t writes = 0;  // those the loop may change
    std::set<std::string> waits;
    LazyFlags lazy;
    std::string cpsr() const { return lazy.cpsr(); }
    std::vector<std::string> windows;  // the RuntimeAccessWindow locals
  };

  // The one table access of a single load or store's text behind a window
  // of its own (RuntimeAccessWindow), `name`: where the window holds the
  // address, its cost and host bytes stand for the look-ups; elsewhere the
  // access looks as before and fills the window when the table serves it.
  static bool add_window(std::string& text, const std::string& name) {
    static const char* const kTries[] = {"mem_read_u8_try(",  "mem_read_u16_try(",  "mem_read_u32_try(",
                                         "mem_write_u8_try(", "mem_write_u16_try(", "mem_write_u32_try("};
    size_t at = std::string::npos;
    const char* which = nullptr;
    int found = 0;
    for (const char* h : kTries)
      for (size_t pos = text.find(h); pos != std::string::npos; pos = text.find(h, pos + 1)) {
        ++found;
        at = pos;
        which = h;
      }
    static const std::string kCycles = "mem_access_cycles_seg(";
    const size_t cyc = text.find(kCycles);
    if (found != 1 || cyc == std::string::npos || cyc > at ||
        text.find(kCycles, cyc + 1) != std::string::npos)
      return false;
    const bool read = std::strncmp(which, "mem_read_", 9) == 0;
    const unsigned width = std::strstr(which, "u8_") ? 1u : std::strstr(which, "u16_") ? 2u : 4u;
    size_t close = 0;
    const std::vector<std::string> args = call_arguments(text, at + std::strlen(which) - 1, &close);
    if (args.size() != 4) return false;
    // The access as behind_inline_halves left it: the inline half, and the
    // call behind it.
    static const std::string kHint = "(KORVANE_LIKELY(";
    if (at < kHint.size() || text.compare(at - kHint.size(), kHint.size(), kHint) != 0) return false;
    const std::string w = std::to_string(width) + "u";
    const std::string wo = "_wo" + name.substr(4);
    const std::string wh = "_wh" + name.substr(4);
    const std::string fill =
        read ? "mem_read_fill(&" + name + ", " + args[0] + ", " + w + ", " + args[1] + ", " + args[2] + ", " +
                   args[3] + ")"
             : "mem_write_fill(&" + name + ", " + args[0] + ", " + w + ", " + args[1] + ", " + args[3] + ")";
    const std::string held =
        read ? "mem_window_load(&" + name + ", " + wo + ", " + w + ", " + args[1] + ", " + args[2] + ")"
             : "mem_window_store(&" + name + ", " + wo + ", " + w + ", " + args[1] + ", " + args[3] + ")";
    text.replace(at, close + 1 - at, fill);
    const size_t start = at - kHint.size();
    size_t end = start;
    for (int depth = 0; end < text.size(); ++end) {
      if (text[end] == '(') ++depth;
      if (text[end] == ')' && --depth == 0) break;
    }
    if (end == text.size()) return false;
    const std::string looked = text.substr(start, end + 1 - start);
    text.replace(start, looked.size(), "(KORVANE_LIKELY(" + wh + ") ? " + held + " : " + looked + ")");
    size_t cyc_close = 0;
    call_arguments(text, cyc + kCycles.size() - 1, &cyc_close);
    const std::string cost = text.substr(cyc, cyc_close + 1 - cyc);
    text.replace(cyc, cost.size(), "(KORVANE_LIKELY(" + wh + ") ? " + name + ".cycles : " + cost + ")");
    // Only an aligned address can be plain: the window of a wider access
    // holds only those.
    std::string hit = wo + " < " + name + ".len";
    if (width > 1) hit += " && ((" + args[0] + ") & " + std::to_string(width - 1) + "u) == 0u";
    const size_t line = text.rfind('\n', cyc);
    text.insert(line == std::string::npos ? 0 : line + 1, "    const uint32_t " + wo + " = (" + args[0] +
                                                              ") - " + name + ".lo;\n    const bool " + wh +
                                                              " = " + hit + ";\n");
    return true;
  }

  // The lazy flags of a loop whose texts on the locals (the branch's last)
  // allow them (LazyFlags); on success the texts before the branch are
  // rewritten and the branch's conditions are left to lazy_conditions.
  static void plan_lazy_flags(const std::vector<Instr>& instrs, size_t first, std::vector<std::string>& texts,
                              LazyFlags& lf) {
    const size_t n = texts.size();
    struct Use {
      size_t k;
      size_t pos;
      FlagCall call;
      bool writes;
    };
    std::vector<Use> uses;
    for (size_t k = 0; k < n; ++k) {
      for (size_t pos : flag_local_uses(texts[k])) {
        if (dead_carry_read(texts[k], pos)) continue;
        Use u{k, pos, flag_call_at(texts[k], pos), false};
        if (u.call.name.empty()) {
          u.writes = assigns_at(texts[k], pos + 3);
        } else {
          for (const FlagHelper& h : kFlagHelpers)
            if (u.call.name == std::string(h.name) + "_at") u.writes = h.writes;
        }
        uses.push_back(u);
      }
    }
    size_t last = uses.size();
    for (size_t i = 0; i < uses.size(); ++i)
      if (uses[i].writes) last = i;
    if (last == uses.size()) return;
    const Use& setter = uses[last];
    const std::string& name = setter.call.name;
    std::string kind;
    if (name == "arm_set_nzcv_sub_at") kind = "sub";
    if (name == "arm_set_nzcv_add_at") kind = "add";
    if (name == "arm_set_nzc_logic_at") kind = "logic";
    if (name == "arm_set_nz_at") kind = "nz";
    if (kind.empty() || setter.k + 1 >= n || instrs[first + setter.k].cond != Cond::AL) return;
    size_t close = 0;
    const std::vector<std::string> args = call_arguments(texts[setter.k], setter.call.open, &close);
    if (!call_is_statement(texts[setter.k], setter.call, close)) return;
    if (args.size() != (kind == "logic" ? 3u : kind == "nz" ? 2u : 4u)) return;
    // Before the setter: nothing, or first an unconditional setter of all
    // four flags.
    size_t reset = uses.size();
    if (last > 0) {
      const Use& u = uses[0];
      // A masked form writes all the flags anything sees before they are
      // written again.
      if (u.call.name != "arm_set_nzcv_sub_at" && u.call.name != "arm_set_nzcv_add_at" &&
          u.call.name != "arm_write_flags_sub_at" && u.call.name != "arm_write_flags_add_at")
        return;
      if (instrs[first + u.k].cond != Cond::AL) return;
      size_t c = 0;
      call_arguments(texts[u.k], u.call.open, &c);
      if (!call_is_statement(texts[u.k], u.call, c)) return;
      reset = 0;
    }
    // After it: conditions only.
    for (size_t i = last + 1; i < uses.size(); ++i)
      if (uses[i].call.name != "arm_cond_passes_at") return;
    lf.on = true;
    lf.kind = kind;
    if (kind == "sub" || kind == "add") {
      lf.b_local = !is_constant_text(args[2]);
      lf.b = lf.b_local ? "_lfb" : args[2];
    }
    lf.c_local = kind == "logic";
    // Rewrite from the back, so that the positions before stay.
    for (size_t i = uses.size(); i-- > 0;) {
      const Use& u = uses[i];
      std::string& t = texts[u.k];
      if (u.k + 1 == n) continue;  // the branch: lazy_conditions
      if (i > last) {
        size_t c = 0;
        const std::vector<std::string> a = call_arguments(t, u.call.open, &c);
        t.replace(u.call.start, c + 1 - u.call.start, lf.cond(a.at(1)));
      } else if (i == last) {
        std::string put;
        if (kind == "sub" || kind == "add") {
          put = "_lfa = " + args[1] + "; ";
          if (lf.b_local) put += "_lfb = " + args[2] + "; ";
          put += "_lfr = " + args[3] + "; _lfp = 1u";
        } else {
          put = "_lfr = " + args[1] + "; ";
          if (kind == "logic") put += "_lfc = " + args[2] + "; ";
          put += "_lfp = 1u";
        }
        t.replace(u.call.start, close + 1 - u.call.start, put);
      } else if (i == reset) {
        size_t c = 0;
        call_arguments(t, u.call.open, &c);
        t.insert(c + 2, " _lfp = 0u;");
      }
    }
  }

  // A conditional instruction of a loop whose condition, when it passes,
  // only computes and assigns locals: the assignments become selects on the
  // condition, so that a condition the data decide (a division's quotient
  // bits) costs no mispredicted branch. Anything else stays as it is.
  static void as_selects(std::string& text, uint32_t address) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) return;
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (lines.size() < 4 || lines[0].rfind("    uint32_t _cyc_", 0) != 0 ||
        lines[1].rfind("    if (", 0) != 0 || lines[1].size() < 11 ||
        lines[1].compare(lines[1].size() - 3, 3, ") {") != 0 || lines.back() != "    }")
      return;
    char sel[24];
    std::snprintf(sel, sizeof(sel), "_sel_%08X", address);
    std::string out = lines[0] + "\n    const bool " + sel + " = " +
                      lines[1].substr(8, lines[1].size() - 11) + ";\n    {\n";
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.rfind("        ", 0) != 0 || l.back() != ';') return;
      // No call: a call could do more than compute.
      for (size_t p = l.find('('); p != std::string::npos; p = l.find('(', p + 1))
        if (p > 0 && ident_char(l[p - 1])) return;
      const std::string stmt = l.substr(8, l.size() - 9);
      const size_t eq = stmt.find(" = ");
      const std::string lhs = eq == std::string::npos ? "" : stmt.substr(0, eq);
      const bool local = lhs.rfind("_lr", 0) == 0 || lhs.rfind("_cyc_", 0) == 0;
      if (lhs == "_lf" || lhs.find_first_of("[*.") != std::string::npos) return;
      if (local && stmt.find('=', eq + 3) == std::string::npos) {
        out += "        " + lhs + " = " + sel + " ? (" + stmt.substr(eq + 3) + ") : " + lhs + ";\n";
      } else if (lhs.rfind("uint32_t ", 0) == 0 || lhs.rfind("int32_t ", 0) == 0 ||
                 lhs.rfind("uint64_t ", 0) == 0 || lhs.rfind("int64_t ", 0) == 0 || lhs.rfind("_", 0) == 0) {
        // A temporary of the instruction's own, or its declaration.
        if (lhs.rfind("_lr", 0) == 0 || lhs.rfind("_lw", 0) == 0 || lhs.rfind("_seg", 0) == 0 ||
            lhs.rfind("_grp", 0) == 0 || lhs.rfind("_win", 0) == 0 || lhs.rfind("_lf", 0) == 0)
          return;
        out += l + "\n";
      } else if (eq == std::string::npos && stmt.rfind("uint32_t _", 0) == 0 &&
                 stmt.find(' ', 9) == std::string::npos) {
        out += l + "\n";
      } else {
        return;
      }
    }
    text = out + "    }\n";
  }

  // The branch's conditions on the lazy flags.
  static std::string lazy_conditions(std::string text, const LazyFlags& lf) {
    if (!lf.on) return text;
    const std::vector<size_t> at = flag_local_uses(text);
    for (size_t i = at.size(); i-- > 0;) {
      const FlagCall call = flag_call_at(text, at[i]);
      if (call.name != "arm_cond_passes_at") throw std::logic_error("a lazy loop's branch reads the flags");
      size_t c = 0;
      const std::vector<std::string> a = call_arguments(text, call.open, &c);
      text.replace(call.start, c + 1 - call.start, lf.cond(a.at(1)));
    }
    return text;
  }

  // A bound's text on the loop's wait-table locals.
  static std::string bound_on_locals(const std::string& text, LoopPlan& lp) {
    LocalUse use = on_locals(text);
    lp.waits.insert(use.waits.begin(), use.waits.end());
    return use.text;
  }

  // The access helpers' calls in `text`, each behind its inline half: only
  // where that half does not serve the access do the locals of `flush` go
  // back to g_cpu, as a comma expression in front of the call. The store
  // trace, which records only after such a call, sees them stored too.
  static std::string behind_inline_halves(const std::string& text, const std::string& flush) {
    static const char* const kHelpers[] = {"mem_read_u8_seg(",    "mem_read_u16_seg(",  "mem_read_u32_seg(",
                                           "mem_write_u8_seg(",   "mem_write_u16_seg(", "mem_write_u32_seg(",
                                           "runtime_trace_event("};
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t best = std::string::npos;
      const char* which = nullptr;
      for (const char* h : kHelpers) {
        const size_t at = text.find(h, pos);
        if (at < best) {
          best = at;
          which = h;
        }
      }
      if (best == std::string::npos) {
        out += text.substr(pos);
        break;
      }
      out += text.substr(pos, best - pos);
      const size_t open = best + std::strlen(which) - 1;
      int depth = 0;
      size_t close = open;
      for (; close < text.size(); ++close) {
        if (text[close] == '(') ++depth;
        if (text[close] == ')' && --depth == 0) break;
      }
      const std::string call = text.substr(best, close + 1 - best);
      const std::string args = text.substr(open + 1, close - open - 1);
      const std::string name(which, std::strlen(which) - 1);
      if (name == "runtime_trace_event") {
        out += "(" + flush + ", " + call + ")";
      } else if (name.rfind("mem_read_", 0) == 0) {
        const std::string half = name.substr(0, name.size() - 4) + "_try";
        out += "(KORVANE_LIKELY(" + half + "(" + args + ", &_lt)) ? _lt : (" + flush + ", " + call + "))";
      } else {
        const std::string half = name.substr(0, name.size() - 4) + "_try";
        out += "(KORVANE_LIKELY(" + half + "(" + args + ")) ? (void)0 : (" + flush + ", " + call + "))";
      }
      pos = close + 1;
    }
    return out;
  }

  bool plan_loop(const std::vector<Instr>& instrs, size_t first, const std::vector<armv4t::SegmentInstr>& run,
                 LoopPlan& lp) const {
    const size_t n = run.size();
    const Instr& branch = instrs[first + n - 1];
    lp.text.assign(n, std::string());
    lp.bound.assign(n, std::string());
    lp.ahead.assign(n, std::string());
    for (size_t k = 0; k + 1 < n; ++k) {
      // A side exit stores R15 where it leaves, and the locals before.
      const LocalUse use = on_locals(run[k].text, run[k].side_exit);
      if (!use.ok) return false;
      if (run[k].side_exit && (use.writes & ~kCpsrBit) != 0) return false;
      lp.text[k] = use.text;
      lp.writes |= use.writes;
      lp.all |= use.reads | use.writes;
      lp.waits.insert(use.waits.begin(), use.waits.end());
    }
    if (lp.writes & kCpsrBit) {
      std::vector<std::string> texts(lp.text.begin(), lp.text.end() - 1);
      texts.push_back(on_locals(run[n - 1].text, true).text);
      plan_lazy_flags(instrs, first, texts, lp.lazy);
      if (lp.lazy.on) std::copy(texts.begin(), texts.end() - 1, lp.text.begin());
    }
    const std::string flush_list = store_locals(lp.writes, "", lp.cpsr());
    std::string flush;
    for (size_t at = 0; at < flush_list.size();) {
      const size_t end = flush_list.find(";\n", at);
      if (!flush.empty()) flush += ", ";
      flush += flush_list.substr(at, end - at);
      at = end + 2;
    }
    if (flush.empty()) flush = "(void)0";
    flush = "(" + flush + ")";
    for (size_t k = 0; k + 1 < n; ++k) {
      if (run[k].side_exit) {
        const Instr& b = instrs[first + k];
        char target_line[64];
        std::snprintf(target_line, sizeof(target_line), "        g_cpu.R[15] = 0x%08Xu;\n", b.target & ~1u);
        const size_t at = lp.text[k].find(target_line);
        if (at == std::string::npos) return false;
        lp.text[k].insert(at, store_locals(lp.writes, "        ", lp.cpsr()));
      }
      lp.text[k] = behind_inline_halves(lp.text[k], flush);
      const Instr& in = instrs[first + k];
      if (in.cond != Cond::AL && is_data_processing(in.op) && !in.set_flags && !run[k].checked)
        as_selects(lp.text[k], in.address);
      if (run[k].group.empty() && op_between(in.op, IrOp::LDR, IrOp::LDRSH)) {
        char name[24];
        std::snprintf(name, sizeof(name), "_win_%08X", in.address);
        if (add_window(lp.text[k], name)) lp.windows.push_back(name);
      }
      // A group whose base (and offset register) the loop never moves
      // finds the same span on every round: its first member looks only
      // while the look does not hold, which the copy's entry and every call
      // clear.
      const size_t look = lp.text[k].find("mem_group_seg(&");
      if (look != std::string::npos) {
        uint32_t uses = 1u << in.mem_base;
        if (in.mem_reg_offset && in.mem_pre_index) uses |= 1u << in.mem_offset_rm;
        if ((lp.writes & uses) == 0) {
          const size_t name_end = lp.text[k].find(',', look);
          const std::string group = lp.text[k].substr(look + 15, name_end - look - 15);
          lp.text[k].insert(look, "if (" + group + ".ok == 0u) ");
        }
      }
    }
    // The back edge: taken, it goes round while nothing called out and the
    // budget still covers the first stretch, as the fast test at the loop's
    // head would find; otherwise, and when the loop ends, the locals go back
    // first. R15 is stored only where the copy is left.
    const std::string cyc = armv4t::cyc_var_for(branch);
    const std::string& bt = run[n - 1].text;
    char target_line[64];
    std::snprintf(target_line, sizeof(target_line), "g_cpu.R[15] = 0x%08Xu;\n", branch.target & ~1u);
    char back[32];
    std::snprintf(back, sizeof(back), "goto L_%08X;\n", branch.target & ~1u);
    const std::string ind = branch.cond == Cond::AL ? "    " : "        ";
    const std::string settle = "runtime_segment_leave(&_seg);\n" + ind +
                               "runtime_segment_settle(_seg.cycles + " + cyc + ");\n" + ind + back;
    const size_t at_target = bt.find(ind + target_line);
    const size_t at_settle = bt.find(ind + settle);
    if (at_target == std::string::npos || at_settle == std::string::npos || at_settle < at_target)
      return false;
    std::string text = bt.substr(0, at_target) +
                       bt.substr(at_target + ind.size() + std::strlen(target_line),
                                 at_settle - at_target - ind.size() - std::strlen(target_line)) +
                       "@@TAKEN@@" + bt.substr(at_settle + ind.size() + settle.size());
    if (branch.cond != Cond::AL) {
      const std::string fall = "    runtime_segment_leave(&_seg);\n";
      const size_t at_fall = text.rfind(fall);
      if (at_fall == std::string::npos) return false;
      text.insert(at_fall, "@@FLUSH@@");
    }
    const LocalUse use = on_locals(text, true);
    if (!use.ok || (use.writes & ~kCpsrBit) != 0) return false;
    lp.all |= use.reads;
    lp.waits.insert(use.waits.begin(), use.waits.end());
    std::string taken = ind + "_seg.cycles += " + cyc + ";\n";
    char loop_line[192];
    std::snprintf(loop_line, sizeof(loop_line),
                  "if (KORVANE_LIKELY(_seg.synced == 0u && (int64_t)_seg.cycles + (int64_t)_lhead < _lroom)) "
                  "goto P_%08X;\n",
                  branch.target & ~1u);
    taken += ind + loop_line;
    taken += store_locals(lp.writes, ind, lp.cpsr());
    taken += ind + target_line;
    taken +=
        ind + "runtime_segment_leave(&_seg);\n" + ind + "runtime_segment_settle(_seg.cycles);\n" + ind + back;
    text = lazy_conditions(use.text, lp.lazy);
    text.replace(text.find("@@TAKEN@@"), 9, taken);
    if (const size_t f = text.find("@@FLUSH@@"); f != std::string::npos)
      text.replace(f, 9, store_locals(lp.writes, "    ", lp.cpsr()));
    lp.text[n - 1] = text;
    return true;
  }

  // Whether the run ends with a branch back to its own first instruction
  // that its fast copy can take without leaving it: a B (not a call, not
  // an idle loop's back edge, whose hook may have work), inside the range.
  bool closes_loop(const std::vector<Instr>& instrs, size_t first,
                   const std::vector<armv4t::SegmentInstr>& run) const {
    if (run.size() < 2 || !run.back().ends_run) return false;
    const Instr& b = instrs[first + run.size() - 1];
    return b.op == IrOp::B && b.cond != Cond::NV && (b.target & ~1u) == instrs[first].address &&
           !idle_backedges_.count(b.address) && !jump_links_.count(b.address) && !ram_native_;
  }

  // The fast copy again for each instruction some of whose flags nothing
  // sees before they are written again: the run's checked instructions and
  // its end are where the flags may be looked at.
  void drop_unseen_flags(const std::vector<Instr>& instrs, size_t first,
                         std::vector<armv4t::SegmentInstr>& run, armv4t::CodegenCtx& ctx) {
    std::vector<bool> exits(run.size());
    for (size_t k = 0; k < run.size(); ++k) exits[k] = run[k].checked || run[k].ends_run || run[k].side_exit;
    const std::vector<uint8_t> needed =
        armv4t::flags_needed(std::span<const Instr>(instrs).subspan(first, run.size()), exits);
    for (size_t k = 0; k < run.size(); ++k) {
      const Instr& in = instrs[first + k];
      if (run[k].ends_run || !in.set_flags || needed[k] == armv4t::kFlagBitsAll) continue;
      ctx.bx_is_return = bx_returns_.count(in.address) != 0;
      ctx.live_immediate = false;
      ctx.data_page = guess_data_page(instrs, first + k);
      ctx.flags_needed = needed[k];
      armv4t::SegmentInstr si;
      if (armv4t::emit_segment_instr(in, ctx, &si)) run[k] = std::move(si);
      ctx.flags_needed = armv4t::kFlagBitsAll;
      ctx.data_page = -1;
    }
  }

  // Single loads and stores of a run through one base register that no
  // instruction between them changes, with the same immediate-offset or the
  // same register-offset form, become an access group (RuntimeAccessGroup):
  // the first one looks at the span all of them touch once, and the others
  // are plain host accesses while the look holds. Members are
  // unconditional and share the page the run's bound assumes for them, so
  // that a look that holds also proves their cycles within their bounds.
  struct AccessGroup {
    size_t head;
    std::vector<size_t> members;
    int32_t head_delta;  // the head's effective address from the anchor
    int32_t lo;          // the span from the anchor, end exclusive
    int32_t hi;
    uint32_t tables;
    int32_t page;
    bool reg_offset;
    uint8_t base;
    uint8_t rm;
    uint8_t shift;
    uint8_t amount;
    bool up;
  };

  void group_accesses(const std::vector<Instr>& instrs, size_t first, std::vector<armv4t::SegmentInstr>& run,
                      armv4t::CodegenCtx& ctx) {
    std::vector<AccessGroup> open;
    std::vector<AccessGroup> done;
    for (size_t k = 0; k < run.size(); ++k) {
      const Instr& in = instrs[first + k];
      const IrOp op = in.op;
      const bool member = op_between(op, IrOp::LDR, IrOp::LDRSB) && in.cond == Cond::AL &&
                          in.mem_base != 15 && in.rd != 15 && !run[k].ends_run &&
                          !(in.mem_reg_offset && in.mem_pre_index &&
                            (in.mem_offset_rm == 15 ||
                             (in.mem_offset_shift == armv4t::kShiftRor && in.mem_offset_amount == 0)));
      if (member) {
        const bool reg = in.mem_reg_offset && in.mem_pre_index;
        const int32_t delta = reg || !in.mem_pre_index ? 0
                              : in.mem_up              ? static_cast<int32_t>(in.mem_offset_imm)
                                                       : -static_cast<int32_t>(in.mem_offset_imm);
        const int32_t width = static_cast<int32_t>(armv4t::transfer_bytes(op));
        const uint32_t table = is_load(op) ? 1u : op == IrOp::STRB ? 4u : 2u;
        const int32_t page = guess_data_page(instrs, first + k);
        AccessGroup* g = nullptr;
        for (AccessGroup& o : open) {
          if (o.base != in.mem_base || o.reg_offset != reg || o.page != page) continue;
          if (reg && (o.rm != in.mem_offset_rm || o.shift != in.mem_offset_shift ||
                      o.amount != in.mem_offset_amount || o.up != in.mem_up))
            continue;
          g = &o;
          break;
        }
        if (g == nullptr) {
          open.push_back(AccessGroup{k,
                                     {},
                                     delta,
                                     delta,
                                     delta,
                                     0u,
                                     page,
                                     reg,
                                     in.mem_base,
                                     static_cast<uint8_t>(in.mem_offset_rm),
                                     static_cast<uint8_t>(in.mem_offset_shift),
                                     static_cast<uint8_t>(in.mem_offset_amount),
                                     in.mem_up});
          g = &open.back();
        }
        g->members.push_back(k);
        g->lo = std::min(g->lo, delta);
        g->hi = std::max(g->hi, delta + width);
        g->tables |= table;
      }
      // A group ends at the first instruction that may move its base or
      // its offset register, after that instruction's own access.
      for (size_t o = 0; o < open.size();) {
        const AccessGroup& g = open[o];
        if (may_write(in, g.base) || (g.reg_offset && may_write(in, g.rm))) {
          done.push_back(open[o]);
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(o));
        } else {
          ++o;
        }
      }
    }
    done.insert(done.end(), open.begin(), open.end());
    for (const AccessGroup& g : done) {
      if (g.members.size() < 2) continue;
      char name[24];
      std::snprintf(name, sizeof(name), "_grp_%08X", instrs[first + g.head].address);
      for (size_t k : g.members) {
        const Instr& in = instrs[first + k];
        ctx.bx_is_return = bx_returns_.count(in.address) != 0;
        ctx.live_immediate = false;
        ctx.data_page = g.page;
        ctx.access_group = name;
        ctx.group_head = k == g.head;
        ctx.group_lo = g.lo - g.head_delta;
        ctx.group_hi = g.hi - g.head_delta;
        ctx.group_tables = g.tables;
        armv4t::SegmentInstr si;
        const bool fits = armv4t::emit_segment_instr(in, ctx, &si);
        ctx.data_page = -1;
        ctx.access_group.clear();
        ctx.group_head = false;
        if (!fits) throw std::logic_error("a run's access no longer fits its run in its group");
        run[k] = std::move(si);
      }
    }
  }

  // The page the base register of the access at instrs[j] most likely
  // points into, from the code before it in the range: a literal-pool load
  // of the register, followed through register copies and through small
  // immediate adds and subtracts and write-backs that move it within its
  // buffer; the stack pointer, when nothing before says otherwise, is taken
  // for the chip's own work RAM, where stacks live. -1 for no guess. A guess
  // sets only the cycle bound the run's tests assume; a wrong one costs a
  // test again after the access, never a different result.
  int32_t guess_data_page(const std::vector<Instr>& instrs, size_t j) const {
    const Instr& in = instrs[j];
    uint8_t reg;
    if (op_between(in.op, IrOp::LDR, IrOp::LDRSH)) {
      if (in.mem_base == 15) return -1;
      reg = in.mem_base;
    } else if (in.op == IrOp::LDM || in.op == IrOp::STM) {
      reg = in.blk_base;
    } else if (is_swap(in.op)) {
      reg = in.rn;
    } else {
      return -1;
    }
    // Back from the access; -2 when the stretch [first, last) says nothing
    // about the register.
    const auto scan = [&](size_t last, size_t first) -> int32_t {
      for (size_t k = last; k > first; --k) {
        const Instr& w = instrs[k - 1];
        // Past a branch or a mode change the code before need not have run.
        if (w.is_branch || w.is_undefined || w.op == IrOp::SWI || w.op == IrOp::MSR || w.op == IrOp::BL_LO)
          return -1;
        const IrOp op = w.op;
        const bool single = op_between(op, IrOp::LDR, IrOp::LDRSH);
        if (op == IrOp::LDR && w.rd == reg && w.mem_base == 15 && !w.mem_reg_offset && w.cond == Cond::AL) {
          const uint32_t base = thumb_ ? ((w.address + 4) & ~3u) : w.address + 8;
          const uint32_t offset = w.mem_pre_index ? w.mem_offset_imm : 0u;
          const uint32_t literal = w.mem_up ? base + offset : base - offset;
          if (!image_holds(image_size_, image_base_, load_of(literal), 4)) return -1;
          return static_cast<int32_t>(read_le(image_, image_base_, load_of(literal), 4) >> 24);
        }
        if (op == IrOp::MOV && w.rd == reg && w.op2.is_reg && !w.op2.shift_by_reg &&
            w.op2.shift == armv4t::kShiftLsl && w.op2.shift_amount == 0 && w.op2.rm != 15) {
          reg = w.op2.rm;
          continue;
        }
        if ((op == IrOp::ADD || op == IrOp::SUB) && w.rd == reg && w.rn == reg && !w.op2.is_reg &&
            w.op2.imm < 0x1000u)
          continue;
        if (single && w.mem_writeback && w.mem_base == reg && !(is_load(op) && w.rd == reg)) continue;
        if ((op == IrOp::LDM || op == IrOp::STM) && w.blk_base == reg &&
            !(op == IrOp::LDM && list_has(w.blk_list, reg)))
          continue;
        const Destinations d = destinations(w);
        if (d.first == reg || d.second == reg || (op == IrOp::LDM && list_has(w.blk_list, reg)) ||
            (op == IrOp::BL_HI && reg == 14))
          return -1;
      }
      return -2;
    };
    constexpr size_t kWindow = 24;
    const size_t first = j > kWindow ? j - kWindow : 0;
    int32_t page = scan(j, first);
    // At the head of a loop the register comes from the loop's body: go on
    // back from the branch that closes the loop.
    if (page == -2 && first == 0) {
      for (size_t k = j + 1; k < instrs.size() && k <= j + kWindow; ++k) {
        const Instr& b = instrs[k];
        if (!b.is_branch) continue;
        if (b.op == IrOp::B && b.target <= in.address && b.target >= instrs.front().address)
          page = scan(k, j);
        break;
      }
    }
    if (page != -2) return page;
    return reg == 13 ? static_cast<int32_t>(korvane::base::kPageIwram) : -1;
  }

  // A run: its fast test, the fast copy, then the per-instruction copy that
  // runs when the test fails and that the fast copy continues in when a
  // test after a checked instruction fails.
  void write_run(const std::vector<Instr>& instrs, size_t first, const std::vector<armv4t::SegmentInstr>& run,
                 armv4t::CodegenCtx& ctx) {
    const size_t n = run.size();
    const uint32_t start = instrs[first].address;
    const uint32_t end = instrs[first + n - 1].address + size_;
    // The run's test covers it only up to its first checked instruction,
    // and each checked one tests the budget for the stretch up to the next:
    // a run near a device event then goes as far as the budget lets it in
    // the fast copy and takes the per-instruction copy only for the rest.
    // Stretches of at least kStretchCycles, so that the fast copy does not
    // spend on budget tests what it saves near an event. ahead[k]: the bound
    // of the instructions after the k-th up to the end of the stretch.
    std::vector<bool> stop(n, false);
    uint32_t stretch = 0;
    for (size_t k = 0; k + 1 < n; ++k) {
      stretch += run[k].bound.constant;
      if (run[k].checked && stretch >= kStretchCycles) {
        stop[k] = true;
        stretch = 0;
      }
    }
    std::vector<armv4t::CycleBound> ahead(n);
    for (size_t k = n - 1; k > 0; --k) {
      if (!stop[k]) ahead[k - 1] = ahead[k];
      ahead[k - 1].add(run[k].bound);
    }
    armv4t::CycleBound head = run[0].bound;
    if (!stop[0]) head.add(ahead[0]);

    // A run that reaches guest memory also proves the hooks absent, once.
    bool accesses = false;
    for (const armv4t::SegmentInstr& si : run)
      accesses = accesses || si.text.find("mem_read_u") != std::string::npos ||
                 si.text.find("mem_write_u") != std::string::npos;
    const std::string fast_test = accesses ? "runtime_segment_fast_mem(" : "runtime_segment_fast(";

    // The run's access groups, each looked at by its first access.
    std::vector<std::string> groups;
    for (const armv4t::SegmentInstr& si : run)
      if (!si.group.empty() && std::find(groups.begin(), groups.end(), si.group) == groups.end())
        groups.push_back(si.group);
    // The fast copy's state, set where the copy is entered: at the run's
    // start, or at the start of a later stretch from the per-instruction
    // copy (below). Declared without initialisers, so that the jumps into
    // the run's block pass no initialisation.
    std::string enter =
        "    _seg.cycles = 0u; _seg.synced = 0u; _seg.read_pc = 0u; _seg.disturbs = 0u; "
        "_seg.written = 0u;\n";
    for (const std::string& g : groups) enter += "    " + g + ".ok = 0u;\n";

    // A run that closes a loop goes round it inside the fast copy, on locals.
    LoopPlan lp;
    const bool loop = closes_loop(instrs, first, run) && plan_loop(instrs, first, run, lp);
    // What the copy reads again wherever it is entered or goes on after a
    // call: the locals, the first stretch's bound and the room the budget
    // leaves, which the back edge compares.
    std::string reload;
    if (loop) {
      std::string empty;
      for (const std::string& w : lp.windows) empty += "    " + w + ".len = 0u;\n";
      reload = load_locals(lp.all, "    ") + lp.lazy.reset("    ") + empty + "    _lhead = " + head.text() +
               ";\n" + "    _lroom = runtime_segment_left();\n";
      // The bounds' wait entries join the locals before the tables load.
      for (size_t k = 0; k < n; ++k) {
        lp.bound[k] = bound_on_locals(run[k].bound.text(), lp);
        lp.ahead[k] = bound_on_locals(ahead[k].text(), lp);
      }
      reload += load_tables(lp.waits, (lp.all & kPrefetchBit) != 0, start >> 24, "    ");
      enter += reload;
    }

    if (label_set_.count(start)) appendf(out_, "L_%08X:\n", start);
    appendf(out_, "    /* %08X-%08X charged once */\n", start, end);
    out_ += "    {\n";
    out_ += "    RuntimeSegment _seg;\n";
    for (const std::string& g : groups) out_ += "    RuntimeAccessGroup " + g + ";\n";
    if (loop) {
      for (uint32_t r = 0; r < 15; ++r)
        if (lp.all & (1u << r)) appendf(out_, "    uint32_t _lr%u;\n", r);
      if (lp.all & kCpsrBit) out_ += "    uint32_t _lf;\n";
      out_ += lp.lazy.declarations();
      for (const std::string& w : lp.windows) out_ += "    RuntimeAccessWindow " + w + ";\n";
      for (const std::string& w : lp.waits) out_ += "    uint32_t _lw_" + w + ";\n";
      if (lp.all & kPrefetchBit) out_ += "    RuntimePrefetchLocal _lpf;\n";
      out_ += "    uint32_t _lhead;\n    int64_t _lroom;\n    uint32_t _lt;\n";
    }
    out_ += "    if (" + fast_test + head.text() + ")) {\n";
    out_ += enter;
    if (loop) appendf(out_, "P_%08X:\n", start);
    // A member whose group's look holds can neither have synced the run nor
    // cost more than its bound.
    const auto unless_grouped = [](const armv4t::SegmentInstr& si, const std::string& test) {
      return si.group.empty() ? test : "(" + si.group + ".ok == 0u && (" + test + "))";
    };
    std::vector<bool> resumed(n, false);
    for (size_t k = 0; k < n; ++k) {
      const Instr& in = instrs[first + k];
      const uint32_t a = in.address;
      const uint32_t next = a + size_;
      if (k != 0 && stop[k - 1]) appendf(out_, "F_%08X:\n", a);
      appendf(out_, "    /* %08X  %s */\n", a, armv4t::format_ir(in).c_str());
      out_ += "    {\n";
      const std::string cyc = armv4t::cyc_var_for(in);
      const bool last = k + 1 == n;
      // The tests after a checked instruction read the wait table only
      // while no call left the inline paths, and then it holds what it held
      // before the access: read before it, the entries are the ones the
      // instruction's own costs load, where a read after the access's store
      // would have to load them again.
      std::string bound = loop ? lp.bound[k] : run[k].bound.text();
      std::string room = loop ? lp.ahead[k] : ahead[k].text();
      if (run[k].checked && !run[k].ends_run) {
        const std::string suffix = cyc.substr(4);
        if (!run[k].bound.terms.empty()) {
          out_ += "    const uint32_t _bnd" + suffix + " = " + bound + ";\n";
          bound = "_bnd" + suffix;
        }
        if (!last && stop[k] && !ahead[k].terms.empty()) {
          out_ += "    const uint32_t _ahd" + suffix + " = " + room + ";\n";
          room = "_ahd" + suffix;
        }
      }
      out_ += loop ? lp.text[k] : run[k].text;
      if (run[k].ends_run) {
        // The branch's text charges the run and leaves or falls through.
      } else if (!last) {
        out_ += "    _seg.cycles += " + cyc + ";\n";
        if (run[k].checked) {
          resumed[k + 1] = true;
          // In a loop, where the copy goes round many times, the compiler
          // is told which way the tests go, so that it keeps the locals in
          // registers on the way round and lays the calls aside.
          out_ += loop ? "    if (KORVANE_UNLIKELY(" : "    if (";
          out_ += unless_grouped(run[k], "_seg.synced != 0u || " + cyc + " > " + bound);
          // The loop's room local answers as the budget would: nothing
          // but a call, which syncs the run, changes the budget.
          if (stop[k] && loop)
            out_ += " || (int64_t)_seg.cycles + (int64_t)(" + room + ") >= _lroom";
          else if (stop[k])
            out_ += " || !runtime_segment_room(_seg.cycles + " + room + ")";
          out_ += loop ? ")) {\n" : ") {\n";
          if (loop) out_ += store_locals(lp.writes, "        ", lp.cpsr());
          out_ += "        runtime_segment_leave(&_seg);\n";
          out_ += "        if (!" + fast_test + "_seg.cycles + " + ahead[k].text() + ")) {\n";
          out_ += "            runtime_segment_settle(_seg.cycles - " + cyc + ");\n";
          appendf(out_, "            g_cpu.R[15] = 0x%08Xu;\n", next);
          out_ += "            runtime_charge(" + cyc + ");\n";
          appendf(out_, "            goto S_%08X;\n", next);
          out_ += "        }\n";
          out_ += "        _seg.synced = 0u;\n";
          // What a group's look found may have changed with a call.
          for (const std::string& g : groups) out_ += "        " + g + ".ok = 0u;\n";
          // The call may have changed what the locals and the back edge's
          // bound and room were read from.
          if (loop) out_ += reload;
          out_ += "    }\n";
        }
      } else if (run[k].checked) {
        out_ += "    runtime_segment_leave(&_seg);\n";
        out_ += "    if (" + unless_grouped(run[k], "_seg.synced != 0u || " + cyc + " > " + bound) + ") {\n";
        out_ += "        runtime_segment_settle(_seg.cycles);\n";
        appendf(out_, "        g_cpu.R[15] = 0x%08Xu;\n", next);
        out_ += "        runtime_charge(" + cyc + ");\n";
        out_ += "    } else {\n";
        out_ += "        runtime_segment_settle(_seg.cycles + " + cyc + ");\n";
        appendf(out_, "        g_cpu.R[15] = 0x%08Xu;\n", next);
        out_ += "    }\n";
      } else {
        out_ += "    runtime_segment_leave(&_seg);\n";
        out_ += "    runtime_segment_settle(_seg.cycles + " + cyc + ");\n";
        appendf(out_, "    g_cpu.R[15] = 0x%08Xu;\n", next);
      }
      out_ += "    }\n";
    }
    appendf(out_, "    goto R_%08X;\n    }\n", start);
    for (size_t k = 0; k < n; ++k) {
      const Instr& in = instrs[first + k];
      if (resumed[k]) appendf(out_, "S_%08X:\n", in.address);
      write_instruction(in, ctx, k != 0);
      // Where a later stretch starts, the per-instruction copy, which the
      // run took near a device event, tests again and goes back to the fast
      // copy when the stretch fits: every instruction before has been
      // charged and left what it leaves, as at the start of a run of the
      // rest. The fast copy's own hand-overs land past the test.
      if (stop[k] && k + 1 < n) {
        out_ += "    if (" + fast_test + ahead[k].text() + ")) {\n";
        out_ += enter;
        appendf(out_, "    goto F_%08X;\n    }\n", instrs[first + k + 1].address);
      }
    }
    appendf(out_, "R_%08X:;\n    }\n", start);
  }

  void write_instruction(const Instr& in, armv4t::CodegenCtx& ctx, bool with_label) {
    const uint32_t a = in.address;
    if (with_label && label_set_.count(a)) appendf(out_, "L_%08X:\n", a);
    if (const auto region = regions_.find(a); region != regions_.end()) write_region(region->second, ctx);
    if (region_mem_.count(a)) appendf(out_, "%sNR_REF_%x:\n#endif\n", kNativeRegionsIf, a);
    appendf(out_, "    /* %08X  %s */\n", a, armv4t::format_ir(in).c_str());

    ctx.bx_is_return = ram_native_ || bx_returns_.count(a) != 0;
    ctx.live_immediate = ram_native_ && live_immediate(in);

    // Every instruction gets its own block, so no goto, forward or back,
    // crosses the initialisation of another instruction's locals.
    out_ += "    {\n";
    if (ram_native_) {
      const uint32_t offset = a - fn_.entry;
      const uint32_t raw = read_le(image_, image_base_, load_of(a), size_);
      if (ctx.live_immediate) {
        appendf(out_,
                "    if (!runtime_native_ram_instruction_matches_masked(_ram_base + %uu, 0x%08Xu, %uu, "
                "0xFFFFF000u)) {\n        g_cpu.R[15] = _ram_base + %uu;\n        "
                "KORVANE_TAIL_DISPATCH(_ram_base "
                "+ %uu);\n    }\n",
                offset, raw, size_, offset, offset);
      } else {
        appendf(out_,
                "    if (!runtime_native_ram_instruction_matches(_ram_base + %uu, 0x%08Xu, %uu)) {\n        "
                "g_cpu.R[15] = _ram_base + %uu;\n        KORVANE_TAIL_DISPATCH(_ram_base + %uu);\n    }\n",
                offset, raw, size_, offset, offset);
      }
    }
    out_ += armv4t::ArmCodegen::emit_instr(in, ctx, nullptr);
    out_ += "    }\n";

    if (const auto end = region_ends_.find(a + size_); end != region_ends_.end())
      appendf(out_, "%sNR_END_%x:;\n#endif\n", kNativeRegionsIf, end->second);
  }

  void write_region(const NativeRegion& region, const armv4t::CodegenCtx& ctx) {
    const uint32_t start = region.instrs.front().address;
    appendf(
        out_,
        "%s    {\n    g_cpu.R[15]=0x%08Xu;\n    RuntimeNativeRegion _region;\n"
        "    if(g_runtime_native_region_context && !g_runtime_shadow_tick && !g_force_interp &&\n"
        "       runtime_native_region_begin(&_region,%uu,0x%08Xu,%uu)) {\n        auto& g_cpu=_region.cpu;\n",
        kNativeRegionsIf, start, static_cast<unsigned>(region.instrs.size()), start, thumb_ ? 1u : 0u);
    armv4t::CodegenCtx region_ctx = ctx;
    region_ctx.in_region = true;
    for (const Instr& in : region.instrs) {
      region_ctx.bx_is_return = bx_returns_.count(in.address) != 0;
      region_ctx.live_immediate = false;
      out_ += "        {\n";
      out_ += armv4t::ArmCodegen::emit_instr(in, region_ctx, nullptr);
      out_ += "        }\n";
    }
    appendf(out_, "        _region.commit(); goto NR_END_%x;\n    }\n    }\n#endif\n", start);
  }

  const Function& fn_;
  const uint8_t* image_;
  uint64_t image_size_;
  uint32_t image_base_;
  const std::unordered_map<uint64_t, std::string>& names_;
  const std::unordered_set<uint32_t>* alu_imm_sites_;
  const std::unordered_set<uint64_t>* hooked_keys_;
  bool ram_native_;
  bool native_regions_;
  bool fast_runs_;
  bool thumb_;
  uint32_t size_;
  uint32_t load_entry_;
  bool at_own_address_;
  std::vector<Range> ranges_;

  std::set<uint32_t> labels_;
  std::unordered_set<uint32_t> label_set_;
  // Where the function's own branches may land: a run starts there.
  std::unordered_set<uint32_t> run_starts_;
  std::unordered_set<uint32_t> idle_backedges_;
  std::unordered_set<uint32_t> bx_returns_;
  std::unordered_map<uint32_t, uint32_t> jump_links_;
  std::array<bool, 16> link_copies_{};
  std::map<uint32_t, NativeRegion> regions_;
  std::map<uint32_t, uint32_t> region_ends_;
  std::set<uint32_t> region_mem_;

  std::string out_;
};

}  // namespace

void appendf(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof(buffer)) {
    out.append(buffer, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    const int m = std::vsnprintf(big.data(), big.size(), format, again);
    if (m == n) out.append(big.data(), static_cast<size_t>(n));
  }
  va_end(again);
}

bool decode_image_instr(const uint8_t* image, uint64_t image_size, uint32_t image_base, uint32_t address,
                        bool thumb, armv4t::Instr* out) {
  return decode_at(image, image_size, image_base, address, address, thumb, out);
}

bool link_register_dead_at(const uint8_t* image, uint64_t image_size, uint32_t image_base, uint32_t address,
                           bool thumb) {
  if (!image || !in_scan_window(address)) return false;
  LinkScan scan{image, image_size, image_base, thumb, {}, kLinkScanBudget};
  return scan.dead_at(address);
}

std::string emit_function_body_str(const Function& function, const uint8_t* image, uint64_t image_size,
                                   uint32_t image_base,
                                   const std::unordered_map<uint64_t, std::string>& names,
                                   const std::unordered_set<uint32_t>* alu_imm_sites,
                                   const std::unordered_set<uint64_t>* hooked_keys, bool ram_native,
                                   bool native_regions, bool fast_runs) {
  Emitter emitter(function, image, image_size, image_base, names, alu_imm_sites, hooked_keys, ram_native,
                  native_regions, fast_runs);
  return emitter.run();
}

void emit_function_body(std::FILE* out, const Function& function, const uint8_t* image, uint64_t image_size,
                        uint32_t image_base, const std::unordered_map<uint64_t, std::string>& names,
                        const std::unordered_set<uint32_t>* alu_imm_sites,
                        const std::unordered_set<uint64_t>* hooked_keys, bool native_regions) {
  const std::string text = emit_function_body_str(function, image, image_size, image_base, names,
                                                  alu_imm_sites, hooked_keys, false, native_regions);
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace korvane
