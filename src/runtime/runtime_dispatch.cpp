// Dispatch: the resolution routine, the static and template lookups with
// their caches, and the self-modification guards of template functions.
//
// This file is always compiled with optimisation (see the build files): the
// dispatch forms end in a call that must become a jump, so a chain of
// translated functions that dispatch one another runs in constant host
// stack. They keep no addressable locals for the same reason: the common
// case is inlined into each form without any, and everything that needs a
// frame lives in the out-of-line resolution steps, which have returned
// before the jump.
#include "runtime/runtime_dispatch.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/memory_map.h"
#include "gba/memory/gba_bus.h"
#include "runtime/overlay_loader.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_miss.h"
#include "runtime_iface/runtime_trace.h"

extern "C" {

constinit RuntimeRamCodeView g_runtime_ram_code_view = nullptr;
constinit const uint8_t* g_runtime_ram_code_ram[2] = {nullptr, nullptr};
constinit RuntimeRamCodeView g_runtime_ram_code_ram_view = nullptr;

}  // extern "C"

namespace {

using korvane::base::kCpsrT;
constexpr uint32_t kCartStart = korvane::base::kCartridge.begin;
// Template functions subtract these nominal bases from the resume pc and add
// their live base instead.
constexpr uint32_t kTemplateRamNominalBase = korvane::base::kIwram.begin;
constexpr uint32_t kTemplateRomNominalBase = korvane::base::kCartridge.begin;
constexpr uint32_t kEwramRegion = korvane::base::kPageEwram;
constexpr uint32_t kIwramRegion = korvane::base::kPageIwram;
constexpr uint32_t kRamSize[2] = {korvane::base::kEwram.size(), korvane::base::kIwram.size()};
constexpr uint32_t kMaxObserved = 4;
// The cartridge offsets outside the page mapper's window have a bit here.
constexpr uint32_t kMapperWindowMask = 0x1FFE000;

constexpr uint32_t kStaticCacheSlots = 4096;
constexpr uint32_t kTemplateCacheSlots = 256;

// The static lookup cache. Tables never change, and each slot remembers the
// table it answered for, so it is never cleared.
struct StaticSlot {
  const DispatchEntry* table;
  const DispatchEntry* row;
};
constinit StaticSlot g_static_cache[kStaticCacheSlots]{};

// A static table indexed directly: for every 1-KiB page of guest addresses
// that holds rows, the row each halfword resolves to in each instruction
// set. Built when a program is selected (tables never change), so a lookup
// is a few dependent array reads with no search and no cache to miss.
constexpr uint32_t kIndexPageShift = 10;
constexpr uint32_t kIndexHalfwords = 1u << (kIndexPageShift - 1);
constexpr uint32_t kIndexRegions = 16;

struct StaticIndex {
  const DispatchEntry* table = nullptr;
  uint32_t count = 0;
  // Per 16-MiB region: 0 for a page without rows, else 1 + its number in
  // `slots`; sized up to the region's last page with rows.
  std::vector<uint32_t> pages[kIndexRegions];
  // Two slots per halfword of a page, ARM then Thumb: 0 for none, else 1 +
  // the index of the first row with that pc and instruction set.
  std::vector<uint32_t> slots;
  // `pages` as plain pointers and sizes, for the lookup.
  const uint32_t* page_data[kIndexRegions] = {};
  uint32_t page_count[kIndexRegions] = {};
  bool ready = false;
};
constinit StaticIndex g_game_index;
constinit StaticIndex g_bios_index;

// The direct table: what the two indexes answer without asking anything
// else, laid out so that a dispatch that hits it is one read of the page's
// number, one read of the slot and the call. Every 1-KiB page of the 32-bit
// address space has a number in `g_direct_top` (0: the empty page, whose
// slots are all clear); the page's slots sit at number * 1,024 in
// `g_direct_base`, the 512 ARM halfwords first, then the 512 Thumb ones.
// Built with the indexes on selection. Pages where templates or live code
// may decide are left out of it when the program has templates (work RAM),
// or answer only after a look at the bound bus (the page mapper's cartridge
// window).
constexpr uint32_t kDirectPageShift = 10;
constexpr uint32_t kDirectHalfwords = 1u << (kDirectPageShift - 1);
constexpr uint32_t kDirectSlotsPerPage = 2 * kDirectHalfwords;
constexpr uint32_t kDirectTopEntries = 1u << (32 - kDirectPageShift);

struct DirectSlot {
  RuntimeNativeFn function;  // null: the direct table does not answer
  // What a hit stores as the resume pc (the slot's pc for an interior row,
  // else 0), kept in the slot so that a hit need not work it out.
  uint32_t resume_pc;
  // The row's number in its table (the BIOS table below 0x4000, else the
  // game's), with kDirectMapperWindow when the page is in the page mapper's
  // window of a program with templates: the slot then answers only while
  // the bound bus maps no code there. A slot stays 16 bytes this way.
  uint32_t row;
};
constexpr uint32_t kDirectMapperWindow = 0x80000000u;

// 16 MiB of zeros that stay untouched except where code lives.
constinit uint32_t g_direct_top[kDirectTopEntries]{};
constinit const DirectSlot g_direct_empty_page[kDirectSlotsPerPage]{};
constinit const DirectSlot* g_direct_base = g_direct_empty_page;
constinit std::vector<DirectSlot> g_direct_slots;
// The entries of g_direct_top that are set, to clear them on the next build.
constinit std::vector<uint32_t> g_direct_used;
// The program has templates: the direct table answers only while the code
// view is the bus's own (or there is none), as the tables alone do then.
constinit bool g_direct_needs_bus_view = false;

struct TemplateSlot {
  uint32_t pc;
  uint32_t base;
  const RuntimeNativeRamEntry* row;
};
constinit TemplateSlot g_template_cache[kTemplateCacheSlots]{};

// The masked template words of one template, built on its first masked
// comparison so each later one is a handful of 64-bit operations.
struct MaskedWords {
  std::vector<uint64_t> words;  // template word & mask word
  std::vector<uint64_t> masks;
  bool built = false;
};
// Indexed by template; grown on first masked use, emptied on selection.
// Constant-initialised, like everything here, because the generated code
// registers its templates from a static initialiser that may run first.
constinit std::vector<MaskedWords> g_masked;

constinit RuntimeNativeProgram g_registered{};
constinit const RuntimeNativeProgram* g_selected = nullptr;
constinit const RuntimeNativeRamTemplate* g_templates = nullptr;
constinit uint32_t g_template_count = 0;
constinit const RuntimeNativeRamEntry* g_index = nullptr;
constinit uint32_t g_index_count = 0;

// The row handed out for a template hit.
thread_local constinit DispatchEntry t_template_hit{};

uint32_t read_le(const uint8_t* p, uint32_t size) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < size; ++i) value |= uint32_t{p[i]} << (8 * i);
  return value;
}

uint64_t load_u64(const uint8_t* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

bool is_ram(uint32_t pc) { return korvane::base::in_work_ram(pc); }

void build_index(StaticIndex& index, const DispatchEntry* table, uint32_t count) {
  if (index.ready && index.table == table && index.count == count) return;
  index = StaticIndex{};
  index.table = table;
  index.count = count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t pc = table[i].pc;
    const uint32_t region = pc >> 24;
    // Dispatch asks for even addresses only.
    if ((pc & 1u) != 0) continue;
    // Rows past the decoded space never occur in generated tables; such a
    // table keeps the searched lookup.
    if (region >= kIndexRegions) return;
    std::vector<uint32_t>& pages = index.pages[region];
    const uint32_t page = (pc & 0xFFFFFF) >> kIndexPageShift;
    if (pages.size() <= page) pages.resize(page + 1, 0);
    if (pages[page] == 0) {
      index.slots.resize(index.slots.size() + 2 * kIndexHalfwords, 0);
      pages[page] = static_cast<uint32_t>(index.slots.size() / (2 * kIndexHalfwords));
    }
    const uint32_t halfword = (pc >> 1) & (kIndexHalfwords - 1);
    uint32_t& slot =
        index.slots[((pages[page] - 1) * kIndexHalfwords + halfword) * 2 + (table[i].thumb != 0)];
    // The first row in table order wins.
    if (slot == 0) slot = i + 1;
  }
  for (uint32_t r = 0; r < kIndexRegions; ++r) {
    index.page_data[r] = index.pages[r].data();
    index.page_count[r] = static_cast<uint32_t>(index.pages[r].size());
  }
  index.ready = true;
}

// The first row of the indexed table with this (pc, thumb), or null.
inline const DispatchEntry* index_find(const StaticIndex& index, uint32_t pc, bool thumb) {
  const uint32_t region = pc >> 24;
  if (region >= kIndexRegions) return nullptr;
  const uint32_t page = (pc & 0xFFFFFF) >> kIndexPageShift;
  if (page >= index.page_count[region]) return nullptr;
  const uint32_t number = index.page_data[region][page];
  if (number == 0) return nullptr;
  const uint32_t halfword = (pc >> 1) & (kIndexHalfwords - 1);
  const uint32_t row = index.slots[((number - 1) * kIndexHalfwords + halfword) * 2 + (thumb ? 1 : 0)];
  return row != 0 ? index.table + (row - 1) : nullptr;
}

// Fills the direct table's pages from one index: the BIOS index for the
// BIOS, the game's for everything else, as static_lookup picks them.
void add_direct_pages(const StaticIndex& index, bool bios, bool templated) {
  if (!index.ready) return;
  for (uint32_t region = 0; region < kIndexRegions; ++region) {
    for (uint32_t page = 0; page < index.page_count[region]; ++page) {
      const uint32_t number = index.page_data[region][page];
      if (number == 0) continue;
      const uint32_t base = (region << 24) | (page << kIndexPageShift);
      if (korvane::base::in_bios(base) != bios) continue;
      if (templated && (region == kEwramRegion || region == kIwramRegion)) continue;
      const uint32_t window =
          templated && korvane::base::is_cartridge_page(region) && (base & kMapperWindowMask) == 0
              ? kDirectMapperWindow
              : 0;
      const uint32_t first = static_cast<uint32_t>(g_direct_slots.size());
      g_direct_slots.resize(first + kDirectSlotsPerPage);
      g_direct_top[base >> kDirectPageShift] = first / kDirectSlotsPerPage;
      g_direct_used.push_back(base >> kDirectPageShift);
      for (uint32_t thumb = 0; thumb < 2; ++thumb) {
        for (uint32_t halfword = 0; halfword < kDirectHalfwords; ++halfword) {
          const uint32_t row = index.slots[((number - 1) * kIndexHalfwords + halfword) * 2 + thumb];
          // A row number that would reach the flag bit is left to the index.
          if (row == 0 || row - 1 >= kDirectMapperWindow) continue;
          const DispatchEntry* entry = index.table + (row - 1);
          const uint32_t pc = base | (halfword << 1);
          g_direct_slots[first + thumb * kDirectHalfwords + halfword] =
              DirectSlot{entry->function, entry->interior != 0 ? pc : 0u, (row - 1) | window};
        }
      }
    }
  }
}

void build_direct() {
  static_assert(kDirectPageShift == kIndexPageShift, "direct pages are built from index pages");
  korvane::g_dispatch_tables_alone = false;
  g_direct_base = g_direct_empty_page;
  for (const uint32_t entry : g_direct_used) g_direct_top[entry] = 0;
  g_direct_used.clear();
  // Page 0 is the empty page.
  g_direct_slots.assign(kDirectSlotsPerPage, DirectSlot{});
  const bool templated = g_template_count != 0 || g_index_count != 0;
  add_direct_pages(g_bios_index, true, templated);
  add_direct_pages(g_game_index, false, templated);
  g_direct_needs_bus_view = templated;
  korvane::g_dispatch_tables_alone = !templated;
  g_direct_base = g_direct_slots.data();
}

// True when neither a template nor live code can sit at pc, so the static
// tables answer alone. Work RAM holds live code that decides, unless there
// is no view of it or no template is registered: then it runs static rows
// like any other memory (a program without templates translates its RAM
// copies at fixed addresses). The bridge's own view answers elsewhere only
// inside the page mapper's cartridge window, which dispatch knows without
// calling it; any other view is asked as before.
inline bool tables_answer_alone(uint32_t pc) {
  const uint32_t region = pc >> 24;
  const RuntimeRamCodeView view = g_runtime_ram_code_view;
  if (region == kEwramRegion || region == kIwramRegion)
    return view == nullptr || (g_template_count == 0 && g_index_count == 0);
  if (view == korvane::bus_code_view) {
    // Outside the first 8 KiB of the cartridge window the mapper maps
    // nothing, whatever the bound bus says.
    if (!korvane::base::is_cartridge_page(region) || (pc & kMapperWindowMask) != 0) return true;
    const gba::GbaBus* bus = g_active_bus;
    return bus == nullptr || !bus->maps_cartridge_code(pc);
  }
  return view == nullptr || (g_template_count == 0 && g_index_count == 0);
}

bool template_region(uint32_t pc) {
  const uint32_t region = pc >> 24;
  return region == kEwramRegion || region == kIwramRegion || (region >= 8 && region <= 13);
}

// `length` live bytes at base: straight from the machine's RAM when the
// installed view is the one the direct pointers belong to and the run fits,
// else through the view.
const uint8_t* live_bytes(uint32_t base, uint32_t length) {
  const uint32_t region = base >> 24;
  if (g_runtime_ram_code_view == g_runtime_ram_code_ram_view &&
      (region == kEwramRegion || region == kIwramRegion)) {
    const uint32_t which = region - kEwramRegion;
    const uint8_t* memory = g_runtime_ram_code_ram[which];
    const uint32_t offset = base & (kRamSize[which] - 1);
    if (memory && uint64_t{offset} + length <= kRamSize[which]) return memory + offset;
  }
  return g_runtime_ram_code_view(base, length);
}

// Live code ready for RAM-like code with no template: with templates
// registered, such code must not run a stale static row.
bool live_code_without_template(uint32_t pc, bool thumb) {
  return g_template_count != 0 && g_runtime_ram_code_view && live_bytes(pc, thumb ? 2 : 4);
}

const MaskedWords& masked_words(uint32_t which, const RuntimeNativeRamTemplate& t) {
  if (g_masked.size() < g_template_count) g_masked.resize(g_template_count);
  MaskedWords& m = g_masked[which];
  if (!m.built) {
    const uint32_t words = t.length / 8;
    m.words.resize(words);
    m.masks.resize(words);
    for (uint32_t i = 0; i < words; ++i) {
      m.masks[i] = load_u64(t.masks + 8 * i);
      m.words[i] = load_u64(t.bytes + 8 * i) & m.masks[i];
    }
    m.built = true;
  }
  return m;
}

bool masked_equal(uint32_t which, const RuntimeNativeRamTemplate& t, const uint8_t* live) {
  const MaskedWords& m = masked_words(which, t);
  const uint32_t words = static_cast<uint32_t>(m.words.size());
  for (uint32_t i = 0; i < words; ++i)
    if ((load_u64(live + 8 * i) & m.masks[i]) != m.words[i]) return false;
  for (uint32_t i = words * 8; i < t.length; ++i)
    if ((live[i] ^ t.bytes[i]) & t.masks[i]) return false;
  return true;
}

void record_mismatch(const RuntimeNativeRamTemplate& t, uint32_t base, uint32_t pc, const uint8_t* live) {
  for (uint32_t i = 0; i < t.length; ++i) {
    const uint8_t mask = t.masks ? t.masks[i] : 0xFF;
    if ((live[i] ^ t.bytes[i]) & mask) {
      runtime_trace_event(korvane::kTraceCodeMismatch, pc, base + i, live[i], t.bytes[i]);
      return;
    }
  }
}

bool template_match(const RuntimeNativeRamEntry& row, uint32_t base, uint32_t pc, bool thumb) {
  if (row.template_index >= g_template_count) return false;
  const RuntimeNativeRamTemplate& t = g_templates[row.template_index];
  if ((t.thumb != 0) != thumb || row.offset >= t.length) return false;
  if (!(pc < kCartStart ? t.ram_function : t.rom_function)) return false;
  const uint8_t* live = live_bytes(base, t.length);
  if (!live) return false;
  const bool equal =
      t.masks ? masked_equal(row.template_index, t, live) : std::memcmp(live, t.bytes, t.length) == 0;
  if (!equal && g_runtime_trace_enabled) record_mismatch(t, base, pc, live);
  return equal;
}

struct TemplateHit {
  const RuntimeNativeRamEntry* row;
  uint32_t base;
};

bool template_lookup(uint32_t pc, bool thumb, TemplateHit& hit) {
  if (!template_region(pc) || (pc & (thumb ? 1u : 3u)) != 0) return false;
  if (!g_runtime_ram_code_view || g_index_count == 0) return false;

  TemplateSlot& slot = g_template_cache[((pc >> 1) ^ (pc >> 11)) & (kTemplateCacheSlots - 1)];
  // A cached pair that no longer matches is not tried again below: it would
  // fail the same way (and report the same mismatch twice).
  const RuntimeNativeRamEntry* refuted = nullptr;
  uint32_t refuted_base = 0;
  if (slot.pc == pc && slot.row) {
    if (template_match(*slot.row, slot.base, pc, thumb)) {
      hit = {slot.row, slot.base};
      return true;
    }
    refuted = slot.row;
    refuted_base = slot.base;
  }

  const uint32_t size = thumb ? 2 : 4;
  const uint8_t* code = live_bytes(pc, size);
  if (!code) return false;
  const uint32_t instruction = read_le(code, size);
  uint64_t keys[2] = {(uint64_t{instruction} << 1) | (thumb ? 1 : 0), 0};
  uint32_t key_count = 1;
  if (!thumb && (instruction & 0xFFF) != 0) keys[key_count++] = uint64_t{instruction & ~0xFFFu} << 1;

  const RuntimeNativeRamEntry* const end = g_index + g_index_count;
  for (uint32_t k = 0; k < key_count; ++k) {
    const uint64_t key = keys[k];
    const RuntimeNativeRamEntry* row = std::lower_bound(
        g_index, end, key, [](const RuntimeNativeRamEntry& e, uint64_t wanted) { return e.key < wanted; });
    for (; row != end && row->key == key; ++row) {
      if (pc < row->offset) continue;
      const uint32_t base = pc - row->offset;
      if ((base >> 24) != (pc >> 24)) continue;
      if (row == refuted && base == refuted_base) continue;
      if (template_match(*row, base, pc, thumb)) {
        slot = {pc, base, row};
        hit = {row, base};
        return true;
      }
    }
  }
  return false;
}

void observe(uint32_t pc, bool thumb) {
  const uint32_t count = std::min(g_runtime_observed_pc_count, kMaxObserved);
  for (uint32_t i = 0; i < count; ++i) {
    if (g_runtime_observed_pcs[i] == pc) {
      g_runtime_dispatch_observer(pc, thumb);
      return;
    }
  }
}

// The RAM dispatch hook runs with the return-yield flag clear, so a
// suspension inside it always throws; the flag comes back however it ends.
bool run_ram_dispatch_hook(uint32_t pc, bool thumb) {
  struct RestoreReturnYield {
    bool saved;
    ~RestoreReturnYield() { korvane::detail::g_return_yield = saved; }
  } restore{korvane::detail::g_return_yield};
  korvane::detail::g_return_yield = false;
  return g_runtime_ram_dispatch_hook(pc, thumb);
}

const DispatchEntry* game_table(uint32_t& count) {
  if (g_selected) {
    count = g_selected->table_count;
    return g_selected->table;
  }
  count = kDispatchTableLen;
  return kDispatchTable;
}

// Through the table's index when it has one (built on selection), else
// the searched lookup.
[[gnu::noinline]] const DispatchEntry* static_lookup(uint32_t pc, bool thumb) {
  if (korvane::base::in_bios(pc)) {
    if (g_bios_index.ready) return index_find(g_bios_index, pc, thumb);
    return korvane::lookup_in(kBiosDispatchTable, kBiosDispatchTableLen, pc, thumb);
  }
  if (g_game_index.ready) return index_find(g_game_index, pc, thumb);
  uint32_t count = 0;
  const DispatchEntry* table = game_table(count);
  return korvane::lookup_in(table, count, pc, thumb);
}

// The state change of the exchange forms. While dispatch is suspended it
// only rewrites R15 and answers false: the machine must resume at the
// suspended pc in the state it was suspended in, and a BX met while the
// host stack unwinds would otherwise flip CPSR.T under it.
bool exchange(uint32_t target) {
  if (korvane::runtime_dispatch_suspended()) return false;
  g_cpu.cpsr = (g_cpu.cpsr & ~kCpsrT) | ((target & 1u) << korvane::base::kCpsrTShift);
  if (g_runtime_trace_enabled) runtime_trace_event(korvane::kTraceExchange, target & ~1u, target, 0, 0);
  return true;
}

[[noreturn]] void throw_missing_entry(uint32_t pc, bool thumb) {
  char text[96];
  std::snprintf(text, sizeof text, "multiplayer native dispatch entry is missing: %08x (%s)", pc,
                thumb ? "Thumb" : "ARM");
  throw std::logic_error(text);
}

}  // namespace

namespace korvane {

constinit bool g_dispatch_tables_alone = false;

const DispatchEntry* lookup_in(const DispatchEntry* table, uint32_t count, uint32_t pc, bool thumb) {
  const uint8_t t = thumb ? 1 : 0;
  StaticSlot& slot = g_static_cache[((pc >> 1) ^ (pc >> 12) ^ t) & (kStaticCacheSlots - 1)];
  if (slot.table == table && slot.row && slot.row->pc == pc && (slot.row->thumb != 0) == thumb)
    return slot.row;

  const DispatchEntry* const end = table + count;
  const DispatchEntry* row =
      std::lower_bound(table, end, pc, [](const DispatchEntry& e, uint32_t wanted) { return e.pc < wanted; });
  for (; row != end && row->pc == pc; ++row) {
    if ((row->thumb != 0) == thumb) {
      slot = {table, row};
      return row;
    }
  }
  return nullptr;
}

namespace {

// Steps from the templates on, once every hook has had its say.
const DispatchEntry* resolve_in_tables(uint32_t target, uint32_t pc, bool thumb);

// The whole order, hooks first.
[[gnu::noinline]] const DispatchEntry* resolve_hooked(uint32_t target) {
  if (runtime_dispatch_suspended()) return nullptr;

  const uint32_t pc = target & ~1u;
  if (g_runtime_trace_enabled) runtime_trace_event(kTraceDispatch, pc, target, 0, 0);
  const bool thumb = korvane::base::cpsr_thumb(g_cpu.cpsr);

  if (g_runtime_observed_pc_count != 0) observe(pc, thumb);

  if (const RuntimeArmContext* context = detail::g_resumable_context;
      context && context->session_dispatch_hook && context->session_dispatch_hook(pc, thumb))
    return nullptr;

  if (g_runtime_force_interp_hook && g_runtime_force_interp_hook(pc, thumb)) {
    if (detail::g_resumable_context) throw std::logic_error("multiplayer requires native dispatch coverage");
    runtime_bridge_interpret(pc, thumb ? 1 : 0, 0, 0);
    return nullptr;
  }
  return resolve_in_tables(target, pc, thumb);
}

[[gnu::noinline]] const DispatchEntry* resolve_in_tables(uint32_t target, uint32_t pc, bool thumb) {
  TemplateHit hit{};
  if (template_lookup(pc, thumb, hit)) {
    const RuntimeNativeRamTemplate& t = g_templates[hit.row->template_index];
    const bool in_ram = pc < kCartStart;
    const bool interior = hit.row->offset != 0;
    g_runtime_native_ram_base = hit.base;
    g_runtime_resume_pc =
        interior ? hit.row->offset + (in_ram ? kTemplateRamNominalBase : kTemplateRomNominalBase) : 0;
    t_template_hit =
        DispatchEntry{pc, static_cast<uint8_t>(thumb ? 1 : 0), static_cast<uint8_t>(interior ? 1 : 0),
                      in_ram ? t.ram_function : t.rom_function};
    return &t_template_hit;
  }

  if (is_ram(pc) && g_runtime_ram_dispatch_hook) {
    const RuntimeArmContext* context = detail::g_resumable_context;
    const bool gated = context && context->ram_dispatch_gate && !context->ram_dispatch_gate(pc, thumb);
    if (!gated) {
      if (context && context->ram_dispatch_notice) context->ram_dispatch_notice(pc);
      if (run_ram_dispatch_hook(pc, thumb)) return nullptr;
    }
  }

  if (!live_code_without_template(pc, thumb)) {
    if (const DispatchEntry* row = static_lookup(pc, thumb)) {
      g_runtime_resume_pc = row->interior ? pc : 0;
      return row;
    }
  }

  if (overlay_try_dispatch(pc, thumb ? 1 : 0)) return nullptr;

  if (detail::g_resumable_context) throw_missing_entry(pc, thumb);
  runtime_dispatch_miss(target);
  return nullptr;
}

// Everything but a direct hit, in the order the tables alone answer:
// hooks, then the indexes, then templates, live code, overlays and misses.
[[gnu::noinline]] const DispatchEntry* resolve_slow(uint32_t target) {
  if (korvane::runtime_dispatch_hooked()) return resolve_hooked(target);
  const uint32_t pc = target & ~1u;
  const bool thumb = korvane::base::cpsr_thumb(g_cpu.cpsr);
  if (tables_answer_alone(pc)) {
    const StaticIndex& index = korvane::base::in_bios(pc) ? g_bios_index : g_game_index;
    if (const DispatchEntry* row = index.ready ? index_find(index, pc, thumb) : static_lookup(pc, thumb)) {
      g_runtime_resume_pc = row->interior ? pc : 0;
      return row;
    }
  }
  return resolve_in_tables(target, pc, thumb);
}

// The common case inline in every dispatch form: no hook installed and a
// slot of the direct table filled. It sets the resume pc and hands back the
// slot; null sends the dispatch to resolve_slow. Each test here is one the
// tables alone would make the same way, so a hit answers what they answer.
[[gnu::always_inline]] inline const DirectSlot* direct_hit(uint32_t target) {
  if (korvane::runtime_dispatch_hooked()) return nullptr;
  const uint32_t pc = target & ~1u;
  const uint32_t thumb_half = (g_cpu.cpsr & kCpsrT) << (kDirectPageShift - 1 - korvane::base::kCpsrTShift);
  const DirectSlot* slot =
      g_direct_base + (size_t{g_direct_top[pc >> kDirectPageShift]} * kDirectSlotsPerPage + thumb_half +
                       ((pc >> 1) & (kDirectHalfwords - 1)));
  if (slot->function == nullptr) return nullptr;
  if (g_direct_needs_bus_view) {
    const RuntimeRamCodeView view = g_runtime_ram_code_view;
    if (view != nullptr && view != korvane::bus_code_view) return nullptr;
    // One test for both conditions, and the bus's answer taken as the rare
    // one, so that either way through the window check is one jump.
    if (((slot->row & kDirectMapperWindow) != 0) & (view != nullptr)) {
      const gba::GbaBus* bus = g_active_bus;
      if (bus != nullptr && bus->maps_cartridge_code(pc)) [[unlikely]]
        return nullptr;
    }
  }
  g_runtime_resume_pc = slot->resume_pc;
  return slot;
}

// Resolves and runs what the direct table did not answer. The dispatch
// forms jump here, and it ends in a jump to the function, so the host stack
// stays flat either way.
[[gnu::noinline]] void run_slow(uint32_t target) {
  if (const DispatchEntry* row = resolve_slow(target)) row->function();
}

[[gnu::always_inline]] inline void run(uint32_t target) {
  if (const DirectSlot* slot = direct_hit(target)) return slot->function();
  run_slow(target);
}

}  // namespace

const DispatchEntry* runtime_dispatch_resolve(uint32_t target) {
  if (const DirectSlot* slot = direct_hit(target)) {
    const StaticIndex& index = korvane::base::in_bios(target & ~1u) ? g_bios_index : g_game_index;
    return index.table + (slot->row & ~kDirectMapperWindow);
  }
  return resolve_slow(target);
}

}  // namespace korvane

extern "C" {

// The four forms end in the call of the resolved function, which the
// compiler turns into a jump.
// Aligned to a cache line: dispatch runs for every computed branch, and
// where the linker happens to place it otherwise moves its hot path across
// an extra line.
[[gnu::aligned(64)]] void runtime_dispatch(uint32_t target) { korvane::run(target); }

void runtime_dispatch_with_exchange(uint32_t target) {
  if (!exchange(target)) return;
  korvane::run(target);
}

void runtime_dispatch_tail(void) { korvane::run(g_runtime_tail_arg); }

void runtime_dispatch_with_exchange_tail(void) {
  const uint32_t target = g_runtime_tail_arg;
  if (!exchange(target)) return;
  korvane::run(target);
}

namespace {

// The answer where templates or live RAM code have a say. Out of line, so
// that the common answer (the bridge asks before every instruction) keeps a
// prologue of its own size.
[[gnu::noinline]] bool has_static_entry_with_templates(uint32_t pc, bool thumb) {
  TemplateHit hit{};
  if (template_lookup(pc, thumb, hit)) return true;
  if (live_code_without_template(pc, thumb)) return false;
  return static_lookup(pc, thumb) != nullptr;
}

}  // namespace

bool runtime_has_static_entry(uint32_t pc, bool thumb) {
  pc &= ~1u;
  if (tables_answer_alone(pc)) return static_lookup(pc, thumb) != nullptr;
  return has_static_entry_with_templates(pc, thumb);
}

void runtime_select_native_program(const RuntimeNativeProgram* program) {
  g_selected = program;
  const RuntimeNativeProgram& current = program ? *program : g_registered;
  g_templates = current.templates;
  g_template_count = current.template_count;
  g_index = current.index;
  g_index_count = current.index_count;
  std::fill(std::begin(g_template_cache), std::end(g_template_cache), TemplateSlot{});
  g_masked.clear();
  // The game table in use changes only here; the BIOS table never does.
  uint32_t count = 0;
  const DispatchEntry* table = game_table(count);
  build_index(g_game_index, table, count);
  build_index(g_bios_index, kBiosDispatchTable, kBiosDispatchTableLen);
  build_direct();
}

const RuntimeNativeProgram* runtime_selected_native_program(void) { return g_selected; }

void runtime_register_native_ram_templates(const RuntimeNativeRamTemplate* templates, uint32_t template_count,
                                           const RuntimeNativeRamEntry* index, uint32_t index_count) {
  g_registered = RuntimeNativeProgram{nullptr, 0, templates, template_count, index, index_count};
  runtime_select_native_program(g_selected);
}

bool runtime_native_ram_instruction_matches(uint32_t address, uint32_t expected, uint32_t size) {
  if (size != 2 && size != 4) return false;
  const uint8_t* live = g_runtime_ram_code_view ? live_bytes(address, size) : nullptr;
  return live && read_le(live, size) == expected;
}

bool runtime_native_ram_instruction_matches_masked(uint32_t address, uint32_t expected, uint32_t size,
                                                   uint32_t mask) {
  if (size != 2 && size != 4) return false;
  const uint8_t* live = g_runtime_ram_code_view ? live_bytes(address, size) : nullptr;
  return live && ((read_le(live, size) ^ expected) & mask) == 0;
}

uint32_t runtime_native_arm_immediate(uint32_t address) {
  const uint8_t* live = g_runtime_ram_code_view ? live_bytes(address, 4) : nullptr;
  if (!live) runtime_unimplemented_op("native immediate view", address);
  const uint32_t instruction = read_le(live, 4);
  return std::rotr(instruction & 0xFFu, static_cast<int>(((instruction >> 8) & 0xFu) * 2));
}

}  // extern "C"
