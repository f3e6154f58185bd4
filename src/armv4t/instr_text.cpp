#include "armv4t/instr_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#if defined(__GNUC__) || defined(__clang__)
#define KORVANE_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KORVANE_PRINTF_LIKE(fmt, args)
#endif

namespace armv4t {
namespace {

constexpr const char* kOpNames[kIrOpCount] = {
    "UND",   "and",  "eor", "sub",  "rsb",   "add",   "adc",   "sbc",   "rsc",   "tst", "teq",
    "cmp",   "cmn",  "orr", "mov",  "bic",   "mvn",   "b",     "bl",    "bx",    "blx", "bl.hi",
    "bl.lo", "ldr",  "str", "ldrb", "strb",  "ldrh",  "strh",  "ldrsb", "ldrsh", "ldm", "stm",
    "swp",   "swpb", "mul", "mla",  "umull", "umlal", "smull", "smlal", "swi",   "mrs", "msr",
};

constexpr const char* kCondNames[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                        "hi", "ls", "ge", "lt", "gt", "le", "",   "nv"};

constexpr const char* kShiftNames[5] = {"lsl", "lsr", "asr", "ror", "rrx"};

// Fixed-size text buffer: the longest line (an LDM of all sixteen
// registers) is well under its size, and appends past the end are cut.
class Line {
 public:
  void put(const char* fmt, ...) KORVANE_PRINTF_LIKE(2, 3) {
    if (len_ >= sizeof(buf_) - 1) return;
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf_ + len_, sizeof(buf_) - len_, fmt, args);
    va_end(args);
    if (n > 0) len_ = std::min(len_ + static_cast<size_t>(n), sizeof(buf_) - 1);
  }
  std::string str() const { return std::string(buf_, len_); }

 private:
  char buf_[192] = {};
  size_t len_ = 0;
};

void put_op2(Line& line, const Op2& op2) {
  if (!op2.is_reg) {
    line.put("#0x%x", op2.imm);
    return;
  }
  line.put("r%u", op2.rm);
  if (op2.shift == kShiftLsl && !op2.shift_by_reg && op2.shift_amount == 0) return;
  line.put(",%s", op2.shift <= kShiftRrx ? kShiftNames[op2.shift] : "?");
  if (op2.shift == kShiftRrx) return;
  if (op2.shift_by_reg)
    line.put(" r%u", op2.shift_amount);
  else
    line.put(" #%u", op2.shift_amount);
}

void put_transfer(Line& line, const Instr& in) {
  line.put("r%u,[r%u", in.rd, in.mem_base);
  if (!in.mem_pre_index) line.put("]");
  if (in.mem_reg_offset)
    line.put(",%sr%u", in.mem_up ? "+" : "-", in.mem_offset_rm);
  else if (in.mem_offset_imm != 0)
    line.put(",#%s0x%x", in.mem_up ? "" : "-", in.mem_offset_imm);
  if (in.mem_pre_index) line.put("]%s", in.mem_writeback ? "!" : "");
}

void put_block(Line& line, const Instr& in) {
  line.put("r%u%s%s,{", in.blk_base, in.blk_writeback ? "!" : "", in.blk_user_bank ? "^" : "");
  bool first = true;
  for (unsigned r = 0; r < 16; ++r) {
    if ((in.blk_list >> r) & 1) {
      line.put(first ? "r%u" : ",r%u", r);
      first = false;
    }
  }
  line.put("}");
}

void put_msr(Line& line, const Instr& in) {
  line.put("%s_%s%s%s%s,", in.use_spsr ? "spsr" : "cpsr", (in.psr_mask & 1) ? "c" : "",
           (in.psr_mask & 2) ? "x" : "", (in.psr_mask & 4) ? "s" : "", (in.psr_mask & 8) ? "f" : "");
  if (in.op2.is_reg)
    line.put("r%u", in.op2.rm);
  else
    line.put("#0x%x", in.op2.imm);
}

}  // namespace

const char* cond_text(Cond cond) {
  const auto v = static_cast<uint8_t>(cond);
  return v < 16 ? kCondNames[v] : "??";
}

const char* ir_op_name(IrOp op) {
  const auto v = static_cast<uint16_t>(op);
  return v < kIrOpCount ? kOpNames[v] : "?";
}

std::string format_ir(const Instr& in) {
  Line line;
  line.put("%08x %s %s%s%s ", in.address, in.thumb ? "T" : "A", ir_op_name(in.op), cond_text(in.cond),
           in.set_flags ? "s" : "");
  if (in.is_undefined) {
    line.put("raw=0x%08x", in.raw);
    return line.str();
  }
  switch (in.op) {
    case IrOp::AND:
    case IrOp::EOR:
    case IrOp::SUB:
    case IrOp::RSB:
    case IrOp::ADD:
    case IrOp::ADC:
    case IrOp::SBC:
    case IrOp::RSC:
    case IrOp::ORR:
    case IrOp::BIC:
      line.put("r%u,r%u,", in.rd, in.rn);
      put_op2(line, in.op2);
      break;
    case IrOp::TST:
    case IrOp::TEQ:
    case IrOp::CMP:
    case IrOp::CMN:
      line.put("r%u,", in.rn);
      put_op2(line, in.op2);
      break;
    case IrOp::MOV:
    case IrOp::MVN:
      line.put("r%u,", in.rd);
      put_op2(line, in.op2);
      break;
    case IrOp::B:
    case IrOp::BL:
    case IrOp::BL_HI:
    case IrOp::BL_LO:
      line.put("0x%08x", in.target);
      break;
    case IrOp::BX:
    case IrOp::BLX:
      line.put("r%u", in.rm);
      break;
    case IrOp::LDR:
    case IrOp::STR:
    case IrOp::LDRB:
    case IrOp::STRB:
    case IrOp::LDRH:
    case IrOp::STRH:
    case IrOp::LDRSB:
    case IrOp::LDRSH:
      put_transfer(line, in);
      break;
    case IrOp::LDM:
    case IrOp::STM:
      put_block(line, in);
      break;
    case IrOp::MUL:
      line.put("r%u,r%u,r%u", in.rd, in.rm, in.rs);
      break;
    case IrOp::MLA:
      line.put("r%u,r%u,r%u,r%u", in.rd, in.rm, in.rs, in.rn);
      break;
    case IrOp::SWI:
      line.put("#0x%x", in.imm);
      break;
    case IrOp::MRS:
      line.put("r%u,%s", in.rd, in.use_spsr ? "spsr" : "cpsr");
      break;
    case IrOp::MSR:
      put_msr(line, in);
      break;
    default:
      // Swaps, long multiplies and anything unnamed show their encoding.
      line.put("raw=0x%08x", in.raw);
      break;
  }
  return line.str();
}

}  // namespace armv4t
