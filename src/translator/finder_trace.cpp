// Tracing one function: a linear sweep from the entry that notes branch and
// call targets, resolves computed targets from per-register facts, reads
// switch tables and Thumb relative tables, and feeds the callback steps.
//
// The sweep is not a control-flow walk. Straight-line code is decoded until
// a transfer ends it (a run). Direct targets are only noted; the driver
// traces them as functions of their own. The targets of Thumb relative
// tables are the exception: they are traced here as further runs of the
// same function, since they are only reachable through its dispatch.
//
// The facts kept per register describe the state before the next
// instruction of the same run. They are never merged across runs, and an
// instruction that may change a register drops what was known about it.
// Conditional instructions update them as if they executed.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <set>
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

// Longest run traced before the sweep gives up on it: data that happens to
// decode as code must not keep a trace going forever.
constexpr uint64_t kRunBudget = 4096;
// update_facts() compares the address of each word store it can compute with this slot. A value
// stored there is taken as the address of an interrupt handler.
constexpr uint32_t kIrqVectorSlot = 0x03007FFC;
// Counted in entries. It only caps tables without a known bound, and such a scan normally ends
// sooner, at the first word that does not look like code.
constexpr uint32_t kUnboundedTableLimit = 1024;
// The farthest a table may lie before an entry for the prologue rule. 4096 bytes hold 1024 words,
// so the rule never reads more entries than an unbounded scan could.
constexpr uint32_t kPrologueRuleBytes = 4096;

struct RegConst {
  bool known = false;
  uint32_t value = 0;
};

// The register was copied from `source` and neither has changed since. It lets a stack slot
// written through one register be found through its copy.
struct CopyFact {
  bool valid = false;
  uint8_t source = 0;
};

// A word stored at [base + offset], where `base` is a register number and not an address. The slot
// therefore becomes meaningless as soon as that register changes.
struct StoreSlot {
  bool valid = false;
  uint8_t base = 0;
  int32_t offset = 0;
  uint32_t value = 0;
};

// The register's value is at most `bound` (unsigned).
struct BoundFact {
  bool known = false;
  uint32_t bound = 0;
  // The epoch in which the bound was learned. Calls and SWIs advance the epoch, and the Thumb
  // relative-table match accepts only bounds from the current one.
  uint64_t epoch = 0;
};

// rd = source << shift.
struct ShiftedIndex {
  bool valid = false;
  uint8_t shift = 0;
  bool has_bound = false;
  uint32_t bound = 0;
  // 255 stands for no source register, which is why users test source < 16 before indexing with
  // it.
  uint8_t source = 255;
  uint64_t bound_epoch = 0;
  // True while the source register still holds the value that was shifted. A shift in place, such
  // as lsl r0, r0, #1, starts out false because its source is overwritten.
  bool source_intact = false;
};

// rd = base + index * scale, base pointing into the image.
struct RegScaled {
  bool valid = false;
  uint32_t base = 0;
  // Bytes per index step, or 0 when the register added to the base is unknown and its scale could
  // not be told.
  uint32_t scale = 0;
  bool has_bound = false;
  uint32_t bound = 0;
};

// The register is known to hold one of 256 values, so a call that takes it can be examined once
// for each.
struct ByteDomain {
  bool is_byte = false;
  bool is_signed = false;
};

// rd = (byte loaded at `site`) * scale.
struct ByteIndex {
  bool valid = false;
  // Address of the load. Two registers with the same site hold multiples of the same byte, so
  // their scales may be added: b * 4 + b * 8 is b * 12.
  uint32_t site = 0;
  uint32_t scale = 0;
  bool is_signed = false;
};

// rd = base + byte index * stride, base inside the image.
struct RecordPointer {
  bool valid = false;
  uint32_t base = 0;
  uint32_t stride = 0;
  bool is_signed = false;
};

// Lives for exactly one instruction: the next call of update_facts() consumes it, whether or not
// it is a conditional branch.
struct CompareRecord {
  bool active = false;
  uint8_t reg = 0;
  uint32_t imm = 0;
  uint32_t address = 0;
};

// A register just loaded from a table entry, waiting for the jump through it.
struct TableCandidate {
  bool active = false;
  uint32_t base = 0;
  uint32_t entry_size = 0;
  uint8_t reg = 0;
  uint32_t count = 0;  // entries; 0 when no bound is known
  uint8_t kind = 0;    // 0 jump table, 1 table of records holding code addresses
  bool is_signed = false;
  // A jump table whose index is a byte, seen inside the callback window:
  // its entries are also read as callbacks, within the window.
  bool window_only = false;
};

// The register constants before one Thumb instruction, kept so that a loop
// found later can be run from the values it started with.
struct CopySnapshot {
  uint32_t pc = 0;
  RegConst consts[16];
};
// Matches the loop limit in analyse_copy_loop(): a branch 64 bytes past the loop start has 32
// Thumb instructions before it, so the snapshot of the first one is still held.
constexpr size_t kCopySnapshots = 32;

// A Thumb byte or halfword table load waiting for its shift and add to PC.
struct RelativePattern {
  bool active = false;
  bool second_stage = false;
  uint8_t reg = 0;
  uint32_t table = 0;
  uint32_t entry_size = 0;
  uint32_t count = 0;
  // The address at which the next instruction of the pattern must stand. A load at 0x100 expects
  // the doubling at 0x102 and the add to PC at 0x104, and anything in between breaks the match.
  uint32_t expected = 0;
};

bool transfers_control(const Instr& in) { return in.is_branch || in.writes_pc; }

// An operand that passes a register through unchanged. A shift of lsl #0 counts, whereas a shift
// by register does not, since its amount is not known here.
bool is_unshifted_reg(const armv4t::Op2& op2) {
  return op2.is_reg && !op2.shift_by_reg && op2.shift == armv4t::kShiftLsl && op2.shift_amount == 0;
}

bool fits_u32(uint64_t v) { return v <= 0xFFFFFFFFull; }

// Offset of the first register of a block transfer from its base, and the
// base's change on write-back, in the ARM layout.
void block_layout(const Instr& in, int n, int32_t* first, int32_t* writeback_delta) {
  // For three registers, an ascending post-indexed transfer starts at 0 and moves the base by 12.
  // A descending pre-indexed one starts at -12 and moves it by -12. Lower registers sit at lower
  // addresses in every variant.
  if (in.blk_up) {
    *first = in.blk_pre_index ? 4 : 0;
    *writeback_delta = 4 * n;
  } else {
    *first = in.blk_pre_index ? -4 * n : -4 * n + 4;
    *writeback_delta = -4 * n;
  }
}

// Results wrap modulo 2^32 as on the CPU. Operations outside this list return false and leave
// `out` untouched, so the caller must not read it then.
bool combine(IrOp op, uint32_t base, uint32_t operand, uint32_t* out) {
  switch (op) {
    case IrOp::AND:
      *out = base & operand;
      return true;
    case IrOp::EOR:
      *out = base ^ operand;
      return true;
    case IrOp::SUB:
      *out = base - operand;
      return true;
    case IrOp::RSB:
      *out = operand - base;
      return true;
    case IrOp::ADD:
      *out = base + operand;
      return true;
    case IrOp::ORR:
      *out = base | operand;
      return true;
    case IrOp::BIC:
      *out = base & ~operand;
      return true;
    default:
      return false;
  }
}

}  // namespace

// One object traces one function. Register facts belong to the current run and are cleared between
// runs, while callees, blocks and resume points gather in fn_. Seeds, tables and collisions go
// straight to the finder, and finish() decides whether the function is kept.
class FunctionFinder::Trace {
 public:
  Trace(FunctionFinder& finder, uint32_t entry, CpuMode mode, const std::string& name, uint32_t image_address,
        bool tentative)
      : f_(finder),
        entry_(entry),
        thumb_(mode == CpuMode::Thumb),
        size_(thumb_ ? 2 : 4),
        delta_(image_address - entry),
        own_address_(image_address == entry),
        tentative_(tentative) {
    // The end starts at the entry, giving an empty range that step() extends during the first run.
    // An unnamed Thumb function at 0x08001234 is called tfunc_08001234.
    fn_.entry = entry;
    fn_.image_address = image_address;
    fn_.mode = mode;
    if (name.empty()) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s_%08X", thumb_ ? "tfunc" : "afunc", entry);
      fn_.name = buf;
    } else {
      fn_.name = name;
    }
    fn_.end = entry;
  }

  void run();

 private:
  // EndRun closes the current run and lets queued runs follow. StopTrace leaves those queued runs
  // untraced, though finish() is still called.
  enum class Step { Continue, EndRun, StopTrace };

  bool readable(uint32_t address) const {
    // The sum may wrap, which is intended: delta_ is an unsigned difference, so adding it modulo
    // 2^32 also gives the right image address when the image lies below the run address.
    const uint32_t t = address + delta_;
    return f_.in_image(t) && static_cast<uint64_t>(t - f_.base_) + size_ <= f_.size_;
  }
  Instr decode_at(uint32_t address) const {
    // Does no range check of its own, so callers test readable() for the same address first. The
    // bytes are put together in little-endian order.
    const uint8_t* p = f_.image_ + (address + delta_ - f_.base_);
    if (thumb_) return armv4t::ThumbDecoder::decode(static_cast<uint16_t>(p[0] | p[1] << 8), address);
    const uint32_t word = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return armv4t::ArmDecoder::decode(word, address);
  }
  // The value R15 gives as an address base: ARM address + 8, Thumb the
  // word-aligned address + 4.
  uint32_t pc_base() const { return thumb_ ? ((pc_ + 4) & ~3u) : pc_ + 8; }
  // R15 is never reported as known here, because its value depends on the instruction.
  // base_value() handles it for address bases.
  bool known(uint8_t r) const { return r < 15 && consts_[r].known; }
  // A base register's value where R15 counts as known.
  bool base_value(uint8_t r, uint32_t* out) const {
    if (r == 15) {
      *out = pc_base();
      return true;
    }
    if (!consts_[r].known) return false;
    *out = consts_[r].value;
    return true;
  }
  // Goes one step only. That is enough because update_facts() records the original source when a
  // copy is itself copied.
  uint8_t follow_copy(uint8_t r) const { return copies_[r].valid ? copies_[r].source : r; }

  void clear_run_state();
  bool next_run();
  void finish();
  Step step();

  void note_direct(uint32_t target);
  void note_target(uint32_t address, CpuMode mode);
  bool bl_pair_target(const Instr& hi, uint32_t* target) const;
  void resolve_indirect(const Instr& in);
  const StoreSlot* find_slot(uint8_t base, int32_t offset) const;

  void thumb_relative_hooks(const Instr& in);
  void thumb_callback_hooks(const Instr& in);
  void consume_candidate(const Instr& in);
  void update_facts(const Instr& in);
  void check_ram_patch(const Instr& in);
  void make_candidates(const Instr& in);
  void literal_seed(uint32_t value);
  void irq_vector_store(uint32_t value);

  void read_absolute_table(uint32_t table, uint32_t entry_size, uint32_t site, bool via_bx, uint32_t count);
  void read_relative_table(uint32_t table, uint32_t entry_size, uint32_t count, uint32_t site, bool declared);
  void record_scan(const TableCandidate& c);
  void copy_loop_hooks(const Instr& in);
  void analyse_copy_loop(uint32_t start, uint32_t branch, const RegConst* consts);
  void relative_call_hook(const Instr& in);

  FunctionFinder& f_;
  const uint32_t entry_;
  const bool thumb_;
  const uint32_t size_;
  // Added to a run address to get the image address. It stays the same for the whole function,
  // further runs included.
  const uint32_t delta_;
  const bool own_address_;
  const bool tentative_;
  Function fn_;

  uint32_t pc_ = 0;
  uint32_t run_start_ = 0;
  bool in_further_run_ = false;
  uint64_t steps_ = 0;
  // Starts at 1 so that 0 in pc_derived_epoch_ can mean that the constant did not come from PC.
  uint64_t epoch_ = 1;
  // Start of the current stretch of code without a transfer, call or SWI. The callback hooks use
  // it as the place from which to analyse a stretch later.
  uint32_t last_transfer_end_ = 0;
  std::vector<uint32_t> run_queue_;
  size_t queue_pos_ = 0;
  // Targets already queued, so several table entries with the same case label yield one run and
  // one resume point.
  std::unordered_set<uint32_t> queued_;

  RegConst consts_[16];
  uint64_t pc_derived_epoch_[16];  // epoch in which the constant came from PC; 0: not from PC
  CopyFact copies_[16];
  StoreSlot slots_[8];
  BoundFact bounds_[16];
  ShiftedIndex shifted_[16];
  RegScaled scaled_[16];
  ByteDomain bytes_[16];
  ByteIndex byte_index_[16];
  RecordPointer records_[16];
  CompareRecord compare_;
  TableCandidate candidate_;
  RelativePattern relative_;
  bool deferred_flag_ = false;
  std::set<uint32_t> deferred_sites_;
  std::deque<CopySnapshot> copy_snapshots_;
};

// Does nothing when the given image address lies outside the image, when no mapping exists for the
// entry, or when this address and mode are already in the index. Otherwise it traces the function
// to the end before it returns.
void FunctionFinder::discover_one(uint32_t entry, CpuMode mode, const std::string& name,
                                  uint32_t image_address, bool tentative) {
  uint32_t image = image_address;
  if (image != 0) {
    if (!in_image(image)) return;
  } else if (!map_addr_to_source(entry, &image)) {
    return;
  }
  if (key_index_.count(function_key(entry, mode))) return;
  Trace trace(*this, entry, mode, name, image, tentative);
  trace.run();
}

// Neither epoch_ nor the run queue is reset here. A bound inherited from a seed has to be set
// after this call, as run() does.
void FunctionFinder::Trace::clear_run_state() {
  for (int r = 0; r < 16; ++r) {
    consts_[r] = {};
    pc_derived_epoch_[r] = 0;
    copies_[r] = {};
    bounds_[r] = {};
    shifted_[r] = {};
    scaled_[r] = {};
    bytes_[r] = {};
    byte_index_[r] = {};
    records_[r] = {};
  }
  for (StoreSlot& s : slots_) s = {};
  compare_ = {};
  candidate_ = {};
  relative_ = {};
  deferred_flag_ = false;
  copy_snapshots_.clear();
}

void FunctionFinder::Trace::run() {
  f_.trace_tentative_ = tentative_;
  f_.trace_collision_ = false;
  const uint64_t key = function_key(entry_, fn_.mode);
  // Registered before tracing under the index that finish() will fill. This holds as long as
  // nothing else is appended to functions_ meanwhile, and a discarded trace has to take the entry
  // out again.
  f_.key_index_[key] = f_.functions_.size();

  pc_ = run_start_ = last_transfer_end_ = entry_;
  clear_run_state();
  // A compare and branch in other code may have bounded a register at this entry. The bound is
  // recorded under epoch 1, the current epoch at this point, so the relative-table match accepts
  // it.
  auto bound = f_.seed_bounds_.find(entry_);
  if (bound != f_.seed_bounds_.end() && bound->second.reg < 16)
    bounds_[bound->second.reg] = BoundFact{true, bound->second.bound, 1};

  for (;;) {
    const uint64_t before = steps_++;
    // Exhausting the budget or leaving the image is handled like EndRun: the code so far is kept
    // and the next queued run starts. Each run has its own budget.
    if (before < kRunBudget && readable(pc_)) {
      const Step s = step();
      if (s == Step::Continue) continue;
      if (s == Step::StopTrace) break;
    }
    if (!next_run()) break;
  }
  finish();
}

bool FunctionFinder::Trace::next_run() {
  // The first run is described by the entry and fn_.end, so only later runs become blocks. An
  // empty run leaves none.
  if (in_further_run_ && run_start_ < pc_) fn_.blocks.push_back(FunctionBlock{run_start_, pc_});
  while (queue_pos_ < run_queue_.size()) {
    const uint32_t start = run_queue_[queue_pos_++];
    // A table target inside code already swept needs no run, as its instructions have been seen.
    // It remains a resume point, which read_relative_table() recorded when queuing it.
    if (start >= entry_ && start < fn_.end) continue;
    bool covered = false;
    for (const FunctionBlock& b : fn_.blocks) {
      if (start >= b.start && start < b.end) {
        covered = true;
        break;
      }
    }
    if (covered) continue;
    pc_ = run_start_ = last_transfer_end_ = start;
    in_further_run_ = true;
    steps_ = 0;
    clear_run_state();
    // A new epoch keeps anything stamped during an earlier run from matching in this one.
    ++epoch_;
    return true;
  }
  return false;
}

void FunctionFinder::Trace::finish() {
  // next_run() already stores the last block when it finds no further work, so the start is
  // compared to avoid a duplicate. After StopTrace next_run() was not called, and the block is
  // added here.
  if (in_further_run_ && run_start_ < pc_ && (fn_.blocks.empty() || fn_.blocks.back().start != run_start_))
    fn_.blocks.push_back(FunctionBlock{run_start_, pc_});
  const bool discard = f_.trace_collision_;
  f_.trace_tentative_ = false;
  f_.trace_collision_ = false;
  // The key is removed so that a later seed can try the address again, and the seeds gathered by
  // this trace are dropped so that the driver does not follow them.
  if (discard) {
    f_.key_index_.erase(function_key(entry_, fn_.mode));
    f_.trace_seeds_.clear();
    f_.tentative_trace_seeds_.clear();
    f_.callback_seeds_.clear();
    return;
  }
  // Keeps the end the sweep reached, since the driver may later clamp or extend fn_.end.
  fn_.traced_end = fn_.end;
  f_.contextual_call_sites_.insert(deferred_sites_.begin(), deferred_sites_.end());
  f_.functions_.push_back(std::move(fn_));
}

// Handles one instruction in a fixed order. The hooks, resolve_indirect() and consume_candidate()
// need the facts as they were before the instruction, so update_facts() comes after them and pc_
// advances last.
FunctionFinder::Trace::Step FunctionFinder::Trace::step() {
  if (f_.addr_in_data_range(pc_)) {
    f_.record_collision(pc_, entry_, fn_.name, "branch");
    return Step::StopTrace;
  }
  const Instr in = decode_at(pc_);
  // pc_ has not moved yet, so the undefined instruction stays outside the function's range.
  if (in.is_undefined) {
    ++f_.counters_.undefined_stops;
    return Step::EndRun;
  }
  const bool transfer = transfers_control(in);
  const bool swi = in.op == IrOp::SWI;

  if (thumb_) {
    thumb_relative_hooks(in);
    thumb_callback_hooks(in);
  }

  // Direct branches and calls, also those back into this function (loops,
  // joins): the driver folds targets inside a function into it later.
  if (transfer && !in.is_indirect && in.target != 0 && in.op != IrOp::BL_HI && in.op != IrOp::BL_LO)
    note_direct(in.target);
  // A Thumb call is split over two halfwords, and the first alone has no complete target. The pair
  // is resolved here and the second half is left out of the direct branches above.
  if (in.op == IrOp::BL_HI) {
    uint32_t target;
    if (bl_pair_target(in, &target) && target != 0) note_direct(target);
  }
  // The address after the SWI becomes a target of its own, while the sweep also continues through
  // it.
  if (swi) note_target(pc_ + size_, fn_.mode);

  if (in.is_indirect) {
    ++f_.counters_.indirect_transfers;
    fn_.has_indirect = true;
    resolve_indirect(in);
  }
  consume_candidate(in);
  update_facts(in);

  pc_ += size_;
  if (transfer || in.is_call || swi) last_transfer_end_ = pc_;
  if (in.is_call || swi) {
    // What was known before a call may no longer hold after it. Instead of erasing every fact, the
    // new epoch makes the relative-table match reject the older ones.
    ++epoch_;
    relative_ = {};
  }
  // Further runs may lie anywhere, so they must not move the end of the contiguous range. Their
  // extent is recorded as blocks.
  if (!in_further_run_) fn_.end = pc_;
  if (in.is_return || in.is_indirect) {
    // Code after a conditional return is reached some other way: it becomes
    // a function of its own.
    if (in.cond != Cond::AL) note_target(pc_, fn_.mode);
    return Step::EndRun;
  }
  // A conditional branch or a call can fall through, so the sweep goes on after it.
  if (transfer && in.cond == Cond::AL && !in.is_call) return Step::EndRun;
  return Step::Continue;
}

// The target gets no mode, as the driver traces callees in the mode of this function. Repeated
// targets may be added, since the driver queues each key once.
void FunctionFinder::Trace::note_direct(uint32_t target) {
  if (f_.addr_in_data_range(target)) {
    f_.record_collision(target, entry_, fn_.name, "branch");
    return;
  }
  fn_.callees.push_back(target);
  ++f_.counters_.targets_noted;
}

void FunctionFinder::Trace::note_target(uint32_t address, CpuMode mode) {
  // Bit 0 is only the Thumb marker, and the caller has already turned it into `mode`. An address
  // of 0 or one that cannot be read is dropped silently.
  address &= ~1u;
  if (address == 0) return;
  if (!f_.can_read_at(address, mode == CpuMode::Thumb ? 2 : 4)) return;
  if (f_.addr_in_data_range(address)) {
    f_.record_collision(address, entry_, fn_.name, "branch");
    return;
  }
  if (mode == fn_.mode) {
    // Callees are implicitly in this function's mode, so a target in the other mode has to travel
    // as a seed that names its mode.
    fn_.callees.push_back(address);
  } else {
    FunctionSeed seed;
    seed.address = address;
    seed.mode = mode;
    seed.tentative = tentative_;
    f_.trace_seeds_.push_back(std::move(seed));
  }
  ++f_.counters_.targets_noted;
}

// Adds the offset in the second halfword to the partial target from the first. Fails when the next
// halfword is unreadable or is not the second half, and `target` is then not set.
bool FunctionFinder::Trace::bl_pair_target(const Instr& hi, uint32_t* target) const {
  const uint32_t next = pc_ + 2;
  if (!readable(next)) return false;
  const Instr lo = decode_at(next);
  if (lo.op != IrOp::BL_LO) return false;
  *target = (hi.target + lo.imm) & ~1u;
  return true;
}

const StoreSlot* FunctionFinder::Trace::find_slot(uint8_t base, int32_t offset) const {
  for (const StoreSlot& s : slots_) {
    if (s.valid && s.base == base && s.offset == offset) return &s;
  }
  return nullptr;
}

// Notes a target for each form of indirect jump whose operands are known: data processing into PC,
// a load or block load into PC, and BX. If a needed fact is missing nothing is noted, and the
// function merely keeps its has_indirect mark.
void FunctionFinder::Trace::resolve_indirect(const Instr& in) {
  const CpuMode traced = fn_.mode;
  const bool data_processing = in.op >= IrOp::AND && in.op <= IrOp::MVN;
  if (data_processing && in.rd == 15) {
    // The plain PC value without the word alignment of pc_base(), because Thumb aligns PC for
    // address bases but not for register arithmetic.
    const uint32_t r15 = pc_ + (thumb_ ? 4 : 8);
    uint32_t value = 0;
    if (!in.op2.is_reg || is_unshifted_reg(in.op2)) {
      uint32_t operand;
      if (!in.op2.is_reg) {
        operand = in.op2.imm;
      } else if (known(in.op2.rm)) {
        operand = consts_[in.op2.rm].value;
      } else {
        return;
      }
      bool base_is_pc = false;
      if (in.op == IrOp::MOV) {
        value = operand;
      } else if (in.op == IrOp::MVN) {
        value = ~operand;
      } else {
        uint32_t base;
        if (in.rn == 15) {
          base = r15;
          base_is_pc = true;
        } else if (known(in.rn)) {
          base = consts_[in.rn].value;
        } else {
          return;
        }
        if (!combine(in.op, base, operand, &value)) return;
      }
      // Only an immediate result can carry an intended Thumb bit.
      const bool to_thumb = !in.op2.is_reg && (value & 1) && !base_is_pc;
      note_target(value, to_thumb ? CpuMode::Thumb : traced);
    }
    return;
  }
  if (in.op == IrOp::LDR && in.rd == 15) {
    if (in.mem_reg_offset) return;
    uint32_t base;
    if (base_value(in.mem_base, &base)) {
      const uint32_t address =
          in.mem_pre_index ? (in.mem_up ? base + in.mem_offset_imm : base - in.mem_offset_imm) : base;
      if (f_.can_read_at(address & ~3u, 4)) {
        // An unaligned word load rotates the aligned word. With 0x44332211 in memory and an
        // address ending in 1, the result is 0x11443322.
        const uint32_t value = std::rotr(f_.read_u32(address & ~3u), static_cast<int>(8 * (address & 3)));
        note_target(value, (value & 1) ? CpuMode::Thumb : traced);
        return;
      }
    }
    if (in.mem_base > 14) return;
    // Reached when the address could not be read as a constant, typically a stack slot. A
    // post-indexed load reads at the base itself, hence offset 0.
    const int32_t offset =
        in.mem_pre_index ? (in.mem_up ? 1 : -1) * static_cast<int32_t>(in.mem_offset_imm) : 0;
    if (const StoreSlot* s = find_slot(follow_copy(in.mem_base), offset))
      note_target(s->value, (s->value & 1) ? CpuMode::Thumb : traced);
    return;
  }
  // An empty register list is handled as a transfer of PC alone.
  if (in.op == IrOp::LDM && (in.blk_list == 0 || (in.blk_list & 0x8000)) && in.blk_base <= 14) {
    int32_t offset;
    if (in.blk_list == 0) {
      // The base then moves as if all sixteen registers were transferred, so the descending forms
      // start 64 or 60 bytes below it.
      offset = in.blk_up ? (in.blk_pre_index ? 4 : 0) : (in.blk_pre_index ? -64 : -60);
    } else {
      const int n = std::popcount(static_cast<unsigned>(in.blk_list));
      int32_t first, delta;
      block_layout(in, n, &first, &delta);
      // PC is the highest register and sits in the last word. Loading three registers with an
      // ascending post-indexed transfer takes PC from offset 8.
      offset = first + 4 * (n - 1);
    }
    if (const StoreSlot* s = find_slot(follow_copy(in.blk_base), offset)) note_target(s->value, traced);
    return;
  }
  if (in.op == IrOp::BX) {
    if (in.rm == 15) {
      // A Thumb bx pc lands on the word-aligned PC value, which has bit 0 clear and thus switches
      // to ARM: from 0x08000102 it continues at 0x08000104.
      note_target(pc_base(), CpuMode::Arm);
    } else if (consts_[in.rm].known) {
      const uint32_t v = consts_[in.rm].value;
      note_target(v, (v & 1) ? CpuMode::Thumb : CpuMode::Arm);
    }
    // mov lr, pc; bx rN: LR holds the return address of the call.
    if (in.rm != 14 && consts_[14].known) {
      const uint32_t lr = consts_[14].value;
      note_target(lr, (lr & 1) ? CpuMode::Thumb : CpuMode::Arm);
    }
  }
}

// ---------------------------------------------------------------------------
// Thumb hooks that look at an instruction before anything else

void FunctionFinder::Trace::thumb_relative_hooks(const Instr& in) {
  if (relative_.active && !relative_.second_stage && pc_ == relative_.expected) {
    const bool doubles = in.op == IrOp::MOV && in.rd == relative_.reg && in.op2.is_reg &&
                         !in.op2.shift_by_reg && in.op2.rm == relative_.reg &&
                         in.op2.shift == armv4t::kShiftLsl && in.op2.shift_amount == 1;
    if (doubles) {
      relative_.second_stage = true;
      relative_.expected = pc_ + 2;
    } else {
      relative_ = {};
    }
  }

  if (in.op == IrOp::ADD && in.rd == 15 && is_unshifted_reg(in.op2)) {
    bool declared = false;
    for (size_t i = 0; i < f_.thumb_tables_.size(); ++i) {
      const ThumbRelativeTable t = f_.thumb_tables_[i];
      // Declared tables are keyed by the PC value the add uses, which is its own address plus 4.
      // More than one may share that base, and each is read.
      if (t.base != pc_ + 4) continue;
      declared = true;
      read_relative_table(t.table, t.entry_size, t.count, pc_, true);
    }
    // Detection is the fallback: it is not tried when a declared table matched this instruction.
    if (!declared && jump_table_detection_enabled() && relative_.active && relative_.second_stage &&
        relative_.expected == pc_ && in.op2.rm == relative_.reg) {
      ++f_.counters_.relative_tables_detected;
      read_relative_table(relative_.table, relative_.entry_size, relative_.count, pc_, false);
    }
    relative_ = {};
    return;
  }
  // Any other add, a call or a SWI between the load and the jump ends the match.
  if (in.op == IrOp::ADD || in.is_call || in.op == IrOp::SWI) relative_ = {};

  const bool indexed_load = (in.op == IrOp::LDRB || in.op == IrOp::LDRH) && in.mem_reg_offset &&
                            in.mem_offset_shift == armv4t::kShiftLsl && in.mem_offset_amount == 0 &&
                            in.mem_pre_index && in.mem_up && !in.mem_writeback && in.mem_base <= 14 &&
                            in.rd <= 14 && in.mem_offset_rm <= 14;
  if (!indexed_load) return;
  const uint8_t rn = in.mem_base;
  const uint8_t rm = in.mem_offset_rm;
  // The table address must have come from PC in the current epoch. A constant with another origin,
  // or one from before a call, is not taken as a table.
  if (!consts_[rn].known || pc_derived_epoch_[rn] != epoch_) return;
  uint32_t bound;
  uint32_t entry_size;
  if (in.op == IrOp::LDRB) {
    if (!bounds_[rm].known || bounds_[rm].epoch != epoch_) return;
    // A byte table is indexed directly, so the bound of the index register is the last valid
    // entry.
    bound = bounds_[rm].bound;
    entry_size = 1;
  } else {
    const ShiftedIndex& s = shifted_[rm];
    // A halfword table needs an index already doubled, and the bound wanted is that of the value
    // before the shift.
    if (!s.valid || s.shift != 1) return;
    // The bound noted at the time of the shift is preferred. If the compare came after the shift,
    // the source register's bound serves, provided that register still holds the shifted value.
    if (s.has_bound && s.bound_epoch == epoch_) {
      bound = s.bound;
    } else if (s.source_intact && s.source < 16 && bounds_[s.source].known &&
               bounds_[s.source].epoch == epoch_) {
      bound = bounds_[s.source].bound;
    } else {
      return;
    }
    entry_size = 2;
  }
  // bound + 1 would wrap to a count of 0. For a usual compare such as cmp r0, #5 with bhi, the
  // bound 5 gives 6 entries.
  if (bound == 0xFFFFFFFFu) return;
  relative_ = RelativePattern{true, false, in.rd, consts_[rn].value, entry_size, bound + 1, pc_ + 2};
}

void FunctionFinder::Trace::thumb_callback_hooks(const Instr& in) {
  if (in.op == IrOp::BL_HI) {
    uint32_t target;
    if (bl_pair_target(in, &target)) {
      // Bit r of the mask says that values[r] is a known constant for r0 to r3. Registers without
      // their bit stay 0 in the array and must not be read as zero arguments.
      uint8_t mask = 0;
      std::array<uint32_t, 4> values{};
      for (uint8_t r = 0; r < 4; ++r) {
        if (!consts_[r].known) continue;
        mask |= static_cast<uint8_t>(1u << r);
        values[r] = consts_[r].value;
      }
      f_.harvest_contextual_callbacks(target, mask, values, 0, false, CallbackFlow::CallSite);
      // The byte-domain contexts (256 per byte register) only feed the
      // contextual analysis, which has nothing to do outside a window.
      if (f_.callback_window_active()) {
        // One byte register is varied at a time while the others keep their constants, so two
        // unknown bytes cost 512 calls and not 65536.
        for (uint8_t r = 0; r < 4; ++r) {
          if (consts_[r].known || !bytes_[r].is_byte) continue;
          std::array<uint32_t, 4> v = values;
          for (uint32_t b = 0; b < 256; ++b) {
            // A signed byte is widened as the CPU would do it: 200 becomes 0xFFFFFFC8.
            v[r] = (bytes_[r].is_signed && b > 127) ? (b | 0xFFFFFF00u) : b;
            f_.harvest_contextual_callbacks(target, static_cast<uint8_t>(mask | (1u << r)), v, 0, false,
                                            CallbackFlow::ByteDomainCallSite);
          }
        }
      }
    }
  }

  // A small constant moved just before a forward jump often selects a
  // callback that the code after the join calls: remember the stretch.
  if (own_address_ && f_.in_image(pc_)) {
    if (in.op == IrOp::MOV && !in.op2.is_reg && in.rd <= 12) deferred_flag_ = true;
    // The stretch may be at most 64 bytes long. Its start is remembered, and the driver analyses
    // it once its worklist has run dry.
    if (in.op == IrOp::B && in.cond == Cond::AL && in.target > pc_ && deferred_flag_ &&
        pc_ - last_transfer_end_ <= 64)
      deferred_sites_.insert(last_transfer_end_);
    if (transfers_control(in) || in.is_call || in.op == IrOp::SWI) deferred_flag_ = false;
  }

  if (in.op == IrOp::STR && in.cond == Cond::AL && !in.mem_writeback && known(in.rd))
    f_.harvest_stored_callback(consts_[in.rd].value);

  if (f_.callback_window_active()) relative_call_hook(in);
  copy_loop_hooks(in);
}

// ldr rd, [rn, #k]; add rx, rd, rn; bl to "bx rx": a call through a table
// of offsets from the table's own address. The offsets k are kept; the
// tables themselves are read once the literals that name them are known.
void FunctionFinder::Trace::relative_call_hook(const Instr& in) {
  if (in.op != IrOp::LDR || in.cond != Cond::AL || in.mem_reg_offset || !in.mem_pre_index || !in.mem_up ||
      in.mem_writeback || in.rd > 14 || in.mem_base > 14 || in.rd == in.mem_base || in.mem_offset_imm > 256 ||
      in.mem_offset_imm % 4 != 0)
    return;
  if (!readable(pc_ + 2) || !readable(pc_ + 4) || !readable(pc_ + 6)) return;
  const Instr add = decode_at(pc_ + 2);
  if (add.op != IrOp::ADD || !is_unshifted_reg(add.op2) || add.rd > 14) return;
  // Addition commutes, so the loaded offset and the table address may appear in either order.
  const bool operands =
      (add.rn == in.rd && add.op2.rm == in.mem_base) || (add.rn == in.mem_base && add.op2.rm == in.rd);
  if (!operands) return;
  const Instr hi = decode_at(pc_ + 4);
  const Instr lo = decode_at(pc_ + 6);
  if (hi.op != IrOp::BL_HI || lo.op != IrOp::BL_LO) return;
  const uint32_t target = (hi.target + lo.imm) & ~1u;
  if (!f_.can_read_at(target, 2)) return;
  // The call has to reach a bx through the very register that holds the sum. For ldr r1, [r0, #8];
  // add r2, r1, r0 and a call to bx r2, the offset 8 is kept.
  const Instr veneer = armv4t::ThumbDecoder::decode(f_.read_u16(target), target);
  if (veneer.op != IrOp::BX || veneer.rm != add.rd) return;
  f_.note_relative_call_offset(in.mem_offset_imm);
}

void FunctionFinder::Trace::copy_loop_hooks(const Instr& in) {
  // Loops are only analysed inside a window; without one the snapshots
  // would serve nothing.
  if (!f_.callback_window_active() || !own_address_ || !f_.in_image(pc_)) return;
  // A backward conditional branch closes a loop. The oldest snapshot taken at its target holds the
  // constants from before the first pass.
  if (in.op == IrOp::B && in.cond != Cond::AL && in.target < pc_) {
    for (const CopySnapshot& snap : copy_snapshots_) {
      if (snap.pc != in.target) continue;
      analyse_copy_loop(in.target, pc_, snap.consts);
      break;
    }
  }
  if (transfers_control(in) || in.is_call) {
    // Snapshots must come from one straight stretch, because code reached after a transfer need
    // not follow from the values before it.
    copy_snapshots_.clear();
    return;
  }
  // Runs before update_facts() has seen this instruction, so consts_ still describes the state in
  // front of it.
  CopySnapshot snap;
  snap.pc = pc_;
  std::copy(std::begin(consts_), std::end(consts_), std::begin(snap.consts));
  copy_snapshots_.push_back(snap);
  if (copy_snapshots_.size() > kCopySnapshots) copy_snapshots_.pop_front();
}

// A short loop that copies words from the image into RAM, run on the
// constants it started with. When what it copies are pointers to Thumb
// functions, the copies are a handler table that the code calls from RAM,
// out of reach of the jump-table rules.
void FunctionFinder::Trace::analyse_copy_loop(uint32_t start, uint32_t branch, const RegConst* consts) {
  if (!f_.callback_window_active()) return;
  if (start >= branch || branch - start > 64) return;
  std::vector<Instr> body;
  for (uint32_t a = start; a <= branch; a += 2) {
    if (!f_.can_read_at(a, 2) || f_.addr_in_data_range(a)) return;
    const Instr in = armv4t::ThumbDecoder::decode(f_.read_u16(a), a);
    if (in.is_undefined) return;
    // The body must be straight-line code, with the closing branch as the sole transfer. Each pass
    // then executes the same instructions.
    if (a != branch && (in.cond != Cond::AL || transfers_control(in) || in.is_call)) return;
    body.push_back(in);
  }
  if (body.size() < 3) return;
  const Instr& back = body.back();
  const Cond cond = back.cond;
  if (back.op != IrOp::B || back.target != start ||
      !(cond == Cond::NE || cond == Cond::CC || cond == Cond::LS || cond == Cond::LT || cond == Cond::LE))
    return;
  // The compare must stand directly before the branch. Thumb arithmetic sets the flags too, so an
  // instruction in between could change what the branch tests.
  if (body[body.size() - 2].op != IrOp::CMP) return;

  struct Value {
    bool known = false;
    uint32_t value = 0;
    // Says that the value was loaded unchanged from the image, and from where. Arithmetic and
    // shifts lose it, so a later store counts as a copy only for an untouched word.
    bool has_source = false;
    uint32_t source = 0;
  };
  Value regs[16];
  for (int r = 0; r < 16; ++r) regs[r] = {consts[r].known, consts[r].value, false, 0};
  struct CopyWord {
    uint32_t source, dest, value;
  };
  std::vector<CopyWord> copies;

  auto base_of = [&](const Instr& in, uint8_t r, uint32_t* out) {
    if (r == 15) {
      *out = (in.address + 4) & ~3u;
      return true;
    }
    if (r > 14 || !regs[r].known) return false;
    *out = regs[r].value;
    return true;
  };
  auto operand2 = [&](const armv4t::Op2& op2, uint32_t* out) {
    if (!op2.is_reg) {
      *out = op2.imm;
      return true;
    }
    if (op2.shift_by_reg || op2.rm > 14 || !regs[op2.rm].known) return false;
    const uint32_t v = regs[op2.rm].value;
    if (op2.shift == armv4t::kShiftLsl) {
      *out = v << op2.shift_amount;
      return true;
    }
    // An amount of 0 here encodes a shift by 32, which no copy loop uses.
    if (op2.shift_amount == 0) return false;
    if (op2.shift == armv4t::kShiftLsr) {
      *out = v >> op2.shift_amount;
      return true;
    }
    if (op2.shift == armv4t::kShiftAsr) {
      *out = static_cast<uint32_t>(static_cast<int32_t>(v) >> op2.shift_amount);
      return true;
    }
    return false;
  };
  auto address_of = [&](const Instr& in, uint32_t* out) {
    // Write-back forms are refused because the simulation does not update base registers. The
    // final test also refuses unaligned addresses.
    if (!in.mem_pre_index || in.mem_writeback) return false;
    uint32_t base, offset;
    if (!base_of(in, in.mem_base, &base)) return false;
    if (!in.mem_reg_offset) {
      offset = in.mem_offset_imm;
    } else {
      if (in.mem_offset_shift != armv4t::kShiftLsl || in.mem_offset_rm > 14 || !regs[in.mem_offset_rm].known)
        return false;
      offset = regs[in.mem_offset_rm].value << in.mem_offset_amount;
    }
    *out = in.mem_up ? base + offset : base - offset;
    return *out % 4 == 0;
  };
  auto in_ram_window = [](uint32_t a) {
    // A whole word inside the first mirror of either work RAM (the IWRAM
    // window stops short of the BIOS's own last words).
    using korvane::base::kEwram;
    using korvane::base::kIwram;
    return (a >= kEwram.begin && a <= kEwram.end - 4) || (a >= kIwram.begin && a <= kIwram.end - 8);
  };

  bool ended = false;
  // A loop that has not ended by itself after 256 passes is rejected as a whole.
  for (int pass = 0; pass < 256 && !ended; ++pass) {
    int loads = 0, stores = 0;
    uint32_t cmp_a = 0, cmp_b = 0;
    bool compared = false;
    for (size_t i = 0; i + 1 < body.size(); ++i) {
      const Instr& in = body[i];
      switch (in.op) {
        case IrOp::ADD:
        case IrOp::SUB: {
          uint32_t a, b;
          if (in.rd > 12 || !base_of(in, in.rn, &a) || !operand2(in.op2, &b)) return;
          regs[in.rd] = {true, in.op == IrOp::ADD ? a + b : a - b, false, 0};
          break;
        }
        case IrOp::MOV: {
          uint32_t v;
          if (in.rd > 12 || !operand2(in.op2, &v)) return;
          const bool plain = in.op2.is_reg && is_unshifted_reg(in.op2);
          // A plain register move hands on the source address, so a loop that moves the word
          // between registers before storing it still qualifies.
          regs[in.rd] = {true, v, plain && regs[in.op2.rm].has_source, plain ? regs[in.op2.rm].source : 0};
          break;
        }
        case IrOp::LDR: {
          uint32_t at;
          if (in.rd > 12 || !address_of(in, &at) || !f_.in_image(at) || !f_.can_read_at(at, 4)) return;
          const bool pc_relative = in.mem_base == 15;
          // Loads relative to PC fetch constants for the loop and do not count. One other load per
          // pass is allowed, and it is the copied word.
          if (!pc_relative && ++loads > 1) return;
          regs[in.rd] = {true, f_.read_u32(at), !pc_relative, pc_relative ? 0 : at};
          break;
        }
        case IrOp::STR: {
          uint32_t at;
          if (in.rd > 14 || !regs[in.rd].known || !regs[in.rd].has_source || !address_of(in, &at) ||
              !in_ram_window(at) || ++stores > 1)
            return;
          copies.push_back({regs[in.rd].source, at, regs[in.rd].value});
          break;
        }
        case IrOp::CMP:
          if (!base_of(in, in.rn, &cmp_a) || !operand2(in.op2, &cmp_b)) return;
          compared = true;
          break;
        default:
          return;
      }
    }
    if (loads != 1 || stores != 1 || !compared) return;
    // Source and destination must both advance by one word per pass. Comparing the last two copies
    // is enough, since earlier pairs were checked in earlier passes.
    if (copies.size() >= 2) {
      const CopyWord& a = copies[copies.size() - 2];
      const CopyWord& b = copies.back();
      if (b.source != a.source + 4 || b.dest != a.dest + 4) return;
    }
    bool again;
    switch (cond) {
      case Cond::NE:
        // Evaluates the branch as the CPU would: CC and LS compare unsigned, LT and LE signed.
        again = cmp_a != cmp_b;
        break;
      case Cond::CC:
        again = cmp_a < cmp_b;
        break;
      case Cond::LS:
        again = cmp_a <= cmp_b;
        break;
      case Cond::LT:
        again = static_cast<int32_t>(cmp_a) < static_cast<int32_t>(cmp_b);
        break;
      default:
        again = static_cast<int32_t>(cmp_a) <= static_cast<int32_t>(cmp_b);
        break;
    }
    ended = !again;
  }
  if (!ended || copies.size() < 2) return;

  auto candidate = [&](uint32_t value, bool need_prologue) {
    // A pointer to Thumb code has bit 0 set, so even words are never taken as handlers.
    if ((value & 1) == 0) return false;
    const uint32_t a = value & ~1u;
    if (a < f_.callback_window_start || !f_.fits_callback_window(a, 12) || !f_.in_image(a)) return false;
    if (need_prologue && !f_.is_thumb_func_prologue(a)) return false;
    return f_.looks_like_code(a, CpuMode::Thumb, true);
  };
  std::set<uint32_t> functions;
  for (const CopyWord& c : copies) {
    if (candidate(c.value, true)) functions.insert(c.value & ~1u);
  }
  // Two different functions with a proper prologue are needed before the copies count as a handler
  // table. Repeats of one pointer do not suffice.
  if (functions.size() < 2) return;
  bool seeded = false;
  for (const CopyWord& c : copies) {
    // Once the table is accepted the prologue is no longer required, so handlers with an unusual
    // start are seeded as well.
    if (candidate(c.value, false)) seeded |= f_.issue_callback_seed(c.value & ~1u, CpuMode::Thumb, true);
  }
  if (seeded) ++f_.counters_.callback_tables;
}

// ---------------------------------------------------------------------------
// Jump tables

void FunctionFinder::Trace::consume_candidate(const Instr& in) {
  if (!candidate_.active) return;
  bool via_bx = false;
  if (in.op == IrOp::MOV && in.rd == 15 && is_unshifted_reg(in.op2) && in.op2.rm == candidate_.reg) {
    via_bx = false;
  } else if (in.op == IrOp::BX && in.rm == candidate_.reg) {
    via_bx = true;
  } else if (in.op == IrOp::BL || in.op == IrOp::BL_HI) {
    // A call to a Thumb "bx rN" veneer jumps through rN.
    uint32_t target = in.target;
    if (in.op == IrOp::BL_HI && !bl_pair_target(in, &target)) return;
    target &= ~1u;
    if (!f_.can_read_at(target, 2)) return;
    const Instr veneer = armv4t::ThumbDecoder::decode(f_.read_u16(target), target);
    if (veneer.op != IrOp::BX || veneer.rm != candidate_.reg) return;
    via_bx = true;
  } else {
    return;
  }
  // Copied and cleared first, so one load leads to at most one table read.
  const TableCandidate c = candidate_;
  candidate_ = {};
  ++f_.counters_.relative_tables_detected;
  if (c.kind == 1) {
    // Tables of records are followed only through bx or a bx veneer, where bit 0 of the word gives
    // the mode.
    if (via_bx) record_scan(c);
    return;
  }
  if (c.window_only && via_bx) record_scan(c);
  read_absolute_table(c.base, c.entry_size, in.address, via_bx, c.count);
}

void FunctionFinder::Trace::read_absolute_table(uint32_t table, uint32_t entry_size, uint32_t site,
                                                bool via_bx, uint32_t count) {
  if (entry_size != 4) return;
  // Each table address is examined once. A rejected table is not tried again from another jump,
  // even if that jump knows a bound.
  if (!f_.processed_tables_.insert(table).second) return;
  const bool bounded = count != 0;

  // Through bx, bit 0 selects the mode. A move to PC stays in the current mode, so the low bits
  // are just cut off: 0x08000123 in ARM code becomes 0x08000120.
  auto entry_target = [&](uint32_t word, uint32_t* target, CpuMode* mode) {
    if (via_bx) {
      *mode = (word & 1) ? CpuMode::Thumb : CpuMode::Arm;
      *target = word & ~1u;
    } else {
      *mode = fn_.mode;
      *target = word & (thumb_ ? ~1u : ~3u);
    }
  };

  uint32_t limit = bounded ? count : kUnboundedTableLimit;
  bool allow_zero = false;
  bool prologue_rule = false;
  // ARM code often keeps a function's switch table right before it: when
  // the words between the table and a proper prologue are all code or zero,
  // the table is exactly that long.
  if (!bounded && !thumb_ && table < entry_ && (entry_ - table) % 4 == 0 &&
      entry_ - table <= kPrologueRuleBytes && f_.is_arm_func_prologue(entry_)) {
    bool all_pass = true;
    uint32_t nonzero = 0;
    for (uint32_t a = table; a < entry_; a += 4) {
      if (!f_.can_read_at(a, 4) || f_.addr_in_data_range(a)) {
        all_pass = false;
        break;
      }
      const uint32_t word = f_.read_u32(a);
      // Zero words are accepted as empty entries but do not count toward the two code pointers the
      // rule asks for.
      if (word == 0) continue;
      uint32_t target;
      CpuMode mode;
      entry_target(word, &target, &mode);
      if (!f_.looks_like_code(target, mode, true)) {
        all_pass = false;
        break;
      }
      ++nonzero;
    }
    if (all_pass && nonzero >= 2) {
      // A table at 0x08000100 in front of an entry at 0x08000120 gets 8 entries, including any
      // zero words.
      limit = (entry_ - table) / 4;
      allow_zero = true;
      prologue_rule = true;
    }
  }

  struct Found {
    uint32_t target;
    CpuMode mode;
    uint32_t index;
  };
  std::vector<Found> found;
  bool overlap = false;
  for (uint32_t i = 0; i < limit; ++i) {
    // Computed in 64 bits so that a table near the top of the address space ends the scan instead
    // of wrapping to address 0.
    const uint64_t at = static_cast<uint64_t>(table) + 4ull * i;
    if (!fits_u32(at)) break;
    const uint32_t address = static_cast<uint32_t>(at);
    if (!f_.can_read_at(address, 4)) break;
    if (f_.addr_in_data_range(address)) {
      // Only a conflict at the very first entry means that the table itself lies in known data. A
      // later one just marks where the table stops.
      overlap = i == 0;
      break;
    }
    const uint32_t word = f_.read_u32(address);
    if (word == 0 && allow_zero) continue;
    uint32_t target;
    CpuMode mode;
    entry_target(word, &target, &mode);
    if (target == 0) break;
    if (!f_.looks_like_code(target, mode, !bounded)) break;
    found.push_back(Found{target, mode, i});
  }

  // A bounded table must be valid in full, since its length is known. An unbounded one needs two
  // entries in a row, as a single matching word could be chance.
  const bool accepted = bounded ? found.size() == count : found.size() >= 2;
  const char* verdict = accepted ? "EMIT" : overlap ? "overlap" : "reject";
  if (!accepted) {
    if (overlap)
      ++f_.counters_.overlapping_tables_rejected;
    else if (bounded)
      ++f_.counters_.bounded_tables_rejected;
    else
      ++f_.counters_.unbounded_tables_rejected;
  }
  if (jt_report_enabled()) {
    std::fprintf(stderr, "[jt] base=0x%08X site=0x%08X %-6s bound=%-4s want=%u got=%zu -> %s\n", table, site,
                 via_bx ? "BX" : "MOVpc", bounded ? "yes" : "no", count, found.size(), verdict);
    std::fflush(stderr);
  }
  if (!accepted) return;

  // Under the prologue rule zero entries are part of the table although they are missing from
  // `found`, so the full length is used.
  const uint32_t entries = prologue_rule ? limit : static_cast<uint32_t>(found.size());
  // Marks the table as data, so later traces stop before decoding it and later tables are cut off
  // at it.
  f_.add_data_range(table, table + 4 * entries, "auto jump_table");
  for (const Found& t : found) {
    char name[40];
    // Uses the position in the table and not the order of discovery, so names still match their
    // entries when zero words were skipped.
    std::snprintf(name, sizeof name, "autojt_%08X_%02u", table, t.index);
    FunctionSeed seed;
    seed.address = t.target;
    seed.mode = t.mode;
    seed.name = name;
    f_.trace_seeds_.push_back(std::move(seed));
    ++f_.counters_.table_targets;
  }
  f_.jump_tables_.push_back(
      JumpTableRecord{table, 4, entries, site, fn_.mode, via_bx, bounded || prologue_rule});
  ++f_.counters_.jump_tables;
}

// Checks every entry before recording anything, so one bad entry rejects the table without leaving
// a partial result.
void FunctionFinder::Trace::read_relative_table(uint32_t table, uint32_t entry_size, uint32_t count,
                                                uint32_t site, bool declared) {
  if (entry_size != 1 && entry_size != 2) return;
  if (count == 0) return;
  if (entry_size == 2 && (table & 1)) return;
  // Dividing the image size avoids overflow in the product and bounds the reserve() below by what
  // the image could hold.
  if (f_.size_ / entry_size < count) return;
  const uint64_t bytes = static_cast<uint64_t>(entry_size) * count;
  if (static_cast<uint64_t>(table) + bytes > 0x100000000ull) return;
  if (!fits_u32(bytes) || !f_.can_read_at(table, static_cast<uint32_t>(bytes))) return;
  const uint64_t table_end = static_cast<uint64_t>(table) + bytes;

  std::vector<uint32_t> targets;
  targets.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = table + entry_size * i;
    const uint32_t e = entry_size == 1 ? f_.read_u8(at) : f_.read_u16(at);
    // Entries count halfwords from the PC value of the add. An add at 0x08000200 with entry 5
    // jumps to 0x0800020E.
    const uint64_t t = static_cast<uint64_t>(site) + 4 + 2ull * e;
    if (!fits_u32(t)) return;
    // A case that lands inside its own table would mean executing the table, so the match is
    // treated as false.
    if (t >= table && t < table_end) return;
    if (t & 1) return;
    const uint32_t target = static_cast<uint32_t>(t);
    if (!f_.can_read_at(target, 2) || f_.addr_in_data_range(target)) return;
    if (armv4t::ThumbDecoder::decode(f_.read_u16(target), target).is_undefined) return;
    targets.push_back(target);
  }
  // Declared tables are not recorded again here. Their targets are queued below like those of a
  // detected table.
  if (!declared && f_.processed_tables_.insert(table).second) {
    f_.add_data_range(table, static_cast<uint32_t>(table_end), "auto Thumb relative jump_table");
    f_.jump_tables_.push_back(JumpTableRecord{table, entry_size, count, site, CpuMode::Thumb, false, true});
    ++f_.counters_.jump_tables;
    f_.counters_.table_targets += count;
  }
  for (uint32_t t : targets) {
    if (!queued_.insert(t).second) continue;
    run_queue_.push_back(t);
    // The target is entered through the dispatch and not by falling into it, so it must be
    // possible to resume there.
    fn_.resume_points.push_back(t);
  }
}

// Tries all 256 values of the index byte, because no tighter bound is known. Entries that fail a
// check are skipped and do not end the scan, since valid indexes may have gaps.
void FunctionFinder::Trace::record_scan(const TableCandidate& c) {
  for (int i = 0; i < 256; ++i) {
    // A signed index also reaches records below the base: byte value 200 stands for index -56.
    const int64_t index = (c.is_signed && i > 127) ? i - 256 : i;
    const int64_t at = static_cast<int64_t>(c.base) + static_cast<int64_t>(c.entry_size) * index;
    if (at < 0 || at > 0xFFFFFFFFll) continue;
    const uint32_t address = static_cast<uint32_t>(at);
    if (!f_.can_read_at(address, 4)) continue;
    const uint32_t word = f_.read_u32(address);
    const CpuMode mode = (word & 1) ? CpuMode::Thumb : CpuMode::Arm;
    const uint32_t target = word & ~1u;
    if (c.window_only && (target < f_.callback_window_start || !f_.fits_callback_window(target, 12)))
      continue;
    // With no bound on the table, looking like code is too weak a test, so a proper function
    // prologue is required as well.
    const bool prologue =
        mode == CpuMode::Thumb ? f_.is_thumb_func_prologue(target) : f_.is_arm_func_prologue(target);
    if (!prologue || !f_.looks_like_code(target, mode, true)) continue;
    f_.issue_callback_seed(target, mode, true);
  }
}

// ---------------------------------------------------------------------------
// Register facts, detectors and stores

void FunctionFinder::Trace::check_ram_patch(const Instr& in) {
  if (in.op != IrOp::LDR || in.cond != Cond::AL || !in.mem_reg_offset ||
      in.mem_offset_shift != armv4t::kShiftLsl || in.mem_offset_amount != 2 || !in.mem_pre_index ||
      !in.mem_up || in.mem_writeback)
    return;
  const uint8_t rd = in.rd, rn = in.mem_base, rm = in.mem_offset_rm;
  if (rd > 14 || rn > 14 || rd == rn || rd == rm || !consts_[rn].known) return;
  const uint32_t table = consts_[rn].value;
  if ((table >> 24) != 0x02 && (table >> 24) != 0x03) return;
  if (!f_.can_read_at(table, 4) || !readable(pc_ + 4) || !readable(pc_ + 8)) return;

  const Instr cmp = decode_at(pc_ + 4);
  if (cmp.op != IrOp::CMP || cmp.cond != Cond::AL || cmp.rn != rd || !is_unshifted_reg(cmp.op2)) return;
  const uint8_t ry = cmp.op2.rm;
  // The compared register must not be the loaded one, whose constant is about to be replaced by
  // the load. The same holds for the stored register below.
  if (ry > 14 || ry == rd || !consts_[ry].known) return;
  const Instr st = decode_at(pc_ + 8);
  // The store has to use the same base, index and shift as the load. Otherwise it would write to a
  // different word than the one compared.
  if (st.op != IrOp::STR || st.cond != Cond::EQ || st.mem_base != rn || !st.mem_reg_offset ||
      st.mem_offset_rm != rm || st.mem_offset_shift != armv4t::kShiftLsl || st.mem_offset_amount != 2 ||
      !st.mem_pre_index || !st.mem_up || st.mem_writeback)
    return;
  const uint8_t rz = st.rd;
  if (rz > 14 || rz == rd || !consts_[rz].known) return;

  const uint32_t replacement = consts_[rz].value;
  // The replacement must itself decode as an unconditional ARM word store with an immediate
  // offset. Other constants are not recorded as code patches.
  const Instr patched = armv4t::ArmDecoder::decode(replacement, table);
  if (patched.is_undefined || patched.cond != Cond::AL || patched.op != IrOp::STR || patched.mem_reg_offset ||
      patched.rd > 14 || patched.mem_base > 14)
    return;
  f_.ram_patches_.push_back(RamPatchRecord{table, consts_[ry].value, replacement});
}

// Must run before the load's result enters the facts, since the base and index registers may be
// overwritten by the load itself.
void FunctionFinder::Trace::make_candidates(const Instr& in) {
  if (in.op != IrOp::LDR) return;
  if (in.mem_reg_offset) {
    // ldr rd, [base, index, lsl #0 or #2] with a known base in the image.
    if (in.mem_offset_shift != armv4t::kShiftLsl || (in.mem_offset_amount != 0 && in.mem_offset_amount != 2))
      return;
    uint32_t base;
    if (!base_value(in.mem_base, &base) || !f_.can_read_at(base, 4)) return;
    TableCandidate c;
    c.active = true;
    c.base = base;
    c.entry_size = 4;
    c.reg = in.rd;
    const BoundFact& b = bounds_[in.mem_offset_rm];
    // An index bounded by 7 gives 8 entries. Without the shift the register already holds a byte
    // offset, so its bound would not be an entry count and the count stays 0.
    if (in.mem_offset_amount == 2 && b.known) c.count = b.bound + 1;
    candidate_ = c;
    return;
  }
  const uint32_t offset = in.mem_offset_imm;
  // The address was formed by an earlier add. Scale 4 fits a table of words, and scale 0 is
  // accepted as unknown and gets no entry count.
  if (in.mem_base < 16 && scaled_[in.mem_base].valid &&
      (scaled_[in.mem_base].scale == 0 || scaled_[in.mem_base].scale == 4)) {
    const RegScaled& s = scaled_[in.mem_base];
    TableCandidate c;
    c.active = true;
    c.base = in.mem_pre_index ? (in.mem_up ? s.base + offset : s.base - offset) : s.base;
    c.entry_size = 4;
    c.reg = in.rd;
    if (s.scale == 4 && s.has_bound) c.count = s.bound + 1;
    candidate_ = c;
  }
  if (!in.mem_writeback && in.rd <= 14 && in.mem_base < 16 && records_[in.mem_base].valid) {
    const RecordPointer& r = records_[in.mem_base];
    const uint32_t table = in.mem_pre_index ? (in.mem_up ? r.base + offset : r.base - offset) : r.base;
    // A stride above 4 means records with several fields, of which this load picks one. The offset
    // is folded into the base: base 0x08001000, offset 4 and stride 12 give code addresses at
    // 0x08001004, 0x08001010 and so on.
    if (table % 4 == 0 && r.stride > 4 && r.stride % 4 == 0) {
      TableCandidate c;
      c.active = true;
      c.base = table;
      c.entry_size = r.stride;
      c.reg = in.rd;
      c.kind = 1;
      c.is_signed = r.is_signed;
      candidate_ = c;
    } else if (table % 4 == 0 && r.stride == 4 && f_.callback_window_active() && candidate_.active &&
               candidate_.kind == 0 && candidate_.count == 0 && candidate_.base == table) {
      // The candidate just made for the same table is extended rather than replaced: it is still
      // read as a jump table, and its entries are also scanned as callbacks.
      candidate_.window_only = true;
      candidate_.is_signed = r.is_signed;
    }
  }
}

void FunctionFinder::Trace::literal_seed(uint32_t value) {
  if (!f_.follow_ldr_pc_literals) return;
  ++f_.counters_.ldr_pc_literals;
  uint32_t address;
  CpuMode mode;
  // An odd value can be a Thumb address and a multiple of 4 an ARM address. Values ending in
  // binary 10 fit neither and are ignored.
  if (value & 1) {
    address = value & ~1u;
    mode = CpuMode::Thumb;
  } else if (value % 4 == 0) {
    address = value;
    mode = CpuMode::Arm;
  } else {
    return;
  }
  if (!f_.looks_like_code(address, mode, true)) return;
  // An ARM address carries no marker bit, so any aligned constant could pass for one. The prologue
  // test makes up for that.
  if (mode == CpuMode::Arm && !f_.is_arm_func_prologue(address)) return;
  ++f_.counters_.ldr_pc_seeds;
  FunctionSeed seed;
  seed.address = address;
  seed.mode = mode;
  seed.tentative = true;
  f_.tentative_trace_seeds_.push_back(std::move(seed));
}

void FunctionFinder::Trace::irq_vector_store(uint32_t value) {
  const uint32_t address = value & ~1u;
  const CpuMode mode = (value & 1) ? CpuMode::Thumb : CpuMode::Arm;
  // Handlers at or below 0x07FFFFFF are left out, and the address must lie in the image.
  if (address <= 0x07FFFFFF || !f_.in_image(address) || !f_.looks_like_code(address, mode, true)) return;
  // Shares its key set with the other callback seeds, so a handler already issued by another route
  // is not seeded twice.
  if (!f_.issued_callback_keys_.insert(function_key(address, mode)).second) return;
  FunctionSeed seed;
  seed.address = address;
  seed.mode = mode;
  f_.callback_seeds_.push_back(std::move(seed));
  ++f_.counters_.callback_seeds;
}

// Works out the results from the old facts first, then drops what the instruction may change, then
// writes the new facts and applies the store. Mixing these steps would let an instruction such as
// add r0, r0, #4 read its own result.
void FunctionFinder::Trace::update_facts(const Instr& in) {
  const bool transfer = transfers_control(in);
  const uint8_t rd = in.rd;

  // A compare immediately followed by a conditional branch bounds the
  // compared register on one side of the branch.
  if (compare_.active) {
    const CompareRecord c = compare_;
    compare_ = {};
    // The branch must stand directly after the compare, so the flags it tests are those of that
    // compare.
    if (transfer && pc_ == c.address + size_) {
      bool have = false;
      uint32_t bound = 0;
      // HI and CS branch away when the value is too large, so the bound holds on the path that
      // falls through. For LS and CC it holds at the branch target.
      const bool fall_through = in.cond == Cond::HI || in.cond == Cond::CS;
      if (in.cond == Cond::HI || in.cond == Cond::LS) {
        bound = c.imm;
        have = true;
      } else if ((in.cond == Cond::CS || in.cond == Cond::CC) && c.imm != 0) {
        // CS and CC compare with "less than", so cmp r0, #8 with bcs leaves at most 7. A compare
        // with 0 is left out because imm - 1 would wrap.
        bound = c.imm - 1;
        have = true;
      }
      if (have && fall_through) {
        bounds_[c.reg] = BoundFact{true, bound, epoch_};
      } else if (have && in.target != 0) {
        // The target is traced as a function of its own, so the bound is left with the finder, and
        // run() picks it up if the trace starts at that address.
        f_.seed_bounds_[in.target] = SeedBound{c.reg, bound};
      }
    }
  }
  if (in.op == IrOp::CMP && !in.op2.is_reg) compare_ = CompareRecord{true, in.rn, in.op2.imm, pc_};

  if (!thumb_) check_ram_patch(in);
  // Comes before make_candidates(), so the load that creates a new candidate does not drop it
  // again.
  if (candidate_.active && may_clobber_register(in, candidate_.reg)) candidate_ = {};
  if (jump_table_detection_enabled()) make_candidates(in);

  // mov rX, rX changes nothing (Thumb's canonical no-op is mov r8, r8).
  if (in.op == IrOp::MOV && is_unshifted_reg(in.op2) && in.op2.rm == rd) return;

  // --- What the instruction leaves in rd, from the facts before it.
  RegConst new_const;
  uint64_t new_pc_epoch = 0;
  CopyFact new_copy;
  ShiftedIndex new_shifted;
  RegScaled new_scaled;
  ByteDomain new_byte;
  ByteIndex new_index;
  RecordPointer new_record;
  bool literal = false;
  bool pc_relative = false;

  const bool imm_op2 = !in.op2.is_reg;
  const bool dp = in.op >= IrOp::AND && in.op <= IrOp::MVN;
  if (in.op == IrOp::MOV && imm_op2) {
    new_const = {true, in.op2.imm};
  } else if (in.op == IrOp::MOV && is_unshifted_reg(in.op2) && in.op2.rm == 15) {
    new_const = {true, pc_base()};
  } else if (in.op == IrOp::MOV && is_unshifted_reg(in.op2)) {
    const uint8_t rm = in.op2.rm;
    new_const = consts_[rm];
    // Points at the original register when the source is a copy already: after mov r1, r0 and mov
    // r2, r1, r2 refers to r0.
    new_copy = copies_[rm].valid ? copies_[rm] : CopyFact{true, rm};
    new_shifted = shifted_[rm];
    new_scaled = scaled_[rm];
  } else if ((in.op == IrOp::ADD || in.op == IrOp::SUB) && imm_op2 && in.rn == 15) {
    if (in.op == IrOp::ADD || in.cond == Cond::AL) {
      new_const = {true, in.op == IrOp::ADD ? pc_base() + in.op2.imm : pc_base() - in.op2.imm};
      // Stamps the constant as derived from PC in this epoch, which the Thumb relative-table match
      // asks of a table base.
      new_pc_epoch = epoch_;
      pc_relative = true;
    }
  } else if ((in.op == IrOp::ADD || in.op == IrOp::SUB) && imm_op2 && known(in.rn)) {
    const uint32_t v = consts_[in.rn].value;
    new_const = {true, in.op == IrOp::ADD ? v + in.op2.imm : v - in.op2.imm};
  } else if (in.op == IrOp::LDR && !in.mem_reg_offset && !in.mem_writeback) {
    uint32_t base;
    if (base_value(in.mem_base, &base)) {
      const uint32_t address =
          in.mem_pre_index ? (in.mem_up ? base + in.mem_offset_imm : base - in.mem_offset_imm) : base;
      if (f_.can_read_at(address & ~3u, 4)) {
        // Reads the value from the image at trace time, with the rotation that an unaligned word
        // load applies.
        new_const = {true, std::rotr(f_.read_u32(address & ~3u), static_cast<int>(8 * (address & 3)))};
        if (in.mem_base == 15) {
          literal = true;
          new_pc_epoch = epoch_;
        }
      }
    }
  }

  if (in.op == IrOp::MOV && in.op2.is_reg && !in.op2.shift_by_reg && in.op2.shift == armv4t::kShiftLsl &&
      in.op2.shift_amount >= 1 && in.op2.rm < 16) {
    const uint8_t rm = in.op2.rm;
    // Takes the bound along as it stands now. Shifting r0 in place loses r0's own bound, but the
    // copy stored here survives.
    new_shifted = ShiftedIndex{true, in.op2.shift_amount, bounds_[rm].known, bounds_[rm].bound,
                               rm,   bounds_[rm].epoch,   rm != rd};
  }
  if (in.op == IrOp::ADD && in.op2.is_reg && !in.op2.shift_by_reg && in.op2.shift == armv4t::kShiftLsl) {
    const uint8_t rn = in.rn, rm = in.op2.rm;
    auto image_pointer = [&](uint8_t r) { return known(r) && f_.can_read_at(consts_[r].value, 4); };
    if (in.op2.shift_amount >= 1) {
      if (image_pointer(rn)) {
        new_scaled = RegScaled{true, consts_[rn].value, 1u << in.op2.shift_amount, bounds_[rm].known,
                               bounds_[rm].bound};
      }
    } else if (!(known(rn) && known(rm))) {
      // Either operand of the add may be the table pointer, so both orders are tried and the first
      // that fits is used.
      for (int side = 0; side < 2; ++side) {
        const uint8_t ptr = side == 0 ? rn : rm;
        const uint8_t idx = side == 0 ? rm : rn;
        if (!image_pointer(ptr) || idx > 15) continue;
        const ShiftedIndex& s = shifted_[idx];
        if (s.valid) {
          RegScaled r{true, consts_[ptr].value, 1u << s.shift, false, 0};
          if (s.has_bound) {
            r.has_bound = true;
            r.bound = s.bound;
          } else if (s.source < 16 && bounds_[s.source].known) {
            // The source's bound was learned after the shift, as in lsl r1, r0, #2; cmp r0, #7;
            // bhi.
            r.has_bound = true;
            r.bound = bounds_[s.source].bound;
          }
          new_scaled = r;
          break;
        }
        if (!known(idx)) {
          // The other register is unknown and no shift was seen. Scale 0 keeps the base, so a
          // table can still be tried without a bound.
          new_scaled = RegScaled{true, consts_[ptr].value, 0, false, 0};
          break;
        }
      }
    }
  }

  // Byte facts, byte indexes and record pointers (unconditional only).
  if (in.cond == Cond::AL && rd <= 14) {
    if (in.op == IrOp::LDRB) {
      new_byte = {true, false};
      new_index = ByteIndex{true, pc_, 1, false};
    } else if (in.op == IrOp::LDRSB) {
      new_byte = {true, true};
      if (f_.callback_window_active()) new_index = ByteIndex{true, pc_, 1, true};
    } else if (in.op == IrOp::MOV && in.op2.is_reg && !in.op2.shift_by_reg && in.op2.rm < 16) {
      const uint8_t rm = in.op2.rm;
      if (is_unshifted_reg(in.op2)) {
        new_byte = bytes_[rm];
      } else if (in.op2.shift_amount == 24 &&
                 (in.op2.shift == armv4t::kShiftLsr || in.op2.shift == armv4t::kShiftAsr)) {
        // A shift right by 24 leaves 8 bits: a logical one gives 0 to 255, an arithmetic one -128
        // to 127.
        new_byte = {true, in.op2.shift == armv4t::kShiftAsr};
      }
      if (in.op2.shift == armv4t::kShiftLsl && in.op2.shift_amount <= 23 && byte_index_[rm].valid) {
        const uint64_t scale = static_cast<uint64_t>(byte_index_[rm].scale) << in.op2.shift_amount;
        // The largest offset, 255 steps, has to fit in 32 bits. Otherwise the scale would not
        // describe the real address.
        if (fits_u32(scale * 255))
          new_index =
              ByteIndex{true, byte_index_[rm].site, static_cast<uint32_t>(scale), byte_index_[rm].is_signed};
      }
    } else if (in.op == IrOp::ADD && in.op2.is_reg && !in.op2.shift_by_reg &&
               in.op2.shift == armv4t::kShiftLsl && in.op2.shift_amount <= 23 && in.rn <= 14 &&
               in.op2.rm < 16) {
      const uint8_t rn = in.rn, rm = in.op2.rm;
      const uint8_t k = in.op2.shift_amount;
      const ByteIndex& a = byte_index_[rn];
      const ByteIndex& b = byte_index_[rm];
      const uint64_t s = b.valid ? static_cast<uint64_t>(b.scale) << k : 0;
      auto image_constant = [&](uint8_t r) { return known(r) && f_.in_image(consts_[r].value); };
      // Sums of the same loaded byte merge their scales. With r1 = b and r0 = b * 2, add r0, r0,
      // r1 gives scale 3, and a later lsl #2 makes records of 12 bytes.
      if (a.valid && b.valid && a.site == b.site && a.is_signed == b.is_signed) {
        if (fits_u32((a.scale + s) * 255))
          new_index = ByteIndex{true, a.site, static_cast<uint32_t>(a.scale + s), a.is_signed};
      } else if (b.valid && image_constant(rn)) {
        if (fits_u32(s * 255))
          new_record = RecordPointer{true, consts_[rn].value, static_cast<uint32_t>(s), b.is_signed};
      } else if (k == 0 && a.valid && image_constant(rm)) {
        if (fits_u32(static_cast<uint64_t>(a.scale) * 255))
          new_record = RecordPointer{true, consts_[rm].value, a.scale, a.is_signed};
      }
    }
  }

  // --- Stores, from the facts before the instruction.
  enum class StoreEffect { None, DropAll, Slot, Block } store = StoreEffect::None;
  uint8_t slot_base = 0;
  int32_t slot_offset = 0;
  uint32_t slot_value = 0;
  struct BlockEntry {
    int32_t offset;
    bool known;
    uint32_t value;
  };
  BlockEntry block[16];
  int block_count = 0;
  // Storing R15 in ARM state writes the instruction's address plus 12, not the plus 8 seen when it
  // is read as an operand.
  const uint32_t stored_pc = thumb_ ? ((pc_ + 4) & ~3u) : pc_ + 12;
  auto stored_value = [&](uint8_t r, uint32_t* out) {
    if (r == 15) {
      *out = stored_pc;
      return true;
    }
    if (!consts_[r].known) return false;
    *out = consts_[r].value;
    return true;
  };
  if (in.op == IrOp::STR) {
    uint32_t value;
    const bool value_known = stored_value(rd, &value);
    if (!in.mem_reg_offset && !in.mem_writeback && in.mem_base <= 14 && value_known) {
      store = StoreEffect::Slot;
      slot_base = follow_copy(in.mem_base);
      slot_offset = in.mem_pre_index ? (in.mem_up ? 1 : -1) * static_cast<int32_t>(in.mem_offset_imm) : 0;
      slot_value = value;
    } else {
      // The address or the value is unknown, or the base moves as well. Such a store may overwrite
      // any remembered slot, so all are dropped.
      store = StoreEffect::DropAll;
    }
    uint32_t base;
    if (in.cond == Cond::AL && value_known && !in.mem_reg_offset && base_value(in.mem_base, &base)) {
      const uint32_t address =
          in.mem_pre_index ? (in.mem_up ? base + in.mem_offset_imm : base - in.mem_offset_imm) : base;
      if (address == kIrqVectorSlot) irq_vector_store(value);
    }
  } else if (in.op == IrOp::STRB || in.op == IrOp::STRH) {
    // A narrow store could change part of a remembered word, and slots hold whole words only.
    store = StoreEffect::DropAll;
  } else if (in.op == IrOp::STM) {
    const uint8_t base = in.blk_base;
    if (base == 15 || in.blk_list == 0 || (in.blk_writeback && copies_[base].valid)) {
      store = StoreEffect::DropAll;
    } else {
      store = StoreEffect::Block;
      // With write-back the base register changes, so the slots are tied to that register's new
      // value. Without it they go to the original register behind a copy.
      slot_base = in.blk_writeback ? base : follow_copy(base);
      const int n = std::popcount(static_cast<unsigned>(in.blk_list));
      int32_t first, delta;
      block_layout(in, n, &first, &delta);
      // Makes the offsets relative to the base after write-back. For push {r4, lr} the first
      // offset is -8 and the base moves by -8, so r4 ends up at [sp, #0] and lr at [sp, #4].
      if (in.blk_writeback) first -= delta;
      for (uint8_t r = 0; r < 16; ++r) {
        if (!((in.blk_list >> r) & 1)) continue;
        BlockEntry& e = block[block_count];
        e.offset = first + 4 * block_count;
        e.known = stored_value(r, &e.value);
        ++block_count;
      }
    }
  }

  if (literal || pc_relative) f_.harvest_aot_reference(new_const.value);
  if (literal) literal_seed(new_const.value);

  // --- Drop what the instruction may change.
  uint16_t changed = 0;
  for (uint8_t r = 0; r < 16; ++r) {
    if (may_clobber_register(in, r)) changed |= static_cast<uint16_t>(1u << r);
  }
  // Bounds are kept across branches and calls, even for registers a call may change. The epoch
  // stored with each bound lets a stricter user reject it.
  const bool keeps_bounds = transfer && in.op != IrOp::LDM;
  for (uint8_t r = 0; r < 16; ++r) {
    if (!((changed >> r) & 1)) continue;
    consts_[r] = {};
    pc_derived_epoch_[r] = 0;
    copies_[r] = {};
    if (!keeps_bounds) bounds_[r] = {};
    shifted_[r] = {};
    scaled_[r] = {};
    bytes_[r] = {};
    byte_index_[r] = {};
    records_[r] = {};
    // Everything that names the register as its base or source must go too, or it would silently
    // refer to the new value.
    for (StoreSlot& s : slots_) {
      if (s.valid && s.base == r) s = {};
    }
    for (uint8_t q = 0; q < 16; ++q) {
      if (copies_[q].valid && copies_[q].source == r) copies_[q] = {};
      // The shifted value in q is still right; it just can no longer borrow a bound from the
      // source register.
      if (shifted_[q].valid && shifted_[q].source == r) shifted_[q].source_intact = false;
    }
  }
  if (in.is_call || in.op == IrOp::SWI) {
    for (ShiftedIndex& s : shifted_) s.source_intact = false;
  }

  // --- Set what the instruction leaves in rd.
  if (rd < 16 && ((changed >> rd) & 1) && !in.is_call) {
    consts_[rd] = new_const;
    pc_derived_epoch_[rd] = new_const.known ? new_pc_epoch : 0;
    if (new_copy.valid && new_copy.source != rd) copies_[rd] = new_copy;
    // Other instructions leave these facts cleared, as the values prepared above do not describe
    // their results.
    if (dp || in.op == IrOp::LDR || in.op == IrOp::LDRB || in.op == IrOp::LDRSB) {
      shifted_[rd] = new_shifted;
      scaled_[rd] = new_scaled;
      bytes_[rd] = new_byte;
      byte_index_[rd] = new_index;
      records_[rd] = new_record;
    }
  }

  // --- Apply the store.
  auto put_slot = [&](uint8_t base, int32_t offset, uint32_t value) {
    StoreSlot* target = nullptr;
    for (StoreSlot& s : slots_) {
      if (s.valid && s.base == base && s.offset == offset) {
        target = &s;
        break;
      }
    }
    if (!target) {
      for (StoreSlot& s : slots_) {
        if (!s.valid) {
          target = &s;
          break;
        }
      }
    }
    if (!target) target = &slots_[0];
    *target = StoreSlot{true, base, offset, value};
  };
  // Applied last, because dropping a changed base register also clears its slots and would take
  // the ones a push has just written.
  switch (store) {
    case StoreEffect::None:
      break;
    case StoreEffect::DropAll:
      for (StoreSlot& s : slots_) s = {};
      break;
    case StoreEffect::Slot:
      put_slot(slot_base, slot_offset, slot_value);
      break;
    case StoreEffect::Block:
      for (int i = 0; i < block_count; ++i) {
        if (block[i].known) {
          put_slot(slot_base, block[i].offset, block[i].value);
        } else {
          // The word was overwritten with an unknown value, so an older slot at the same place no
          // longer holds.
          for (StoreSlot& s : slots_) {
            if (s.valid && s.base == slot_base && s.offset == block[i].offset) s = {};
          }
        }
      }
      break;
  }
}

}  // namespace korvane
