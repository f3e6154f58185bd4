// The video unit's dot and line timing and its internal affine reference
// points.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "gba/video/gba_ppu.h"
#include "ppu_test_support.h"

namespace {

using gba::GbaPpu;
using korvane::test::source_at;
using korvane::test::SourcePoint;

constexpr std::uint32_t kVblank = GbaPpu::kEventVblank;
constexpr std::uint32_t kHblank = GbaPpu::kEventHblank;
constexpr std::uint32_t kVcount = GbaPpu::kEventVcount;
constexpr std::uint32_t kWrap = GbaPpu::kEventFrameWrap;

// A dot lasts four cycles. The first three are kept in cycle_remainder, so that callers may tick
// in steps of any size without losing time.
TEST(PpuTiming, CyclesShortOfADotWaitForTheRest) {
  GbaPpu ppu;
  EXPECT_EQ(ppu.tick(3, 0xFF), 0u);
  EXPECT_EQ(ppu.dot, 0u);
  EXPECT_EQ(ppu.line, 0u);
  EXPECT_EQ(ppu.cycle_remainder, 3u);
  EXPECT_EQ(ppu.tick(1, 0xFF), 0u);
  EXPECT_EQ(ppu.dot, 1u);
  EXPECT_EQ(ppu.cycle_remainder, 0u);
}

TEST(PpuTiming, FirstLineHasOneHblankAndTheNextLineMatchesLyc) {
  GbaPpu ppu;
  EXPECT_EQ(ppu.tick(1007, 1), 0u) << "one cycle short of H-blank";
  EXPECT_EQ(ppu.tick(1, 1), kHblank);
  EXPECT_EQ(ppu.dot, 252u);
  EXPECT_EQ(ppu.line, 0u);
  EXPECT_EQ(ppu.tick(224, 1), kVcount);
  EXPECT_EQ(ppu.line, 1u);
  EXPECT_EQ(ppu.vcount, 1u);
  EXPECT_EQ(ppu.dot, 0u);
  EXPECT_EQ(ppu.tick(1232, 7), kHblank) << "line 2 does not match lyc 7";
}

TEST(PpuTiming, AWholeFrameWrapsOnce) {
  GbaPpu ppu;
  // One call returns the union of all events it crosses, so a bit tells that an event happened but
  // not how often.
  const std::uint32_t ev = ppu.tick(GbaPpu::kCyclesPerFrame, 0xFF);
  EXPECT_TRUE(ev & kWrap);
  EXPECT_TRUE(ev & kVblank);
  EXPECT_TRUE(ev & kHblank);
  EXPECT_EQ(ppu.frames, 1u);
  EXPECT_EQ(ppu.line, 0u);
  EXPECT_EQ(ppu.dot, 0u);
  EXPECT_EQ(ppu.vcount, 0u);
}

TEST(PpuTiming, LineEndsReportTheirEvents) {
  struct Case {
    std::uint32_t line;
    std::uint16_t lyc;
    std::uint32_t expected;
    std::uint32_t next_line;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {159, 0, kVblank, 160, 0},
      {159, 160, kVblank | kVcount, 160, 0},
      {227, 0, kWrap | kVcount, 0, 1},  // the wrap is not a V-blank
      {227, 228, kWrap, 0, 1},
      {10, 11, kVcount, 11, 0},
      {160, 0, 0, 161, 0},  // inside V-blank nothing starts again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << c.line << " lyc " << c.lyc);
    GbaPpu ppu;
    ppu.line = c.line;
    ppu.vcount = static_cast<std::uint16_t>(c.line);
    // Dot 307 is the last of a line's 308, so the four cycles below end the line exactly.
    ppu.dot = 307;
    EXPECT_EQ(ppu.tick(4, c.lyc), c.expected);
    EXPECT_EQ(ppu.line, c.next_line);
    EXPECT_EQ(ppu.vcount, c.next_line);
    EXPECT_EQ(ppu.dot, 0u);
    EXPECT_EQ(ppu.frames, c.frames);
  }
}

TEST(PpuTiming, DistanceToTheNextEvent) {
  struct Case {
    std::uint32_t dot, remainder, expected;
  };
  // Before dot 252 the distance is (252 - dot) * 4 - remainder, from there on (308 - dot) * 4 -
  // remainder. Dot 100 with 2 cycles kept gives 152 * 4 - 2 = 606.
  const Case cases[] = {
      {0, 0, 1008}, {0, 3, 1005},  {100, 2, 606}, {251, 0, 4},
      {251, 3, 1},  {252, 0, 224}, {307, 0, 4},   {307, 3, 1},
  };
  for (const Case& c : cases) {
    GbaPpu ppu;
    ppu.dot = c.dot;
    ppu.cycle_remainder = c.remainder;
    EXPECT_EQ(ppu.cycles_until_next_event(), c.expected) << "dot " << c.dot << " remainder " << c.remainder;
  }
}

TEST(PpuTiming, TickingByTheDistanceCrossesOneEventAtATime) {
  GbaPpu ppu;
  std::uint64_t cycles = 0;
  unsigned hblanks = 0;
  unsigned vblanks = 0;
  unsigned line_starts = 0;
  while (ppu.frames == 0) {
    const std::uint32_t step = ppu.cycles_until_next_event();
    cycles += step;
    const std::uint32_t ev = ppu.tick(step, 0xFF);
    // Steps alternate between 1008 cycles to H-blank and 224 to the line's end. A step that
    // crossed both would make a scheduler draw the line too late.
    ASSERT_FALSE((ev & kHblank) && ppu.dot == 0) << "H-blank and line start in one step at cycle " << cycles;
    if (ev & kHblank) ++hblanks;
    if (ev & kVblank) {
      ++vblanks;
      EXPECT_EQ(ppu.line, 160u);
    }
    if (ppu.dot == 0) ++line_starts;
  }
  // 228 lines of 1232 cycles make 280896. H-blank also comes on the lines inside V-blank, hence
  // 228 of them and not 160.
  EXPECT_EQ(cycles, GbaPpu::kCyclesPerFrame);
  EXPECT_EQ(hblanks, 228u);
  EXPECT_EQ(vblanks, 1u);
  EXPECT_EQ(line_starts, 228u);
}

// The unit jumps over whole stretches of dots; stepping it dot by dot must
// give the same events at the same moments.
TEST(PpuTiming, LargeTicksMatchDotByDotStepping) {
  const unsigned seed = 20240611;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint32_t> size(0, 3000);
  GbaPpu big;
  GbaPpu small;
  for (int i = 0; i < 2000; ++i) {
    // Sizes up to 3000 cross at most a few lines, so every 97th call adds a whole frame to
    // exercise the wrap. A size of 0 must report nothing, even while the current line equals lyc.
    const std::uint32_t n = i % 97 == 0 ? GbaPpu::kCyclesPerFrame + size(rng) : size(rng);
    const std::uint16_t lyc = static_cast<std::uint16_t>(rng() % 230);
    const std::uint32_t ev = big.tick(n, lyc);
    std::uint32_t expected = 0;
    for (std::uint32_t c = 0; c < n; ++c) expected |= small.tick(1, lyc);
    ASSERT_EQ(ev, expected) << "call " << i << " of " << n << " cycles";
    ASSERT_EQ(big.line, small.line);
    ASSERT_EQ(big.dot, small.dot);
    ASSERT_EQ(big.cycle_remainder, small.cycle_remainder);
    ASSERT_EQ(big.frames, small.frames);
  }
}

TEST(PpuTiming, ADotPastTheLineEndStillEndsTheLine) {
  // Only a direct write of the field can put the dot there; the line must
  // still end so that the next H-blank comes.
  GbaPpu ppu;
  ppu.dot = 400;
  ppu.line = 5;
  ppu.tick(4, 0xFF);
  EXPECT_EQ(ppu.line, 6u);
  EXPECT_EQ(ppu.dot, 0u);
}

// A bitmap scene whose reference point steps by PB and PD, drawn frame by
// frame; `write` changes the registers just before a given line.
class AffineScene {
 public:
  gba::scenes::RasterScene scene = korvane::test::source_coded_bitmap();
  GbaPpu ppu;
  std::vector<std::uint8_t> frame;

  void run_frame(const std::function<void(unsigned)>& before_line = {}) {
    korvane::test::run_frames(ppu, scene, 1, before_line);
    frame.assign(ppu.latched_framebuffer(), ppu.latched_framebuffer() + GbaPpu::kConsoleImageBytes);
  }
  SourcePoint at(unsigned x, unsigned line) const { return source_at(frame.data() + (line * 240 + x) * 3); }
};

TEST(PpuAffineLatch, PointStepsFromTheValueLatchedAtLineZero) {
  AffineScene s;
  s.scene.set_affine(2, 256, 256, 0, 256, 0, 0);  // one column right per line
  s.run_frame([&](unsigned line) {
    // Without a write being noted, a changed register stays unseen.
    if (line == 40) s.scene.set_affine(2, 256, 256, 0, 256, 100 << 8, 100 << 8);
  });
  for (unsigned line : {0u, 39u, 40u, 41u, 159u}) {
    EXPECT_EQ(s.at(0, line), (SourcePoint{line, line & 31})) << "line " << line;
  }
}

TEST(PpuAffineLatch, Bg2xWriteMidFrameTakesEffectOnTheNextLine) {
  AffineScene s;
  s.scene.set_affine(2, 256, 256, 0, 256, 0, 0);
  s.run_frame([&](unsigned line) {
    if (line == 80) {
      s.scene.set_io32(0x28, 20 << 8);
      s.ppu.note_affine_reference_write(2, false);
    }
  });
  EXPECT_EQ(s.at(0, 79), (SourcePoint{79, 79 & 31}));
  EXPECT_EQ(s.at(0, 80), (SourcePoint{80, 20})) << "x from the register, y still stepping";
  EXPECT_EQ(s.at(0, 81), (SourcePoint{81, 21}));
  EXPECT_EQ(s.at(5, 81), (SourcePoint{81, 26}));

  // The next frame latches the register as it stands at line 0.
  s.run_frame();
  EXPECT_EQ(s.at(0, 0), (SourcePoint{0, 20}));
  EXPECT_EQ(s.at(0, 10), (SourcePoint{10, 30}));
}

TEST(PpuAffineLatch, Bg2yWriteRestartsTheRowFromTheRegister) {
  AffineScene s;
  s.run_frame([&](unsigned line) {
    if (line == 50) {
      s.scene.set_io32(0x2C, 3 << 8);
      s.ppu.note_affine_reference_write(2, true);
    }
  });
  EXPECT_EQ(s.at(7, 49), (SourcePoint{49, 7}));
  // The reloaded point is taken as the start of this very line. Adding 50 lines of PD to it would
  // show row 53.
  EXPECT_EQ(s.at(7, 50), (SourcePoint{3, 7})) << "not register + line * PD";
  EXPECT_EQ(s.at(7, 51), (SourcePoint{4, 7}));
}

TEST(PpuAffineLatch, EachBackgroundKeepsItsOwnPointWithoutDrawing) {
  // Lines are not drawn but the points still step: the latch runs even with
  // rasterization off.
  gba::scenes::RasterScene scene;
  scene.set_affine(2, 256, 3, 0, 5, 100, 200);
  scene.set_affine(3, 256, -7, 0, 11, -1000, 0x07FFFFFF);  // 0x07FFFFFF: the largest 28-bit point
  GbaPpu ppu;
  ppu.set_rasterization_enabled(false);
  auto draw = [&](unsigned line) {
    ppu.render_scanline(line, scene.dispcnt, scene.io.data(), scene.vram.data(), scene.oam.data(),
                        scene.palette.data());
  };
  for (unsigned line = 0; line < 4; ++line) draw(line);
  EXPECT_EQ(ppu.affine[0].x, 100 + 4 * 3);
  EXPECT_EQ(ppu.affine[0].y, 200 + 4 * 5);
  EXPECT_EQ(ppu.affine[1].x, -1000 - 4 * 7);
  // The stepped point may exceed the 28-bit range of the register; it is not wrapped back.
  EXPECT_EQ(ppu.affine[1].y, 0x07FFFFFF + 4 * 11);

  scene.set_io32(0x3C, 0x0FFFFFFF);  // -1 in 28 bits
  scene.set_io32(0x28, 0);
  ppu.note_affine_reference_write(3, true);
  ppu.note_affine_reference_write(1, true);  // no reference point: ignored
  ppu.note_affine_reference_write(4, false);
  draw(4);
  EXPECT_EQ(ppu.affine[1].y, -1 + 11) << "BG3Y reloaded, sign-extended from 28 bits";
  EXPECT_EQ(ppu.affine[1].x, -1000 - 5 * 7);
  EXPECT_EQ(ppu.affine[0].x, 100 + 5 * 3) << "BG2X was not written";
  EXPECT_FALSE(ppu.affine[1].reload_y);

  draw(0);
  EXPECT_EQ(ppu.affine[0].x, 3) << "line 0 latches the register";
}

TEST(PpuAffineLatch, PresentationScanlineContinuesFromTheSourcesPoints) {
  AffineScene s;
  s.scene.set_affine(2, 256, 256, 0, 256, 0, 0);
  GbaPpu view;
  view.set_view_margins(8, 8, 0, 0);
  s.run_frame([&](unsigned line) {
    if (line == 60) {
      // The source's own points are at line 60; the register now says
      // something else entirely.
      s.scene.set_io32(0x28, 50 << 8);
      view.render_presentation_scanline(s.ppu, line, s.scene.dispcnt, s.scene.io.data(), s.scene.vram.data(),
                                        s.scene.oam.data(), s.scene.palette.data());
    }
  });
  // The margins widen a row to 8 + 240 + 8 = 256 pixels, so the console's own columns are 8 to 247
  // of the view.
  const std::uint8_t* row = view.working_frame.data() + 60 * 256 * 3;
  EXPECT_EQ(source_at(row + 8 * 3), (SourcePoint{60, 60 & 31}));
  EXPECT_EQ(std::vector<std::uint8_t>(row + 8 * 3, row + 248 * 3),
            std::vector<std::uint8_t>(s.frame.begin() + 60 * 720, s.frame.begin() + 61 * 720));
}

}  // namespace
