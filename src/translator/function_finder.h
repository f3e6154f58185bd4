// Guest function discovery over one code image.
//
// The finder starts from entry seeds (ARM or Thumb addresses) and sweeps
// each function linearly until a control transfer ends the straight-line
// stretch. Direct branch and call targets become functions of their own;
// computed targets are resolved from a few per-register facts (constants,
// copies, stack slots); switch tables, Thumb relative tables and function
// pointers kept in literal pools become further seeds. A post-pass sorts the
// result, clamps each function's end at the next function and folds entries
// that lie inside another function into it as resume points.
//
// The finder never fails on guest code: what it cannot follow it leaves.
// Its only diagnostics are lines on standard error beginning "[finder] " or
// "[jt] ". It owns no threads, files or locks; one finder serves one thread
// at a time, and the caller keeps the image bytes alive while it is used.
//
// Addresses are guest addresses. Code may run somewhere other than where the
// image holds it (code copied to RAM): the code copies map run-time
// addresses back into the image, and every reader goes through that mapping.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "armv4t/instr.h"

namespace korvane {

enum class CpuMode : uint8_t { Arm = 0, Thumb = 1 };

// Names one function (address and instruction set) in every set and map.
constexpr uint64_t function_key(uint32_t address, CpuMode mode) {
  return static_cast<uint64_t>(address) * 2 + static_cast<uint64_t>(mode);
}

// A starting point for a trace.
struct FunctionSeed {
  uint32_t address = 0;  // run-time entry address
  CpuMode mode = CpuMode::Arm;
  std::string name;            // empty: "tfunc_%08X" / "afunc_%08X"
  uint32_t image_address = 0;  // where the entry's bytes lie; 0: map through the code copies
  bool tentative = false;      // a guess: meeting data discards the whole trace
  bool inner_entry = false;    // lies inside another function; folded into it by the post-pass
};

struct FunctionBlock {
  uint32_t start = 0;
  uint32_t end = 0;  // exclusive
};

// One discovered function. A code address A of the function lies in the
// image at `image_address` + (A - `entry`).
struct Function {
  uint32_t entry = 0;
  uint32_t image_address = 0;
  CpuMode mode = CpuMode::Arm;
  std::string name;
  uint32_t end = 0;               // exclusive end of [entry, end), after the post-pass
  uint32_t traced_end = 0;        // the end as the trace left it
  std::vector<uint32_t> callees;  // same-mode call and branch targets, in the order met
  bool has_indirect = false;      // a transfer whose target came from a register or memory
  std::vector<uint32_t> resume_points;
  std::vector<FunctionBlock> blocks;  // further code ranges outside [entry, end)
  bool absorbed = false;              // folded into a host by the post-pass
};

// A seed or branch target that fell into a data range.
struct DataRangeCollision {
  uint32_t address = 0;
  uint32_t from = 0;  // entry of the function whose branch hit the range; 0 for a seed
  std::string name;
  std::string kind;  // "seed" or "branch"
  uint32_t range_start = 0;
  uint32_t range_end = 0;
  std::string range_note;
};

// Whether an instruction may change a register; the trace drops what it
// knows about a register on this answer.
bool may_clobber_register(const armv4t::Instr& in, uint8_t reg);

// KORVANE_NO_JT switches switch-table detection off when it is set at all,
// even to an empty value; read once per process.
bool jump_table_detection_enabled();
// KORVANE_JT_REPORT prints one "[jt] " line per table decision when it is
// set at all; read once per process.
bool jt_report_enabled();

class FunctionFinder {
 public:
  struct DataRange {
    uint32_t start = 0;
    uint32_t end = 0;  // exclusive
    std::string note;
  };

  // The program copies `size` bytes from `source` (in the image) to `dest`
  // and runs them there.
  struct CodeCopy {
    uint32_t dest = 0;
    uint32_t source = 0;
    uint32_t size = 0;
    std::string note;
  };

  // `count` unsigned entries of 1 or 2 bytes at `table`; entry e names the
  // Thumb target base + 2 * e, `base` being the PC value (address + 4) of the
  // add to PC that dispatches through it.
  struct ThumbRelativeTable {
    uint32_t table = 0;
    uint32_t entry_size = 0;
    uint32_t count = 0;
    uint32_t base = 0;
  };

  // A register limit known on entry to a function.
  struct SeedBound {
    uint8_t reg = 0;
    uint32_t bound = 0;
  };

  // One accepted jump table.
  struct JumpTableRecord {
    uint32_t table = 0;
    uint32_t entry_size = 0;
    uint32_t count = 0;
    uint32_t site = 0;  // the jumping instruction
    CpuMode mode = CpuMode::Arm;
    bool via_bx = false;
    bool bounded = false;  // count from a bound or from the prologue rule, not measured
  };

  // Code that patches one instruction of a RAM-resident table in place.
  struct RamPatchRecord {
    uint32_t patch_base = 0;
    uint32_t expected_word = 0;
    uint32_t replacement_word = 0;
  };

  struct Counters {
    uint64_t functions = 0;
    uint64_t arm_functions = 0;
    uint64_t thumb_functions = 0;
    uint64_t indirect_transfers = 0;
    uint64_t targets_noted = 0;
    uint64_t undefined_stops = 0;
    uint64_t jump_tables = 0;
    uint64_t table_targets = 0;
    uint64_t relative_tables_detected = 0;
    uint64_t unbounded_tables_rejected = 0;
    uint64_t bounded_tables_rejected = 0;
    uint64_t overlapping_tables_rejected = 0;
    uint64_t initial_seeds = 0;
    uint64_t discovered_only = 0;
    uint64_t seeded_and_discovered = 0;
    uint64_t seeded_only = 0;
    uint64_t excluded = 0;
    uint64_t ldr_pc_literals = 0;
    uint64_t ldr_pc_seeds = 0;
    uint64_t tables_harvested = 0;
    uint64_t table_seeds_with_prologue = 0;
    uint64_t table_seeds_without_prologue = 0;
    uint64_t code_copy_seeds = 0;
    uint64_t callback_tables = 0;
    uint64_t callback_seeds = 0;
    uint64_t resume_points = 0;
    uint64_t functions_with_resume_points = 0;
  };

  // How a register context reached the contextual callback analysis. Each
  // kind has its own budget of contexts.
  enum class CallbackFlow : uint8_t { CallSite = 0, ByteDomainCallSite = 1, BranchCallSite = 2 };

  // What a call of a function does to its caller, as far as the abstract
  // run of the function shows: bit n of `preserved` (n 0..12) is set when
  // Rn holds its entry value at every return, bit 13 for SP, bit 14 for LR.
  struct ThumbCallEffects {
    bool ok = false;
    uint16_t preserved = 0;
    bool writes_caller_stack = false;
  };
  // The registers a callback handler must keep: R4-R11 and SP.
  static constexpr uint16_t kWellBehavedMask = 0x2FF0;

  // The image stays owned by the caller.
  FunctionFinder(const uint8_t* image, uint64_t size, uint32_t base);

  // Options. Callback discovery runs only while start < end and counts only
  // addresses in [start, end) as callback code; [0, 0) switches it off.
  bool follow_ldr_pc_literals = true;
  bool resume_every_instruction = true;
  uint32_t callback_window_start = 0;
  uint32_t callback_window_end = 0;

  // Inputs. None is validated: an empty or inverted range matches nothing,
  // and a copy whose source lies outside the image makes its addresses
  // unreadable.
  void add_seed(const FunctionSeed& seed);
  void add_data_range(uint32_t start, uint32_t end, const std::string& note);
  void add_thumb_relative_table(uint32_t table, uint32_t entry_size, uint32_t count, uint32_t base);
  void add_code_copy(uint32_t dest, uint32_t source, uint32_t size, const std::string& note);
  void add_exclude(uint32_t address, const std::string& reason);
  void set_seed_bound(uint32_t entry, uint8_t reg, uint32_t bound);

  // Turns the seeds into the final sorted function list. Traces stop taking
  // seeds that no initial seed reaches once `max_functions` exist.
  void run(uint64_t max_functions);

  // Traces one function and appends it to the function list; adds nothing
  // when the entry is outside the image, already traced, or a tentative
  // trace met data.
  void discover_one(uint32_t entry, CpuMode mode, const std::string& name, uint32_t image_address,
                    bool tentative);

  // Results.
  const std::vector<Function>& functions() const { return functions_; }
  const std::vector<DataRangeCollision>& collisions() const { return collisions_; }
  const Counters& counters() const { return counters_; }
  const std::vector<JumpTableRecord>& jump_table_records() const { return jump_tables_; }
  const std::vector<RamPatchRecord>& ram_patch_records() const { return ram_patches_; }

  // Inputs and working state as they stand.
  const std::vector<FunctionSeed>& seeds() const { return seeds_; }
  const std::vector<DataRange>& data_ranges() const { return data_ranges_; }
  const std::vector<CodeCopy>& code_copies() const { return code_copies_; }
  const std::map<uint32_t, SeedBound>& seed_bounds() const { return seed_bounds_; }
  const std::map<uint32_t, std::string>& exclusions() const { return exclusions_; }
  // Seeds a trace produced and `run` has not taken yet: targets in the other
  // mode and switch cases, literal-pool guesses, and callback guesses.
  const std::vector<FunctionSeed>& trace_seeds() const { return trace_seeds_; }
  const std::vector<FunctionSeed>& tentative_trace_seeds() const { return tentative_trace_seeds_; }
  const std::vector<FunctionSeed>& callback_seeds() const { return callback_seeds_; }
  const std::unordered_set<uint64_t>& issued_callback_keys() const { return issued_callback_keys_; }
  const std::set<uint32_t>& contextual_call_sites() const { return contextual_call_sites_; }

  // Appends a collision, or inside a tentative trace only marks the trace
  // for discarding.
  void record_collision(uint32_t address, uint32_t from, const std::string& name, const std::string& kind);

  // Readers. Addresses map through the first code copy that holds them; an
  // address (or mapped address) outside the image is unreadable.
  bool map_addr_to_source(uint32_t address, uint32_t* out) const;
  bool can_read_at(uint32_t address, uint32_t length) const;
  // Little-endian; 0 when the bytes are not all readable.
  uint32_t read_u32(uint32_t address) const;
  uint16_t read_u16(uint32_t address) const;
  uint32_t read_u32_public(uint32_t address) const;
  bool addr_in_data_range(uint32_t address) const;
  // The first data range (insertion order) holding the address, or null.
  const DataRange* find_data_range(uint32_t address) const;

  // Code tests.
  bool looks_like_code(uint32_t address, CpuMode mode, bool thorough) const;
  bool is_arm_func_prologue(uint32_t address) const;
  bool is_thumb_func_prologue(uint32_t address) const;
  bool is_thumb_ram_leaf(uint32_t address, uint32_t* ram_address_out) const;
  // A Thumb prologue that also passes the thorough code test.
  bool is_thumb_function_start(uint32_t address) const;

  // Entries inside code copies that hold code of a seed's mode.
  std::vector<FunctionSeed> collect_code_copy_seeds() const;

  // Callback discovery: functions reached only through pointers, proposed
  // as tentative seeds. With the window empty only literal pointers to Thumb
  // functions with a prologue are proposed.
  bool is_thumb_callback_leaf(uint32_t address) const;
  void harvest_aot_reference(uint32_t value);
  void harvest_stored_callback(uint32_t value);
  void harvest_relative_callbacks();
  void harvest_contextual_callbacks(uint32_t callee, uint8_t known_mask,
                                    const std::array<uint32_t, 4>& values, uint32_t depth,
                                    bool branch_context, CallbackFlow flow);
  std::vector<FunctionSeed> collect_referenced_callback_seeds();

  // Abstract runs used to judge callback candidates: the effects of calling
  // a function (memoised per function), and the RAM objects a short Thumb
  // routine stores into, named by the RAM address it loaded (ascending).
  ThumbCallEffects thumb_call_effects(uint32_t address, CpuMode mode, uint32_t depth);
  std::vector<uint32_t> thumb_ram_store_roots(uint32_t address) const;
  bool well_behaved(uint32_t address) {
    const ThumbCallEffects e = thumb_call_effects(address, CpuMode::Thumb, 0);
    return e.ok && !e.writes_caller_stack && (e.preserved & kWellBehavedMask) == kWellBehavedMask;
  }
  const std::set<uint32_t>& relative_call_offsets() const { return relative_call_offsets_; }

 private:
  class Trace;
  friend class Trace;

  bool callback_window_active() const { return callback_window_start < callback_window_end; }
  bool in_callback_window(uint32_t address) const {
    return address >= callback_window_start && address < callback_window_end;
  }
  // Whether [address, address + length) ends inside the window.
  bool fits_callback_window(uint32_t address, uint32_t length) const {
    return static_cast<uint64_t>(address) + length <= callback_window_end;
  }
  bool in_image(uint32_t address) const {
    return address >= base_ && static_cast<uint64_t>(address - base_) < size_;
  }
  // Issues a tentative callback seed unless its key was issued before;
  // true when it was issued now.
  bool issue_callback_seed(uint32_t address, CpuMode mode, bool count);
  void note_relative_call_offset(uint32_t offset);
  void rebuild_data_range_index() const;
  uint8_t read_u8(uint32_t address) const;

  const uint8_t* image_;
  uint64_t size_;
  uint32_t base_;

  std::vector<FunctionSeed> seeds_;
  std::vector<DataRange> data_ranges_;
  std::vector<CodeCopy> code_copies_;
  std::vector<ThumbRelativeTable> thumb_tables_;
  std::map<uint32_t, std::string> exclusions_;
  std::map<uint32_t, SeedBound> seed_bounds_;

  std::vector<Function> functions_;
  std::vector<DataRangeCollision> collisions_;
  Counters counters_;

  std::unordered_map<uint64_t, size_t> key_index_;
  std::unordered_set<uint64_t> inner_entry_keys_;
  std::unordered_set<uint32_t> processed_tables_;
  std::vector<JumpTableRecord> jump_tables_;
  std::vector<RamPatchRecord> ram_patches_;
  std::vector<FunctionSeed> trace_seeds_;
  std::vector<FunctionSeed> tentative_trace_seeds_;
  std::vector<FunctionSeed> callback_seeds_;
  std::unordered_set<uint64_t> issued_callback_keys_;
  std::vector<FunctionSeed> deferred_callback_seeds_;
  std::set<uint32_t> contextual_call_sites_;
  std::set<uint32_t> referenced_words_;
  std::set<uint32_t> relative_call_offsets_;
  bool relative_callbacks_pending_ = false;
  std::unordered_map<uint64_t, ThumbCallEffects> call_effects_;
  std::unordered_set<uint64_t> call_effects_in_progress_;
  std::set<std::array<uint32_t, 6>> callback_contexts_[3];
  std::set<uint32_t> branch_contexts_;
  bool callback_budget_reported_[4] = {};
  bool trace_tentative_ = false;
  bool trace_collision_ = false;

  // Data ranges are tested at every traced instruction, so they are indexed:
  // sorted segment boundaries, and per segment the first range (insertion
  // order) covering it or -1. Rebuilt lazily after a range is added.
  mutable std::vector<uint32_t> range_bounds_;
  mutable std::vector<int64_t> range_first_;
  mutable bool range_index_dirty_ = true;
};

}  // namespace korvane
