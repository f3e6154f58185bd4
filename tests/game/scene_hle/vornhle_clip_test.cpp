// The segment clip (view transform with the per-frame vertex cache,
// rejection, the near plane, the narrowing of the column window) and the
// side-plane clip.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hle_fixture.h"

namespace {

using hle_test::hle;
using hle_test::placed;
using hle_test::standard_level;
using vornsynth::WallLevel;
using vornsynth::WallMemory;

struct ClipResult {
  std::uint32_t result;
  vornhle::Piece piece;
  std::int32_t left, right;
};

ClipResult clip(WallMemory& m, std::int32_t left = -1, std::int32_t right = 120, int segment = 0) {
  ClipResult r{};
  std::uint32_t l = static_cast<std::uint32_t>(left), rt = static_cast<std::uint32_t>(right);
  r.result = hle(m).clip(r.piece, m.segment(segment), l, rt);
  r.left = static_cast<std::int32_t>(l);
  r.right = static_cast<std::int32_t>(rt);
  return r;
}

void cache_vertex(WallMemory& m, int index, std::int32_t x, std::int32_t z, std::int32_t p,
                  std::uint16_t stamp) {
  const std::uint32_t v = m.vertex(index);
  m.put32(v + 4, static_cast<std::uint32_t>(x));
  m.put32(v + 8, static_cast<std::uint32_t>(z));
  m.put32(v + 12, static_cast<std::uint32_t>(p));
  m.put16(v + 16, stamp);
}

TEST(VornHleClip, CurrentVerticesComeFromTheCacheAndOnlyTheStampOfAIsWritten) {
  WallMemory m = placed(standard_level());
  cache_vertex(m, 0, -1000, 0x1100, -900, 1);
  cache_vertex(m, 1, 1000, 0x1100, 900, 1);
  m.put16(m.vertex(0) + 18, 0xBEEF);  // A's stamp is stored as a whole word
  WallMemory e = m;
  const ClipResult r = clip(m);
  e.put16(e.vertex(0) + 18, 0);
  EXPECT_SAME_MEMORY(e, m);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(static_cast<std::int32_t>(r.piece.xa), -1000);
  EXPECT_EQ(r.piece.xb, 1000u);
  EXPECT_EQ(r.piece.za, 0x1100u);
  EXPECT_EQ(r.piece.zb, 0x1100u);
  EXPECT_EQ(static_cast<std::int32_t>(r.piece.pa), -900);
  EXPECT_EQ(r.piece.pb, 900u);
  EXPECT_EQ(r.piece.ta, 0u);
  EXPECT_EQ(r.piece.tb, 128u);
  // Columns -57 and 56 from the centre: the wall covers 3 .. 116.
  EXPECT_EQ(r.left, 1);
  EXPECT_EQ(r.right, 118);

  // A stamp above 0xFFFF never matches a halfword: both vertices are
  // transformed again.
  m.put32(0x0300264C, 0x10001);
  const ClipResult again = clip(m);
  EXPECT_EQ(again.result, 0u);
  EXPECT_EQ(static_cast<std::int32_t>(again.piece.xa), -1024);
  EXPECT_EQ(m.get32(m.vertex(0) + 16), 0x10001u);
  EXPECT_EQ(m.get16(m.vertex(1) + 16), 1);
}

TEST(VornHleClip, BothEndsNearRejectAfterTheDepthsAndBeforeAnythingElse) {
  WallLevel level = standard_level();
  level.vertices = {{-1, 1}, {1, 1}};  // depth 256 at both ends
  for (bool a_current : {false, true}) {
    SCOPED_TRACE(a_current);
    WallMemory m = placed(level);
    if (a_current) cache_vertex(m, 0, -77, 0x100, 5, 1);
    WallMemory e = m;
    EXPECT_EQ(clip(m).result, 1u);
    if (!a_current) e.put32(e.vertex(0) + 8, 256);
    e.put32(e.vertex(1) + 8, 256);
    EXPECT_SAME_MEMORY(e, m);
  }
}

TEST(VornHleClip, EqualVertexIndicesLeaveTheFirstViewXAtZero) {
  WallLevel level = standard_level();
  level.segments[0].a = 1;
  level.segments[0].b = 1;
  WallMemory m = placed(level);
  const ClipResult r = clip(m);
  // B's pass made the vertex current, so A's second part is skipped.
  EXPECT_EQ(r.piece.xa, 0u);
  EXPECT_EQ(r.piece.xb, 0x400u);
  EXPECT_EQ(m.get32(m.vertex(1) + 4), 0x400u);
  EXPECT_EQ(m.get32(m.vertex(1) + 12), 0x400u);
  EXPECT_EQ(m.get32(m.vertex(1) + 16), 1u);
  // Both ends project to column 64 from the centre, right of the view.
  EXPECT_EQ(r.result, 1u);
}

TEST(VornHleClip, NearPlaneMovesTheNearEndTowardsDepth0x400) {
  WallLevel level = standard_level();
  level.vertices = {{-1, 1}, {4, 16}};
  WallMemory m = placed(level);
  WallMemory e = m;
  const ClipResult r = clip(m);
  ASSERT_EQ(r.result, 0u);
  // q = div(0x300 << 12, 0xF00) = 819 (0.2 in 4.12): depth 256 + 767,
  // view x -256 + 255, texture column 25 of 128; then the projection of
  // (-1, 1023) rounds down to -5.
  EXPECT_EQ(r.piece.za, 1023u);
  EXPECT_EQ(r.piece.zb, 4096u);
  EXPECT_EQ(static_cast<std::int32_t>(r.piece.xa), -1);
  EXPECT_EQ(r.piece.xb, 1024u);
  EXPECT_EQ(r.piece.ta, 25u);
  EXPECT_EQ(r.piece.tb, 128u);
  EXPECT_EQ(static_cast<std::int32_t>(r.piece.pa), -5);
  EXPECT_EQ(r.piece.pb, 1024u);
  // The wall starts at column 59, so the window's left bound moves to 57.
  EXPECT_EQ(r.left, 57);
  EXPECT_EQ(r.right, 120);
  // A is near: its depth, view x and stamp are written, not its projection.
  const std::uint32_t a = e.vertex(0), b = e.vertex(1);
  e.put32(a + 4, 0xFFFFFF00);
  e.put32(a + 8, 256);
  e.put32(a + 16, 1);
  e.put32(b + 4, 1024);
  e.put32(b + 8, 4096);
  e.put32(b + 12, 1024);
  e.put16(b + 16, 1);
  e.put32(0x03003338, 1023);
  e.put32(0x0300333C, 0xFFFFFFFF);
  e.put32(0x03003340, vornsynth::reciprocal_entry(2046));
  e.put32(0x03003344, 512);
  EXPECT_SAME_MEMORY(e, m);

  // Two ends at the same near depth cannot be moved: the clipped depth
  // stays at 0x100 and the wall is rejected.
  WallMemory n = placed(standard_level());
  cache_vertex(n, 0, -100, 0x100, 0, 1);
  cache_vertex(n, 1, 100, 0x100, 0, 1);
  EXPECT_EQ(clip(n).result, 1u);
}

TEST(VornHleClip, RejectionPlanesAndDepth) {
  struct Case {
    const char* name;
    std::int16_t ax, ay, bx, by;
    std::uint32_t result;
  };
  const Case cases[] = {
      {"left of the view", -20, 16, -10, 16, 1},
      {"right of the view", 10, 16, 20, 16, 1},
      {"across the view", -20, 16, 20, 16, 0},
      {"behind the camera", -4, -16, 4, -16, 1},
      {"just right of the right plane at both ends", 5, 16, 10, 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallLevel level = standard_level();
    level.vertices = {{c.ax, c.ay}, {c.bx, c.by}};
    WallMemory m = placed(level);
    EXPECT_EQ(clip(m).result, c.result);
  }
}

TEST(VornHleClip, WindowNarrowsToTheOpenColumns) {
  // The standard wall covers columns -4 .. 124 after centring, so the
  // solid flags alone decide.
  struct Case {
    const char* name;
    std::vector<int> closed;
    std::int32_t left, right;
    std::uint32_t result;
    std::int32_t new_left, new_right;
  };
  std::vector<int> all(120);
  for (int c = 0; c < 120; ++c) all[static_cast<std::size_t>(c)] = c;
  std::vector<int> edges;
  for (int c = 0; c < 10; ++c) edges.push_back(c);
  for (int c = 110; c < 120; ++c) edges.push_back(c);
  const Case cases[] = {
      {"all open: first open column 0 gives -1, last open column 119 gives 120", {}, -1, 120, 0, -1, 120},
      {"first open column 1", {0}, -1, 120, 0, -1, 120},
      {"first open column 2", {0, 1}, -1, 120, 0, 0, 120},
      {"last open column 118", {119}, -1, 120, 0, -1, 120},
      {"last open column 117", {118, 119}, -1, 120, 0, -1, 119},
      {"open 10 .. 109", edges, -1, 120, 0, 8, 111},
      {"a narrower window", {}, 30, 50, 0, 29, 51},
      {"no open column", all, -1, 120, 1, -1, 120},
      {"no open column in a narrower window", all, 10, 50, 1, 10, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallMemory m = placed(standard_level());
    for (int column : c.closed) m.put8(vornsynth::kWallSolidFlags + static_cast<std::uint32_t>(column), 1);
    const ClipResult r = clip(m, c.left, c.right);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.left, c.new_left);
    EXPECT_EQ(r.right, c.new_right);
  }
}

TEST(VornHleClip, SidePlanesUseTheSlopesFromBeforeEitherClip) {
  // Both ends outside the side planes ((x x 60) >> 4 beyond z): kA = -1920
  // and kB = 1920 at depth 0x400. The left clip moves A to x -274; the right
  // plane must still use kA = -1920 (a kA taken from the clipped A, -1028,
  // would put B at x 274 instead of 329).
  WallMemory m;
  vornhle::Piece p{0xFFFFFE00, 0x200, 0x400, 0x400, 0, 64, 0, 0};
  EXPECT_EQ(hle(m).side_clip(p), 0u);
  EXPECT_EQ(p.za, 1024u);
  EXPECT_EQ(static_cast<std::int32_t>(p.xa), -274);
  EXPECT_EQ(p.ta, 14u);
  EXPECT_EQ(static_cast<std::int32_t>(p.pa), -1096);
  EXPECT_EQ(p.zb, 1024u);
  EXPECT_EQ(p.xb, 329u);
  EXPECT_EQ(p.tb, 53u);
  EXPECT_EQ(p.pb, 1316u);

  // Ends that meet the plane at the same slope are left as they are.
  vornhle::Piece parallel{0xFFFFFE00, 0xFFFFFE00, 0x400, 0x400, 1, 2, 3, 4};
  const vornhle::Piece before = parallel;
  EXPECT_EQ(hle(m).side_clip(parallel), 0u);
  EXPECT_EQ(parallel.xa, before.xa);
  EXPECT_EQ(parallel.za, before.za);
  EXPECT_EQ(parallel.pa, before.pa);
  EXPECT_EQ(parallel.pb, before.pb);
}

}  // namespace
