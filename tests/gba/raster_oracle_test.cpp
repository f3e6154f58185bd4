// RasterOracle: the line renderers against the reference copy kept in
// tests/gba/raster_oracle, over seeded random scenes. Every scene is random
// register bytes for one video mode, random VRAM (tile rows that are empty,
// solid, sparse or noise), a random OAM (regular, affine, double-size,
// hidden, semi-transparent and object-window entries of every shape and
// size), a random palette and now and then an object focus transform; the
// wide cases add a random view geometry and a random set of widescreen hooks
// whose answers depend only on their arguments. Both renderers draw every line into buffers that start with
// the same poison, and every byte must agree, including the bytes that must not be written at all. Some
// frames change OAM, the mapping bit and VRAM between two lines, as a game does mid-frame.
//
// The seed is fixed and printed; KORVANE_RASTER_ORACLE_SEED picks another
// one and KORVANE_RASTER_ORACLE_SCENES the number of scenes per mode, for
// longer runs on a developer's machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/raster_oracle/oracle_render.h"
#include "gba/seeded_rng.h"
#include "gba/video/gba_ppu_render.h"
#include "platform/env_switch.h"
#include "wide_test_support.h"

namespace {

constexpr uint64_t kDefaultSeed = 0x6B6F7276616E6501ull;
constexpr unsigned kNativeScenesPerMode = 32;
constexpr unsigned kWideScenesPerMode = 32;

uint64_t base_seed() {
  return korvane::env::unsigned_value("KORVANE_RASTER_ORACLE_SEED").value_or(kDefaultSeed);
}

unsigned scenes_per_mode(unsigned fallback) {
  const auto n = korvane::env::unsigned_value("KORVANE_RASTER_ORACLE_SCENES");
  return n && *n > 0 && *n < 1'000'000 ? static_cast<unsigned>(*n) : fallback;
}

using Rng = gba::scenes::SeededRng;

struct Scene {
  uint16_t dispcnt = 0;
  std::vector<uint8_t> io = std::vector<uint8_t>(gba::kRasterIoBytes, 0);
  std::vector<uint8_t> vram = std::vector<uint8_t>(gba::kVramBytes, 0);
  std::vector<uint8_t> oam = std::vector<uint8_t>(gba::kOamBytes, 0);
  std::vector<uint8_t> palette = std::vector<uint8_t>(gba::kPaletteBytes, 0);

  void set16(std::vector<uint8_t>& bytes, unsigned offset, uint16_t v) {
    bytes[offset] = static_cast<uint8_t>(v);
    bytes[offset + 1] = static_cast<uint8_t>(v >> 8);
  }
  void io16(unsigned offset, uint16_t v) { set16(io, offset, v); }
  void io32(unsigned offset, uint32_t v) {
    io16(offset, static_cast<uint16_t>(v));
    io16(offset + 2, static_cast<uint16_t>(v >> 16));
  }
};

// One 32-byte stretch of VRAM: nothing, one solid colour, scattered
// pixels or noise, so that tile rows come empty, full and mixed.
void random_vram(Rng& rng, std::vector<uint8_t>& vram) {
  for (size_t at = 0; at < vram.size(); at += 32) {
    const unsigned kind = rng.below(4);
    const uint8_t solid = static_cast<uint8_t>(rng.range(1, 15) * 0x11);
    for (size_t i = at; i < at + 32; ++i) {
      uint8_t b = rng.u8();
      switch (kind) {
        case 0:
          b = 0;
          break;
        case 1:
          b = solid;
          break;
        case 2:
          if (rng.chance(50)) b &= 0xF0;
          if (rng.chance(50)) b &= 0x0F;
          break;
        default:
          break;
      }
      vram[i] = b;
    }
  }
}

// Map rows of one entry throughout, as unused layers and plain planes have
// them: now and then a background's screen blocks (the four from its base,
// enough for every map size) get such rows, each row its own entry, blank
// tile 0 often.
void uniform_map_rows(Rng& rng, Scene& s) {
  for (unsigned bg = 0; bg < 4; ++bg) {
    if (!rng.chance(25)) continue;
    const unsigned base = (static_cast<unsigned>(s.io[0x09 + 2 * bg]) & 31);
    for (unsigned row = 0; row < 32; ++row) {
      const uint16_t entry = rng.chance(30) ? 0 : rng.u16();
      for (unsigned block = base; block < std::min(32u, base + 4); ++block) {
        for (unsigned k = 0; k < 32; ++k) s.set16(s.vram, block * 0x800 + row * 64 + 2 * k, entry);
      }
    }
  }
}

int16_t random_parameter(Rng& rng, bool diagonal) {
  switch (rng.below(5)) {
    case 0:
      return static_cast<int16_t>(diagonal ? 256 : 0);
    case 1:
      return static_cast<int16_t>(rng.range(-600, 600));
    case 2:
      return static_cast<int16_t>(diagonal ? rng.range(64, 512) : rng.range(-128, 128));
    case 3:
      return static_cast<int16_t>(diagonal ? -256 : rng.range(-8, 8));
    default:
      return static_cast<int16_t>(rng.u16());
  }
}

uint32_t random_reference(Rng& rng) {
  // Mostly near the screen, sometimes anywhere, with junk in bits 28-31.
  const int32_t near = rng.range(-300 * 256, 600 * 256);
  const uint32_t v =
      rng.chance(80) ? static_cast<uint32_t>(near) & 0x0FFFFFFF : static_cast<uint32_t>(rng.next());
  return rng.chance(30) ? v | (static_cast<uint32_t>(rng.below(16)) << 28) : v & 0x0FFFFFFF;
}

uint16_t random_window_h(Rng& rng) {
  if (rng.chance(30)) return rng.u16();
  const unsigned a = rng.below(241);
  const unsigned b = rng.below(241);
  return static_cast<uint16_t>(std::min(a, b) << 8 | std::max(a, b));
}

uint16_t random_window_v(Rng& rng) {
  if (rng.chance(30)) return rng.u16();
  const unsigned a = rng.below(161);
  const unsigned b = rng.below(161);
  return static_cast<uint16_t>(std::min(a, b) << 8 | std::max(a, b));
}

void random_oam_entry(Rng& rng, Scene& s, unsigned n, unsigned hidden_percent, bool bitmap_mode) {
  uint16_t a0 = static_cast<uint16_t>(rng.below(256));
  if (rng.chance(30)) a0 |= 0x100;                                // affine
  if (rng.chance(a0 & 0x100 ? 30 : hidden_percent)) a0 |= 0x200;  // double size or hidden
  const unsigned mode_roll = rng.below(100);
  a0 |= static_cast<uint16_t>((mode_roll < 55 ? 0 : mode_roll < 80 ? 1 : mode_roll < 93 ? 2 : 3) << 10);
  if (rng.chance(20)) a0 |= 0x1000;  // mosaic
  if (rng.chance(30)) a0 |= 0x2000;  // 256 colours
  a0 |= static_cast<uint16_t>((rng.chance(5) ? 3 : rng.below(3)) << 14);
  const uint16_t a1 = rng.u16();
  uint16_t a2 = rng.u16();
  if (bitmap_mode && rng.chance(60)) a2 |= 0x200;  // tiles the bitmap leaves free
  s.set16(s.oam, n * 8, a0);
  s.set16(s.oam, n * 8 + 2, a1);
  s.set16(s.oam, n * 8 + 4, a2);
}

Scene random_scene(Rng& rng, unsigned mode) {
  Scene s;
  uint16_t d = static_cast<uint16_t>(mode);
  if (rng.chance(50)) d |= 0x0010;
  if (rng.chance(50)) d |= 0x0040;
  if (rng.chance(3)) d |= 0x0080;  // forced blank
  for (unsigned bit = 8; bit < 12; ++bit) {
    if (rng.chance(75)) d |= static_cast<uint16_t>(1u << bit);
  }
  if (rng.chance(85)) d |= 0x1000;
  for (unsigned bit = 13; bit < 16; ++bit) {
    if (rng.chance(30)) d |= static_cast<uint16_t>(1u << bit);
  }
  s.dispcnt = d;
  // DISPCNT in the bytes is never read; something else sits there.
  s.io16(0x00, rng.u16());
  for (unsigned bg = 0; bg < 4; ++bg) {
    s.io16(0x08 + 2 * bg, rng.u16());
    s.io16(0x10 + 4 * bg, rng.u16());
    s.io16(0x12 + 4 * bg, rng.u16());
  }
  for (unsigned block = 0x20; block <= 0x30; block += 0x10) {
    s.io16(block, static_cast<uint16_t>(random_parameter(rng, true)));
    s.io16(block + 2, static_cast<uint16_t>(random_parameter(rng, false)));
    s.io16(block + 4, static_cast<uint16_t>(random_parameter(rng, false)));
    s.io16(block + 6, static_cast<uint16_t>(random_parameter(rng, true)));
    s.io32(block + 8, random_reference(rng));
    s.io32(block + 12, random_reference(rng));
  }
  s.io16(0x40, random_window_h(rng));
  s.io16(0x42, random_window_h(rng));
  s.io16(0x44, random_window_v(rng));
  s.io16(0x46, random_window_v(rng));
  s.io16(0x48, rng.u16());
  s.io16(0x4A, rng.u16());
  s.io16(0x4C, rng.chance(25) ? 0 : rng.u16());  // mosaic, off now and then
  // Alpha blending with objects as second targets half the time, so that
  // backgrounds in front of objects blend with them often.
  s.io16(0x50, rng.chance(50) ? static_cast<uint16_t>((rng.u16() & 0x3F3F) | 0x1040) : rng.u16());
  s.io16(0x52, static_cast<uint16_t>(rng.chance(80) ? (rng.below(20) | rng.below(20) << 8) : rng.u16()));
  s.io16(0x54, static_cast<uint16_t>(rng.chance(80) ? rng.below(20) : rng.u16()));

  random_vram(rng, s.vram);
  uniform_map_rows(rng, s);
  for (size_t i = 0; i < s.palette.size(); ++i) s.palette[i] = rng.u8();

  const bool bitmap_mode = mode >= 3 && mode <= 5;
  const unsigned hidden_percent = rng.below(4) * 30;
  for (unsigned n = 0; n < 128; ++n) random_oam_entry(rng, s, n, hidden_percent, bitmap_mode);
  for (unsigned g = 0; g < 32; ++g) {
    for (unsigned i = 0; i < 4; ++i) {
      s.set16(s.oam, (g * 4 + i) * 8 + 6, static_cast<uint16_t>(random_parameter(rng, i == 0 || i == 3)));
    }
  }
  return s;
}

// Changes a game might make between two lines: a few OAM entries, the
// mapping bit, some VRAM and a palette entry.
void change_mid_frame(Rng& rng, Scene& s) {
  const unsigned entries = rng.range(1, 6);
  for (unsigned i = 0; i < entries; ++i) random_oam_entry(rng, s, rng.below(128), 20, (s.dispcnt & 7) >= 3);
  if (rng.chance(50)) s.dispcnt ^= 0x0040;
  for (unsigned i = 0; i < 64; ++i) s.vram[rng.below(static_cast<unsigned>(s.vram.size()))] = rng.u8();
  s.set16(s.palette, rng.below(512) * 2, rng.u16());
}

struct Difference {
  size_t count = 0;
  size_t first = 0;
};

Difference compare(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  Difference d;
  for (size_t i = 0; i < got.size(); i += 3) {
    if (got[i] != want[i] || got[i + 1] != want[i + 1] || got[i + 2] != want[i + 2]) {
      if (d.count++ == 0) d.first = i;
    }
  }
  return d;
}

std::string pixel_text(const std::vector<uint8_t>& f, size_t at) {
  char text[32];
  std::snprintf(text, sizeof text, "(%u, %u, %u)", f[at], f[at + 1], f[at + 2]);
  return text;
}

// Every line of a widened view of `s`, `width` columns with the console's
// picture at `left`, drawn by both renderers into frames of that width.
void render_wide_frames(const Scene& s, uint32_t width, uint32_t left, std::vector<uint8_t>& got,
                        std::vector<uint8_t>& want) {
  for (int line = 0; line < gba::kScreenHeight; ++line) {
    gba::render_scanline_wide_impl(got.data(), line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(),
                                   s.palette.data(), width, left, 0, nullptr, nullptr);
    gba::oracle::render_scanline_wide_impl(want.data(), line, s.dispcnt, s.io.data(), s.vram.data(),
                                           s.oam.data(), s.palette.data(), width, left, 0, nullptr, nullptr);
  }
}

// Now and then an object focus transform, which moves, scales and hides
// objects (and may keep background tiles in front of a foreign
// background), a foreign background and a screen overlay, so that objects
// that do not stay where the console put them and lines the presentation
// hooks change are compared too. Their fields are random; a record the
// renderers refuse counts as none for both.
gba::GbaForeignObjFocusTransform g_focus{};
std::vector<uint16_t> g_foreign_background(gba::kScreenWidth* gba::kScreenHeight);
gba::GbaForeignScreenOverlay g_overlay{};
std::vector<uint16_t> g_overlay_colors(64 * 64);
std::vector<uint8_t> g_overlay_alpha(64 * 64);

void maybe_install_focus(Rng& rng) {
  gba::foreign_presentation_internal::clear();
  // Background focus only shows over a foreign background, so the two come
  // together often.
  const bool foreign = rng.chance(15);
  if (rng.chance(foreign ? 60 : 15)) {
    gba::GbaForeignObjFocusTransform f{};
    f.tag = gba::kForeignObjFocusTag;
    f.source_x = static_cast<int16_t>(rng.range(-40, 240));
    f.source_y = static_cast<int16_t>(rng.range(-40, 160));
    f.target_x = static_cast<int16_t>(rng.range(-40, 240));
    f.target_y = static_cast<int16_t>(rng.range(-40, 160));
    f.half_width = static_cast<uint16_t>(rng.range(0, 240));
    f.half_height = static_cast<uint16_t>(rng.range(0, 160));
    // Mostly records the check accepts, now and then one it refuses.
    f.flags = rng.below(64) & ~1u;
    if (rng.chance(90) && !(f.flags & gba::kFocusFlagTileSelect)) f.flags &= ~gba::kFocusFlagKeepMask;
    f.first_tile_count = static_cast<uint16_t>(rng.below(300));
    f.first_tile_start = static_cast<uint16_t>(rng.below(rng.chance(90) ? 1024 - f.first_tile_count : 1024));
    f.second_tile_count = static_cast<uint16_t>(rng.below(300));
    f.second_tile_start =
        static_cast<uint16_t>(rng.below(rng.chance(90) ? 1024 - f.second_tile_count : 1024));
    f.scale = static_cast<int16_t>(rng.chance(50) ? 0 : rng.range(128, rng.chance(90) ? 256 : 383));
    f.oam_keep[0] = rng.next();
    f.oam_keep[1] = rng.next();
    if (rng.chance(foreign ? 80 : 30)) {
      f.bg_layer_mask = static_cast<uint8_t>(rng.range(1, 15));
      f.bg_enable = 1;
      // Mostly inside a 256 x 256 map, so that the rectangle holds cells.
      f.map_column = static_cast<uint16_t>(rng.below(rng.chance(80) ? 32 : 64));
      f.map_row = static_cast<uint16_t>(rng.below(rng.chance(80) ? 32 : 64));
      f.map_width = static_cast<uint16_t>(rng.range(1, 64 - f.map_column));
      f.map_height = static_cast<uint16_t>(rng.range(1, 64 - f.map_row));
      if (rng.chance(50)) {
        // The whole map, so that the screen rectangle alone decides.
        f.map_column = f.map_row = 0;
        f.map_width = f.map_height = 64;
      }
      f.screen_x = static_cast<uint16_t>(rng.below(240));
      f.screen_y = static_cast<uint16_t>(rng.below(160));
      f.screen_width = static_cast<uint16_t>(rng.range(1, 240 - f.screen_x));
      f.screen_height = static_cast<uint16_t>(rng.range(1, 160 - f.screen_y));
    }
    g_focus = f;
    gba::foreign_presentation_internal::set_obj_focus(&g_focus);
  }
  if (foreign) {
    for (uint16_t& c : g_foreign_background) c = rng.u16();
    gba::foreign_presentation_internal::set_background(g_foreign_background.data());
  }
  if (rng.chance(20)) {
    for (uint16_t& c : g_overlay_colors) c = rng.u16();
    for (uint8_t& a : g_overlay_alpha) a = static_cast<uint8_t>(rng.below(20));
    gba::GbaForeignScreenOverlay o{};
    o.kind = rng.chance(95) ? gba::kForeignScreenOverlayKind : 2;
    o.colors = g_overlay_colors.data();
    o.alpha = g_overlay_alpha.data();
    o.x = static_cast<int16_t>(rng.range(-70, 250));
    o.y = static_cast<int16_t>(rng.range(-70, 170));
    o.width = static_cast<uint16_t>(rng.range(1, 64));
    o.height = static_cast<uint16_t>(rng.range(1, 64));
    o.stride = static_cast<uint16_t>(rng.range(o.width, 64));
    g_overlay = o;
    gba::foreign_presentation_internal::set_screen_overlay(&g_overlay);
  }
}

class RasterOracle : public testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    korvane::test::reset_all_ws_hooks();
    gba::foreign_presentation_internal::clear();
  }
  void TearDown() override {
    korvane::test::reset_all_ws_hooks();
    gba::foreign_presentation_internal::clear();
  }
};

TEST_P(RasterOracle, NativeLinesMatchTheReferencePixelForPixel) {
  const unsigned mode = GetParam();
  const uint64_t seed = base_seed();
  const unsigned scenes = scenes_per_mode(mode <= 5 ? kNativeScenesPerMode : 4);
  std::printf("RasterOracle native mode %u: seed 0x%llx, %u scenes\n", mode,
              static_cast<unsigned long long>(seed), scenes);
  Rng rng(seed ^ (0x100 + mode) * 0x9E3779B97F4A7C15ull);
  constexpr size_t kFrameBytes = gba::kScreenHeight * gba::kFrameRowBytes;
  size_t lines = 0;
  for (unsigned i = 0; i < scenes; ++i) {
    Scene s = random_scene(rng, mode);
    maybe_install_focus(rng);
    const int change_at = rng.chance(30) ? rng.range(1, 159) : -1;
    std::vector<uint8_t> got(kFrameBytes, 0xCD);
    std::vector<uint8_t> want(kFrameBytes, 0xCD);
    // Lines past the screen must write nothing; the buffers end at line 159.
    const unsigned lines_to_draw[] = {160, 161, 227, 1000};
    for (unsigned line = 0; line < static_cast<unsigned>(gba::kScreenHeight); ++line) {
      if (static_cast<int>(line) == change_at) change_mid_frame(rng, s);
      gba::render_scanline_impl(got.data(), line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(),
                                s.palette.data());
      gba::oracle::render_scanline_impl(want.data(), line, s.dispcnt, s.io.data(), s.vram.data(),
                                        s.oam.data(), s.palette.data());
      ++lines;
    }
    for (unsigned line : lines_to_draw) {
      gba::render_scanline_impl(got.data(), line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(),
                                s.palette.data());
    }
    const Difference d = compare(got, want);
    ASSERT_EQ(d.count, 0u) << "seed 0x" << std::hex << seed << std::dec << ", mode " << mode << ", scene "
                           << i << " (dispcnt 0x" << std::hex << s.dispcnt << std::dec << "): " << d.count
                           << " pixels differ, first at line " << d.first / gba::kFrameRowBytes << " column "
                           << (d.first % gba::kFrameRowBytes) / 3 << ": " << pixel_text(got, d.first)
                           << " instead of " << pixel_text(want, d.first);
  }
  std::printf("RasterOracle native mode %u: %zu lines, 0 differing pixels\n", mode, lines);
}

// The widescreen hooks of a wide scene. Their answers are a hash of their
// arguments and the scene's salt, so both renderers hear the same answers
// whatever order or number of calls they make.
uint64_t g_hook_salt = 0;

uint32_t hook_hash(int a, int b, int c, int d = 0) {
  uint64_t z = g_hook_salt ^ (static_cast<uint64_t>(static_cast<uint32_t>(a)) * 0x9E3779B97F4A7C15ull) ^
               (static_cast<uint64_t>(static_cast<uint32_t>(b)) * 0xC2B2AE3D27D4EB4Full) ^
               (static_cast<uint64_t>(static_cast<uint32_t>(c)) * 0x165667B19E3779F9ull) ^
               (static_cast<uint64_t>(static_cast<uint32_t>(d)) * 0x27D4EB2F165667C5ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>(z ^ (z >> 31));
}

int tilemap_hook(int layer, int x, int y, uint16_t* entry) {
  const uint32_t h = hook_hash(layer, x >> 3, y >> 3, 1);
  *entry = static_cast<uint16_t>(h >> 16);
  return static_cast<int>(h % 4);  // 0 and 3 transparent, 1 this entry, 2 the VRAM one
}
// Every margin cell from VRAM, as a sidecar that only widens the map does.
int tilemap_keep_hook(int, int, int, uint16_t*) { return 2; }
int xy_hook(int layer, int x, int line, int* sx, int* sy) {
  const uint32_t h = hook_hash(layer, x, line, 2);
  if (h % 8 == 0) return -1;
  if (h % 8 < 3) return 0;
  *sx = x + static_cast<int>((h >> 8) % 64) - 32;
  *sy = line + static_cast<int>((h >> 16) % 16) - 8;
  return 1;
}
int x_hook(int layer, int view_column, int line, int* sx) {
  const uint32_t h = hook_hash(layer, view_column, line, 3);
  if (h % 8 == 0) return -1;
  if (h % 8 < 3) return 0;
  *sx = *sx + static_cast<int>((h >> 8) % 300) - 150;
  return 1;
}
int window_x_hook(int x, int line, int* wx) {
  const uint32_t h = hook_hash(x, line, 0, 4);
  if (h % 3 == 0) return 0;
  *wx = static_cast<int>((static_cast<unsigned>(x) + (h >> 8) % 40) % 260) - 10;
  return 1;
}
int obj_window_x_hook(int x, int line, int* wx) {
  const uint32_t h = hook_hash(x, line, 0, 5);
  if (h % 3 == 0) return 0;
  *wx = static_cast<int>(static_cast<unsigned>(x + 480) % 250);
  return 1;
}
int attr_y_hook(int n, uint16_t, uint16_t, uint16_t, int* y) {
  const uint32_t h = hook_hash(n, 0, 0, 6);
  if (h % 3 == 0) return 0;
  *y = static_cast<int>((h >> 8) % 220) - 40;
  return 1;
}
int attr_x_hook(int n, uint16_t, uint16_t, uint16_t, int* x) {
  const uint32_t h = hook_hash(n, 0, 0, 7);
  if (h % 3 == 0) return 0;
  *x = static_cast<int>((h >> 8) % 900) - 400;
  return 1;
}
int obj_x_hook(int raw_x, int* x) {
  const uint32_t h = hook_hash(raw_x, 0, 0, 8);
  if (h % 2 == 0) return 0;
  *x = raw_x - 256;
  return 1;
}
int period_hook(int n, uint16_t, uint16_t, uint16_t) { return hook_hash(n, 0, 0, 9) % 3 == 0 ? 240 : 0; }
int period_every_hook(int, uint16_t, uint16_t, uint16_t) { return 240; }
const gba::WsMarginObjPixel* margin_hook(int line, int* first_x, int* count) {
  static gba::WsMarginObjPixel run[1300];
  const uint32_t h = hook_hash(line, 0, 0, 10);
  if (h % 4 == 0) return nullptr;
  const int n = static_cast<int>(h % 1300) + 1;  // sometimes too long, and then ignored
  for (int i = 0; i < n && i < 1300; ++i) {
    const uint32_t p = hook_hash(line, i, 0, 11);
    run[i] = gba::WsMarginObjPixel{static_cast<uint16_t>(p), static_cast<uint8_t>((p >> 16) % 5),
                                   static_cast<uint8_t>(p >> 20), static_cast<uint8_t>((p >> 28) & 1), 0};
  }
  *first_x = static_cast<int>((h >> 12) % 1400) - 700;
  *count = n;
  return run;
}
int ui_hook(int x, int line, uint16_t* color) {
  const uint32_t h = hook_hash(x, line, 0, 12);
  if (h % 16 != 0) return 0;
  *color = static_cast<uint16_t>(h >> 8);
  return 1;
}
int filter_hook(int layer, int line) { return hook_hash(layer, line, 0, 13) % 2; }

void install_random_hooks(Rng& rng) {
  g_hook_salt = rng.next();
  if (!rng.chance(60)) return;  // the rest draw with no hook at all
  auto maybe = [&rng](unsigned percent) { return rng.chance(percent); };
  // Some runs take the uniform forms of two hooks, chosen by the salt so
  // that the scenes of a seed stay what they were.
  if (maybe(40)) g_ws_tilemap_provider = g_hook_salt % 3 == 0 ? tilemap_keep_hook : tilemap_hook;
  if (maybe(20)) g_ws_bg_xy_provider = xy_hook;
  g_ws_bg_xy_provider_layers = maybe(50) ? 15 : rng.below(16);
  if (maybe(20)) g_ws_bg_x_provider = x_hook;
  g_ws_bg_x_provider_layers = maybe(50) ? 15 : rng.below(16);
  if (maybe(15)) g_ws_window_x_provider = window_x_hook;
  if (maybe(15)) g_ws_obj_window_x_provider = obj_window_x_hook;
  if (maybe(20)) g_ws_obj_attr_y_provider = attr_y_hook;
  if (maybe(20)) g_ws_obj_attr_x_provider = attr_x_hook;
  if (maybe(20)) g_ws_obj_x_provider = obj_x_hook;
  if (maybe(25)) g_ws_obj_x_period_provider = (g_hook_salt >> 8) % 3 == 0 ? period_every_hook : period_hook;
  if (maybe(20)) g_ws_obj_native_clip = 1;
  if (maybe(25)) g_ws_obj_margin_provider = margin_hook;
  if (maybe(10)) g_ws_ui_pixel_provider = ui_hook;
  if (maybe(30)) {
    g_ws_affine_filter_enabled = 1;
    g_ws_affine_filter_provider = filter_hook;
  }
  if (maybe(40)) g_ws_authored_margin_layers = 1;
  if (maybe(15)) g_ws_pillarbox = 1;
  if (maybe(15)) g_ws_pillarbox_left = 1;
  if (maybe(15)) g_ws_pillarbox_right = 1;
  if (maybe(15)) g_ws_native_view_left = rng.range(0, 1400);
}

TEST_P(RasterOracle, WideLinesMatchTheReferencePixelForPixel) {
  const unsigned mode = GetParam();
  const uint64_t seed = base_seed();
  const unsigned scenes = scenes_per_mode(mode <= 5 ? kWideScenesPerMode : 4);
  std::printf("RasterOracle wide mode %u: seed 0x%llx, %u scenes\n", mode,
              static_cast<unsigned long long>(seed), scenes);
  Rng rng(seed ^ (0x200 + mode) * 0x9E3779B97F4A7C15ull);
  size_t lines = 0;
  for (unsigned i = 0; i < scenes; ++i) {
    Scene s = random_scene(rng, mode);
    korvane::test::reset_all_ws_hooks();
    install_random_hooks(rng);
    maybe_install_focus(rng);
    // Every width from the screen's to the widest, the plain screen size
    // now and then.
    const uint32_t width = rng.chance(15) ? 240 : static_cast<uint32_t>(rng.range(240, gba::kMaxViewColumns));
    const uint32_t left =
        rng.chance(20) ? 0 : static_cast<uint32_t>(rng.range(0, static_cast<int>(width) - 240));
    const uint32_t top = rng.chance(50) ? 0 : static_cast<uint32_t>(rng.range(1, 6));
    const uint32_t bottom = rng.chance(50) ? 0 : static_cast<uint32_t>(rng.range(1, 6));
    const int change_at = rng.chance(30) ? rng.range(1, 159) : -1;
    const size_t frame_bytes = size_t{width} * (gba::kScreenHeight + top + bottom) * 3;
    std::vector<uint8_t> got(frame_bytes, 0xCD);
    std::vector<uint8_t> want(frame_bytes, 0xCD);
    const int end = gba::kScreenHeight + static_cast<int>(bottom);
    for (int line = -static_cast<int>(top); line < end; ++line) {
      if (line == change_at) change_mid_frame(rng, s);
      bool got_native = false;
      bool want_native = true;
      gba::render_scanline_wide_impl(got.data(), line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(),
                                     s.palette.data(), width, left, top, nullptr, &got_native);
      gba::oracle::render_scanline_wide_impl(want.data(), line, s.dispcnt, s.io.data(), s.vram.data(),
                                             s.oam.data(), s.palette.data(), width, left, top, nullptr,
                                             &want_native);
      ASSERT_EQ(got_native, want_native) << "seed 0x" << std::hex << seed << std::dec << ", mode " << mode
                                         << ", scene " << i << ", line " << line;
      ++lines;
    }
    const Difference d = compare(got, want);
    const size_t row_bytes = size_t{width} * 3;
    ASSERT_EQ(d.count, 0u) << "seed 0x" << std::hex << seed << std::dec << ", mode " << mode << ", scene "
                           << i << " (dispcnt 0x" << std::hex << s.dispcnt << std::dec << ", width " << width
                           << ", left " << left << ", top " << top << "): " << d.count
                           << " pixels differ, first at line "
                           << static_cast<int>(d.first / row_bytes) - static_cast<int>(top) << " view column "
                           << (d.first % row_bytes) / 3 << ": " << pixel_text(got, d.first) << " instead of "
                           << pixel_text(want, d.first);
  }
  std::printf("RasterOracle wide mode %u: %zu lines, 0 differing pixels\n", mode, lines);
}

// The widest view with margins that start and end off the groups of eight
// columns the layers are drawn in, under both map providers: the margins'
// last groups reach past the view's last column.
TEST_F(RasterOracle, WidestViewWithUnalignedMarginsMatchesTheReference) {
  Rng rng(base_seed() ^ 0x300 * 0x9E3779B97F4A7C15ull);
  for (const uint32_t left : {3u, 518u, 1037u}) {
    const unsigned mode = left % 2;  // the text layers of modes 0 and 1
    for (const auto provider : {tilemap_keep_hook, tilemap_hook}) {
      Scene s = random_scene(rng, mode);
      korvane::test::reset_all_ws_hooks();
      g_hook_salt = rng.next();
      g_ws_tilemap_provider = provider;
      const uint32_t width = gba::kMaxViewColumns;
      std::vector<uint8_t> got(size_t{width} * gba::kScreenHeight * 3, 0xCD);
      std::vector<uint8_t> want = got;
      render_wide_frames(s, width, left, got, want);
      const Difference d = compare(got, want);
      ASSERT_EQ(d.count, 0u) << "mode " << mode << ", left " << left << ": first at view column "
                             << (d.first % (size_t{width} * 3)) / 3 << ": " << pixel_text(got, d.first)
                             << " instead of " << pixel_text(want, d.first);
    }
  }
}

// Affine and bitmap layers whose picture edges fall inside the line: steps
// of 0, about one texel, on either side of the largest with which a group
// of columns meets at most four map cells, and extreme ones, and reference
// points a texel or two either side of an edge at some column, on pictures
// with no transparent texel, so that a column taken or dropped wrongly at
// an edge shows. Windows, objects and effects come from the random scene, and every
// scene is drawn natively and in a widened view.
TEST_F(RasterOracle, AffineAndBitmapEdgesMatchTheReference) {
  const uint64_t seed = base_seed();
  Rng rng(seed ^ 0x400 * 0x9E3779B97F4A7C15ull);
  const int16_t steps[] = {0,    1,   -1,   2,   -3,   120, -88,  136, -137, 255, 256,  257,   -255,  -256,
                           -257, 292, -292, 293, -293, 409, -410, 600, -600, 877, -878, 32767, -32768};
  auto step = [&] {
    return rng.chance(80) ? steps[rng.below(std::size(steps))] : static_cast<int16_t>(rng.u16());
  };
  const unsigned scenes = scenes_per_mode(40);
  size_t lines = 0;
  for (unsigned i = 0; i < scenes * 5; ++i) {
    const unsigned mode = 1 + i % 5;
    Scene s = random_scene(rng, mode);
    gba::foreign_presentation_internal::clear();
    s.dispcnt = static_cast<uint16_t>((s.dispcnt & ~0x0080) | 0x0C00);
    for (uint8_t& b : s.vram) {
      if (b == 0) b = static_cast<uint8_t>(rng.range(1, 255));
    }
    for (unsigned bg = 2; bg < 4; ++bg) {
      const unsigned block = 0x20 + (bg - 2) * 0x10;
      const uint16_t cnt = static_cast<uint16_t>(s.io[0x08 + 2 * bg] | s.io[0x09 + 2 * bg] << 8);
      const bool bitmap = mode >= 3;
      const int width = bitmap ? (mode == 5 ? 160 : 240) : 128 << (cnt >> 14);
      const int height = bitmap ? (mode == 5 ? 128 : 160) : width;
      // Unscaled and unrotated often, as bitmaps usually are.
      const bool plain = rng.chance(40);
      const int16_t pa = plain ? int16_t{256} : step();
      const int16_t pb = plain ? int16_t{0} : step();
      const int16_t pc = plain ? int16_t{0} : step();
      const int16_t pd = plain ? int16_t{256} : step();
      // On line 0 the texel edge (0 or the far side) lands near column e.
      auto reference = [&](int16_t p, int size) {
        const int e = rng.range(-8, 248);
        const int edge = rng.chance(50) ? 0 : size * 256;
        return static_cast<uint32_t>(edge - p * e + rng.range(-2, 2)) & 0x0FFFFFFF;
      };
      s.io16(block, static_cast<uint16_t>(pa));
      s.io16(block + 2, static_cast<uint16_t>(pb));
      s.io16(block + 4, static_cast<uint16_t>(pc));
      s.io16(block + 6, static_cast<uint16_t>(pd));
      s.io32(block + 8, reference(pa, width));
      s.io32(block + 12, plain ? static_cast<uint32_t>(rng.range(-40 * 256, 40 * 256)) & 0x0FFFFFFF
                               : reference(pc, height));
    }
    constexpr size_t kFrameBytes = gba::kScreenHeight * gba::kFrameRowBytes;
    std::vector<uint8_t> got(kFrameBytes, 0xCD);
    std::vector<uint8_t> want(kFrameBytes, 0xCD);
    for (unsigned line = 0; line < static_cast<unsigned>(gba::kScreenHeight); ++line) {
      gba::render_scanline_impl(got.data(), line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(),
                                s.palette.data());
      gba::oracle::render_scanline_impl(want.data(), line, s.dispcnt, s.io.data(), s.vram.data(),
                                        s.oam.data(), s.palette.data());
      ++lines;
    }
    Difference d = compare(got, want);
    ASSERT_EQ(d.count, 0u) << "seed 0x" << std::hex << seed << std::dec << ", scene " << i << ", mode "
                           << mode << ": first at line " << d.first / gba::kFrameRowBytes << " column "
                           << (d.first % gba::kFrameRowBytes) / 3 << ": " << pixel_text(got, d.first)
                           << " instead of " << pixel_text(want, d.first);

    const uint32_t width = static_cast<uint32_t>(rng.range(241, gba::kMaxViewColumns));
    const uint32_t left = static_cast<uint32_t>(rng.range(0, static_cast<int>(width) - 240));
    const size_t row_bytes = size_t{width} * 3;
    got.assign(row_bytes * gba::kScreenHeight, 0xCD);
    want = got;
    render_wide_frames(s, width, left, got, want);
    lines += gba::kScreenHeight;
    d = compare(got, want);
    ASSERT_EQ(d.count, 0u) << "seed 0x" << std::hex << seed << std::dec << ", scene " << i << ", mode "
                           << mode << ", width " << width << ", left " << left << ": first at line "
                           << d.first / row_bytes << " view column " << (d.first % row_bytes) / 3 << ": "
                           << pixel_text(got, d.first) << " instead of " << pixel_text(want, d.first);
  }
  std::printf("RasterOracle affine and bitmap edges: %zu lines, 0 differing pixels\n", lines);
}

// Objects that stay where the console put them but repeat every 240
// columns (some or all of them) or are clipped to the screen, in views of
// every width and margin, with the scene's windows and now and then a map
// provider and authored margins: both renderers must show the same copies
// at the same columns and ask the period provider about the same entries in
// the same order.
std::vector<int> g_period_calls;
int period_logged_hook(int n, uint16_t a0, uint16_t a1, uint16_t a2) {
  g_period_calls.push_back(n);
  return (g_hook_salt & 1) ? period_every_hook(n, a0, a1, a2) : period_hook(n, a0, a1, a2);
}

TEST_F(RasterOracle, RepeatedAndClippedObjectsMatchTheReference) {
  const uint64_t seed = base_seed();
  Rng rng(seed ^ 0x500 * 0x9E3779B97F4A7C15ull);
  const unsigned scenes = scenes_per_mode(24);
  size_t lines = 0;
  for (unsigned i = 0; i < scenes * 8; ++i) {
    const unsigned mode = i % 8;
    Scene s = random_scene(rng, mode);
    gba::foreign_presentation_internal::clear();
    korvane::test::reset_all_ws_hooks();
    g_hook_salt = rng.next();
    // Mostly repeated objects, some clipped ones, and both together.
    const bool repeated = !rng.chance(25);
    if (repeated) g_ws_obj_x_period_provider = period_logged_hook;
    if (!repeated || rng.chance(25)) g_ws_obj_native_clip = 1;
    if (rng.chance(30)) g_ws_tilemap_provider = tilemap_keep_hook;
    if (rng.chance(30)) g_ws_authored_margin_layers = 1;
    if (rng.chance(50)) s.dispcnt = static_cast<uint16_t>(s.dispcnt | 0x1000);
    const uint32_t width = rng.chance(10) ? 240 : static_cast<uint32_t>(rng.range(240, gba::kMaxViewColumns));
    const int roll = rng.range(0, 3);
    const uint32_t room = width - 240;
    const uint32_t left = roll == 0   ? 0
                          : roll == 1 ? room
                                      : static_cast<uint32_t>(rng.range(0, static_cast<int>(room)));
    const size_t row_bytes = size_t{width} * 3;
    std::vector<uint8_t> got(row_bytes * gba::kScreenHeight, 0xCD);
    std::vector<uint8_t> want = got;
    for (int line = 0; line < gba::kScreenHeight; ++line) {
      g_period_calls.clear();
      gba::render_scanline_wide_impl(got.data(), line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(),
                                     s.palette.data(), width, left, 0, nullptr, nullptr);
      const std::vector<int> got_calls = g_period_calls;
      g_period_calls.clear();
      gba::oracle::render_scanline_wide_impl(want.data(), line, s.dispcnt, s.io.data(), s.vram.data(),
                                             s.oam.data(), s.palette.data(), width, left, 0, nullptr,
                                             nullptr);
      ASSERT_EQ(got_calls, g_period_calls)
          << "seed 0x" << std::hex << seed << std::dec << ", scene " << i << ", line " << line;
    }
    lines += gba::kScreenHeight;
    const Difference d = compare(got, want);
    ASSERT_EQ(d.count, 0u) << "seed 0x" << std::hex << seed << std::dec << ", scene " << i << ", mode "
                           << mode << " (dispcnt 0x" << std::hex << s.dispcnt << std::dec << "), width "
                           << width << ", left " << left << ": first at line " << d.first / row_bytes
                           << " view column " << (d.first % row_bytes) / 3 << ": " << pixel_text(got, d.first)
                           << " instead of " << pixel_text(want, d.first);
  }
  std::printf("RasterOracle repeated and clipped objects: %zu lines, 0 differing pixels\n", lines);
}

// Regular objects whose rows run off either side of the screen or lie
// wholly on it, side by side and overlapping: every entry regular and
// drawn, mostly 16-colour, flipped either way, a fifth semi-transparent,
// over object tiles without transparent pixels as often as with them, so
// that a tile row or a pair of them clipped wrongly, or a column placed in
// the wrong slot, shows. Backgrounds, windows and effects come from the
// random scene. Now and then a bank of object colours changes between two
// lines, as a game's colour effects do, so that colours kept from a line
// before show too.
TEST_F(RasterOracle, ObjectRowsAtTheScreenEdgesMatchTheReference) {
  const uint64_t seed = base_seed();
  Rng rng(seed ^ 0x600 * 0x9E3779B97F4A7C15ull);
  Rng colour_rng(seed ^ 0x601 * 0x9E3779B97F4A7C15ull);
  const unsigned scenes = scenes_per_mode(40);
  size_t lines = 0;
  for (unsigned i = 0; i < scenes * 3; ++i) {
    const unsigned mode = i % 3;
    Scene s = random_scene(rng, mode);
    gba::foreign_presentation_internal::clear();
    s.dispcnt = static_cast<uint16_t>((s.dispcnt & ~0x0080) | 0x1000);
    if (rng.chance(50)) {
      for (size_t at = 0x10000; at < s.vram.size(); ++at) {
        if ((s.vram[at] & 0x0F) == 0) s.vram[at] |= 0x01;
        if ((s.vram[at] & 0xF0) == 0) s.vram[at] |= 0x10;
      }
    }
    for (unsigned n = 0; n < 128; ++n) {
      const unsigned shape = rng.below(3);
      const unsigned size = rng.below(4);
      // Near the left edge, near the right one, or anywhere on the line.
      const unsigned where = rng.below(3);
      const int x = where == 0 ? rng.range(-70, 8) : where == 1 ? rng.range(180, 250) : rng.range(0, 239);
      const uint16_t a0 = static_cast<uint16_t>(rng.below(160) | (rng.chance(20) ? 1u << 10 : 0) |
                                                (rng.chance(15) ? 0x2000 : 0) | shape << 14);
      const uint16_t a1 =
          static_cast<uint16_t>((static_cast<unsigned>(x) & 0x1FF) | (rng.chance(50) ? 0x1000 : 0) |
                                (rng.chance(30) ? 0x2000 : 0) | size << 14);
      const uint16_t a2 = static_cast<uint16_t>(rng.below(1024) | rng.below(4) << 10 | rng.below(16) << 12);
      s.set16(s.oam, n * 8, a0);
      s.set16(s.oam, n * 8 + 2, a1);
      s.set16(s.oam, n * 8 + 4, a2);
    }
    constexpr size_t kFrameBytes = gba::kScreenHeight * gba::kFrameRowBytes;
    std::vector<uint8_t> got(kFrameBytes, 0xCD);
    std::vector<uint8_t> want(kFrameBytes, 0xCD);
    for (unsigned line = 0; line < static_cast<unsigned>(gba::kScreenHeight); ++line) {
      if (colour_rng.chance(10)) {
        const unsigned bank = colour_rng.below(16);
        for (unsigned k = 0; k < 16; ++k) s.set16(s.palette, 0x200 + bank * 32 + k * 2, colour_rng.u16());
      }
      gba::render_scanline_impl(got.data(), line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(),
                                s.palette.data());
      gba::oracle::render_scanline_impl(want.data(), line, s.dispcnt, s.io.data(), s.vram.data(),
                                        s.oam.data(), s.palette.data());
      ++lines;
    }
    const Difference d = compare(got, want);
    ASSERT_EQ(d.count, 0u) << "seed 0x" << std::hex << seed << std::dec << ", scene " << i << ", mode "
                           << mode << ": first at line " << d.first / gba::kFrameRowBytes << " column "
                           << (d.first % gba::kFrameRowBytes) / 3 << ": " << pixel_text(got, d.first)
                           << " instead of " << pixel_text(want, d.first);
  }
  std::printf("RasterOracle object rows at the screen edges: %zu lines, 0 differing pixels\n", lines);
}

INSTANTIATE_TEST_SUITE_P(Modes, RasterOracle, testing::Range(0u, 8u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return "mode" + std::to_string(info.param);
                         });

}  // namespace
