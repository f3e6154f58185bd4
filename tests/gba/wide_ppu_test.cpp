// The video unit drawing a view with margins: the largest view over whole
// frames, the margin lines drawn with line 0, whole-frame renders, and the
// pillarbox a state load leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/snapshot_stream.h"
#include "gba/video/gba_ppu.h"
#include "ppu_test_support.h"
#include "wide_test_support.h"

namespace {

using namespace korvane::test;
using gba::GbaPpu;
using Bytes = std::vector<std::uint8_t>;

// Compares the rows a GbaPpu draws around and inside the 240 x 160 screen with a second drawing of
// the same scene, or with plain black or backdrop. Rows are taken from the latched frame, the
// working frame or a one-shot render; the reference is the scene's own render or render_wide. The
// fixture puts the process-wide hooks back around each test, so a test that wants content in its
// margin lines has to set them before it draws.
class WidePpu : public WideHooksFixture {};

// Three bytes a pixel, with the margins added on both sides: 520 + 240 + 520 columns by 352 + 160
// + 352 rows give 1280 * 864 * 3.
std::size_t view_bytes(const GbaPpu& ppu) {
  return std::size_t{240 + ppu.left + ppu.right} * (160 + ppu.top + ppu.bottom) * 3;
}

// View rows count from the top margin, so screen line l is view row top + l. The row length comes
// from the margins ppu has now, so the frame must have been drawn with the same ones.
Bytes row_of(const std::uint8_t* frame, const GbaPpu& ppu, std::size_t view_row) {
  const std::size_t row_bytes = std::size_t{240 + ppu.left + ppu.right} * 3;
  return Bytes(frame + view_row * row_bytes, frame + (view_row + 1) * row_bytes);
}

// Starts from poison so that a pixel render leaves unwritten shows up in the comparison.
Bytes render_of(const GbaPpu& ppu, const RasterScene& s) {
  Bytes out(view_bytes(ppu), kPoison);
  ppu.render(out.data(), s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
  return out;
}

TEST_F(WidePpu, LargestViewLatchesOverTwoFrames) {
  for (const char* name : {"mode0_layers", "mode2_windows_objects"}) {
    SCOPED_TRACE(name);
    RasterScene s = *gba::scenes::make_scene(name);
    GbaPpu ppu;
    ppu.set_view_margins(520, 520, 352, 352);
    run_frames(ppu, s, 2);
    ASSERT_TRUE(ppu.latched);
    ASSERT_EQ(view_bytes(ppu), 1280u * 864 * 3);

    const Bytes console = s.render();
    for (std::size_t l = 0; l < 160; ++l) {
      const Bytes row = row_of(ppu.latched_framebuffer(), ppu, 352 + l);
      ASSERT_TRUE(std::equal(row.begin() + 520 * 3, row.begin() + 760 * 3, console.begin() + l * 720)) << l;
    }
    const std::uint8_t* frame = ppu.latched_framebuffer();
    // No margin layers are authored here, so the 352 rows above the screen and the 352 from row
    // 512 (352 + 160) on stay black.
    EXPECT_TRUE(std::all_of(frame, frame + 352 * 1280 * 3, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(
        std::all_of(frame + 512 * 1280 * 3, frame + 864 * 1280 * 3, [](std::uint8_t b) { return b == 0; }));
    const Bytes rendered = render_of(ppu, s);
    EXPECT_TRUE(std::equal(rendered.begin(), rendered.end(), frame)) << "render draws what the lines drew";
  }
}

TEST_F(WidePpu, MarginLinesAreDrawnWithLineZero) {
  g_ws_authored_margin_layers = 1;
  install_tilemap([](int, int, int, std::uint16_t*) { return 2; });
  RasterScene s = column_coded_text();
  s.set_scroll(0, 3, 0);
  GbaPpu ppu;
  ppu.set_view_margins(10, 10, 2, 3);
  std::fill(ppu.working_frame.begin(), ppu.working_frame.end(), 0xAB);
  auto draw = [&](std::uint32_t line) {
    ppu.render_scanline(line, s.dispcnt, s.io.data(), s.vram.data(), s.oam.data(), s.palette.data());
  };
  const Bytes stale(260 * 3, 0xAB);

  draw(0);
  for (const int line : {-2, -1, 0, 160, 161, 162}) {
    EXPECT_EQ(row_of(ppu.working_frame.data(), ppu, static_cast<std::size_t>(line + 2)),
              render_wide(s, line, 260, 10, 2).bytes)
        << "line " << line;
  }
  EXPECT_EQ(row_of(ppu.working_frame.data(), ppu, 3), stale) << "line 1 waits for its own H-blank";

  std::fill(ppu.working_frame.begin(), ppu.working_frame.begin() + 260 * 3, 0xAB);
  draw(1);
  EXPECT_EQ(row_of(ppu.working_frame.data(), ppu, 0), stale) << "margin lines only with line 0";
  EXPECT_EQ(row_of(ppu.working_frame.data(), ppu, 3), render_wide(s, 1, 260, 10, 2).bytes);

  const Bytes rendered = render_of(ppu, s);
  for (int line = -2; line < 163; ++line) {
    ASSERT_EQ(row_of(rendered.data(), ppu, static_cast<std::size_t>(line + 2)),
              render_wide(s, line, 260, 10, 2).bytes)
        << "render, line " << line;
  }
}

TEST_F(WidePpu, StateLoadedIntoAWideViewPillarboxesTheFollowingFrames) {
  GbaPpu saved;
  korvane::base::SnapshotWriter w;
  saved.serialize(w);
  const Bytes body = w.take();

  GbaPpu ppu;
  ppu.set_view_margins(40, 40, 0, 0);
  korvane::base::SnapshotReader r(body.data(), body.size());
  ppu.deserialize(r);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(g_ws_pillarbox, 1) << "no margin layers authored";

  RasterScene s = column_coded_text();
  run_frames(ppu, s, 1);
  const Bytes console = s.render();
  for (std::size_t l = 0; l < 160; l += 53) {
    const Bytes row = row_of(ppu.latched_framebuffer(), ppu, l);
    EXPECT_TRUE(std::all_of(row.begin(), row.begin() + 40 * 3, [](std::uint8_t b) { return b == 0; })) << l;
    EXPECT_TRUE(std::equal(row.begin() + 40 * 3, row.begin() + 280 * 3, console.begin() + l * 720)) << l;
    EXPECT_TRUE(std::all_of(row.begin() + 280 * 3, row.end(), [](std::uint8_t b) { return b == 0; })) << l;
  }

  // Without a background the pillarbox does not apply.
  s.dispcnt = 0;
  run_frames(ppu, s, 1);
  // The scene's backdrop is full blue, and its 5-bit 31 widens to 255. It is expected in all 320
  // columns, margins included.
  Bytes backdrop;
  for (int q = 0; q < 320; ++q) backdrop.insert(backdrop.end(), {0, 0, 255});
  EXPECT_EQ(row_of(ppu.latched_framebuffer(), ppu, 10), backdrop);
}

}  // namespace
