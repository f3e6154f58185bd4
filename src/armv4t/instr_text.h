// One-line text of a decoded instruction, as the code emitter writes it
// beside each lowering and the disassembly tool prints it.
//
// The text is a header "%08x %c %s%s%s " (address, A or T, operation,
// condition, "s" when flags are set) followed by the operands, with no
// trailing newline. Registers and shift amounts are decimal; addresses,
// immediates and raw encodings lower-case hexadecimal.
#pragma once

#include <string>

#include "armv4t/instr.h"

namespace armv4t {

std::string format_ir(const Instr& in);

// "eq" .. "le" for 0..13, "" for AL, "nv" for 15, "??" otherwise.
const char* cond_text(Cond cond);

// "UND", "and" .. "msr"; "?" outside the 44 operations.
const char* ir_op_name(IrOp op);

}  // namespace armv4t
