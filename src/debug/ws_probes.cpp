#include "debug/ws_probes.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "gba/enhance/gba_ws_hooks.h"
#include "gba/memory/gba_bus.h"
#include "platform/env_switch.h"
#include "runtime/runtime_bus_bridge.h"
#include "runtime/runtime_call_return.h"
#include "runtime/runtime_dispatch.h"
#include "runtime/runtime_timing.h"
#include "runtime/runtime_yield.h"
#include "runtime_iface/runtime_iface.h"

namespace korvane {

namespace {

constexpr std::uint32_t kEwramBase = 0x02000000;
constexpr std::uint32_t kIwramBase = 0x03000000;
constexpr std::uint32_t kVramBase = 0x06000000;
constexpr int kMapCells = 1024;  // one 32x32-entry tile map
constexpr int kCacheRows = 32;
constexpr int kCacheCols = 64;
constexpr std::uint32_t kNoWorld = 0xFFFFFFFFu;
// The return address the active fill gives the draw routine: no guest code
// lives there, so the routine's return can only match the mirrored call.
constexpr std::uint32_t kFillReturn = 0xF0000001u;
// Video memory the game's maps do not use in the layouts these probes were
// made for; the active fill lets the draw routine paint into it.
constexpr std::array<std::uint32_t, 3> kScratchMaps = {0x0600C000u, 0x0600C800u, 0x0600D000u};
constexpr std::uint32_t kScratchSaved = 128;
constexpr std::uint32_t kCpsrThumb = 0x20;
// The screen's middle line, where the verify report resolves its span.
constexpr int kReportScreenY = 80;

struct OwnerSlot {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint8_t valid = 0;
};
using OwnerGrid = std::array<OwnerSlot, kMapCells>;

gba::GbaBus* machine() { return active_bus(); }

// The bytes of [address, address + size) when they lie wholly in one of the
// memories the probes may touch, else null.
std::uint8_t* guest_bytes(gba::GbaBus& bus, std::uint32_t address, std::uint32_t size, bool with_vram) {
  const auto in = [&](std::uint32_t base, std::uint32_t length) {
    return address >= base && address - base <= length && size <= length - (address - base);
  };
  if (in(kEwramBase, gba::GbaBus::kEwramSize)) return bus.ewram.data() + (address - kEwramBase);
  if (in(kIwramBase, gba::GbaBus::kIwramSize)) return bus.iwram.data() + (address - kIwramBase);
  if (with_vram && in(kVramBase, gba::GbaBus::kVramSize)) return bus.vram.data() + (address - kVramBase);
  return nullptr;
}

// An I/O register as last written, read without the I/O unit's side effects.
std::uint16_t io_reg(const gba::GbaIo& io, std::uint32_t offset) {
  return static_cast<std::uint16_t>(io.regs[offset] | io.regs[offset + 1] << 8);
}

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t read16(gba::GbaBus& bus, std::uint32_t address) {
  const std::uint8_t* p = guest_bytes(bus, address, 2, true);
  return p != nullptr ? load16(p) : 0;
}
std::uint32_t read32(gba::GbaBus& bus, std::uint32_t address) {
  const std::uint8_t* p = guest_bytes(bus, address, 4, true);
  return p != nullptr ? load32(p) : 0;
}
// The report reads the game's own records only where they are expected to
// live, in IWRAM.
std::uint32_t iwram_value(gba::GbaBus& bus, std::uint32_t address, std::uint32_t size) {
  if (address < kIwramBase) return 0;
  const std::uint8_t* p = guest_bytes(bus, address, size, false);
  if (p == nullptr) return 0;
  return size == 4 ? load32(p) : load16(p);
}

std::uint32_t env_address(const char* name) {
  return static_cast<std::uint32_t>(env::unsigned_value(name).value_or(0));
}

// The four cells a metatile drawn at `cell` covers, as offsets from it.
constexpr std::array<std::uint32_t, 4> kBlockCells = {0, 1, 32, 33};

// Owner x and y of a grid slot as the hook recorded them.
void mark_block(OwnerGrid& grid, std::uint32_t cell, int x0, int y0, bool world_tiles) {
  for (std::size_t i = 0; i < kBlockCells.size(); ++i) {
    OwnerSlot& slot = grid[(cell + kBlockCells[i]) & 0x3FF];
    const int dx = world_tiles ? static_cast<int>(i & 1) : 0;
    const int dy = world_tiles ? static_cast<int>(i >> 1) : 0;
    slot.x = static_cast<std::int16_t>(x0 + dx);
    slot.y = static_cast<std::int16_t>(y0 + dy);
    slot.valid = 1;
  }
}

int floor_div2(int k) { return k >= 0 ? k / 2 : -((1 - k) / 2); }

// ---------------------------------------------------------------------------
// Provenance probe

struct Provenance {
  bool armed = false;
  std::uint32_t draw = 0;
  std::uint32_t camera = 0;
  std::uint32_t gmain = 0;
  std::uint32_t cb2 = 0;
  std::uint64_t draws = 0;
  OwnerGrid grid{};
};
Provenance g_prov;

void ws_prov_fn_entry_hook(std::uint32_t pc) {
  if ((pc & ~1u) != g_prov.draw) return;
  ++g_prov.draws;
  mark_block(g_prov.grid, g_cpu.R[1], static_cast<int>(g_cpu.R[2]), static_cast<int>(g_cpu.R[3]), false);
}

// ---------------------------------------------------------------------------
// Sidecar

struct Sidecar {
  bool armed = false;
  bool active = false;
  bool log_draws = false;
  bool in_fill = false;
  bool said_triple_off = false;
  std::uint32_t draw = 0;
  std::uint32_t triple = 0;
  std::uint32_t map_header = 0;
  std::uint32_t gmain = 0;
  std::uint32_t cb2 = 0;
  std::uint32_t coords = 0;
  int center_x = 14;
  int center_y = 9;
  int ring_x = 12;
  int ring_y = 14;
  int origin_x = 0;
  int origin_y = 0;
  bool camera_valid = false;
  const std::uint8_t* io = nullptr;
  std::uint16_t cache[3][kCacheRows][kCacheCols]{};
  std::uint8_t valid[kCacheRows][kCacheCols]{};
  std::uint32_t world[kCacheRows][kCacheCols]{};
  std::uint64_t draws = 0;
  std::uint64_t syncs = 0;
  std::uint64_t active_calls = 0;
  std::uint64_t fills = 0;
  std::uint64_t provider_calls = 0;
  std::uint64_t provider_hits = 0;
  OwnerGrid grid{};
  // The frame the run's loop last handed the sidecar.
  bool frame_seen = false;
  std::uint64_t last_frame = 0;
};
Sidecar g_sc;

std::uint32_t world_key(int wx, int wy) {
  return static_cast<std::uint32_t>(wy) << 16 | (static_cast<std::uint32_t>(wx) & 0xFFFFu);
}

bool cached(int wx, int wy) {
  const int row = wy & (kCacheRows - 1);
  const int col = wx & (kCacheCols - 1);
  return g_sc.valid[row][col] != 0 && g_sc.world[row][col] == world_key(wx, wy);
}

void ws_sidecar_fn_entry_hook(std::uint32_t pc) {
  if ((pc & ~1u) != g_sc.draw || g_sc.in_fill) return;
  const std::uint32_t cell = g_cpu.R[1] & 0x3FF;
  const int mx = static_cast<int>(g_cpu.R[2]);
  const int my = static_cast<int>(g_cpu.R[3]);
  if (g_sc.log_draws) {
    std::fprintf(stderr, "[ws-dm] off=%u col=%u row=%u mtx=%d mty=%d wtileTL=(%d,%d)\n", cell, cell & 31,
                 cell >> 5, mx, my, 2 * mx, 2 * my);
    std::fflush(stderr);
  }
  ++g_sc.draws;
  mark_block(g_sc.grid, g_cpu.R[1], 2 * mx, 2 * my, true);
}

int count_valid(const OwnerGrid& grid) {
  int n = 0;
  for (const OwnerSlot& s : grid) n += s.valid;
  return n;
}

int cache_filled() {
  int n = 0;
  for (const auto& row : g_sc.valid) {
    for (std::uint8_t v : row) n += v;
  }
  return n;
}

// Puts back what the active fill changed to run the draw routine, however
// the routine left: the scratch bytes, the pointer triple, the shadow-tick
// state and, last, the register file.
struct FillRestore {
  ArmCpuState cpu = g_cpu;
  std::uint8_t* triple = nullptr;
  std::array<std::uint8_t, 12> triple_words{};
  std::array<std::array<std::uint8_t, kScratchSaved>, 3> scratch{};
  std::uint8_t* scratch_at[3] = {nullptr, nullptr, nullptr};
  std::uint32_t shadow_tick = g_runtime_shadow_tick;
  std::uint64_t shadow_cycles = g_runtime_shadow_cycles;
  // What would make the routine's yield checks hand control back at once:
  // a guest halted in its V-blank wait, a pending quit, a V-blank the yield
  // check has not taken yet. The routine must run to its return.
  gba::GbaBus* bus = nullptr;
  bool halted = false;
  std::uint8_t present_quit = g_frame_present_quit;
  std::uint64_t yielded_vblank = g_runtime_yielded_vblank_start;

  explicit FillRestore(gba::GbaBus& machine_bus) : bus(&machine_bus), halted(machine_bus.io.halted) {
    bus->io.halted = false;
    g_frame_present_quit = 0;
    g_runtime_yielded_vblank_start = g_runtime_vblank_starts;
  }
  FillRestore(const FillRestore&) = delete;
  FillRestore& operator=(const FillRestore&) = delete;

  ~FillRestore() {
    for (int i = 0; i < 3; ++i) {
      if (scratch_at[i] != nullptr) std::memcpy(scratch_at[i], scratch[i].data(), kScratchSaved);
    }
    if (triple != nullptr) std::memcpy(triple, triple_words.data(), triple_words.size());
    g_runtime_shadow_tick = shadow_tick;
    g_runtime_shadow_cycles = shadow_cycles;
    bus->io.halted = halted;
    g_frame_present_quit = present_quit;
    g_runtime_yielded_vblank_start = yielded_vblank;
    g_sc.in_fill = false;
    g_cpu = cpu;
    korvane::runtime_recheck_attention();
  }
};

void fill_metatile(gba::GbaBus& bus, std::uint32_t header_word, int mx, int my) {
  g_cpu.R[0] = header_word;
  g_cpu.R[1] = 0;
  g_cpu.R[2] = static_cast<std::uint32_t>(mx);
  g_cpu.R[3] = static_cast<std::uint32_t>(my);
  g_cpu.R[14] = kFillReturn;
  g_cpu.cpsr |= kCpsrThumb;
  runtime_call_push_return(kFillReturn);
  runtime_dispatch(g_sc.draw | 1u);
  runtime_call_cancel_return(kFillReturn);
  ++g_sc.active_calls;

  // The routine drew the block at cell 0 of each scratch map.
  constexpr std::array<std::uint32_t, 4> kOffsets = {0, 2, 64, 66};
  for (std::size_t i = 0; i < kOffsets.size(); ++i) {
    const int wx = 2 * mx + static_cast<int>(i & 1);
    const int wy = 2 * my + static_cast<int>(i >> 1);
    const int row = wy & (kCacheRows - 1);
    const int col = wx & (kCacheCols - 1);
    for (int layer = 0; layer < 3; ++layer) {
      g_sc.cache[layer][row][col] = load16(bus.vram.data() + (kScratchMaps[layer] - kVramBase) + kOffsets[i]);
    }
    if (g_sc.valid[row][col] == 0) ++g_sc.fills;
    g_sc.valid[row][col] = 1;
    g_sc.world[row][col] = world_key(wx, wy);
  }
}

void disarm_sidecar() {
  if (g_runtime_fn_entry_hook == ws_sidecar_fn_entry_hook) g_runtime_fn_entry_hook = nullptr;
  if (g_ws_tilemap_provider == ws_sidecar_provider_adapter) g_ws_tilemap_provider = nullptr;
  g_sc.armed = false;
  g_sc.active = false;
  g_sc.camera_valid = false;
  g_sc.io = nullptr;
  g_sc.frame_seen = false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Provenance probe

void ws_provenance_init_from_env() {
  if (g_runtime_fn_entry_hook == ws_prov_fn_entry_hook) g_runtime_fn_entry_hook = nullptr;
  g_prov = Provenance{};
  const std::uint32_t draw = env_address("KORVANE_WS_PROBE_DRAWMETATILE");
  if (draw == 0) return;
  g_prov.draw = draw & ~1u;
  g_prov.camera = env_address("KORVANE_WS_PROBE_FIELDCAMERA");
  g_prov.gmain = env_address("KORVANE_WS_PROBE_GMAIN");
  g_prov.cb2 = env_address("KORVANE_WS_PROBE_CB2_OVERWORLD") & ~1u;
  g_runtime_fn_entry_hook = ws_prov_fn_entry_hook;
  g_prov.armed = true;
  std::fprintf(stderr, "[ws-probe] armed: draw_metatile=0x%08X field_camera=0x%08X gmain=0x%08X cb2=0x%08X\n",
               g_prov.draw, g_prov.camera, g_prov.gmain, g_prov.cb2);
}

bool ws_provenance_armed() { return g_prov.armed; }

bool ws_provenance_dump(const char* path, int extra_px) {
  if (!g_prov.armed || path == nullptr || *path == '\0') return false;
  gba::GbaBus* bus = machine();
  if (bus == nullptr) return false;
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return false;

  const gba::GbaIo& io = bus->io;
  const std::uint16_t dispcnt = io_reg(io, 0);
  std::fprintf(out, "# widescreen tilemap-provenance report\n");
  std::fprintf(out, "draw_metatile=0x%08X draws_recorded=%llu extra_px=%d\n", g_prov.draw,
               static_cast<unsigned long long>(g_prov.draws), extra_px);
  std::fprintf(out, "DISPCNT=0x%04X  mode=%u\n", dispcnt, dispcnt & 7u);
  unsigned scroll[4][2];
  for (int bg = 0; bg < 4; ++bg) {
    scroll[bg][0] = io_reg(io, static_cast<std::uint32_t>(0x10 + 4 * bg)) & 0x1FFu;
    scroll[bg][1] = io_reg(io, static_cast<std::uint32_t>(0x12 + 4 * bg)) & 0x1FFu;
    std::fprintf(out, "BG%d HOFS=%u VOFS=%u (tilecol=%u tilerow=%u)\n", bg, scroll[bg][0], scroll[bg][1],
                 scroll[bg][0] >> 3 & 31, scroll[bg][1] >> 3 & 31);
  }
  if (g_prov.gmain != 0) {
    const std::uint32_t callback = iwram_value(*bus, g_prov.gmain + 4, 4);
    std::fprintf(out, "main_callback=0x%08X overworld=%s\n", callback,
                 callback != 0 && (callback & ~1u) == g_prov.cb2 ? "YES" : "no/unknown");
  }
  if (g_prov.camera != 0) {
    std::fprintf(out, "field_camera@0x%08X:", g_prov.camera);
    for (std::uint32_t i = 0; i < 12; ++i)
      std::fprintf(out, " %04X", iwram_value(*bus, g_prov.camera + 2 * i, 2));
    std::fprintf(out, "\n");
  }

  // A tile-map column holds one world column, a row one world row: cells of
  // a column with different owners were drawn for different places.
  int incoherent_cols = 0;
  int incoherent_rows = 0;
  for (int line = 0; line < 32; ++line) {
    bool col_seen = false, col_bad = false, row_seen = false, row_bad = false;
    int col_x = 0, row_y = 0;
    for (int i = 0; i < 32; ++i) {
      const OwnerSlot& c = g_prov.grid[i * 32 + line];
      if (c.valid != 0) {
        if (col_seen && c.x != col_x) col_bad = true;
        col_seen = true;
        col_x = c.x;
      }
      const OwnerSlot& r = g_prov.grid[line * 32 + i];
      if (r.valid != 0) {
        if (row_seen && r.y != row_y) row_bad = true;
        row_seen = true;
        row_y = r.y;
      }
    }
    incoherent_cols += col_bad;
    incoherent_rows += row_bad;
  }
  std::fprintf(out, "\n# owner-grid coherence (valid slots only)\n");
  std::fprintf(out, "valid_slots=%d/1024  incoherent_cols=%d  incoherent_rows=%d\n", count_valid(g_prov.grid),
               incoherent_cols, incoherent_rows);

  const unsigned base_col = scroll[1][0] >> 3 & 31;
  const unsigned base_row = scroll[1][1] >> 3 & 31;
  const OwnerSlot& base = g_prov.grid[base_row * 32 + base_col];
  const int ref_world_x = base.valid != 0 ? base.x : 0;
  const int extra_tiles = (extra_px + 7) / 8;
  std::fprintf(out,
               "\n# expanded-span alias map: BG%d, base_col=%u base_row=%u ref_world_x=%d extra_tiles=%d\n",
               1, base_col, base_row, ref_world_x, extra_tiles);
  std::fprintf(out, "# o  tmap_col  owner(wx,wy)  expected_wx  status\n");
  int green = 0, alias = 0, wrong = 0, untracked = 0;
  int central_ok = 0, central_bad = 0, seam = 0;
  bool listed[32] = {};
  for (int o = -extra_tiles; o <= 29 + extra_tiles; ++o) {
    const int k = static_cast<int>(base_col) + o;
    const unsigned col = static_cast<unsigned>(k) & 31;
    const OwnerSlot& slot = g_prov.grid[base_row * 32 + col];
    const int expected = ref_world_x + floor_div2(k) - static_cast<int>(base_col / 2);
    const char* status = "green(ok)";
    bool ok = false;
    if (slot.valid == 0) {
      status = "MAGENTA(untracked)";
      ++untracked;
    } else if (listed[col]) {
      status = "YELLOW(alias)";
      ++alias;
    } else if (slot.x == expected) {
      ok = true;
      ++green;
    } else {
      status = "RED(wrong-owner)";
      ++wrong;
    }
    listed[col] = true;
    const bool margin = o < 0 || o > 29;
    if (margin) {
      seam += ok ? 0 : 1;
    } else if (ok) {
      ++central_ok;
    } else {
      ++central_bad;
    }
    std::fprintf(out, "%4d  %7u   (%d,%d)  %d  %s%s\n", o, col, slot.x, slot.y, expected, status,
                 margin ? "  <margin>" : "");
  }
  std::fprintf(out, "\nSUMMARY: span=%d tiles  green=%d  alias=%d  wrong=%d  untracked=%d\n",
               2 * extra_tiles + 30, green, alias, wrong, untracked);
  std::fprintf(
      out,
      "  central(30 tiles): correct=%d incorrect=%d   margins(%d tiles): seam(alias|wrong|untracked)=%d\n",
      central_ok, central_bad, 2 * extra_tiles, seam);
  std::fprintf(
      out,
      "\nA 32x32 tile map holds 256 pixels of the world in each direction, so a view %d pixels wide\n"
      "cannot take its margins from the game's own map: past the ring the same map columns come\n"
      "round again and show tiles from the wrong place. Green cells are the world the view should\n"
      "show; yellow, red and magenta ones are what a wider view would get from the ring alone.\n",
      2 * extra_px + 240);
  std::fclose(out);
  std::fprintf(stderr, "[ws-probe] wrote %s (draws=%llu alias=%d)\n", path,
               static_cast<unsigned long long>(g_prov.draws), alias);
  return true;
}

// ---------------------------------------------------------------------------
// Sidecar

void ws_sidecar_init_from_env() {
  disarm_sidecar();
  const std::optional<std::uint64_t> enabled = env::unsigned_value("KORVANE_WS_SIDECAR");
  if (!enabled || *enabled == 0) return;
  g_sc = Sidecar{};
  g_sc.draw = env_address("KORVANE_WS_SC_DRAWMETATILE") & ~1u;
  g_sc.triple = env_address("KORVANE_WS_SC_TILEMAP_PTRS");
  g_sc.map_header = env_address("KORVANE_WS_SC_MAPHEADER");
  g_sc.gmain = env_address("KORVANE_WS_SC_GMAIN");
  g_sc.cb2 = env_address("KORVANE_WS_SC_CB2_OVERWORLD") & ~1u;
  g_sc.coords = env_address("KORVANE_WS_SC_CURCOORDS");
  g_sc.active = env::on("KORVANE_WS_SC_ACTIVE");
  g_sc.log_draws = env::on("KORVANE_WS_SC_LOGDM");
  const auto offset = [](const char* name, int fallback) {
    const std::optional<std::int64_t> value = env::decimal_value(name);
    return value && *value != 0 ? static_cast<int>(*value) : fallback;
  };
  g_sc.center_x = offset("KORVANE_WS_SC_CENTERX", 14);
  g_sc.center_y = offset("KORVANE_WS_SC_CENTERY", 9);
  g_sc.ring_x = offset("KORVANE_WS_SC_C2X", 12);
  g_sc.ring_y = offset("KORVANE_WS_SC_C2Y", 14);
  if (g_sc.draw == 0 || g_sc.triple == 0) {
    g_sc.active = false;
    std::fprintf(stderr, "[ws-sidecar] NOT armed: need KORVANE_WS_SC_DRAWMETATILE and _TILEMAP_PTRS\n");
    return;
  }
  for (auto& row : g_sc.world) {
    for (std::uint32_t& w : row) w = kNoWorld;
  }
  if (g_runtime_fn_entry_hook != nullptr && g_runtime_fn_entry_hook != ws_sidecar_fn_entry_hook) {
    std::fprintf(
        stderr,
        "[ws-sidecar] WARNING: fn-entry hook already installed by another probe; sidecar overriding\n");
  }
  g_runtime_fn_entry_hook = ws_sidecar_fn_entry_hook;
  g_ws_tilemap_provider = ws_sidecar_provider_adapter;
  g_sc.armed = true;
  std::fprintf(stderr, "[ws-sidecar] armed: draw_metatile=0x%08X tilemap_ptrs=0x%08X cache=%dx%d%s\n",
               g_sc.draw, g_sc.triple, kCacheCols, kCacheRows,
               g_sc.active ? " mode=active" : " mode=passive");
}

bool ws_sidecar_enabled() { return g_sc.armed; }

bool ws_sidecar_active_mode() { return g_sc.active; }

bool ws_sidecar_tilemap_entry(int layer, int x, int y, std::uint16_t* out) {
  ++g_sc.provider_calls;
  if (!g_sc.armed || layer < 1 || layer > 3 || out == nullptr || g_sc.io == nullptr || !g_sc.camera_valid) {
    return false;
  }
  const int h = g_sc.io[0x10 + 4 * layer];
  const int v = g_sc.io[0x12 + 4 * layer];
  // The map column under the screen's left edge, less the ring offset, is
  // the camera's world column modulo the ring; the camera picks the lap.
  int x0 = (h >> 3) + g_sc.ring_x;
  while (x0 - g_sc.origin_x > 16) x0 -= 32;
  while (g_sc.origin_x - x0 > 16) x0 += 32;
  int y0 = (v >> 3) + g_sc.ring_y;
  while (y0 - g_sc.origin_y > 16) y0 -= 32;
  while (g_sc.origin_y - y0 > 16) y0 += 32;
  const int wx = x0 + ((x + h) >> 3) - (h >> 3);
  const int wy = y0 + ((y + v) >> 3) - (v >> 3);
  if (!cached(wx, wy)) return false;
  *out = g_sc.cache[layer - 1][wy & (kCacheRows - 1)][wx & (kCacheCols - 1)];
  ++g_sc.provider_hits;
  return true;
}

int ws_sidecar_provider_adapter(int layer, int x, int y, std::uint16_t* out) {
  return ws_sidecar_tilemap_entry(layer, x, y, out) ? 1 : 2;
}

void ws_sidecar_sync_frame() {
  if (!g_sc.armed) return;
  gba::GbaBus* bus = machine();
  if (bus == nullptr) return;
  const std::uint32_t buffers[3] = {read32(*bus, g_sc.triple), read32(*bus, g_sc.triple + 4),
                                    read32(*bus, g_sc.triple + 8)};
  if (buffers[0] == 0) return;
  for (int i = 0; i < kMapCells; ++i) {
    const OwnerSlot& slot = g_sc.grid[static_cast<std::size_t>(i)];
    if (slot.valid == 0) continue;
    const int row = slot.y & (kCacheRows - 1);
    const int col = slot.x & (kCacheCols - 1);
    for (int layer = 0; layer < 3; ++layer) {
      g_sc.cache[layer][row][col] = read16(*bus, buffers[layer] + 2 * static_cast<std::uint32_t>(i));
    }
    if (g_sc.valid[row][col] == 0) {
      g_sc.valid[row][col] = 1;
      ++g_sc.fills;
    }
  }
  ++g_sc.syncs;
}

void ws_sidecar_active_fill() {
  if (!g_sc.armed || g_sc.map_header == 0) return;
  gba::GbaBus* bus = machine();
  if (bus == nullptr) return;
  if (g_sc.gmain != 0 && g_sc.cb2 != 0 && (read32(*bus, g_sc.gmain + 4) & ~1u) != g_sc.cb2) {
    // Not in the map-walking state: whatever the margins would show, it is
    // not the field.
    g_ws_pillarbox = 1;
    return;
  }
  g_ws_pillarbox = 0;
  const std::uint32_t header_word = read32(*bus, g_sc.map_header);
  if (g_sc.coords == 0 || header_word == 0) {
    g_sc.camera_valid = false;
    return;
  }
  g_sc.origin_x = static_cast<int>(read16(*bus, g_sc.coords)) - g_sc.center_x;
  g_sc.origin_y = static_cast<int>(read16(*bus, g_sc.coords + 2)) - g_sc.center_y;
  g_sc.io = bus->io.regs.data();
  g_sc.camera_valid = true;

  // The routine paints through the triple, so the triple must be pointed at
  // the scratch maps whichever work RAM holds it; pointing only an IWRAM
  // triple there would let the routine paint margin blocks into the game's
  // own maps. A triple anywhere else cannot be redirected without bus side
  // effects, so the fill stays off.
  std::uint8_t* triple = guest_bytes(*bus, g_sc.triple, 12, false);
  if (triple == nullptr) {
    if (!g_sc.said_triple_off) {
      std::fprintf(stderr, "[ws-sidecar] active fill off: pointer triple not in RAM\n");
      g_sc.said_triple_off = true;
    }
    return;
  }

  // Only the register file, the triple, the scratch bytes the routine paints
  // and the shadow-tick state are put back. Anything else the routine
  // writes (its stack below the guest's, say) stays written, which is
  // acceptable for a diagnostic that is off unless asked for.
  FillRestore restore(*bus);
  restore.triple = triple;
  std::memcpy(restore.triple_words.data(), triple, restore.triple_words.size());
  for (int i = 0; i < 3; ++i) {
    restore.scratch_at[i] = bus->vram.data() + (kScratchMaps[static_cast<std::size_t>(i)] - kVramBase);
    std::memcpy(restore.scratch[static_cast<std::size_t>(i)].data(), restore.scratch_at[i], kScratchSaved);
    store32(triple + 4 * i, kScratchMaps[static_cast<std::size_t>(i)]);
  }
  g_runtime_shadow_tick = 1;
  korvane::runtime_recheck_attention();
  g_sc.in_fill = true;

  const int t = g_sc.origin_x >> 1;
  const int row_mid = g_sc.origin_y >> 1;
  for (int my = row_mid - 1; my <= row_mid + 11; ++my) {
    for (int mx = t - 4; mx <= t + 19; ++mx) {
      if (mx >= t && mx <= t + 14) continue;  // on screen: the game draws these itself
      if (cached(2 * mx, 2 * my)) continue;
      fill_metatile(*bus, header_word, mx, my);
    }
  }
}

bool ws_sidecar_dump(const char* path, int extra_px) {
  if (!g_sc.armed || path == nullptr || *path == '\0') return false;
  gba::GbaBus* bus = machine();
  if (bus == nullptr) return false;
  if (g_sc.active) ws_sidecar_active_fill();
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) return false;

  const gba::GbaIo& io = bus->io;
  const std::uint16_t dispcnt = io_reg(io, 0);
  const int filled = cache_filled();
  std::fprintf(out, "# widescreen sidecar verify report\n");
  std::fprintf(out, "draws=%llu syncs=%llu active_calls=%llu cache_filled=%d/%d extra_px=%d\n",
               static_cast<unsigned long long>(g_sc.draws), static_cast<unsigned long long>(g_sc.syncs),
               static_cast<unsigned long long>(g_sc.active_calls), filled, kCacheRows * kCacheCols, extra_px);
  std::fprintf(out, "provider_calls=%llu provider_hits=%llu pillarbox=%d\n",
               static_cast<unsigned long long>(g_sc.provider_calls),
               static_cast<unsigned long long>(g_sc.provider_hits), g_ws_pillarbox);
  std::fprintf(out, "DISPCNT=0x%04X mode=%d\n", dispcnt, dispcnt & 7);
  static const char* const kSizes[4] = {"256x256", "512x256", "256x512", "512x512"};
  for (int bg = 0; bg < 4; ++bg) {
    const std::uint16_t cnt = io_reg(io, static_cast<std::uint32_t>(0x08 + 2 * bg));
    const int char_base = cnt >> 2 & 3;
    const int screen_base = cnt >> 8 & 31;
    std::fprintf(out, "BG%dCNT=0x%04X prio=%d charBase=%d(0x%05X) scrBase=%d(0x%05X) size=%d(%s)\n", bg, cnt,
                 cnt & 3, char_base, char_base * 0x4000, screen_base, screen_base * 0x800, cnt >> 14 & 3,
                 kSizes[cnt >> 14 & 3]);
  }

  const int hofs = io_reg(io, 0x14) & 0x1FF;
  const int vofs = io_reg(io, 0x16) & 0x1FF;
  const int scroll_col = hofs >> 3 & 31;
  const int scroll_row = vofs >> 3 & 31;
  const auto wrap = [](int d) { return ((d + 16) & 31) - 16; };
  int best = -1, best_dist = 1 << 30, best_dx = 0, best_dy = 0;
  for (int i = 0; i < kMapCells && best_dist != 0; ++i) {
    if (g_sc.grid[static_cast<std::size_t>(i)].valid == 0) continue;
    const int dx = wrap((i & 31) - scroll_col);
    const int dy = wrap((i >> 5) - scroll_row);
    const int dist = std::abs(dx) + std::abs(dy);
    if (dist < best_dist) {
      best = i;
      best_dist = dist;
      best_dx = dx;
      best_dy = dy;
    }
  }
  const int span = 2 * ((extra_px + 7) / 8) + 30;
  if (best < 0) {
    std::fprintf(out, "central slot not owned yet (no field draw seen)\n");
    std::fclose(out);
    std::fprintf(stderr, "[ws-sidecar] wrote %s (cache_filled=%d resolved=%d/%d)\n", path, filled, 0, span);
    return true;
  }
  const OwnerSlot& nearest = g_sc.grid[static_cast<std::size_t>(best)];
  const int origin_x = nearest.x - best_dx;
  const int origin_y = nearest.y - best_dy;
  std::fprintf(out, "BG1 hofs=%d vofs=%d  world_origin(scan)=(%d,%d)\n", hofs, vofs, origin_x, origin_y);

  const int center_col = (scroll_col + 15) & 31;
  const int center_row = (scroll_row + 10) & 31;
  const OwnerSlot& center = g_sc.grid[static_cast<std::size_t>(center_row * 32 + center_col)];
  std::fprintf(out, "owner_slots=%d/%d  center_slot(rc=%d,rr=%d) owned=%s ref_world=(%d,%d)\n",
               count_valid(g_sc.grid), kMapCells, center_col, center_row, center.valid != 0 ? "YES" : "no",
               center.x, center.y);
  if (center.valid != 0) {
    const int cx = center.x - 15;
    const int cy = center.y - 10;
    std::fprintf(out, "world_origin(center-sample)=(%d,%d)%s\n", cx, cy,
                 cx == origin_x && cy == origin_y ? "  == scan" : "  != scan (ORIGIN MISMATCH)");
  } else {
    std::fprintf(out, "world_origin(center-sample)=FALLBACK-TO-ANCHOR\n");
  }

  // Each output column shows the world tile the cache holds for it; a column
  // the cache cannot answer shows what the game's own map ring holds there.
  const int extra_tiles = (extra_px + 7) / 8;
  const int row_offset = kReportScreenY >> 3;
  const std::uint32_t bg1_map = kVramBase + (io_reg(io, 0x0A) >> 8 & 31) * 0x800u;
  std::fprintf(
      out,
      "# expanded-span resolution at screen_y=%d (o = output tile col; central 0..29, margins outside)\n",
      kReportScreenY);
  std::fprintf(out, "# o  world_tile(x,y)  cached  entry\n");
  int resolved = 0;
  bool consecutive = true;
  bool have_previous = false;
  int previous_x = 0;
  for (int o = -extra_tiles; o <= 29 + extra_tiles; ++o) {
    int wx = origin_x + o;
    int wy = origin_y + row_offset;
    std::uint16_t entry = 0;
    const bool hit = cached(wx, wy);
    if (hit) {
      entry = g_sc.cache[0][wy & (kCacheRows - 1)][wx & (kCacheCols - 1)];
      ++resolved;
    } else {
      const int col = (scroll_col + o) & 31;
      const int row = (scroll_row + row_offset) & 31;
      const OwnerSlot& slot = g_sc.grid[static_cast<std::size_t>(row * 32 + col)];
      if (slot.valid != 0) {
        wx = slot.x;
        wy = slot.y;
      }
      entry = read16(*bus, bg1_map + 2 * static_cast<std::uint32_t>(row * 32 + col));
    }
    if (have_previous && wx != previous_x + 1) consecutive = false;
    have_previous = true;
    previous_x = wx;
    std::fprintf(out, "%4d  (%d,%d)  %s  0x%04X%s\n", o, wx, wy, hit ? "YES" : "no", entry,
                 o < 0 || o > 29 ? "  <margin>" : "");
  }
  std::fprintf(out, "\nSUMMARY: span=%d  resolved_from_cache=%d  world_tiles_consecutive(no-alias)=%s\n",
               span, resolved, consecutive ? "YES" : "NO");
  std::fprintf(out,
               "Consecutive world columns across the whole span mean the margins continue the map instead of "
               "repeating the 256-pixel ring.\n");
  std::fclose(out);
  std::fprintf(stderr, "[ws-sidecar] wrote %s (cache_filled=%d resolved=%d/%d)\n", path, filled, resolved,
               span);
  return true;
}

// ---------------------------------------------------------------------------
// The run's calls

void ws_probes_startup(bool sidecar_allowed) {
  ws_provenance_init_from_env();
  if (sidecar_allowed) {
    ws_sidecar_init_from_env();
  } else {
    disarm_sidecar();
  }
}

void ws_probes_frame(std::uint64_t frame, std::uint32_t view_width) {
  if (!g_sc.armed || (g_sc.frame_seen && frame == g_sc.last_frame)) return;
  if (!g_sc.active) {
    ws_sidecar_sync_frame();
  } else if (view_width > 240) {
    ws_sidecar_active_fill();
  }
  g_sc.frame_seen = true;
  g_sc.last_frame = frame;
}

void ws_probes_exit_reports(int extra_px) {
  if (ws_provenance_armed()) {
    const char* path = env::raw("KORVANE_WS_PROBE_DUMP");
    if (path != nullptr && *path != '\0') ws_provenance_dump(path, extra_px);
  }
  if (ws_sidecar_enabled()) {
    const char* path = env::raw("KORVANE_WS_SC_DUMP");
    if (path != nullptr && *path != '\0') ws_sidecar_dump(path, extra_px);
  }
}

}  // namespace korvane
