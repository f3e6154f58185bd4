// Synthetic video scenes for the scanline rasterizer: register bytes, VRAM,
// OAM and palette RAM held in plain arrays of exactly the console's sizes, so
// that a read past any of them is caught by the address sanitizer. The tests
// build small scenes with the setters; the named scenes are the larger
// pictures shared with the gba_scene tool and the raster benchmark.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gba/enhance/gba_foreign_presentation.h"

namespace gba::scenes {

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c);

// The bytes a BGR555 colour shows as when no effect touches it.
Rgb rgb_of(uint16_t bgr555);
// A BGR555 colour from its three 5-bit channels.
constexpr uint16_t bgr(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint16_t>((r & 31) | (g & 31) << 5 | (b & 31) << 10);
}

// A screen overlay held with its own pixels.
struct OverlaySpec {
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0, stride = 0;
  std::vector<uint16_t> colors;
  std::vector<uint8_t> alpha;
};

// What an interface-layer job asks of a scene.
struct UiLayerSpec {
  std::vector<GbaUiLayerSpan> spans;
  uint8_t interface_layers = 0;
  uint8_t obj_window = 0;
  std::array<uint8_t, 128> selected{};
};

// The three outputs of an interface-layer job, each filled with 0xCD
// before the call.
struct UiPictures {
  bool accepted = false;
  std::vector<uint8_t> full, without_interface, bg0_map;
};

class RasterScene {
 public:
  RasterScene();

  uint16_t dispcnt = 0;
  std::vector<uint8_t> io;  // DISPCNT .. BLDY, nothing more
  std::vector<uint8_t> vram;
  std::vector<uint8_t> oam;
  std::vector<uint8_t> palette;

  void set_io16(unsigned offset, uint16_t value);
  void set_io32(unsigned offset, uint32_t value);
  void set_bgcnt(unsigned bg, uint16_t value);
  void set_scroll(unsigned bg, uint16_t hofs, uint16_t vofs);
  // BG2 or BG3: the four parameters and the 28-bit reference point.
  void set_affine(unsigned bg, int16_t pa, int16_t pb, int16_t pc, int16_t pd, int32_t x, int32_t y);
  void set_window(unsigned n, unsigned left, unsigned right, unsigned top, unsigned bottom);
  void set_blend(uint16_t bldcnt, unsigned eva = 0, unsigned evb = 0, unsigned evy = 0);

  void set_bg_color(unsigned index, uint16_t color);
  void set_obj_color(unsigned index, uint16_t color);

  // 16-colour tile at byte address `addr`: every pixel, or one pixel.
  void fill_tile4(uint32_t addr, unsigned index);
  void set_tile4_pixel(uint32_t addr, unsigned x, unsigned y, unsigned index);
  // 256-colour tile at byte address `addr`.
  void fill_tile8(uint32_t addr, unsigned index);
  void set_tile8_pixel(uint32_t addr, unsigned x, unsigned y, unsigned index);

  // Text map entry of tile cell (col, row) of a map with BGnCNT size bits
  // `size` whose screen base is `screen_base` (a byte address).
  void set_text_entry(uint32_t screen_base, unsigned size, unsigned col, unsigned row, uint16_t entry);
  void fill_text_map(uint32_t screen_base, unsigned size, uint16_t entry);
  // Affine map cell of a map `size_px` pixels square.
  void set_affine_entry(uint32_t screen_base, unsigned size_px, unsigned col, unsigned row, uint8_t tile);

  // BGn as a 256x256 text layer of one opaque colour: tile n + 1 from
  // character base 0, map in screen block 28 + n, palette bank n + 1.
  void solid_text_layer(unsigned bg, unsigned priority, uint16_t color);

  void set_obj(unsigned n, uint16_t attr0, uint16_t attr1, uint16_t attr2);
  void set_obj_affine(unsigned group, int16_t pa, int16_t pb, int16_t pc, int16_t pd);

  // The foreign presentation the scene is shown with, if any: render(),
  // render_line() and pixel() install it around their lines.
  std::vector<uint16_t> foreign_background;  // empty, or 240 x 160 colours
  std::optional<GbaForeignObjFocusTransform> obj_focus;
  std::optional<OverlaySpec> overlay;
  bool has_presentation() const { return !foreign_background.empty() || obj_focus || overlay; }
  // The interface-layer job of the scene, for render_ui_layers().
  std::optional<UiLayerSpec> ui;

  // The whole 240 x 160 RGB888 frame.
  std::vector<uint8_t> render() const;
  // Row `line` of a frame buffer that held 0xCD before the call.
  std::vector<uint8_t> render_line(unsigned line) const;
  Rgb pixel(unsigned x, unsigned line) const;

  // The register bytes as an interface-layer job takes them: DISPCNT in
  // the first two, 96 bytes in all.
  std::vector<uint8_t> job_io() const;
  // Runs the scene's interface-layer job (or, without one, a job over the
  // whole screen that leaves nothing out).
  UiPictures render_ui_layers() const;
};

// Installs a scene's foreign presentation for the life of the scope and
// clears every hook at its end; a scene without one leaves the hooks alone.
class PresentationScope {
 public:
  explicit PresentationScope(const RasterScene& scene);
  ~PresentationScope();
  PresentationScope(const PresentationScope&) = delete;
  PresentationScope& operator=(const PresentationScope&) = delete;

 private:
  bool installed_ = false;
  GbaForeignScreenOverlay overlay_{};
};

// The names of the shared scenes, and the scene of a name.
std::vector<std::string> scene_names();
std::optional<RasterScene> make_scene(std::string_view name);

}  // namespace gba::scenes
