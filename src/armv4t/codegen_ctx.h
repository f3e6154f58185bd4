// What every instruction lowering shares: the context through which the
// function emitter says where and how an instruction is emitted, the
// spelling of per-instruction locals and constants, and the text pieces
// from which instruction costs are built.
//
// Lowered text is source in the scheme of translated code. It names the
// translated-code interface (g_cpu, g_runtime_waits, runtime_tick, ...) and
// the helpers of runtime_iface/runtime_arm_scheme.h without defining them; the
// header every translated source includes provides them.
//
// Conventions of the text: per-instruction locals are a short prefix plus
// "_%08X" of the instruction's address, constants are "0x%08Xu", and each
// statement is one line indented by four spaces (eight inside a condition).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "armv4t/instr.h"

namespace armv4t {

// Filled per instruction by the function emitter and read by every lowering
// routine. The pointers are borrowed for the call and may be null.
struct CodegenCtx {
  // Function key (address * 2, + 1 for Thumb) to the source name of a
  // translated function that a direct branch may call.
  const std::unordered_map<uint64_t, std::string>* names = nullptr;
  uint32_t range_start = 0;   // first address of the code range being emitted
  uint32_t range_end = 0;     // end of the range, exclusive
  bool thumb = false;         // the function is Thumb code
  bool bx_is_return = false;  // a BX here returns from the function
  // Empty for code at a fixed address. RAM-native code, which runs on a copy
  // whose base is known only at run time, gets the text of the range's
  // run-time start, "(_ram_base + <offset>u)".
  std::string base_expr;
  // This ARM instruction's rotated immediate is read from guest memory at run
  // time, because the game patches it in its RAM copy.
  bool live_immediate = false;
  const std::unordered_set<uint32_t>* idle_backedges = nullptr;  // backward branches closing an idle loop
  const std::unordered_set<uint32_t>* alu_imm_sites = nullptr;   // Thumb ALU-immediate override sites
  const std::unordered_map<uint32_t, uint32_t>* jump_links =
      nullptr;                                           // calls whose callee never returns via LR
  const std::unordered_set<uint32_t>* labels = nullptr;  // addresses that carry "L_%08X" in the function
  bool in_region = false;                                // emitted inside a native region
  // The fast copy of a run (see emit_segment_instr): the instruction's
  // operation and cycles without the frame, its accesses through the run's
  // helpers, which name the run's local "_seg".
  bool segment_fast = false;
  // The page a run's fast copy assumes the instruction's data accesses go
  // to, as the code before it suggests (-1: no guess). Only the cycle
  // bound of the run's tests takes it; an access that costs more is caught
  // by the test after it like any other.
  int32_t data_page = -1;
  // In a run's fast copy, the flags (N 8, Z 4, C 2, V 1) of those the
  // instruction writes that anything after it may see (flag_liveness.h);
  // the others it need not write.
  uint8_t flags_needed = 0xF;
  // In a run's fast copy, the access group (RuntimeAccessGroup) this single
  // load or store belongs to: its local's name, empty for none. The group's
  // first access makes the look, over the span from group_lo to group_hi
  // bytes around its own effective address, through the tables in
  // group_tables (as mem_group_seg takes them); data_page is then the
  // group's page.
  std::string access_group;
  bool group_head = false;
  int32_t group_lo = 0;
  int32_t group_hi = 0;
  uint32_t group_tables = 0;

  bool ram_native() const { return !base_expr.empty(); }
};

// "_%08X" of the instruction's address.
std::string uniq_suffix(const Instr& in);

// "0x%08Xu".
std::string fmt_hex32(uint32_t value);

// "_cyc_%08X": the local that accumulates the instruction's cycles until
// they are handed to runtime_tick.
std::string cyc_var_for(const Instr& in);

// The text of a guest address: a constant at a fixed address; in RAM-native
// code the run-time base plus the offset from the range start, so the same
// text runs wherever the copy lies.
std::string pc_expr(uint32_t address, const CodegenCtx& ctx);

// Wait cycles of one instruction fetch at a fixed address: a read of the
// machine's wait table where the wait state is configurable (EWRAM and the
// cartridge), otherwise a constant.
std::string fetch_wait_expr(uint32_t address, bool thumb, bool sequential);

// `base` cycles plus one fetch, folded into a single constant when the
// fetch cost is known at generation time.
std::string cost_with_fetch(uint32_t base, uint32_t address, bool thumb, bool sequential,
                            const CodegenCtx& ctx);

// The cartridge prefetcher's correction of a data access made by code in the
// cartridge, added to the cycle variable; empty for code anywhere else.
// `indent` may be null for none.
std::string prefetch_adjust_stmt(const Instr& in, const std::string& cycles, const std::string& address,
                                 const char* indent, const CodegenCtx& ctx);

// The pipeline refill after a branch whose target is known only at run time.
std::string dynamic_refill_stmt(uint32_t address, const std::string& target, const std::string& thumb,
                                const std::string& indent);

// The refill cycles of a branch to `target` known at generation time, or
// empty when it costs nothing extra.
std::string direct_refill_expr(uint32_t target, bool thumb, const CodegenCtx& ctx);

}  // namespace armv4t
