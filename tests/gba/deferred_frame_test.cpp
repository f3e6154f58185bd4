// The deferred high-resolution frame: rows recorded into draw frames,
// latched whole, composed on the CPU once per latch, malformed frames
// refused with their texts, and the console line derived from a recorded
// row by the video unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/video/gba_ppu.h"
#include "ppu_test_support.h"
#include "raster_scenes.h"
#include "wide_test_support.h"

namespace {

using namespace korvane::test;
using gba::GbaPpu;
using gba::scenes::RasterScene;
using Frame = gba::GbaHighResolutionFrame;

// These predicates stand in for the layer choice a view would make. The second argument is
// ignored, so a layer's answer is the same on every line.
bool every_layer(int, int) { return true; }
bool no_layer(int, int) { return false; }
// In mode 2, where BG2 and BG3 are both affine, this leaves BG2 shown but not redrawn, the state
// that must block derivation of the console line.
bool bg3_only(int layer, int) { return layer == 3; }

// Holds what outlives the video unit of one run. The two pictures are copies and the draw frame is
// held by shared pointer, because run_scene destroys its unit on return. When no picture was
// available the vectors stay empty, draw stays null and native_lines stays 0.
struct SceneRun {
  std::vector<std::uint8_t> hd;
  std::vector<std::uint8_t> native;
  std::shared_ptr<const Frame::DrawFrame> draw;
  std::uint64_t native_lines = 0;
};

// One frame of `scene` through a video unit in either mode.
SceneRun run_scene(RasterScene& scene, bool deferred, std::uint32_t scale, std::uint32_t margins) {
  GbaPpu ppu;
  ppu.deferred_high_resolution = deferred;
  ppu.set_view_margins(margins, margins, margins, margins);
  ppu.set_internal_resolution(scale, every_layer);
  run_frames(ppu, scene, 1);
  const Frame& f = *ppu.high_resolution;
  SceneRun r;
  const std::uint8_t* p = f.pixels();
  // Callers must look at hd or draw before comparing anything, since two failed runs would
  // otherwise compare equal.
  if (p == nullptr) return r;
  // Both axes are scaled, so 240 x 160 at scale 3 gives 240 * 160 * 9 * 3 = 1036800 bytes. The
  // braces widen the first factor, which keeps the whole product in size_t.
  r.hd.assign(p, p + std::size_t{f.width} * f.height * f.scale * f.scale * 3);
  const std::uint8_t* n = ppu.latched_framebuffer();
  // The console picture includes the margins but not the scale: margins of 8 give 256 x 176
  // pixels, or 135168 bytes.
  r.native.assign(n, n + std::size_t{240 + 2 * margins} * (160 + 2 * margins) * 3);
  r.draw = f.latched_draw_frame;
  r.native_lines = f.native_lines;
  return r;
}

class DeferredFrame : public WideHooksFixture {};

// Runs the same scene once in each mode and compares the high-resolution picture, a direct
// composition of the recorded frame and the console picture. Immediate mode is the reference
// throughout.
TEST_F(DeferredFrame, RecordedFramesComposeExactlyLikeImmediateMode) {
  struct Case {
    const char* scene;
    std::uint32_t scale;
    std::uint32_t margins;
    bool filter;
  };
  const Case cases[] = {
      {"hd_rotzoom", 3, 0, false},           {"hd_rotzoom", 2, 0, true},
      {"hd_rotzoom", 2, 8, false},           {"mode1_affine_windows", 2, 0, false},
      {"mode2_rotated", 3, 0, false},        {"mode2_windows_objects", 2, 0, true},
      {"mode2_windows_objects", 2, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scene) + " scale " + std::to_string(c.scale) + " margins " +
                 std::to_string(c.margins) + (c.filter ? " filtered" : ""));
    // The filter switch is a global, so it is written for unfiltered cases too; otherwise a case
    // would inherit the setting of the one before it. Both runs of a case see the same value.
    g_ws_affine_filter_enabled = c.filter ? 1 : 0;
    RasterScene scene = *gba::scenes::make_scene(c.scene);
    const SceneRun immediate = run_scene(scene, false, c.scale, c.margins);
    const SceneRun deferred = run_scene(scene, true, c.scale, c.margins);
    ASSERT_FALSE(immediate.hd.empty());
    ASSERT_NE(deferred.draw, nullptr);
    EXPECT_TRUE(deferred.hd == immediate.hd);
    // The unit that recorded this frame is already gone, so this also shows that a draw frame
    // carries everything its composition needs.
    EXPECT_TRUE(Frame::render_jobs(*deferred.draw) == immediate.hd);
    // The console picture is the same whether its lines were derived from
    // the recorded rows or rasterized.
    EXPECT_TRUE(deferred.native == immediate.native);
    // Without margins the recorded rows give the console lines; the console
    // samples at the nearest texel whether or not the frame filters.
    if (c.margins != 0) {
      // The counter tells the two paths apart, which the equal pictures above cannot do. With
      // margins no line may take the derived path.
      EXPECT_EQ(deferred.native_lines, 0u);
    } else {
      EXPECT_EQ(deferred.native_lines, 160u);
    }
  }
}

// A deferred 240 x 160 frame with line 10 of `scene` begun and resolved.
void record_line(Frame& f, RasterScene& scene, std::uint16_t dispcnt, Frame::LayerPredicate predicate) {
  // Deferred mode is switched on before the frame is configured and the line begun, so the row
  // goes into a draw frame. A false return from begin_line skips resolve(), and no redrawn row is
  // completed for the line.
  f.set_deferred_rendering(true);
  f.configure(240, 160);
  if (f.begin_line(10, 0, 0, dispcnt, scene.io.data(), scene.vram.data(), scene.palette.data(), predicate,
                   false)) {
    f.resolve();
  }
}

// Checks the derived-line decision on single frames without a video unit. The table varies the
// mode and the predicate; the three frames after it each start from the combination that succeeds
// and change one other condition.
TEST_F(DeferredFrame, TheConsoleLineIsDerivedOnlyWhenEveryShownAffineLayerWasRedrawn) {
  RasterScene scene = *gba::scenes::make_scene("mode2_rotated");
  std::vector<std::uint8_t> out(240 * 3);
  struct Case {
    const char* what;
    std::uint16_t dispcnt;
    Frame::LayerPredicate predicate;
    bool derived;
  };
  // The shift binds tighter than the or, so 2 | 3 << 10 is 0xC02: mode 2 with the enable bits of
  // BG2 (bit 10) and BG3 (bit 11). In the same way 1 | 1 << 10 is 0x401, mode 1 with BG2 alone.
  const Case cases[] = {
      {"mode 2, both layers redrawn", 2 | 3 << 10, every_layer, true},
      {"mode 2, BG2 shown but not redrawn", 2 | 3 << 10, bg3_only, false},
      {"mode 1, BG2 shown but not redrawn", 1 | 1 << 10, no_layer, false},
      {"mode 0 shows no affine layer", 0 | 3 << 10, every_layer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new frame per case starts the native_lines count afresh, so the expected count is 1 or 0
    // and not a running total.
    Frame f(2);
    record_line(f, scene, c.dispcnt, c.predicate);
    EXPECT_EQ(f.try_render_native_line(out.data(), c.dispcnt), c.derived);
    EXPECT_EQ(f.native_lines, c.derived ? 1u : 0u);
  }

  Frame f(2);
  record_line(f, scene, 2 | 3 << 10, every_layer);
  // The row itself could be derived, as the first case shows, so the refusal comes from the null
  // destination.
  EXPECT_FALSE(f.try_render_native_line(nullptr, 2 | 3 << 10));
  Frame wide(2);
  wide.set_deferred_rendering(true);
  // A width of 248 is the console's 240 plus 4 pixels on either side, matching the 4 passed to
  // begin_line. Even with both layers redrawn, such a row does not yield a console line.
  wide.configure(248, 160);
  wide.begin_line(10, 4, 0, 2 | 3 << 10, scene.io.data(), scene.vram.data(), scene.palette.data(),
                  every_layer, false);
  wide.resolve();
  EXPECT_FALSE(wide.try_render_native_line(out.data(), 2 | 3 << 10));
  // Deferred rendering is never switched on here, so resolving leaves no recorded row to derive
  // from.
  Frame immediate(2);
  immediate.configure(240, 160);
  immediate.begin_line(10, 0, 0, 2 | 3 << 10, scene.io.data(), scene.vram.data(), scene.palette.data(),
                       every_layer, false);
  immediate.resolve();
  EXPECT_FALSE(immediate.try_render_native_line(out.data(), 2 | 3 << 10));
}

// Goes from immediate to deferred and back on one frame object, running a whole frame after each
// switch to show that the new mode works from the emptied state.
TEST_F(DeferredFrame, SwitchingModesFreesOrZeroesTheImagesAndForgetsTheLatchedFrame) {
  RasterScene scene = *gba::scenes::make_scene("hd_rotzoom");
  GbaPpu ppu;
  ppu.set_internal_resolution(2, every_layer);
  run_frames(ppu, scene, 1);
  Frame& f = *ppu.high_resolution;
  ASSERT_NE(f.pixels(), nullptr);

  f.set_deferred_rendering(true);
  // Capacity is checked and not size, because a cleared vector may keep its allocation. Zero shows
  // that the memory was given back.
  EXPECT_EQ(f.working.capacity(), 0u);
  EXPECT_EQ(f.presented.capacity(), 0u);
  EXPECT_EQ(f.pixels(), nullptr);
  run_frames(ppu, scene, 1);
  ASSERT_NE(f.pixels(), nullptr);
  EXPECT_NE(f.latched_draw_frame, nullptr);

  f.set_deferred_rendering(false);
  // Scale 2 squared gives the factor 4, so each image is 460800 bytes.
  const std::size_t bytes = std::size_t{240} * 160 * 4 * 3;
  ASSERT_EQ(f.working.size(), bytes);
  ASSERT_EQ(f.presented.size(), bytes);
  // Counting zeros against the full size proves that no byte of the earlier immediate picture
  // survived the round trip.
  EXPECT_EQ(std::count(f.working.begin(), f.working.end(), 0), static_cast<std::ptrdiff_t>(bytes));
  EXPECT_EQ(std::count(f.presented.begin(), f.presented.end(), 0), static_cast<std::ptrdiff_t>(bytes));
  EXPECT_EQ(f.latched_draw_frame, nullptr);
  EXPECT_EQ(f.pixels(), nullptr);
  run_frames(ppu, scene, 1);
  EXPECT_NE(f.pixels(), nullptr);
}

TEST_F(DeferredFrame, AFrameWithALineNeverRecordedIsNotLatched) {
  RasterScene scene = *gba::scenes::make_scene("hd_rotzoom");
  GbaPpu ppu;
  ppu.deferred_high_resolution = true;
  ppu.set_internal_resolution(2, every_layer);
  run_frames(ppu, scene, 1, [](unsigned) {});
  const std::uint64_t before = ppu.high_resolution->complete_frames;
  while (true) {
    const std::uint32_t ev = ppu.tick(ppu.cycles_until_next_event(), 0);
    if ((ev & GbaPpu::kEventHblank) && ppu.vcount < 160 && ppu.vcount != 37) {
      ppu.render_scanline(ppu.vcount, scene.dispcnt, scene.io.data(), scene.vram.data(), scene.oam.data(),
                          scene.palette.data());
    }
    if (ev & GbaPpu::kEventVblank) {
      // Latching is attempted despite the gap, since the refusal is what the test is after. The
      // break is the loop's only exit.
      ppu.mark_framebuffer_latched();
      break;
    }
  }
  const Frame& f = *ppu.high_resolution;
  // 160 rows from the complete frame plus 159 from the one with the gap.
  EXPECT_EQ(f.rows_recorded, 319u);
  EXPECT_EQ(f.complete_frames, before);
  EXPECT_EQ(f.pixels(), nullptr);
}

// Composition is put off until pixels() is called: latching alone leaves the count at 0, a
// repeated call returns the same pointer without composing, and a new latch permits one more
// composition.
TEST_F(DeferredFrame, PixelsComposeOncePerLatch) {
  RasterScene scene = *gba::scenes::make_scene("hd_rotzoom");
  GbaPpu ppu;
  ppu.deferred_high_resolution = true;
  ppu.set_internal_resolution(2, every_layer);
  run_frames(ppu, scene, 1);
  const Frame& f = *ppu.high_resolution;
  EXPECT_EQ(f.composites, 0u);
  const std::uint8_t* first = f.pixels();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(f.pixels(), first);
  EXPECT_EQ(f.composites, 1u);
  run_frames(ppu, scene, 1);
  ASSERT_NE(f.pixels(), nullptr);
  EXPECT_EQ(f.composites, 2u);
}

// Rows of a 160-line frame run from 0 to 159, so 160 is refused. After the latch even row 0 is
// refused, because the draw frame has been handed over and no new one begun.
TEST_F(DeferredFrame, RecordingOutsideAFrameOrItsRowsIsRefused) {
  Frame f(2);
  f.set_deferred_rendering(true);
  f.configure(240, 160);
  const std::vector<std::uint8_t> rgb(240 * 3, 7);
  EXPECT_THROW(f.upscale_line(160, rgb.data()), std::out_of_range);
  // Every row has to be recorded, or the frame would not latch and the second refusal could not be
  // reached.
  for (std::uint32_t r = 0; r < 160; ++r) f.upscale_line(r, rgb.data());
  f.latch();
  ASSERT_TRUE(f.latched);
  try {
    f.upscale_line(0, rgb.data());
    FAIL() << "recorded without a draw frame";
  } catch (const std::logic_error& e) {
    // std::out_of_range is also a std::logic_error and would be caught here, so the text is what
    // tells a missing draw frame from a bad row number.
    EXPECT_STREQ(e.what(), "begin_frame required before deferred raster");
  }
}

// Records one good frame, then damages a copy in one place per case and expects the composer's
// exact text. The rows used are checked first, because the edits rely on their kinds and on BG3
// being active.
TEST_F(DeferredFrame, MalformedDrawFramesGiveTheirTexts) {
  g_ws_affine_filter_enabled = 0;
  RasterScene scene = *gba::scenes::make_scene("mode2_rotated");
  const SceneRun recorded = run_scene(scene, true, 2, 2);
  ASSERT_NE(recorded.draw, nullptr);
  const Frame::DrawFrame& good = *recorded.draw;
  // Row 0 is a margin row (kind 2), row 80 a redrawn one with both layers.
  ASSERT_EQ(good.rows[0].kind, 2);
  ASSERT_EQ(good.rows[80].kind, 1);
  ASSERT_TRUE(good.rows[80].layers[1].active);

  using Edit = void (*)(Frame::DrawFrame&);
  struct Case {
    const char* what;
    // The lambdas below capture nothing, which lets them convert to this plain function pointer.
    Edit edit;
    const char* text;
  };
  const Case cases[] = {
      {"row never recorded", [](Frame::DrawFrame& d) { d.rows[80].kind = 0; }, "incomplete HD draw row"},
      {"unknown kind", [](Frame::DrawFrame& d) { d.rows[80].kind = 3; }, "incomplete HD draw row"},
      {"row count not the height", [](Frame::DrawFrame& d) { d.rows.pop_back(); }, "invalid HD draw frame"},
      {"scale 1", [](Frame::DrawFrame& d) { d.scale = 1; }, "invalid HD draw frame"},
      {"width below the console's", [](Frame::DrawFrame& d) { d.width = 239; }, "invalid HD draw frame"},
      {"upscale row one byte short", [](Frame::DrawFrame& d) { d.rows[0].rgb.pop_back(); },
       "invalid HD upscale row"},
      {"short candidate vector", [](Frame::DrawFrame& d) { d.rows[80].second.pop_back(); },
       "incomplete HD draw row"},
      {"short blank vector", [](Frame::DrawFrame& d) { d.rows[80].blank.pop_back(); },
       "incomplete HD draw row"},
      {"BG3 active without its surface", [](Frame::DrawFrame& d) { d.rows[80].surfaces[1] = nullptr; },
       "invalid HD indexed surface"},
      {"BG3 surface of the wrong size",
       [](Frame::DrawFrame& d) {
         // Copying a draw frame copies pointers to its surfaces, not the surfaces. A damaged
         // surface is therefore built separately and swapped in, leaving the good frame intact for
         // later cases.
         auto other = std::make_shared<gba::IndexedSurface>();
         other->size = d.rows[80].surfaces[1]->size * 2;
         // The index count agrees with the doubled side length, so only the size itself is wrong
         // for the layer.
         other->indices.assign(std::size_t{other->size} * other->size, 1);
         d.rows[80].surfaces[1] = other;
       },
       "invalid HD indexed surface"},
      {"surface indices short",
       [](Frame::DrawFrame& d) {
         // Here the declared size stays right and one index is missing, the opposite of the case
         // above.
         auto other = std::make_shared<gba::IndexedSurface>(*d.rows[80].surfaces[1]);
         other->indices.pop_back();
         d.rows[80].surfaces[1] = other;
       },
       "invalid HD indexed surface"},
      {"layer record names the other surface", [](Frame::DrawFrame& d) { d.rows[80].layers[1].surface = 0; },
       "invalid HD indexed surface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame::DrawFrame bad = good;
    c.edit(bad);
    try {
      Frame::render_jobs(bad);
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

// Recording keeps rows at their unscaled width, about 3.3 MB here, while composing would need 1280
// * 864 * 81 * 3 = 268738560 bytes. The direct call reports the bound by throwing; pixels()
// answers with null.
TEST_F(DeferredFrame, AFrameOverTheImageBoundIsRefusedBeforeAllocatingAndShowsNothing) {
  // 1280 x 864 at scale 9 is about 270 MB of RGB: cheap to record, too large
  // to compose on the CPU.
  Frame f(9);
  f.set_deferred_rendering(true);
  f.configure(1280, 864);
  const std::vector<std::uint8_t> rgb(1280 * 3, 40);
  for (std::uint32_t r = 0; r < 864; ++r) f.upscale_line(r, rgb.data());
  f.latch();
  ASSERT_TRUE(f.latched);
  ASSERT_NE(f.latched_draw_frame, nullptr);
  EXPECT_THROW(Frame::render_jobs(*f.latched_draw_frame), std::length_error);
  EXPECT_EQ(f.pixels(), nullptr);
  EXPECT_EQ(f.composites, 0u);
  // An empty buffer together with a zero count shows that the refusal came before any image was
  // stored.
  EXPECT_TRUE(f.composite.empty());
  // Immediate mode cannot hold this view either; the frame stays deferred.
  EXPECT_THROW(f.set_deferred_rendering(false), std::length_error);
  // The mode flag must not change when the switch throws, or the frame would claim a mode whose
  // images it does not have.
  EXPECT_TRUE(f.deferred);
}

}  // namespace
