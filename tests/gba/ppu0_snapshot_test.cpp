// The PPU0 section body: layout, round trips with and without margins, short
// bodies and timing values the unit could never reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/snapshot_stream.h"
#include "bus_test_support.h"
#include "gba/enhance/gba_foreign_presentation.h"
#include "gba/enhance/gba_ws_hooks.h"
#include "gba/video/gba_ppu.h"
#include "ppu_test_support.h"

namespace {

using gba::GbaPpu;
using korvane::base::SnapshotReader;
using korvane::base::SnapshotWriter;
using korvane::test::le16;
using korvane::test::le32;
using Bytes = std::vector<std::uint8_t>;

// The image follows 4 + 4 + 4 + 2 + 8 + 1 = 23 bytes: line, dot, cycle remainder, vcount, frames
// and the latched flag.
constexpr std::size_t kImageAt = 23;

Bytes body_of(const GbaPpu& ppu) {
  SnapshotWriter w;
  ppu.serialize(w);
  return w.take();
}

// A pattern that differs from row to row and column to column, so a row
// placed at the wrong offset shows.
void fill_view(std::vector<std::uint8_t>& frame, std::size_t bytes, std::uint8_t salt) {
  // With 720-byte rows, moving down one row changes a byte by 720 * 7 + 1, which is 177 modulo
  // 256, so no row equals its neighbour. `frame` must already hold at least `bytes` bytes.
  for (std::size_t i = 0; i < bytes; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + i / 720 + salt);
}

// A unit in the middle of a frame with a latched picture of its own.
void make_busy(GbaPpu& ppu) {
  ppu.tick(50 * 1232 + 1009, 0);  // line 50, dot 252, one cycle over
  // Eight different bytes, so exchanged halves or a wrong byte order in the body cannot go
  // unnoticed.
  ppu.frames = 0x0102030405060708ull;
  fill_view(ppu.latched_frame, GbaPpu::kConsoleImageBytes, 1);
  ppu.latched = true;
}

// The widescreen settings the loader writes, restored after each test.
class Ppu0Snapshot : public testing::Test {
 protected:
  // These settings are globals of the process, and the presentation hooks are too. Without this, a
  // value set by one test would reach the next unit that draws or loads.
  void TearDown() override {
    g_ws_pillarbox = 0;
    g_ws_pillarbox_left = 0;
    g_ws_pillarbox_right = 0;
    g_ws_authored_margin_layers = 0;
    gba::foreign_presentation_internal::clear();
  }
};

TEST_F(Ppu0Snapshot, BodyHoldsTheTimingThenTheConsoleImage) {
  GbaPpu ppu;
  make_busy(ppu);
  const Bytes body = body_of(ppu);
  // 23 bytes of timing and flags plus 240 * 160 * 3 = 115200 bytes of picture.
  ASSERT_EQ(body.size(), 115223u);
  EXPECT_EQ(le32(body, 0), 50u) << "line";
  EXPECT_EQ(le32(body, 4), 252u) << "dot";
  EXPECT_EQ(le32(body, 8), 1u) << "cycle_remainder";
  EXPECT_EQ(le16(body, 12), 50u) << "vcount";
  // The 64-bit counter is checked as two 32-bit halves, the low one first.
  EXPECT_EQ(le32(body, 14), 0x05060708u) << "frames, low half";
  EXPECT_EQ(le32(body, 18), 0x01020304u) << "frames, high half";
  EXPECT_EQ(body[22], 1u) << "latched";
  EXPECT_TRUE(std::equal(body.begin() + kImageAt, body.end(), ppu.latched_frame.begin()));
}

TEST_F(Ppu0Snapshot, RoundTripWithoutMarginsRestoresTheLatchedFrame) {
  GbaPpu saved;
  make_busy(saved);
  const Bytes body = body_of(saved);

  GbaPpu loaded;
  // Gives the affine point a stale position and flags. The body carries no affine state, so the
  // load itself has to clear them.
  loaded.affine[0] = {5, 6, true, true, true, false};
  SnapshotReader r(body.data(), body.size());
  loaded.deserialize(r);
  EXPECT_TRUE(r.ok);
  // Everything in the body was consumed; leftover bytes would shift whatever is read after this
  // section.
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(loaded.line, 50u);
  EXPECT_EQ(loaded.dot, 252u);
  EXPECT_EQ(loaded.cycle_remainder, 1u);
  EXPECT_EQ(loaded.vcount, 50u);
  EXPECT_EQ(loaded.frames, saved.frames);
  EXPECT_TRUE(loaded.latched);
  EXPECT_TRUE(std::equal(saved.latched_frame.begin(),
                         saved.latched_frame.begin() + GbaPpu::kConsoleImageBytes,
                         loaded.latched_frame.begin()));
  EXPECT_TRUE(std::equal(saved.latched_frame.begin(),
                         saved.latched_frame.begin() + GbaPpu::kConsoleImageBytes,
                         loaded.working_frame.begin()))
      << "the working frame starts from the restored picture";
  EXPECT_FALSE(loaded.affine[0].x_valid || loaded.affine[0].reload_x);
  EXPECT_EQ(loaded.affine[0].x, 0);
  // Saving again must give identical bytes, which covers the whole body in one comparison.
  EXPECT_EQ(body_of(loaded), body);
}

TEST_F(Ppu0Snapshot, ImageIsTheConsoleAreaOfAWideView) {
  GbaPpu ppu;
  // The order is left, right, top, bottom. The view becomes 240 + 40 + 24 = 304 pixels wide and
  // 160 + 8 + 2 = 170 lines high.
  ppu.set_view_margins(40, 24, 8, 2);
  const std::size_t row_bytes = 304 * 3;
  fill_view(ppu.latched_frame, row_bytes * 170, 3);
  const Bytes body = body_of(ppu);
  ASSERT_EQ(body.size(), 115223u);
  for (std::size_t l : {0u, 1u, 159u}) {
    // Skips the 8 upper margin lines and 40 pixels of left margin: console row 1 starts at 9 * 912
    // + 120 = 8328. In the body the rows are packed at 720 bytes each.
    const std::uint8_t* row = ppu.latched_frame.data() + (8 + l) * row_bytes + 40 * 3;
    EXPECT_TRUE(std::equal(row, row + 720, body.begin() + kImageAt + l * 720)) << "row " << l;
  }
}

TEST_F(Ppu0Snapshot, LoadingIntoAWideViewFillsItsConsoleArea) {
  struct Case {
    std::int32_t authored;
    std::int32_t pillarbox;
  };
  // The load sets the pillarbox flag to 1 when there are no authored margin layers and to 0 when
  // there are some.
  for (const Case c : {Case{0, 1}, Case{5, 0}}) {
    SCOPED_TRACE(testing::Message() << "authored margin layers " << c.authored);
    GbaPpu saved;
    make_busy(saved);
    const Bytes body = body_of(saved);

    GbaPpu loaded;
    loaded.set_view_margins(16, 8, 4, 6);
    const std::size_t row_bytes = 264 * 3;
    // Different marker bytes in the two frames show which one the load wrote and where it stopped.
    std::fill(loaded.working_frame.begin(), loaded.working_frame.end(), 0xEE);
    std::fill(loaded.latched_frame.begin(), loaded.latched_frame.end(), 0x55);
    loaded.latched = true;
    g_ws_authored_margin_layers = c.authored;
    // 7 is neither of the two expected results, so a load that left the flag alone would fail in
    // both cases.
    g_ws_pillarbox = 7;
    g_ws_pillarbox_left = 1;
    g_ws_pillarbox_right = 1;

    SnapshotReader r(body.data(), body.size());
    loaded.deserialize(r);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(loaded.latched) << "whatever the body said";
    EXPECT_EQ(loaded.line, 50u);
    // The picture goes to the working frame, offset by 4 lines and 16 pixels. The bytes directly
    // before and after each console row are checked, since a wrong offset would spill there first.
    for (std::size_t l = 0; l < 160; ++l) {
      const std::uint8_t* row = loaded.working_frame.data() + (4 + l) * row_bytes;
      ASSERT_TRUE(std::equal(row + 16 * 3, row + 16 * 3 + 720, body.begin() + kImageAt + l * 720)) << l;
      ASSERT_EQ(row[16 * 3 - 1], 0xEE) << "margin columns untouched";
      ASSERT_EQ(row[16 * 3 + 720], 0xEE);
    }
    EXPECT_EQ(loaded.working_frame[0], 0xEE) << "margin lines untouched";
    // The latched frame keeps its old bytes while the latched flag is off, so the restored picture
    // is waiting in the working frame.
    EXPECT_TRUE(std::all_of(loaded.latched_frame.begin(), loaded.latched_frame.end(),
                            [](std::uint8_t b) { return b == 0x55; }));
    EXPECT_EQ(g_ws_pillarbox, c.pillarbox);
    EXPECT_EQ(g_ws_pillarbox_left, 0);
    EXPECT_EQ(g_ws_pillarbox_right, 0);
  }
}

TEST_F(Ppu0Snapshot, LoadingClearsTheForeignPresentationHooks) {
  // The hooks only need pointers that are not null; the checks below look at nothing but whether
  // the load reset them.
  const std::uint16_t colors[1] = {};
  gba::GbaForeignObjFocusTransform focus{};
  gba::foreign_presentation_internal::set_background(colors);
  gba::foreign_presentation_internal::set_obj_focus(&focus);
  gba::foreign_presentation_internal::set_screen_overlay(
      reinterpret_cast<const gba::GbaForeignScreenOverlay*>(colors));
  GbaPpu ppu;
  const Bytes body = body_of(ppu);
  SnapshotReader r(body.data(), body.size());
  ppu.deserialize(r);
  EXPECT_EQ(gba::foreign_presentation_internal::background(), nullptr);
  EXPECT_EQ(gba::foreign_presentation_internal::obj_focus(), nullptr);
  EXPECT_EQ(gba::foreign_presentation_internal::screen_overlay(), nullptr);
}

TEST_F(Ppu0Snapshot, BodyCutAfterTenBytesLoadsWhatIsThereAndABlackImage) {
  GbaPpu saved;
  saved.line = 100;
  saved.vcount = 100;
  saved.dot = 17;
  saved.cycle_remainder = 2;
  saved.frames = 9;
  saved.latched = true;
  Bytes body = body_of(saved);
  // Ten bytes hold line, dot and the low half of cycle_remainder. Its value 2 fits in the first
  // byte, so it survives, while each later field reads as zero.
  body.resize(10);

  GbaPpu loaded;
  // The target starts with other timing and a picture, so the zeros expected below can come only
  // from the load.
  make_busy(loaded);
  SnapshotReader r(body.data(), body.size());
  loaded.deserialize(r);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(loaded.line, 100u);
  EXPECT_EQ(loaded.dot, 17u);
  EXPECT_EQ(loaded.cycle_remainder, 2u) << "from the two bytes that remain";
  EXPECT_EQ(loaded.vcount, 0u);
  EXPECT_EQ(loaded.frames, 0u);
  EXPECT_FALSE(loaded.latched);
  EXPECT_TRUE(std::all_of(loaded.latched_frame.begin(),
                          loaded.latched_frame.begin() + GbaPpu::kConsoleImageBytes,
                          [](std::uint8_t b) { return b == 0; }));
}

TEST_F(Ppu0Snapshot, ShortImageLoadsBlack) {
  for (const bool margins : {false, true}) {
    SCOPED_TRACE(margins ? "with margins" : "without margins");
    GbaPpu saved;
    make_busy(saved);
    Bytes body = body_of(saved);
    // One missing byte is enough to give up the picture: it loads black as a whole, with no partly
    // restored rows.
    body.resize(body.size() - 1);

    GbaPpu loaded;
    // A single upper margin line keeps rows at 720 bytes, so the console area starts 720 bytes
    // into the frame.
    if (margins) loaded.set_view_margins(0, 0, 1, 0);
    std::fill(loaded.working_frame.begin(), loaded.working_frame.end(), 0xEE);
    SnapshotReader r(body.data(), body.size());
    loaded.deserialize(r);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(loaded.line, 50u) << "the timing fields were whole";
    const std::size_t console_at = margins ? 720 : 0;
    EXPECT_TRUE(std::all_of(loaded.working_frame.begin() + console_at,
                            loaded.working_frame.begin() + console_at + GbaPpu::kConsoleImageBytes,
                            [](std::uint8_t b) { return b == 0; }));
  }
}

TEST_F(Ppu0Snapshot, UnreachableTimingFailsTheReaderAndKeepsTheClockRunning) {
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    unsigned width;
  };
  // The accepted ranges are dot below 308, line and vcount below 228 and cycle_remainder below 4.
  // Each limit is tried with the first value outside it, and three of them with a larger one as
  // well.
  const Case cases[] = {
      {"dot 400", 4, 400, 4},
      {"dot 308", 4, 308, 4},
      {"line 300", 0, 300, 4},
      {"line 228", 0, 228, 4},
      {"cycle_remainder 0xFFFFFFFF", 8, 0xFFFFFFFF, 4},
      {"cycle_remainder 4", 8, 4, 4},
      {"vcount 228", 12, 228, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GbaPpu good;
    Bytes body = body_of(good);
    // Overwrites one field in place, low byte first, leaving the rest of the body valid.
    for (unsigned i = 0; i < c.width; ++i) body[c.at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));

    GbaPpu ppu;
    make_busy(ppu);
    const std::uint32_t line = ppu.line, dot = ppu.dot, remainder = ppu.cycle_remainder;
    const std::uint64_t frames = ppu.frames;
    SnapshotReader r(body.data(), body.size());
    ppu.deserialize(r);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ppu.line, line);
    EXPECT_EQ(ppu.dot, dot);
    EXPECT_EQ(ppu.cycle_remainder, remainder);
    EXPECT_EQ(ppu.vcount, line);
    EXPECT_EQ(ppu.frames, frames);

    std::uint64_t cycles = 0;
    bool vblank = false;
    // Runs from event to event until V-blank is reported. The cycle limit ends the loop with a
    // failure if the clock passes a whole frame without one.
    while (!vblank && cycles <= GbaPpu::kCyclesPerFrame) {
      const std::uint32_t step = ppu.cycles_until_next_event();
      ASSERT_LE(step, 1232u);
      cycles += step;
      vblank = ppu.tick(step, 0) & GbaPpu::kEventVblank;
    }
    EXPECT_TRUE(vblank) << "no V-blank within a frame";
    EXPECT_LE(cycles, GbaPpu::kCyclesPerFrame);
  }
}

TEST_F(Ppu0Snapshot, EveryPositionTheClockReachesLoadsBack) {
  // Corners of the ranges the unit accepts.
  struct Case {
    std::uint32_t line, dot, remainder;
  };
  for (const Case c : {Case{227, 307, 3}, Case{0, 0, 0}, Case{159, 251, 3}, Case{160, 252, 0}}) {
    GbaPpu saved;
    saved.line = c.line;
    // The fields are set by hand instead of through tick, so vcount has to be kept equal to the
    // line here.
    saved.vcount = static_cast<std::uint16_t>(c.line);
    saved.dot = c.dot;
    saved.cycle_remainder = c.remainder;
    const Bytes body = body_of(saved);
    GbaPpu loaded;
    SnapshotReader r(body.data(), body.size());
    loaded.deserialize(r);
    EXPECT_TRUE(r.ok) << c.line << ", " << c.dot << ", " << c.remainder;
    EXPECT_EQ(body_of(loaded), body);
  }
}

}  // namespace
