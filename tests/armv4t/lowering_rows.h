// The encodings whose lowered text the build compiles into the lowering
// tests, and the code generation context each one is lowered with.
//
// The row generator (lowering_rowgen) lowers every row into a C source at
// build time; the differential test runs that text against the test double
// and the same encoding through the reference interpreter. Both read this
// one table, so row i of the generated source is row i here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "armv4t/codegen_ctx.h"
#include "armv4t/instr.h"

namespace lowering_test {

// How a row's context differs from a plain fixed-address one whose code
// range is the instruction alone.
enum RowFlag : uint32_t {
  kRamNative = 1u << 0,      // RAM-native text; the range starts 16 bytes after the function entry
  kLiveImmediate = 1u << 1,  // the ARM immediate is read from guest memory (with kRamNative)
  kAluSite = 1u << 2,        // the address is a Thumb ALU-immediate override site
  kBxReturn = 1u << 3,       // the BX is marked as a return
  kNamedTarget = 1u << 4,    // the branch target has a translated function by name
  kJumpLink = 1u << 5,       // the call's callee never returns through LR
  kInRange = 1u << 6,        // the branch target lies in the range and carries a label
  kIdle = 1u << 7,           // the branch closes an idle loop
};

// Processor modes a row's random states are drawn from.
enum ModeBit : uint32_t {
  kUsr = 1u << 0,
  kFiq = 1u << 1,
  kIrq = 1u << 2,
  kSvc = 1u << 3,
  kAbt = 1u << 4,
  kUnd = 1u << 5,
  kSys = 1u << 6,
  kAllModes = 0x7F,
};

struct LoweringRow {
  const char* name;  // a C identifier, also the test's parameter name
  bool thumb;
  uint32_t address;   // where the emitter places the instruction
  uint32_t encoding;  // a Thumb halfword in the low 16 bits
  uint32_t flags = 0;
  uint32_t modes = kAllModes;
  // Where the differential test runs it; 0 for `address`. RAM-native rows
  // run on a copy elsewhere.
  uint32_t run_address = 0;
  // With kLiveImmediate, the word guest memory holds when the text runs: the
  // same instruction with another immediate, as a game patches its copy.
  uint32_t live_encoding = 0;
};

extern const LoweringRow kLoweringRows[];
extern const unsigned kLoweringRowCount;

// The source name the kNamedTarget rows give the branch target.
inline constexpr const char* kNamedCallee = "lowered_named_callee";

// A function's offset of the range start in RAM-native rows.
inline constexpr uint32_t kRamRangeOffset = 16;

// A code generation context with the sets and maps its pointers refer to.
struct RowContext {
  std::unordered_map<uint64_t, std::string> names;
  std::unordered_set<uint32_t> idle_backedges;
  std::unordered_set<uint32_t> alu_imm_sites;
  std::unordered_map<uint32_t, uint32_t> jump_links;
  std::unordered_set<uint32_t> labels;
  armv4t::CodegenCtx ctx;

  RowContext() = default;
  RowContext(const RowContext&) = delete;
  RowContext& operator=(const RowContext&) = delete;
};

// The decoded instruction of a row at its emitter address.
armv4t::Instr decode_row(const LoweringRow& row);

// The context the row is lowered with.
std::unique_ptr<RowContext> make_row_context(const LoweringRow& row, const armv4t::Instr& in);

inline uint32_t run_address_of(const LoweringRow& row) {
  return row.run_address ? row.run_address : row.address;
}

}  // namespace lowering_test
