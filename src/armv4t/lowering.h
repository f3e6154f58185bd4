// Instruction lowering: one decoded guest instruction to the source
// statements that execute it inside a translated function.
//
// `emit_reference_instr` writes the frame every instruction shares (the
// program-counter store, the yield check, the instruction trace, the cycle
// variable, the condition test, the operation, the closing program-counter
// store and cycle charge); the routines below write the operation bodies
// into the frame's stream with the frame's indent. Everything the decoded
// record fixes (registers, shift amounts, addressing mode, register lists)
// is folded into the text; the rest is computed by the text at run time.
//
// The routines are pure functions of the instruction and the context. The
// shapes the emitter refuses throw std::invalid_argument with a fixed
// message; an operation without a lowering becomes a call of
// runtime_unimplemented_op in the text, which stops the program only if
// the instruction ever runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "armv4t/codegen_ctx.h"
#include "armv4t/instr.h"

namespace armv4t {

// ---- Data processing and operand 2 ----

// Operand 2 of a data-processing instruction as text: the statements that
// compute it, the expression of its value and that of the shifter carry-out
// (0 or 1).
struct Op2Code {
  std::string code;
  std::string value;
  std::string carry_out;
};

Op2Code emit_op2(const Instr& in, const CodegenCtx& ctx, const std::string& indent);

// AND to MVN. False (after the operand code, the first-operand copy and the
// result declaration) for any other operation.
bool emit_data_processing(std::ostream& out, const Instr& in, const CodegenCtx& ctx,
                          const std::string& indent);

// A register as the instruction reads it: R15 is the address + 8 in ARM code
// and + 4 in Thumb code.
std::string read_reg_expr(uint8_t reg, const Instr& in, const CodegenCtx& ctx);

// MRS and MSR, which go through the runtime so that it applies the field
// mask, the User-mode restriction and the register banking.
void emit_psr_transfer(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& indent);

// ---- Memory, swap and multiply ----

// LDR to LDRSH. False for any other operation (after the address and cycle
// statements).
bool emit_memory(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& indent);

// The value a block store writes for R15.
std::string stm_pc_store_value(uint32_t address, bool thumb, const CodegenCtx& ctx);

// The swap's cycle statements for the address local `address_local` and an
// access of `width` bytes (4 or 1): the read and the write cost the same.
void emit_swap_cycles(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& indent,
                      const std::string& address_local, uint32_t width);

// SWP and SWPB.
void emit_swap(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& indent);

// LDM and STM, including the empty list, the user-bank forms and the
// exception return of LDM with R15 and the S bit.
void emit_block_transfer(std::ostream& out, const Instr& in, const CodegenCtx& ctx,
                         const std::string& indent);

// MUL to SMLAL. False, writing nothing, for any other operation.
bool emit_multiply(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& indent);

// ---- Branches ----

// B, BL, BX and the two halves of a Thumb BL pair; false for anything else.
bool emit_branch(std::ostream& out, const Instr& in, const CodegenCtx& ctx, const std::string& indent);

// A branch or call to a target known at generation time: a goto inside the
// function, a host call mirrored on the call-return stack, or a tail call or
// tail dispatch out of the function.
std::string emit_direct_branch(uint32_t target, uint32_t branch_address, bool link, uint32_t return_value,
                               bool thumb, const CodegenCtx& ctx, const std::string& indent);

// The source name of the translated function whose entry is target in the
// context's instruction set, when the context may call it by name; else
// null.
const std::string* known_function(uint32_t target, const CodegenCtx& ctx);

// ---- The instruction frame ----

// The text of one instruction. `unimplemented`, when given, is cleared and
// then set when the instruction has no lowering.
std::string emit_reference_instr(const Instr& in, const CodegenCtx& ctx, bool* unimplemented);

// ---- Runs charged once ----

// An upper bound of cycles as text: a constant plus wait-table entries, each
// entry's text with the number of times it counts.
struct CycleBound {
  uint32_t constant = 0;
  std::map<std::string, uint32_t> terms;

  void add(const CycleBound& other);
  // A cost text as the lowering writes it: "<decimal>u" or a table entry.
  void add_text(const std::string& text, uint32_t count);
  std::string text() const;
};

// What a data access whose address the text does not fix is assumed to cost
// at most (a word of EWRAM or of the cartridge at the usual waits). An access
// that costs more is no error: the instruction is then tested again.
inline constexpr uint32_t kSegmentAccessCycles = 6;

// One instruction of a run's fast copy.
struct SegmentInstr {
  // The operation and its cycle variable, without the frame: no R15 stores,
  // no yield check, no trace test, no charge; accesses through the run's
  // helpers.
  std::string text;
  // The instruction's cycles at most, data accesses of unknown address at
  // kSegmentAccessCycles each.
  CycleBound bound;
  // Its cycles may exceed the bound, or one of its accesses may leave the
  // inline paths: the run tests again after it.
  bool checked = false;
  // A branch that ends the run: its text charges the run's cycles and
  // leaves or falls through itself (emit_segment_branch).
  bool ends_run = false;
  // A conditional branch out of a loop's run that the run goes on past when
  // it is not taken (the run's emitter makes it one from an ending branch).
  bool side_exit = false;
  // The access group it belongs to (CodegenCtx::access_group), empty for
  // none: while the group's look holds, the test after it need not look at
  // its cycles or for a sync.
  std::string group;
};

// For an instruction inside the BIOS, the line that names it for the BIOS
// open-bus latch (runtime_bios_fetch); empty anywhere else.
std::string bios_fetch_line(const Instr& in);

// The fast copy of an instruction that may stand in a run; false for one
// that ends runs (branches, SWI, status transfers, writes of R15,
// RAM-native code, anything whose text calls into the runtime beyond its
// accesses and pure costs).
bool emit_segment_instr(const Instr& in, const CodegenCtx& ctx, SegmentInstr* out);

// The fast copy of a branch that ends a run, after the run's other
// instructions: B, BL, and the second half of a Thumb BL pair whose first
// half stands just before it in the same run (`pair_first`, else null), so
// that its target is fixed. Its text hands the run's cycles over where the
// per-instruction form would have charged the branch, and falls through with
// R15 at the next instruction when a condition fails. False for any other
// instruction or shape.
bool emit_segment_branch(const Instr& in, const Instr* pair_first, const CodegenCtx& ctx, SegmentInstr* out);
// The lowered text of a run of instructions.
struct LoweredBlock {
  std::string text;
  bool unimplemented = false;  // some instruction has no lowering
  size_t count = 0;            // instructions lowered
};

class ArmCodegen {
 public:
  ArmCodegen() = delete;

  // The reference text, except inside a native region, where a supported
  // shape is rewritten onto the region's private register and memory view.
  static std::string emit_instr(const Instr& in, const CodegenCtx& ctx, bool* unimplemented);

  static LoweredBlock emit_block(const std::vector<Instr>& instrs, const CodegenCtx& ctx);

  // Shapes a native region can hold: register arithmetic, compares and
  // single loads and stores that neither transfer control nor write R15.
  static bool supports_native_region(const Instr& in);
};

}  // namespace armv4t
