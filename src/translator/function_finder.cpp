// Finder inputs, readers and code tests. The trace lives in
// finder_trace.cpp, the driver and its post-pass in finder_driver.cpp, the
// callback analyses in finder_callbacks.cpp and finder_context.cpp.
#include "translator/function_finder.h"

#include <algorithm>
#include <numeric>

#include "armv4t/arm_decoder.h"
#include "armv4t/thumb_decoder.h"
#include "base/memory_map.h"
#include "platform/env_switch.h"

namespace korvane {

using armv4t::Instr;
using armv4t::IrOp;

bool jump_table_detection_enabled() {
  static env::Cached<bool> enabled([] { return !env::present("KORVANE_NO_JT"); });
  return enabled.get();
}

bool jt_report_enabled() {
  static env::Cached<bool> enabled([] { return env::present("KORVANE_JT_REPORT"); });
  return enabled.get();
}

// The answer leans towards true: a needless true costs a caller only a known fact, while a wrong
// false would leave it trusting a stale register value. Flags are not registers here, so the
// compare and test operations answer false.
bool may_clobber_register(const Instr& in, uint8_t reg) {
  if (in.is_call) return true;
  switch (in.op) {
    case IrOp::TST:
    case IrOp::TEQ:
    case IrOp::CMP:
    case IrOp::CMN:
    case IrOp::B:
    case IrOp::BX:
    case IrOp::MSR:
      return false;
    // A load with writeback changes two registers, the destination and the base.
    case IrOp::LDR:
    case IrOp::LDRB:
    case IrOp::LDRH:
    case IrOp::LDRSB:
    case IrOp::LDRSH:
      return reg == in.rd || (in.mem_writeback && reg == in.mem_base);
    case IrOp::STR:
    case IrOp::STRB:
    case IrOp::STRH:
      return in.mem_writeback && reg == in.mem_base;
    // A block load names its destinations in a bit list, so rd is not consulted. The test reg < 16
    // comes first because a shift by a large register number would be undefined.
    case IrOp::LDM:
      return (reg < 16 && (in.blk_list >> reg) & 1) || (in.blk_writeback && reg == in.blk_base);
    case IrOp::STM:
      return in.blk_writeback && reg == in.blk_base;
    // The 64-bit result fills two registers, which the decoded form keeps in rd and rn, so rn is a
    // destination here rather than a source.
    case IrOp::UMULL:
    case IrOp::UMLAL:
    case IrOp::SMULL:
    case IrOp::SMLAL:
      return reg == in.rd || reg == in.rn;
    // The decoded fields do not tell what the handler of a software interrupt or undefined
    // instruction leaves in the registers, so every register counts as changed.
    case IrOp::UND:
    case IrOp::SWI:
      return true;
    default:
      return reg == in.rd;
  }
}

// A null image is given size 0 whatever the caller passed. in_image then fails for every address,
// so no reader reaches the null pointer.
FunctionFinder::FunctionFinder(const uint8_t* image, uint64_t size, uint32_t base)
    : image_(image), size_(image ? size : 0), base_(base) {}

// ---------------------------------------------------------------------------
// Inputs

void FunctionFinder::add_seed(const FunctionSeed& seed) {
  // The key carries the mode as well as the address, so marking a Thumb entry as inner leaves an
  // ARM entry at the same address unmarked.
  if (seed.inner_entry) inner_entry_keys_.insert(function_key(seed.address, seed.mode));
  seeds_.push_back(seed);
}

// Ranges are only appended. The index stores positions in this vector and lets the earlier range
// win an overlap, so the order of these calls decides which note a shared address reports.
void FunctionFinder::add_data_range(uint32_t start, uint32_t end, const std::string& note) {
  data_ranges_.push_back(DataRange{start, end, note});
  range_index_dirty_ = true;
}

// The table's own bytes also become a data range, so that they are not taken for code. Ten entries
// of 2 bytes at 0x08001000 cover 0x08001000 up to, but not including, 0x08001014.
void FunctionFinder::add_thumb_relative_table(uint32_t table, uint32_t entry_size, uint32_t count,
                                              uint32_t base) {
  thumb_tables_.push_back(ThumbRelativeTable{table, entry_size, count, base});
  add_data_range(table, table + entry_size * count, "Thumb relative jump_table");
}

void FunctionFinder::add_code_copy(uint32_t dest, uint32_t source, uint32_t size, const std::string& note) {
  code_copies_.push_back(CodeCopy{dest, source, size, note});
}

void FunctionFinder::add_exclude(uint32_t address, const std::string& reason) {
  exclusions_[address] = reason;
}

// One limit is kept per entry address; a later call for the same entry replaces the register and
// the bound together.
void FunctionFinder::set_seed_bound(uint32_t entry, uint8_t reg, uint32_t bound) {
  seed_bounds_[entry] = SeedBound{reg, bound};
}

void FunctionFinder::record_collision(uint32_t address, uint32_t from, const std::string& name,
                                      const std::string& kind) {
  if (trace_tentative_) {
    trace_collision_ = true;
    return;
  }
  DataRangeCollision c;
  c.address = address;
  c.from = from;
  c.name = name;
  c.kind = kind;
  // When no range holds the address, the range fields stay 0 and the note stays empty, but the
  // collision is still recorded.
  if (const DataRange* r = find_data_range(address)) {
    c.range_start = r->start;
    c.range_end = r->end;
    c.range_note = r->note;
  }
  collisions_.push_back(std::move(c));
}

// ---------------------------------------------------------------------------
// Readers

bool FunctionFinder::map_addr_to_source(uint32_t address, uint32_t* out) const {
  uint32_t mapped = address;
  for (const CodeCopy& copy : code_copies_) {
    // Subtracting before comparing keeps the test right for a copy that ends at the top of the
    // address space, where dest + size would wrap to 0. With dest 0x03000000, source 0x08010000
    // and size 0x100, address 0x03000040 maps to 0x08010040, while 0x03000100 is not in the copy.
    if (copy.dest <= address && address - copy.dest < copy.size) {
      mapped = address - copy.dest + copy.source;
      break;
    }
  }
  // The image test applies to the mapped address. An address inside a copy with an outside source
  // fails here, without trying a later copy or the unmapped address, and the output is left
  // untouched.
  if (!in_image(mapped)) return false;
  *out = mapped;
  return true;
}

bool FunctionFinder::can_read_at(uint32_t address, uint32_t length) const {
  uint32_t mapped;
  if (!map_addr_to_source(address, &mapped)) return false;
  // The length is measured against the end of the image, not the end of the copy. With a
  // 0x100-byte image, offset 0xFE allows a length of 2 but not 4.
  return static_cast<uint64_t>(mapped - base_) + length <= size_;
}

// Both readers check the range themselves: a reader that trusted its caller
// would read past the image for any address a caller forgot to test.
uint32_t FunctionFinder::read_u32(uint32_t address) const {
  // A result of 0 may be a real zero word or an unreadable one; callers that must tell them apart
  // ask can_read_at first.
  uint32_t mapped;
  if (!map_addr_to_source(address, &mapped)) return 0;
  const uint64_t offset = mapped - base_;
  if (offset + 4 > size_) return 0;
  const uint8_t* p = image_ + offset;
  // Assembling the word byte by byte makes the result independent of the host's byte order and
  // alignment rules.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t FunctionFinder::read_u16(uint32_t address) const {
  uint32_t mapped;
  if (!map_addr_to_source(address, &mapped)) return 0;
  const uint64_t offset = mapped - base_;
  if (offset + 2 > size_) return 0;
  const uint8_t* p = image_ + offset;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint8_t FunctionFinder::read_u8(uint32_t address) const {
  uint32_t mapped;
  if (!map_addr_to_source(address, &mapped)) return 0;
  // No further range check is needed for a single byte, because a successful mapping already
  // proves that this offset is inside the image.
  return image_[mapped - base_];
}

uint32_t FunctionFinder::read_u32_public(uint32_t address) const {
  return can_read_at(address, 4) ? read_u32(address) : 0;
}

// This is const because it only refreshes the mutable index, yet it means that a const lookup can
// write to the object. Example: ranges [0x10, 0x30) and [0x20, 0x40), added in that order, give
// the bounds 0x10, 0x20, 0x30, 0x40 and the segment owners 0, 0, 1.
void FunctionFinder::rebuild_data_range_index() const {
  range_bounds_.clear();
  range_first_.clear();
  for (const DataRange& r : data_ranges_) {
    // Empty and inverted ranges must be skipped here and in the painting loop alike, since
    // painting looks up both ends of a range among these bounds.
    if (r.start >= r.end) continue;
    range_bounds_.push_back(r.start);
    range_bounds_.push_back(r.end);
  }
  std::sort(range_bounds_.begin(), range_bounds_.end());
  range_bounds_.erase(std::unique(range_bounds_.begin(), range_bounds_.end()), range_bounds_.end());
  // Segment i is [bounds[i], bounds[i + 1]). Ranges paint the segments they
  // cover in insertion order; a segment keeps its first painter. `next`
  // skips painted segments so every segment is painted once.
  const size_t segments = range_bounds_.empty() ? 0 : range_bounds_.size() - 1;
  range_first_.assign(segments, -1);
  // The extra last slot is a sentinel that always points to itself. Once everything to the right
  // is painted, find returns it and the painting loop stops.
  std::vector<size_t> next(segments + 1);
  std::iota(next.begin(), next.end(), size_t{0});
  auto find = [&](size_t i) {
    size_t root = i;
    while (next[root] != root) root = next[root];
    // Path compression: every slot passed on the way now points straight at the root, which keeps
    // later searches short when many ranges overlap.
    while (next[i] != root) {
      const size_t up = next[i];
      next[i] = root;
      i = up;
    }
    return root;
  };
  for (size_t idx = 0; idx < data_ranges_.size(); ++idx) {
    const DataRange& r = data_ranges_[idx];
    if (r.start >= r.end) continue;
    const size_t first =
        std::lower_bound(range_bounds_.begin(), range_bounds_.end(), r.start) - range_bounds_.begin();
    const size_t last =
        std::lower_bound(range_bounds_.begin(), range_bounds_.end(), r.end) - range_bounds_.begin();
    for (size_t s = find(first); s < last; s = find(s)) {
      range_first_[s] = static_cast<int64_t>(idx);
      // Linking a painted segment to its right neighbour makes find step over it from now on, so a
      // later range cannot take it.
      next[s] = s + 1;
    }
  }
  range_index_dirty_ = false;
}

// The returned pointer refers into data_ranges_, so it must not be kept across a call that adds a
// range.
const FunctionFinder::DataRange* FunctionFinder::find_data_range(uint32_t address) const {
  if (data_ranges_.empty()) return nullptr;
  if (range_index_dirty_) rebuild_data_range_index();
  // The first bound above the address closes its segment, so the segment index is one less. An
  // address equal to a range's end therefore belongs to the next segment, which keeps the ends
  // exclusive.
  auto it = std::upper_bound(range_bounds_.begin(), range_bounds_.end(), address);
  if (it == range_bounds_.begin()) return nullptr;
  const size_t segment = static_cast<size_t>(it - range_bounds_.begin()) - 1;
  // An address at or past the last bound yields an index beyond the final segment; -1 marks a gap
  // between ranges.
  if (segment >= range_first_.size() || range_first_[segment] < 0) return nullptr;
  return &data_ranges_[static_cast<size_t>(range_first_[segment])];
}

bool FunctionFinder::addr_in_data_range(uint32_t address) const {
  return find_data_range(address) != nullptr;
}

// ---------------------------------------------------------------------------
// Code tests

namespace {

bool is_stmdb_sp_writeback(const Instr& in) {
  return in.op == IrOp::STM && !in.blk_load && in.blk_writeback && in.blk_base == 13 && in.blk_pre_index &&
         !in.blk_up;
}

}  // namespace

// The sweep decodes consecutive instructions without following branches or stopping at returns,
// and only the first address is tested against the data ranges. The thorough form needs six
// defined instructions in a row, the quick form one.
bool FunctionFinder::looks_like_code(uint32_t address, CpuMode mode, bool thorough) const {
  const bool thumb = mode == CpuMode::Thumb;
  const uint32_t step = thumb ? 2 : 4;
  if (address % step != 0) return false;
  uint32_t mapped;
  if (!map_addr_to_source(address, &mapped) || !can_read_at(address, step)) return false;
  if (addr_in_data_range(address)) return false;
  const int want = thorough ? 6 : 1;
  int decoded = 0;
  for (uint32_t a = address; decoded < want; a += step) {
    // Running off the readable bytes after at least one good instruction counts as success, so a
    // short function at the very end of the image is accepted.
    if (!can_read_at(a, step)) return decoded > 0;
    const Instr in =
        thumb ? armv4t::ThumbDecoder::decode(read_u16(a), a) : armv4t::ArmDecoder::decode(read_u32(a), a);
    if (in.is_undefined) return false;
    ++decoded;
  }
  return true;
}

bool FunctionFinder::is_arm_func_prologue(uint32_t address) const {
  // The push may be the first or the second instruction, which admits one set-up instruction
  // before it. It must save LR, bit 14 of the list.
  for (uint32_t a : {address, address + 4}) {
    if (!can_read_at(a, 4)) return false;
    const Instr in = armv4t::ArmDecoder::decode(read_u32(a), a);
    if (is_stmdb_sp_writeback(in) && (in.blk_list & (1u << 14))) return true;
  }
  return false;
}

bool FunctionFinder::is_thumb_func_prologue(uint32_t address) const {
  if (!can_read_at(address, 2)) return false;
  // Only the high byte is compared, so 0xB500 and 0xB5FF both pass; is_thumb_function_start adds
  // the decoding test.
  return (read_u16(address) >> 8) == 0xB5;
}

bool FunctionFinder::is_thumb_function_start(uint32_t address) const {
  return is_thumb_func_prologue(address) && looks_like_code(address, CpuMode::Thumb, true);
}

// Accepts a short straight-line routine that first loads a work RAM address from its literal pool,
// then works in R0-R3 alone, stores at least once and returns through LR. Anything else, including
// a compare or a branch, rejects it.
bool FunctionFinder::is_thumb_ram_leaf(uint32_t address, uint32_t* ram_address_out) const {
  if (!looks_like_code(address, CpuMode::Thumb, false)) return false;
  const Instr first = armv4t::ThumbDecoder::decode(read_u16(address), address);
  if (first.op != IrOp::LDR || first.rd > 3 || first.mem_base != 15 || first.mem_reg_offset ||
      first.mem_writeback)
    return false;
  // In Thumb code PC reads as the instruction address plus 4, rounded down to a word for literal
  // loads. At 0x08000102 with offset 8 the literal lies at 0x08000104 + 8 = 0x0800010C.
  const uint32_t literal = ((address + 4) & ~3u) + first.mem_offset_imm;
  if (!can_read_at(literal, 4)) return false;
  const uint32_t value = read_u32(literal);
  if (!korvane::base::in_work_ram(value)) return false;

  bool stored = false;
  for (uint32_t a = address + 2; a < address + 64; a += 2) {
    // The window end also limits the scan. While it keeps its default of 0, every address is at or
    // past it and no routine is accepted.
    if (a >= callback_window_end || !can_read_at(a, 2) || addr_in_data_range(a)) return false;
    const Instr in = armv4t::ThumbDecoder::decode(read_u16(a), a);
    if (in.is_undefined) return false;
    // The return must be recognised before the checks below, which would otherwise reject it
    // because BX is not among the permitted operations.
    if (in.op == IrOp::BX && in.rm == 14) {
      if (stored && ram_address_out) *ram_address_out = value;
      return stored;
    }
    if (in.is_branch || in.writes_pc || in.is_call || in.rd > 3) return false;
    switch (in.op) {
      case IrOp::AND:
      case IrOp::EOR:
      case IrOp::SUB:
      case IrOp::RSB:
      case IrOp::ADD:
      case IrOp::ADC:
      case IrOp::SBC:
      case IrOp::ORR:
      case IrOp::MOV:
      case IrOp::BIC:
      case IrOp::MVN:
        if (in.rn > 3) return false;
        if (in.op2.is_reg && (in.op2.rm > 3 || (in.op2.shift_by_reg && in.op2.shift_amount > 3)))
          return false;
        break;
      case IrOp::LDR:
      case IrOp::STR:
      case IrOp::LDRB:
      case IrOp::STRB:
      case IrOp::LDRH:
      case IrOp::STRH:
      case IrOp::LDRSB:
      case IrOp::LDRSH:
        // Base 15 is allowed besides R0-R3, so the routine may load further literals.
        if (in.mem_base > 3 && in.mem_base != 15) return false;
        if (in.mem_reg_offset && in.mem_offset_rm > 3) return false;
        if (in.mem_writeback) return false;
        if (in.op == IrOp::STR || in.op == IrOp::STRB || in.op == IrOp::STRH) stored = true;
        break;
      default:
        return false;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Code-copy seeds

std::vector<FunctionSeed> FunctionFinder::collect_code_copy_seeds() const {
  // Starting from the keys of the existing seeds keeps the result free of both known entries and
  // repeats, including those found through overlapping copies.
  std::unordered_set<uint64_t> keys;
  for (const FunctionSeed& s : seeds_) keys.insert(function_key(s.address, s.mode));
  std::vector<FunctionSeed> out;
  auto emit = [&](uint32_t address, CpuMode mode, const CodeCopy& copy) {
    const uint64_t key = function_key(address, mode);
    if (!keys.insert(key).second) return;
    FunctionSeed seed;
    seed.address = address;
    seed.mode = mode;
    // The image address comes from the copy being scanned. With dest 0x03000000 and source
    // 0x08010000, an entry at 0x03000020 gets 0x08010020.
    seed.image_address = address - copy.dest + copy.source;
    seed.tentative = true;
    out.push_back(std::move(seed));
  };

  for (const CodeCopy& copy : code_copies_) {
    bool arm_seed = false;
    bool thumb_seed = false;
    for (const FunctionSeed& s : seeds_) {
      // The existing seeds inside a copy decide which instruction sets are scanned for; a copy
      // without a seed yields nothing.
      if (s.address >= copy.dest && s.address - copy.dest < copy.size) {
        (s.mode == CpuMode::Thumb ? thumb_seed : arm_seed) = true;
      }
    }
    // The end and both loop counters are 64-bit, so a copy reaching the top of the address space
    // neither wraps nor loops forever.
    const uint64_t copy_end = static_cast<uint64_t>(copy.dest) + copy.size;
    if (arm_seed) {
      for (uint64_t w = (static_cast<uint64_t>(copy.dest) + 3) & ~uint64_t{3}; w + 4 <= copy_end; w += 4) {
        const uint32_t word_address = static_cast<uint32_t>(w);
        if (!can_read_at(word_address, 4)) break;
        const Instr in = armv4t::ArmDecoder::decode(read_u32(word_address), word_address);
        if (!is_stmdb_sp_writeback(in) || in.blk_list == 0) continue;
        uint32_t candidate = word_address;
        // If this exact word stands before the push, the entry moves back to include it. The first
        // test keeps the candidate inside the copy, on which the subtraction in emit relies.
        if (w >= static_cast<uint64_t>(copy.dest) + 4 && read_u32(word_address - 4) == 0xE1A0C00Du)
          candidate = word_address - 4;
        if (looks_like_code(candidate, CpuMode::Arm, true)) emit(candidate, CpuMode::Arm, copy);
      }
    }
    if (thumb_seed) {
      for (uint64_t h = (static_cast<uint64_t>(copy.dest) + 1) & ~uint64_t{1}; h + 2 <= copy_end; h += 2) {
        const uint32_t half_address = static_cast<uint32_t>(h);
        if (!can_read_at(half_address, 2)) break;
        const uint16_t half = read_u16(half_address);
        // This is wider than is_thumb_func_prologue: it takes 0xB401 to 0xB5FF, so a push without
        // LR also qualifies, while 0xB400, with an empty register list, does not.
        if ((half & 0xFE00) == 0xB400 && (half & 0x1FF) != 0 &&
            looks_like_code(half_address, CpuMode::Thumb, true))
          emit(half_address, CpuMode::Thumb, copy);
      }
    }
  }
  return out;
}

}  // namespace korvane
