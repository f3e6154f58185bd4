#include "runtime/runtime_bus_bridge.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "armv4t/cycles.h"
#include "base/memory_map.h"
#include "gba/memory/gba_bus.h"
#include "gba/memory/wait_states.h"
#include "platform/env_switch.h"
#include "runtime/bios_hle.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_idle.h"
#include "runtime/runtime_timing.h"
#include "runtime_iface/runtime_iface.h"
#include "runtime_iface/runtime_trace.h"

static_assert(std::endian::native == std::endian::little,
              "the work-RAM path copies guest little-endian values as host values");

// Translated code reads the bus's page tables through the C view of the
// translated-code interface: the two layouts must be one.
template <typename Page>
constexpr bool same_page_layout() {
  return sizeof(Page) == sizeof(RuntimeBusPage) && offsetof(Page, host) == offsetof(RuntimeBusPage, host) &&
         offsetof(Page, mask) == offsetof(RuntimeBusPage, mask) &&
         offsetof(Page, first) == offsetof(RuntimeBusPage, first) &&
         offsetof(Page, span) == offsetof(RuntimeBusPage, span) &&
         offsetof(Page, rom) == offsetof(RuntimeBusPage, rom);
}
static_assert(same_page_layout<gba::BusPage<const uint8_t>>() && same_page_layout<gba::BusPage<uint8_t>>(),
              "RuntimeBusPage must mirror gba::BusPage");

gba::GbaBus* g_active_bus = nullptr;
gba::GbaPpu* g_active_ppu = nullptr;
gba::Machine* g_active_machine = nullptr;
// All zero until a machine is bound: every inline access and cost takes the
// calls.
constinit RuntimeGuestMemory g_runtime_mem{};
// Set at every binding from its switch, which is read once per process.
uint32_t g_runtime_segment_off = 0;

namespace {

using korvane::base::kPageEwram;
using korvane::base::kPageIo;
using korvane::base::kPageIwram;
// Reads from the save area up are the ones worth a trace line when asked.
constexpr uint32_t kUnmappedFrom = korvane::base::kSave.begin;

inline void set_access_context(gba::GbaBus& bus) {
  const uint32_t pc = g_cpu.R[15];
  bus.open_bus_pc = pc;
  bus.bios_readable = korvane::base::in_bios(pc);
  bus.open_bus_thumb = korvane::base::cpsr_thumb(g_cpu.cpsr);
}

inline bool normal_mode() { return g_session_execution == 0 && g_runtime_shadow_tick == 0; }

template <unsigned W>
inline uint32_t bus_read(gba::GbaBus& bus, uint32_t address) {
  if constexpr (W == 1) return bus.read8(address);
  if constexpr (W == 2) return bus.read16(address);
  if constexpr (W == 4) return bus.read32(address);
}

template <unsigned W>
inline void bus_write(gba::GbaBus& bus, uint32_t address, uint32_t value) {
  if constexpr (W == 1) bus.write8(address, static_cast<uint8_t>(value));
  if constexpr (W == 2) bus.write16(address, static_cast<uint16_t>(value));
  if constexpr (W == 4) bus.write32(address, value);
}

// The byte of the work-RAM array that an address lands on when all W bytes
// fit inside it, else null (the bus then decides what the access does at
// the end of the block).
template <unsigned W>
inline uint8_t* work_ram_bytes(gba::GbaBus& bus, uint32_t page, uint32_t address) {
  if (page == kPageEwram) {
    const uint32_t offset = address & (gba::GbaBus::kEwramSize - 1);
    return offset <= gba::GbaBus::kEwramSize - W ? bus.ewram.data() + offset : nullptr;
  }
  const uint32_t offset = address & (gba::GbaBus::kIwramSize - 1);
  return offset <= gba::GbaBus::kIwramSize - W ? bus.iwram.data() + offset : nullptr;
}

constexpr uint32_t width_mask(unsigned w) { return w == 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1; }

// Reads of palette, VRAM and OAM can observe what the video unit did, so
// they disturb an idle loop; work RAM and cartridge ROM reads do not. One
// bit per page the page table serves.
constexpr uint32_t kDisturbingPages =
    (1u << korvane::base::kPagePalette) | (1u << korvane::base::kPageVram) | (1u << korvane::base::kPageOam);

template <unsigned W>
uint32_t bridge_read_decoded(uint32_t address);

// The read override on a value from the page table, out of line: nothing
// in a normal run installs one.
[[gnu::noinline]] uint32_t override_read(uint32_t address, uint32_t width, uint32_t value) {
  uint32_t out = 0;
  return g_runtime_bus_read_override(g_cpu.R[15], address, width, value, &out) ? out : value;
}

// The work-RAM byte an access lands on when the address is in work RAM and
// all W bytes fit inside the block, aligned or not, else null: the direct
// path of both the reads and the writes, tested before the page table
// because it needs nothing loaded to decide.
template <unsigned W>
[[gnu::always_inline]] inline uint8_t* work_ram_direct(gba::GbaBus& bus, uint32_t address) {
  const uint32_t page = address >> 24;
  if (page == kPageIwram) {
    const uint32_t offset = address & (gba::GbaBus::kIwramSize - 1);
    return offset <= gba::GbaBus::kIwramSize - W ? bus.iwram.data() + offset : nullptr;
  }
  if (page == kPageEwram) {
    const uint32_t offset = address & (gba::GbaBus::kEwramSize - 1);
    return offset <= gba::GbaBus::kEwramSize - W ? bus.ewram.data() + offset : nullptr;
  }
  return nullptr;
}

// Work RAM first, then the bus's page table for the other plain memories;
// everything else takes the decoding road below with the bridge's
// bookkeeping. A work-RAM read is what the decoding road would make of it:
// the access context, the bytes, no disturb bump, the override.
template <unsigned W>
inline uint32_t bridge_read(uint32_t address) {
  gba::GbaBus* bus = g_active_bus;
  if (bus == nullptr) [[unlikely]]
    return bridge_read_decoded<W>(address);
  if (const uint8_t* ram = work_ram_direct<W>(*bus, address)) {
    set_access_context(*bus);
    uint32_t value = 0;
    std::memcpy(&value, ram, W);
    if (g_runtime_bus_read_override != nullptr) [[unlikely]]
      return override_read(address, W, value);
    return value;
  }
  const uint8_t* p = bus->read_pointer<W>(address);
  if (p == nullptr) return bridge_read_decoded<W>(address);
  set_access_context(*bus);
  uint32_t value = 0;
  std::memcpy(&value, p, W);
  // Pages the table serves are all below 0x10000000, so the shift stays
  // inside the mask's width.
  if (((kDisturbingPages >> (address >> 24)) & 1u) != 0) ++g_idle_disturb_epoch;
  if (g_runtime_bus_read_override != nullptr) [[unlikely]]
    return override_read(address, W, value);
  return value;
}

// Out of line, like everything below, so that the entry points stay a
// table lookup.
template <unsigned W>
[[gnu::noinline]] uint32_t bridge_read_decoded(uint32_t address) {
  const uint32_t page = address >> 24;
  gba::GbaBus* bus = g_active_bus;
  uint32_t value = 0;
  bool trace_candidate = false;

  if (page == kPageEwram || page == kPageIwram) {
    if (bus != nullptr) {
      set_access_context(*bus);
      if (const uint8_t* p = work_ram_bytes<W>(*bus, page, address)) {
        std::memcpy(&value, p, W);
      } else {
        value = bus_read<W>(*bus, address);
      }
    }
  } else if (page == kPageIo) {
    if (normal_mode() && bus != nullptr && g_active_ppu != nullptr && g_pending_cycles != 0) {
      runtime_mmio_catch_up();
      bus = g_active_bus;
    }
    g_last_mmio_read_addr = address;
    g_last_mmio_read_width = W;
    g_last_mmio_read_pc = g_cpu.R[15];
    ++g_idle_disturb_epoch;
    if (bus != nullptr) {
      set_access_context(*bus);
      value = bus_read<W>(*bus, address);
    }
  } else {
    if (!korvane::base::in_bios(address)) {
      if (korvane::base::is_cartridge_page(page)) {
        // Only the GPIO port answers with state that can change under an
        // idle loop; the rest of the ROM is constant.
        if (korvane::base::kGpioWatchWindow.contains(address & korvane::base::kCartridgeMask))
          ++g_idle_disturb_epoch;
      } else {
        ++g_idle_disturb_epoch;
        trace_candidate = address >= kUnmappedFrom;
      }
    }
    if (bus != nullptr) {
      set_access_context(*bus);
      value = bus_read<W>(*bus, address);
    }
  }

  if (g_runtime_bus_read_override != nullptr) {
    uint32_t out = 0;
    if (g_runtime_bus_read_override(g_cpu.R[15], address, W, value, &out)) value = out;
  }
  if (trace_candidate && g_runtime_trace_enabled != 0) {
    runtime_trace_event(korvane::kTraceMemRead, g_cpu.R[15], address, value & width_mask(W), W);
  }
  return value;
}

template <unsigned W>
void bridge_write_decoded(uint32_t address, uint32_t value);

// Work RAM first while no observer is attached, as the decoding road
// would store it, then the page table.
template <unsigned W>
inline void bridge_write(uint32_t address, uint32_t value) {
  gba::GbaBus* bus = g_active_bus;
  if (bus == nullptr) [[unlikely]] {
    bridge_write_decoded<W>(address, value);
    return;
  }
  if (uint8_t* ram = work_ram_direct<W>(*bus, address); ram != nullptr && bus->write_observer == nullptr)
      [[likely]] {
    std::memcpy(ram, &value, W);
    g_idle_memory_written = 1;
    return;
  }
  uint8_t* p = bus->write_pointer<W>(address);
  if (p == nullptr) {
    bridge_write_decoded<W>(address, value);
    return;
  }
  std::memcpy(p, &value, W);
  g_idle_memory_written = 1;
}

template <unsigned W>
[[gnu::noinline]] void bridge_write_decoded(uint32_t address, uint32_t value) {
  const uint32_t page = address >> 24;
  gba::GbaBus* bus = g_active_bus;

  if (page == kPageIo) {
    // Only code in the BIOS halts the processor through HALTCNT; the BIOS
    // emulation's services count as BIOS code.
    if (bus != nullptr)
      bus->io.store_from_bios = korvane::base::in_bios(g_cpu.R[15]) || gba::bios_hle_serving();
    if (!normal_mode()) {
      // The multiplayer session schedules the devices itself.
      if (bus != nullptr) {
        set_access_context(*bus);
        bus_write<W>(*bus, address, value);
      }
      ++g_idle_disturb_epoch;
      return;
    }
    if (bus == nullptr) {
      ++g_idle_disturb_epoch;
      return;
    }
    if (g_active_ppu != nullptr && g_pending_cycles != 0) {
      runtime_mmio_catch_up();
      bus = g_active_bus;
      if (bus == nullptr) {
        ++g_idle_disturb_epoch;
        return;
      }
    }
    // A write may start a DMA transfer, which reads the open bus of the
    // instruction that started it.
    set_access_context(*bus);
    bus_write<W>(*bus, address, value);
    ++g_idle_disturb_epoch;
    runtime_resync_horizon();
    return;
  }

  if (bus != nullptr) {
    uint8_t* p = nullptr;
    // An attached observer must see every write, so the direct path is only
    // taken without one.
    if ((page == kPageEwram || page == kPageIwram) && bus->write_observer == nullptr) {
      p = work_ram_bytes<W>(*bus, page, address);
    }
    if (p != nullptr) {
      std::memcpy(p, &value, W);
    } else {
      bus_write<W>(*bus, address, value);
    }
  }
  g_idle_memory_written = 1;
}

}  // namespace

extern "C" {

uint32_t bus_read_u8(uint32_t address) { return bridge_read<1>(address); }
uint32_t bus_read_u16(uint32_t address) { return bridge_read<2>(address); }
uint32_t bus_read_u32(uint32_t address) { return bridge_read<4>(address); }

void bus_write_u8(uint32_t address, uint32_t value) { bridge_write<1>(address, value); }
void bus_write_u16(uint32_t address, uint32_t value) { bridge_write<2>(address, value); }
void bus_write_u32(uint32_t address, uint32_t value) { bridge_write<4>(address, value); }

uint32_t runtime_mem_cycles(uint32_t address, uint32_t size, int sequential) {
  if (g_active_bus == nullptr) return 1;
  return static_cast<uint32_t>(
      g_active_bus->access_cycles(address, static_cast<uint8_t>(size & 0xFF), sequential != 0));
}

int runtime_prefetch_stall_delta(int cycles, uint32_t pc, int thumb) {
  const uint32_t page = pc >> 24;
  RuntimeWaitTable& waits = g_runtime_waits;
  if (page < 0x08 || page > 0x0D || waits.prefetch_enabled == 0) return 0;

  const uint32_t next = pc + (thumb != 0 ? 4u : 8u);
  const uint32_t ahead = waits.prefetch_head - next;
  // A head behind the next fetch, or further ahead than the buffer's eight
  // halfwords, means the buffer was flushed since.
  int cap = 8;
  int already = 0;
  if (ahead < 16) {
    cap = 8 - static_cast<int>(ahead >> 1);
    already = static_cast<int>(ahead >> 1);
  }

  const int s = waits.s16[page];
  const int n = waits.n16[page];
  // k halfwords can be fetched while the data access runs, at most cap.
  int k = 1;
  int t = s + 1;
  while (k < cap && cycles > t) {
    ++k;
    t += s;
  }
  if (g_runtime_shadow_tick == 0) {
    waits.prefetch_head = next + 2u * static_cast<uint32_t>(k - 1 + already);
  }
  // At most the next fetch's wait goes: the fetch becomes a 1-cycle read of
  // the buffer, and the instruction's own cycles stay.
  return std::max(s - n - std::min(cycles, t), -n);
}

uint32_t runtime_mul_cycles(uint32_t rs, int is_signed, uint32_t base) {
  return armv4t::mul_wait_cycles(rs, is_signed != 0, base);
}

}  // extern "C"

namespace korvane {

const uint8_t* bus_code_view(uint32_t address, uint32_t length) {
  return g_active_bus != nullptr ? g_active_bus->native_code_view(address, length) : nullptr;
}

gba::GbaBus* active_bus() { return g_active_bus; }

gba::GbaPpu* active_ppu() { return g_active_ppu; }

void sync_bios_access() {
  if (g_active_bus != nullptr) set_access_context(*g_active_bus);
}

bool should_trace_unmapped_read(uint32_t address) { return address >= kUnmappedFrom; }

void trace_unmapped_read(uint32_t address, uint32_t value, uint32_t width) {
  if (g_runtime_trace_enabled != 0 && address >= kUnmappedFrom) {
    runtime_trace_event(kTraceMemRead, g_cpu.R[15], address, value, width);
  }
}

}  // namespace korvane
