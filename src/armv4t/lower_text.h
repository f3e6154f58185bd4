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

// The name lowered text calls for the condition, flag or shift helper `name`
// (an exported one, such as "arm_set_nzcv_sub"): its inline form from the
// translated-code interface, or inside a native region the exported name
// itself, which the region renames to its private register file's.
std::string flag_helper(const char* name, bool in_region);

// "if (" + the condition test of `cond` + ") {\n", at the instruction's
// indent; `cond` is the encoding's four bits.
std::string cond_test_line(uint32_t cond, bool in_region);

// The lines with which a run's fast copy hands its cycles so far, plus
// `cyc`, over to the runtime: the bus context it kept first, then the
// charge, at indent `ind`.
std::string segment_settle_lines(const std::string& cyc, const std::string& ind);

// The test at the head of every exception return: the current mode has an
// SPSR (it is neither User nor System).
inline constexpr const char* kModeHasSpsr =
    "((g_cpu.cpsr & 0x1Fu) != 0x10u && (g_cpu.cpsr & 0x1Fu) != 0x1Fu)";

}  // namespace armv4t::lower_detail
