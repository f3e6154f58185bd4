// UiLayers: render_ui_layers refuses what it cannot draw before writing a
// byte, marks the spans' columns, agrees with the native renderer where the
// job leaves nothing out, and leaves the interface out of its second picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu_render.h"

namespace {

using gba::GbaUiLayerJob;
using gba::GbaUiLayerOutput;
using gba::GbaUiLayerSpan;
using gba::scenes::bgr;
using gba::scenes::RasterScene;
using gba::scenes::rgb_of;
namespace hooks = gba::foreign_presentation_internal;

constexpr uint8_t kPoison = 0xCD;

class UiLayers : public testing::Test {
 protected:
  void SetUp() override { hooks::clear(); }
  void TearDown() override { hooks::clear(); }
};

// A job over a scene with poisoned outputs that the test can change before
// running it.
struct JobRun {
  std::vector<uint8_t> io;
  std::vector<GbaUiLayerSpan> spans;
  GbaUiLayerJob job{};
  std::vector<uint8_t> full = std::vector<uint8_t>(gba::kUiLayerPictureBytes, kPoison);
  std::vector<uint8_t> second = std::vector<uint8_t>(gba::kUiLayerPictureBytes, kPoison);
  std::vector<uint8_t> map = std::vector<uint8_t>(gba::kUiLayerMapBytes, kPoison);
  GbaUiLayerOutput out{};

  explicit JobRun(const RasterScene& s, std::vector<GbaUiLayerSpan> job_spans = {{0, 0, 240, 160}})
      : io(s.job_io()), spans(std::move(job_spans)) {
    job.io = io.data();
    job.io_size = io.size();
    job.vram = s.vram.data();
    job.vram_size = s.vram.size();
    job.oam = s.oam.data();
    job.oam_size = s.oam.size();
    job.palette = s.palette.data();
    job.palette_size = s.palette.size();
    job.spans = spans.data();
    job.span_count = spans.size();
    job.obj_window = 1;
    out = GbaUiLayerOutput{full.data(), full.size(), second.data(), second.size(), map.data(), map.size()};
  }

  bool run() { return gba::render_ui_layers(job, out); }

  bool untouched() const {
    auto poisoned = [](const std::vector<uint8_t>& v) {
      for (uint8_t b : v) {
        if (b != kPoison) return false;
      }
      return true;
    };
    return poisoned(full) && poisoned(second) && poisoned(map);
  }
};

// A scene every check accepts: mode 0, a 16-colour 256 x 256 BG0 over a
// BG1, one regular and one affine object.
RasterScene accepted_scene() {
  RasterScene s;
  s.dispcnt = 0x0100 | 0x0200 | 0x1000 | 0x0040;
  s.set_bg_color(0, bgr(0, 0, 8));
  s.solid_text_layer(1, 2, bgr(4, 12, 4));
  s.set_bgcnt(0, 0 | 28 << 8);
  s.fill_tile4(1 * 32, 3);
  s.set_bg_color(16 + 3, bgr(31, 31, 0));
  s.set_text_entry(28 * 0x800, 0, 2, 2, 1 | 1 << 12);  // one tile at (16, 16)
  s.fill_tile4(0x10000 + 1 * 32, 1);
  s.fill_tile4(0x10000 + 2 * 32, 1);
  s.fill_tile4(0x10000 + 3 * 32, 1);
  s.fill_tile4(0x10000 + 4 * 32, 1);
  s.set_obj_color(1, bgr(31, 0, 0));
  s.set_obj(0, 60, 60, 1);                        // regular 8 x 8 at (60, 60)
  s.set_obj(1, 100 | 0x0100, 100 | 1u << 14, 1);  // affine 16 x 16 at (100, 100)
  s.set_obj_affine(0, 256, 0, 0, 256);
  return s;
}

TEST_F(UiLayers, RefusedJobsWriteNothing) {
  const RasterScene s = accepted_scene();
  struct Case {
    const char* name;
    std::function<void(JobRun&)> change;
  };
  std::vector<uint16_t> picture(240 * 160);
  gba::GbaForeignObjFocusTransform focus{};
  gba::GbaForeignScreenOverlay overlay{};
  const Case cases[] = {
      {"33 spans",
       [](JobRun& r) {
         r.spans.assign(33, GbaUiLayerSpan{0, 0, 1, 1}), r.job.spans = r.spans.data(), r.job.span_count = 33;
       }},
      {"BG0 in 256-colour mode", [](JobRun& r) { r.io[0x08] |= 0x80; }},
      {"BG0 512 wide", [](JobRun& r) { r.io[0x09] |= 0x40; }},
      {"BG0 512 tall", [](JobRun& r) { r.io[0x09] |= 0x80; }},
      {"mode 1", [](JobRun& r) { r.io[0] |= 1; }},
      {"forced blank", [](JobRun& r) { r.io[0] |= 0x80; }},
      {"95 register bytes", [](JobRun& r) { r.job.io_size = 95; }},
      {"no register bytes", [](JobRun& r) { r.job.io = nullptr; }},
      {"VRAM one byte short", [](JobRun& r) { r.job.vram_size = 0x17FFF; }},
      {"no VRAM", [](JobRun& r) { r.job.vram = nullptr; }},
      {"OAM of 1023 bytes", [](JobRun& r) { r.job.oam_size = 1023; }},
      {"no OAM", [](JobRun& r) { r.job.oam = nullptr; }},
      {"palette of 1025 bytes", [](JobRun& r) { r.job.palette_size = 1025; }},
      {"no palette", [](JobRun& r) { r.job.palette = nullptr; }},
      {"one span and no span list", [](JobRun& r) { r.job.spans = nullptr; }},
      {"span 241 wide", [](JobRun& r) { r.spans[0].width = 241; }},
      {"span -1 wide", [](JobRun& r) { r.spans[0].width = -1; }},
      {"span 161 high", [](JobRun& r) { r.spans[0].height = 161; }},
      {"interface layers 32", [](JobRun& r) { r.job.interface_layers = 32; }},
      {"full picture too small", [](JobRun& r) { r.out.full_size = gba::kUiLayerPictureBytes - 1; }},
      {"no full picture", [](JobRun& r) { r.out.full = nullptr; }},
      {"second picture too small",
       [](JobRun& r) { r.out.without_interface_size = gba::kUiLayerPictureBytes - 1; }},
      {"no second picture", [](JobRun& r) { r.out.without_interface = nullptr; }},
      {"map too small", [](JobRun& r) { r.out.bg0_map_size = gba::kUiLayerMapBytes - 1; }},
      {"no map", [](JobRun& r) { r.out.bg0_map = nullptr; }},
      {"foreign background installed", [&](JobRun&) { hooks::set_background(picture.data()); }},
      {"focus transform installed", [&](JobRun&) { hooks::set_obj_focus(&focus); }},
      {"screen overlay installed", [&](JobRun&) { hooks::set_screen_overlay(&overlay); }},
  };
  for (const Case& c : cases) {
    JobRun r(s);
    c.change(r);
    EXPECT_FALSE(r.run()) << c.name;
    EXPECT_TRUE(r.untouched()) << c.name;
    hooks::clear();
  }
  // A selected object-window object refuses a job that keeps the object
  // window whole.
  RasterScene window_object = s;
  window_object.set_obj(0, 60 | 0x0800, 60, 1);
  {
    JobRun r(window_object);
    r.job.selected[0] = 1;
    EXPECT_FALSE(r.run());
    EXPECT_TRUE(r.untouched());
  }
  // The same object is fine without the flag, or with its bit 9 set.
  {
    JobRun r(window_object);
    r.job.selected[0] = 1;
    r.job.obj_window = 0;
    EXPECT_TRUE(r.run());
  }
  window_object.set_obj(0, 60 | 0x0800 | 0x0200, 60, 1);
  JobRun r(window_object);
  r.job.selected[0] = 1;
  EXPECT_TRUE(r.run());
}

TEST_F(UiLayers, SpansMarkTheirColumnsOnTheirLinesOnly) {
  const RasterScene s = accepted_scene();
  JobRun r(s, {GbaUiLayerSpan{-20, 10, 40, 3}, GbaUiLayerSpan{2'147'483'600, 0, 240, 160},
               GbaUiLayerSpan{230, 150, 240, 160}, GbaUiLayerSpan{0, 2'147'483'600, 240, 160},
               GbaUiLayerSpan{5, 5, 0, 100}});
  ASSERT_TRUE(r.run());
  auto written = [&r](int x, int y) {
    const size_t i = static_cast<size_t>(y) * 720 + static_cast<size_t>(x) * 3;
    const bool full = r.full[i] != kPoison || r.full[i + 1] != kPoison || r.full[i + 2] != kPoison;
    const bool second = r.second[i] != kPoison || r.second[i + 1] != kPoison || r.second[i + 2] != kPoison;
    const bool map = r.map[static_cast<size_t>(y) * 240 + static_cast<size_t>(x)] != kPoison;
    EXPECT_EQ(full, second) << x << "," << y;
    EXPECT_EQ(full, map) << x << "," << y;
    return full;
  };
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 240; ++x) {
      const bool first_span = x < 20 && y >= 10 && y < 13;
      const bool corner = x >= 230 && y >= 150;
      ASSERT_EQ(written(x, y), first_span || corner) << "column " << x << ", line " << y;
    }
  }
}

TEST_F(UiLayers, PicturesOfAJobThatLeavesNothingOutAreTheNativeRenderersRows) {
  // Every shared scene the job accepts, and the accepted scene here.
  std::vector<std::pair<std::string, RasterScene>> scenes;
  for (const std::string& name : gba::scenes::scene_names()) {
    RasterScene s = *gba::scenes::make_scene(name);
    if (s.has_presentation()) continue;
    const std::vector<uint8_t> io = s.job_io();
    if ((s.dispcnt & 0x87) != 0 || (io[0x08] & 0x80) || (io[0x09] & 0xC0)) continue;
    scenes.emplace_back(name, std::move(s));
  }
  scenes.emplace_back("accepted_scene", accepted_scene());
  ASSERT_GE(scenes.size(), 4u);
  for (const auto& [name, s] : scenes) {
    JobRun r(s);
    ASSERT_TRUE(r.run()) << name;
    const std::vector<uint8_t> native = s.render();
    EXPECT_EQ(r.full, native) << name;
    EXPECT_EQ(r.second, native) << name;
  }
}

TEST_F(UiLayers, TheSecondPictureLeavesOutTheInterface) {
  RasterScene s = accepted_scene();
  auto px = [](const std::vector<uint8_t>& f, int x, int y) {
    const size_t i = static_cast<size_t>(y) * 720 + static_cast<size_t>(x) * 3;
    return gba::scenes::Rgb{f[i], f[i + 1], f[i + 2]};
  };
  {
    // BG0 is the interface; the regular object and the affine one are
    // selected.
    JobRun r(s);
    r.job.interface_layers = 0x01;
    r.job.selected[0] = 1;
    r.job.selected[1] = 1;
    ASSERT_TRUE(r.run());
    EXPECT_EQ(px(r.full, 18, 18), rgb_of(bgr(31, 31, 0)));
    EXPECT_EQ(px(r.second, 18, 18), rgb_of(bgr(4, 12, 4)));
    EXPECT_EQ(px(r.full, 62, 62), rgb_of(bgr(31, 0, 0)));
    EXPECT_EQ(px(r.second, 62, 62), rgb_of(bgr(4, 12, 4)));
    // The affine object keeps its place in the second picture, drawn in its
    // double-size box: 16 x 16 pixels centred in 32 x 32 from (100, 100).
    EXPECT_EQ(px(r.full, 101, 101), rgb_of(bgr(31, 0, 0)));
    EXPECT_EQ(px(r.second, 101, 101), rgb_of(bgr(4, 12, 4)));
    EXPECT_EQ(px(r.second, 108, 108), rgb_of(bgr(31, 0, 0)));
    EXPECT_EQ(px(r.second, 123, 123), rgb_of(bgr(31, 0, 0)));
    EXPECT_EQ(px(r.second, 124, 124), rgb_of(bgr(4, 12, 4)));
  }
  {
    // Objects as a whole are the interface.
    JobRun r(s);
    r.job.interface_layers = 0x10;
    ASSERT_TRUE(r.run());
    EXPECT_EQ(px(r.second, 62, 62), rgb_of(bgr(4, 12, 4)));
    EXPECT_EQ(px(r.second, 101, 101), rgb_of(bgr(4, 12, 4)));
    EXPECT_EQ(px(r.second, 18, 18), rgb_of(bgr(31, 31, 0)));
  }
  {
    // The object window: an object-window object over the left half that
    // shows only BG1 there, BG0 and objects elsewhere. Without the flag the
    // second picture counts the object window as outside.
    s.dispcnt |= 0x8000;
    s.set_io16(0x4A, 0x13 | 0x02 << 8);
    s.set_obj(2, 0x0800 | 1u << 14, 3u << 14, 1);  // a 64 x 32 window object over (0..63, 0..31)
    for (unsigned t = 1; t < 64; ++t) s.fill_tile4(0x10000 + t * 32, 1);
    JobRun flagged(s);
    ASSERT_TRUE(flagged.run());
    EXPECT_EQ(px(flagged.full, 18, 18), rgb_of(bgr(4, 12, 4)));
    EXPECT_EQ(px(flagged.second, 18, 18), rgb_of(bgr(4, 12, 4)));
    JobRun unflagged(s);
    unflagged.job.obj_window = 0;
    ASSERT_TRUE(unflagged.run());
    EXPECT_EQ(px(unflagged.full, 18, 18), rgb_of(bgr(4, 12, 4)));
    EXPECT_EQ(px(unflagged.second, 18, 18), rgb_of(bgr(31, 31, 0)));
  }
}

TEST_F(UiLayers, Bg0MapMarksOpaqueTilesBelowObjectTileMemoryEvenWhenBg0IsOff) {
  RasterScene s = accepted_scene();
  s.dispcnt &= static_cast<uint16_t>(~0x0100);
  // Character base 0xC000: tile 512 at map cell (5, 2) has its data at
  // 0x10000, in object tile memory, and is never marked.
  s.set_bgcnt(0, 3 << 2 | 28 << 8);
  s.fill_tile4(0xC000 + 1 * 32, 3);
  s.fill_tile4(0xC000 + 512 * 32, 3);
  s.set_text_entry(28 * 0x800, 0, 5, 2, 512 | 1 << 12);
  s.set_tile4_pixel(0xC000 + 1 * 32, 0, 0, 0);  // one transparent pixel
  JobRun r(s);
  ASSERT_TRUE(r.run());
  auto map = [&r](int x, int y) { return r.map[static_cast<size_t>(y) * 240 + static_cast<size_t>(x)]; };
  EXPECT_EQ(map(17, 17), 1);
  EXPECT_EQ(map(16, 16), 0) << "transparent pixel";
  EXPECT_EQ(map(42, 18), 0) << "tile data at 0x10000";
  EXPECT_EQ(map(100, 100), 0) << "tile 0, all transparent";
  EXPECT_EQ(r.full, s.render()) << "BG0 stays off in the pictures";
}

}  // namespace
