// Small text helpers shared by the lowering sources; not part of the
// library's interface.
#pragma once

#include <cstdint>
#include <string>

#include "armv4t/instr.h"

namespace armv4t::lower_detail {

// The local named by `prefix` and the instruction's "_%08X" suffix.
std::string local(const char* prefix, const Instr& in);

// Decimal with the letter u, for counts and register numbers in conditions.
std::string dec_u(uint32_t value);

// "g_cpu.R[n]".
std::string reg_ref(uint32_t reg);

bool is_load_op(IrOp op);

// The test at the head of every exception return: the current mode has an
// SPSR (it is neither User nor System).
inline constexpr const char* kModeHasSpsr =
    "((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu)";

}  // namespace armv4t::lower_detail
