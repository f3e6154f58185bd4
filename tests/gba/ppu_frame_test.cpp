// The video unit's frames: drawing at H-blank, the V-blank latch, the
// observer, view margins and the view settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/enhance/gba_high_resolution_frame.h"
#include "gba/video/gba_ppu.h"
#include "ppu_test_support.h"

namespace {

using gba::GbaPpu;
using gba::scenes::RasterScene;
using korvane::test::RecordingPresentationObserver;
using korvane::test::run_frames;
using Bytes = std::vector<std::uint8_t>;

// Takes the first 115200 bytes of the latched view. That is the console picture only for a unit
// without margins, where rows are 720 bytes; with margins use console_inside_black_lines.
Bytes latched_console(const GbaPpu& ppu) {
  return Bytes(ppu.latched_framebuffer(), ppu.latched_framebuffer() + GbaPpu::kConsoleImageBytes);
}

// Draws straight into a buffer of exactly the view's size, without touching the unit's own frames.
// The 0xCD fill makes bytes the renderer skipped differ from a properly drawn frame.
Bytes render_of(const GbaPpu& ppu, const RasterScene& s) {
  const std::size_t bytes = std::size_t{240 + ppu.left + ppu.right} * (160 + ppu.top + ppu.bottom) * 3;
  Bytes out(bytes, 0xCD);
  ppu.render(out.data(), s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
  return out;
}

// An empty range counts as equal, which is what lets views with no margin lines pass the checks
// below.
bool all_equal(const std::uint8_t* begin, const std::uint8_t* end, std::uint8_t value) {
  return std::all_of(begin, end, [value](std::uint8_t b) { return b == value; });
}

// Whether the view of a unit with these margins holds `console` in its
// console area, with every margin line black. What the margin columns show
// is the wide renderer's business.
::testing::AssertionResult console_inside_black_lines(const std::uint8_t* view, const Bytes& console,
                                                      std::uint32_t left, std::uint32_t right,
                                                      std::uint32_t top, std::uint32_t bottom) {
  // Rows are as wide as the view, not 720 bytes. With margins 7, 13, 3, 5 a row is 780 bytes and
  // the console's first pixel lies at 3 * 780 + 21 = 2361.
  const std::size_t row_bytes = std::size_t{240 + left + right} * 3;
  for (std::size_t l = 0; l < 160; ++l) {
    const std::uint8_t* row = view + (top + l) * row_bytes + left * 3;
    if (!std::equal(row, row + 720, console.begin() + static_cast<std::ptrdiff_t>(l * 720))) {
      return ::testing::AssertionFailure() << "console line " << l << " differs";
    }
  }
  // The margin lines are checked over their full width, corners included.
  if (!all_equal(view, view + top * row_bytes, 0)) return ::testing::AssertionFailure() << "a line above";
  const std::uint8_t* below = view + (top + 160) * row_bytes;
  if (!all_equal(below, below + bottom * row_bytes, 0))
    return ::testing::AssertionFailure() << "a line below";
  return ::testing::AssertionSuccess();
}

TEST(PpuFrameLoop, NewUnitIsBlankAndUnlatched) {
  GbaPpu ppu;
  // 1280 * 864 * 3 bytes: room for the largest margins, 520 on each side and 352 above and below.
  // Changing margins therefore needs no new allocation.
  ASSERT_EQ(ppu.working_frame.size(), 3317760u);
  ASSERT_EQ(ppu.latched_frame.size(), 3317760u);
  EXPECT_TRUE(all_equal(ppu.working_frame.data(), ppu.working_frame.data() + ppu.working_frame.size(), 0));
  EXPECT_TRUE(all_equal(ppu.latched_frame.data(), ppu.latched_frame.data() + ppu.latched_frame.size(), 0));
  EXPECT_FALSE(ppu.latched);
  EXPECT_TRUE(ppu.rasterization_enabled);
  EXPECT_EQ(ppu.high_resolution, nullptr);
}

TEST(PpuFrameLoop, TwoFramesOfAGradientLatchWhatRenderDraws) {
  RasterScene s = korvane::test::source_coded_bitmap();
  GbaPpu ppu;
  const std::uint8_t* const working = ppu.working_frame.data();
  EXPECT_EQ(run_frames(ppu, s, 2), 320u);
  EXPECT_TRUE(ppu.latched);
  EXPECT_EQ(ppu.line, 160u);
  EXPECT_EQ(latched_console(ppu), render_of(ppu, s));
  // Each latch exchanges the two buffers, so after two frames the first one is the working frame
  // again. An odd number of frames would leave the other buffer here.
  EXPECT_EQ(ppu.working_frame.data(), working) << "the frames are never reallocated";
}

TEST(PpuFrameLoop, EveryNamedSceneLatchesWhatTheRasterizerDraws) {
  // The internal affine points of a frame without mid-frame writes are the
  // registers' own stepping, so the latched frame is the plain picture.
  for (const std::string& name : gba::scenes::scene_names()) {
    SCOPED_TRACE(name);
    RasterScene s = *gba::scenes::make_scene(name);
    // Scenes shown through the foreign-presentation hooks are not what the
    // video unit draws on its own.
    if (s.has_presentation()) continue;
    // A new unit for each scene, so nothing latched or stepped by one scene can reach the next.
    GbaPpu ppu;
    run_frames(ppu, s, 1);
    EXPECT_EQ(latched_console(ppu), s.render());
  }
}

TEST(PpuLatch, ObserverSeesEachLineBeforeItIsDrawnAndTheFrameAfterTheLatch) {
  RasterScene s = korvane::test::source_coded_bitmap();
  GbaPpu ppu;
  RecordingPresentationObserver obs;
  ppu.observer = &obs;
  // The unit is new and its working frame all zero, so a byte that is not zero in this line's row
  // means the line was drawn before the observer heard of it.
  bool drawn_early = false;
  obs.on_scanline = [&](const GbaPpu& p, unsigned line) {
    EXPECT_EQ(&p, &ppu);
    const std::uint8_t* row = p.working_frame.data() + line * 720;
    if (!all_equal(row, row + 720, 0)) drawn_early = true;
    // The affine point has not stepped for this line yet.
    if (line > 0) {
      EXPECT_EQ(p.affine[0].y, static_cast<std::int32_t>(line * 256));
    }
  };
  bool latched_at_ready = false;
  Bytes at_ready;
  // State and picture are copied inside the callback, because checking them after the run would
  // not show that the latch came first.
  obs.on_frame_ready = [&] {
    latched_at_ready = ppu.latched;
    at_ready = latched_console(ppu);
  };
  run_frames(ppu, s, 1);

  EXPECT_FALSE(drawn_early);
  // 160 line callbacks and one frame callback, which has to be the last.
  ASSERT_EQ(obs.calls.size(), 161u);
  EXPECT_EQ(obs.calls.back(), 'F');
  EXPECT_EQ(std::count(obs.calls.begin(), obs.calls.end(), 'R'), 0);
  for (unsigned i = 0; i < 160; ++i) {
    const RecordingPresentationObserver::Scanline& c = obs.scanlines[i];
    EXPECT_EQ(c.line, i);
    EXPECT_EQ(c.dispcnt, s.dispcnt);
    // Pointers are compared, not contents: the observer gets the caller's memory itself and no
    // copy of it.
    EXPECT_EQ(c.io, s.io.data()) << "the caller's own register bytes";
    EXPECT_EQ(c.vram, s.vram.data());
    EXPECT_EQ(c.oam, s.oam.data());
    EXPECT_EQ(c.palette, s.palette.data());
  }
  EXPECT_TRUE(latched_at_ready);
  EXPECT_EQ(at_ready, s.render()) << "the latched frame is complete when frame_ready comes";
}

TEST(PpuLatch, RasterizationOffStillLatchesAnAllZeroFrame) {
  RasterScene s = *gba::scenes::make_scene("mode0_layers");
  GbaPpu ppu;
  RecordingPresentationObserver obs;
  ppu.observer = &obs;
  run_frames(ppu, s, 1);
  // Establishes that the scene draws something; otherwise the all-zero checks below would pass
  // even with drawing still on.
  ASSERT_NE(latched_console(ppu), Bytes(GbaPpu::kConsoleImageBytes, 0));

  ppu.set_rasterization_enabled(false);
  // Turning drawing off clears the working frame at once, before another line is reached.
  EXPECT_TRUE(all_equal(ppu.working_frame.data(), ppu.working_frame.data() + ppu.working_frame.size(), 0));
  run_frames(ppu, s, 1);
  EXPECT_TRUE(ppu.latched);
  EXPECT_TRUE(all_equal(ppu.latched_frame.data(), ppu.latched_frame.data() + ppu.latched_frame.size(), 0));
  EXPECT_TRUE(all_equal(ppu.working_frame.data(), ppu.working_frame.data() + ppu.working_frame.size(), 0));
  // 160 lines from the drawn frame and 160 from the one with drawing off.
  EXPECT_EQ(obs.scanlines.size(), 320u) << "the observer still follows every line";
  EXPECT_EQ(std::count(obs.calls.begin(), obs.calls.end(), 'F'), 2);

  // Back on, the next frame is drawn again.
  ppu.set_rasterization_enabled(true);
  run_frames(ppu, s, 1);
  EXPECT_EQ(latched_console(ppu), s.render());
}

TEST(PpuLatch, LatchTradesTheFramesInsteadOfCopying) {
  GbaPpu ppu;
  ppu.set_view_margins(10, 20, 3, 4);
  // Both buffers get their own byte and their addresses are kept, so an exchange can be told from
  // a copy: a copy would leave 0xAB in both frames.
  std::fill(ppu.working_frame.begin(), ppu.working_frame.end(), 0xAB);
  std::fill(ppu.latched_frame.begin(), ppu.latched_frame.end(), 0x11);
  const std::uint8_t* const drawn = ppu.working_frame.data();
  const std::uint8_t* const shown = ppu.latched_frame.data();
  ppu.mark_framebuffer_latched();
  EXPECT_EQ(ppu.latched_framebuffer(), drawn) << "the frame just drawn is shown, not a copy of it";
  EXPECT_EQ(ppu.working_frame.data(), shown) << "the next frame is drawn over the one shown before";
  // The whole buffers change places, including the part beyond the view in use.
  EXPECT_TRUE(all_equal(ppu.latched_frame.data(), ppu.latched_frame.data() + ppu.latched_frame.size(), 0xAB));
  EXPECT_TRUE(all_equal(ppu.working_frame.data(), ppu.working_frame.data() + ppu.working_frame.size(), 0x11));

  // With line drawing off the latch only marks the frame latched.
  ppu.set_rasterization_enabled(false);
  // No exchange happens here, so the picture on show and its address stay as they were.
  const std::uint8_t* const latched_before = ppu.latched_framebuffer();
  ppu.mark_framebuffer_latched();
  EXPECT_EQ(ppu.latched_framebuffer(), latched_before);
  EXPECT_TRUE(ppu.latched);
}

TEST(PpuLatch, LatchFramebufferRendersThenLatches) {
  RasterScene s = *gba::scenes::make_scene("mode1_affine_windows");
  GbaPpu ppu;
  RecordingPresentationObserver obs;
  ppu.observer = &obs;
  // Produces a complete latched frame in one call, without running the clock. The observer gets
  // the frame callback but no line callbacks.
  ppu.latch_framebuffer(s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
  EXPECT_TRUE(ppu.latched);
  EXPECT_EQ(latched_console(ppu), s.render());
  EXPECT_EQ(obs.calls, std::vector<char>{'F'});
}

TEST(PpuLatch, ResetReturnsToPowerOnWithWhiteFrames) {
  RasterScene s = korvane::test::source_coded_bitmap();
  GbaPpu ppu;
  run_frames(ppu, s, 1);
  // Gives reset something to undo: 5000 cycles are four lines of 1232 and 72 more, so the clock
  // stands off its starting point. The affine note and the three hooks below add state that no
  // clock step would clear.
  ppu.tick(5000, 0);
  ppu.note_affine_reference_write(2, true);
  const std::uint16_t colors[1] = {};
  gba::foreign_presentation_internal::set_background(colors);
  gba::GbaForeignObjFocusTransform focus{};
  gba::foreign_presentation_internal::set_obj_focus(&focus);
  gba::foreign_presentation_internal::set_screen_overlay(
      reinterpret_cast<const gba::GbaForeignScreenOverlay*>(colors));

  ppu.reset();
  EXPECT_FALSE(ppu.latched);
  EXPECT_EQ(ppu.line, 0u);
  EXPECT_EQ(ppu.dot, 0u);
  EXPECT_EQ(ppu.cycle_remainder, 0u);
  EXPECT_EQ(ppu.vcount, 0u);
  EXPECT_EQ(ppu.frames, 0u);
  // Positions and all four flags must go, or a reference written before the reset could still be
  // taken up by the next frame.
  for (const GbaPpu::AffineReferenceLatch& a : ppu.affine) {
    EXPECT_EQ(a.x, 0);
    EXPECT_EQ(a.y, 0);
    EXPECT_FALSE(a.x_valid || a.y_valid || a.reload_x || a.reload_y);
  }
  EXPECT_EQ(gba::foreign_presentation_internal::background(), nullptr);
  EXPECT_EQ(gba::foreign_presentation_internal::obj_focus(), nullptr);
  EXPECT_EQ(gba::foreign_presentation_internal::screen_overlay(), nullptr);
  // All bytes 0xFF in both frames, unlike a newly built unit, whose frames are zero.
  EXPECT_TRUE(all_equal(ppu.working_frame.data(), ppu.working_frame.data() + ppu.working_frame.size(), 0xFF));
  EXPECT_TRUE(all_equal(ppu.latched_frame.data(), ppu.latched_frame.data() + ppu.latched_frame.size(), 0xFF));
}

TEST(PpuMargins, MarginsAreClampedAndOnlyAChangeForgetsTheLatch) {
  GbaPpu ppu;
  // Latched beforehand, so that losing the flag can be seen.
  ppu.mark_framebuffer_latched();
  ppu.set_view_margins(600, 600, 400, 400);
  EXPECT_EQ(ppu.left, 520u);
  EXPECT_EQ(ppu.right, 520u);
  EXPECT_EQ(ppu.top, 352u);
  EXPECT_EQ(ppu.bottom, 352u);
  EXPECT_FALSE(ppu.latched);

  ppu.mark_framebuffer_latched();
  // The comparison uses the clamped values: 600 and 400 become 520 and 352 again, so nothing
  // changes and the latched picture stays valid.
  ppu.set_view_margins(600, 600, 400, 400);
  EXPECT_TRUE(ppu.latched) << "the same clamped values";
  ppu.set_view_margins(520, 520, 352, 352);
  EXPECT_TRUE(ppu.latched);
  // One line less is a real change. The latched picture was laid out for the old view, so the flag
  // is dropped.
  ppu.set_view_margins(520, 520, 352, 351);
  EXPECT_FALSE(ppu.latched);
}

TEST(PpuMargins, ConsoleAreaShowsTheNativePictureBetweenBlackMarginLines) {
  struct Case {
    std::uint32_t left, right, top, bottom;
  };
  // Columns only, lines only, uneven margins on all sides, the largest view, and a single extra
  // column, which makes the rows 723 bytes.
  const Case cases[] = {{40, 40, 0, 0}, {0, 0, 16, 8}, {7, 13, 3, 5}, {520, 520, 352, 352}, {0, 1, 0, 0}};
  RasterScene s = *gba::scenes::make_scene("mode0_layers");
  const Bytes console = s.render();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "margins " << c.left << ", " << c.right << ", " << c.top << ", "
                                    << c.bottom);
    GbaPpu ppu;
    ppu.set_view_margins(c.left, c.right, c.top, c.bottom);
    // Stale bytes everywhere: every byte of the view must be written.
    std::fill(ppu.working_frame.begin(), ppu.working_frame.end(), 0xAB);
    run_frames(ppu, s, 1);
    // Bytes the view occupies at the start of the much larger buffer; with one extra column that
    // is 241 * 160 * 3 = 115680. What follows must keep the 0xAB fill.
    const std::size_t in_use = std::size_t{240 + c.left + c.right} * (160 + c.top + c.bottom) * 3;
    EXPECT_TRUE(
        console_inside_black_lines(ppu.latched_framebuffer(), console, c.left, c.right, c.top, c.bottom));
    // The drawn frame is the latched one now.
    EXPECT_TRUE(all_equal(ppu.latched_frame.data() + in_use,
                          ppu.latched_frame.data() + ppu.latched_frame.size(), 0xAB))
        << "nothing written past the view";
    // Compares the complete view, so the margin columns left open by the check above are covered
    // too: drawing line by line and rendering at once must agree.
    const Bytes rendered = render_of(ppu, s);
    EXPECT_TRUE(std::equal(rendered.begin(), rendered.end(), ppu.latched_framebuffer()));
  }
}

TEST(PpuMargins, InternalResolutionCreatesReplacesAndDropsTheFrame) {
  // Lambdas without captures, so each converts to a plain function pointer. The unary plus in the
  // comparisons forces that conversion, and the two addresses tell which predicate is stored.
  auto predicate = [](int, int) { return true; };
  auto other = [](int, int) { return false; };
  GbaPpu ppu;
  // Scale 1 is the console's own resolution: the predicate is stored, but no high-resolution frame
  // is made.
  ppu.set_internal_resolution(1, predicate);
  EXPECT_EQ(ppu.layer_predicate, +predicate);
  EXPECT_EQ(ppu.high_resolution, nullptr);

  // Scales from 1 to 128 are the accepted range; 0 and 129 lie just outside it. Passing the other
  // predicate shows that the scale is checked before anything is stored.
  for (std::uint32_t n : {0u, 129u, 0xFFFFFFFFu}) {
    EXPECT_THROW(ppu.set_internal_resolution(n, other), std::invalid_argument) << n;
  }
  EXPECT_EQ(ppu.layer_predicate, +predicate) << "a refused scale stores nothing";
  EXPECT_EQ(ppu.high_resolution, nullptr);

  ppu.set_internal_resolution(4, other);
  ASSERT_NE(ppu.high_resolution, nullptr);
  // Kept to recognise the same object later. Width and height stay 240 and 160 at scale 4, so they
  // count console pixels and the scale is held apart.
  const gba::GbaHighResolutionFrame* first = ppu.high_resolution.get();
  EXPECT_EQ(first->scale, 4u);
  EXPECT_EQ(first->width, 240u);
  EXPECT_EQ(first->height, 160u);
  EXPECT_EQ(ppu.layer_predicate, +other);

  // Only the predicate changes. Keeping the frame for an equal scale leaves pointers to it valid.
  ppu.set_internal_resolution(4, predicate);
  EXPECT_EQ(ppu.high_resolution.get(), first) << "the same scale keeps the frame";
  EXPECT_EQ(ppu.layer_predicate, +predicate);

  // Another scale needs another frame. The test reads the scale and does not compare addresses,
  // since a new object may be placed where the old one was.
  ppu.set_internal_resolution(2, predicate);
  ASSERT_NE(ppu.high_resolution, nullptr);
  EXPECT_EQ(ppu.high_resolution->scale, 2u);

  // Back at scale 1 the frame is released, and a null predicate is accepted and stored like any
  // other.
  ppu.set_internal_resolution(1, nullptr);
  EXPECT_EQ(ppu.high_resolution, nullptr);
  EXPECT_EQ(ppu.layer_predicate, nullptr);
}

}  // namespace
