// The routine's guest memory rule, `supported`, and the driver: what it
// writes for a wall, its early rejections, the wall's heights and
// textures, and the splitting into pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hle_fixture.h"

namespace {

using hle_test::hle;
using hle_test::kMark;
using hle_test::placed;
using hle_test::standard_level;
using hle_test::two_sided_level;
using vornsynth::WallLevel;
using vornsynth::WallMemory;

TEST(VornHleDriver, MemoryRuleMasksWrapsAndBoundsEveryAccess) {
  WallMemory m;
  for (std::uint32_t i = 0; i < 4; ++i) {
    m.ewram[0x3FFFC + i] = static_cast<std::uint8_t>(0xA0 + i);
    m.ewram[i] = static_cast<std::uint8_t>(0xB0 + i);
    m.iwram[0x7FFC + i] = static_cast<std::uint8_t>(0xC0 + i);
    m.iwram[i] = static_cast<std::uint8_t>(0xD0 + i);
  }
  std::vector<std::uint8_t> rom(0x100);
  for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<std::uint8_t>(i);
  const vornhle::Reader g(m.iwram.data(), m.ewram.data(), rom.data(), rom.size());
  struct Case {
    const char* name;
    std::uint32_t address;
    int width;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"EWRAM word at 0x3FFFE wraps to 0x0", 0x0203FFFE, 4, 0xB1B0A3A2},
      {"EWRAM halfword at 0x3FFFF", 0x0203FFFF, 2, 0xB0A3},
      {"EWRAM mirror", 0x02FC0000, 4, 0xB3B2B1B0},
      {"IWRAM word at 0x7FFD", 0x03007FFD, 4, 0xD0C3C2C1},
      {"IWRAM mirror", 0x03FF8000, 1, 0xD0},
      {"ROM word at size - 4", 0x080000FC, 4, 0xFFFEFDFC},
      {"ROM word past the size", 0x080000FD, 4, 0},
      {"ROM byte within the size but its word past it", 0x080000FE, 1, 0},
      {"ROM mirror at 0x0A000000", 0x0A000004, 2, 0x0504},
      {"ROM mirror at 0x0C000000", 0x0C000008, 1, 8},
      {"0x0D maps above 16 MiB, past the image", 0x0D000008, 1, 0},
      {"0x0E is not ROM", 0x0E000000, 4, 0},
      {"BIOS", 0x00000000, 4, 0},
      {"I/O", 0x04000000, 4, 0},
      {"VRAM", 0x06000000, 4, 0},
      {"top of the address space", 0xFFFFFFFF, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t got = c.width == 1   ? g.u8(c.address)
                              : c.width == 2 ? g.u16(c.address)
                                             : g.word(c.address);
    EXPECT_EQ(got, c.value);
  }
  EXPECT_EQ(g.s8(0x0203FFFC), 0xFFFFFFA0u);
  EXPECT_EQ(g.s16(0x0203FFFF), 0xFFFFB0A3u);
  EXPECT_EQ(g.ptr(0x080000FC), rom.data() + 0xFC);
  EXPECT_EQ(g.ptr(0x080000FD), nullptr);

  // Writes wrap the same way; the ROM region and unmapped addresses take
  // nothing.
  WallMemory expected = m;
  vornhle::Hle h(m.iwram.data(), m.ewram.data(), rom.data(), rom.size());
  const std::vector<std::uint8_t> rom_before = rom;
  h.put32(0x0203FFFF, 0x44332211);
  expected.ewram[0x3FFFF] = 0x11;
  expected.ewram[0] = 0x22;
  expected.ewram[1] = 0x33;
  expected.ewram[2] = 0x44;
  h.put16(0x03007FFF, 0x6655);
  expected.iwram[0x7FFF] = 0x55;
  expected.iwram[0] = 0x66;
  h.put32(0x08000000, 0xFFFFFFFF);
  h.put8(0x0C000010, 0xFF);
  h.put32(0x05000000, 0xFFFFFFFF);
  h.put32(0x00000010, 0xFFFFFFFF);
  EXPECT_SAME_MEMORY(expected, m);
  EXPECT_EQ(rom, rom_before);

  // A region given as null reads 0 and takes no write.
  vornhle::Hle none(nullptr, nullptr, nullptr, 0x100);
  EXPECT_EQ(none.word(0x02000000), 0u);
  EXPECT_EQ(none.word(0x03000000), 0u);
  EXPECT_EQ(none.word(0x08000000), 0u);
  none.put32(0x03000000, 1);
}

TEST(VornHleDriver, SupportedNeedsTheLevelWordsAndAMiddleTexture) {
  struct Case {
    const char* name;
    std::uint32_t address;  // 0: no change
    std::uint32_t value;
    std::uint16_t flags;
    std::int16_t middle;
    bool expected;
  };
  const Case cases[] = {
      {"a wall with a middle texture", 0, 0, 0x0001, 0, true},
      {"scene not ready", 0x030024A0, 0, 0x0001, 0, false},
      {"lines not marked seen", 0x030028DC, 1, 0x0001, 0, false},
      {"another wall handler", 0x03002834, 0x08002F53, 0x0001, 0, false},
      {"scene not active", 0x03002E84, 0, 0x0001, 0, false},
      {"one-sided without middle texture", 0, 0, 0x0001, -1, false},
      {"two-sided without middle texture", 0, 0, 0x2001, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallLevel level = standard_level();
    level.segments[0].flags = c.flags;
    level.sides[0].middle = c.middle;
    WallMemory m = placed(level);
    if (c.address) m.put32(c.address, c.value);
    EXPECT_EQ(vornhle::supported(m.iwram.data(), m.ewram.data(), m.segment(0)), c.expected);
  }

  // A two-sided segment is accepted without looking at its side: the side
  // array may even be unreadable.
  WallLevel level = standard_level();
  level.segments[0].flags = 0x2000;
  level.sides[0].middle = -1;
  WallMemory m = placed(level);
  m.put32(0x03002728, 0x0203FFFE);  // the side's middle would read 0xFFFF through the wrap
  m.put16(0x02000000, 0xFFFF);
  EXPECT_TRUE(vornhle::supported(m.iwram.data(), m.ewram.data(), m.segment(0)));
  m.put16(m.segment(0) + 14, 0x0001);
  EXPECT_FALSE(vornhle::supported(m.iwram.data(), m.ewram.data(), m.segment(0)));
  // Only EWRAM and IWRAM are seen: a segment in the ROM reads as zeros.
  EXPECT_FALSE(vornhle::supported(m.iwram.data(), m.ewram.data(), 0x08000000));
  m.put16(0x02000000, 0x0000);
  EXPECT_TRUE(vornhle::supported(m.iwram.data(), m.ewram.data(), 0x08000000));
}

TEST(VornHleDriver, StandardWallWritesItsWordsSplitsIntoEightPiecesAndClosesItsColumns) {
  WallMemory m = placed(standard_level());
  hle_test::mark_outputs(m);
  WallMemory e = m;
  EXPECT_EQ(hle_test::run(m), 0u);

  hle_test::expect_standard_clip(e);
  e.put32(0x030024C4, 0);           // side index
  e.put32(0x03002588, 0xFFFFFFFF);  // the window: every column open
  e.put32(0x0300258C, 120);
  e.put8(0x03002494, 1);  // textured
  e.put32(0x030028F0, 0);
  e.put32(0x030024A4, 0);  // one-sided: no relations, no upper or lower wall
  e.put32(0x030024A8, 0);
  e.put32(0x030024AC, 0);
  e.put32(0x030024B0, 0);
  e.put32(0x030024B8, 0);
  e.put32(0x03002E80, 1);
  e.put32(0x03002504, 0);                       // middle texture
  e.put32(0x03002578, (41 << 8) - (128 << 8));  // camera minus ceiling
  e.put32(0x0300257C, 41 << 8);                 // camera minus floor
  e.put32(0x03002580, (41 << 8) - (128 << 8));  // the opening is the front's
  e.put32(0x03002584, 41 << 8);
  e.put32(0x03002594, e.sector(0));
  e.put32(0x03002598, 0);
  e.put32(0x0300256C, 0x08020DBD);  // the textured drawer
  e.put32(0x0300250C, 63);          // texture height 64, minus 1
  e.put32(0x03002508, 0);
  e.put32(0x030024B4, 0);
  e.put16(e.line(0) + 8, 0x0400);  // seen
  e.put8(0x03002495, 0);
  // 2048 sixteenths of a column against a limit of 0x180: three halvings
  // in map space give eight pieces of 256.
  e.put32(0x03002568, 8);
  hle_test::expect_standard_passes(e);
  EXPECT_SAME_MEMORY(e, m);
}

TEST(VornHleDriver, ModeWordRejectsFlag0008BeforeAnythingElse) {
  WallLevel level = standard_level();
  level.segments[0].flags = 0x0009;
  WallMemory m = placed(level);
  m.put32(0x0300284C, 1);
  hle_test::mark_outputs(m);
  WallMemory e = m;
  EXPECT_EQ(hle_test::run(m), 1u);
  e.put32(0x03002568, 1);
  EXPECT_SAME_MEMORY(e, m);

  // Without the mode word the flag means nothing.
  m.put32(0x0300284C, 0);
  EXPECT_EQ(hle_test::run(m), 0u);
}

TEST(VornHleDriver, Flag0004RejectsEqualBackHeightsAfterTheClipWords) {
  WallLevel level = two_sided_level();
  level.segments[0].flags = 0x2005;
  level.sectors[1] = level.sectors[0];
  WallMemory m = placed(level);
  hle_test::mark_outputs(m);
  WallMemory e = m;
  EXPECT_EQ(hle_test::run(m), 1u);
  hle_test::expect_standard_clip(e);
  e.put32(0x030024C4, 0);
  e.put32(0x03002588, 0xFFFFFFFF);
  e.put32(0x0300258C, 120);
  e.put8(0x03002494, 1);
  e.put32(0x030028F0, 0);
  e.put32(0x03002568, 1);
  EXPECT_SAME_MEMORY(e, m);

  // A different back floor lets the wall through.
  m.put32(m.sector(1) + 32, 8 << 8);
  EXPECT_EQ(hle_test::run(m), 0u);
}

TEST(VornHleDriver, TwoSidedWallsSetRelationsOpeningAndUpperWall) {
  // Front: floor 0, ceiling 128; camera at 41. The back sector's heights
  // and the segment flags decide the rest.
  struct Case {
    const char* name;
    std::int32_t back_floor, back_ceiling;
    std::uint16_t flags;
    std::int16_t upper, lower;
    std::uint32_t mode;
    std::uint32_t floor_relation, ceiling_relation, upper_wall, lower_wall, flag80, equal_floors;
  };
  const Case cases[] = {
      {"step up and lower ceiling", 16, 96, 0x2001, 3, 4, 0, 0, 0, 1, 1, 0, 0},
      {"flag 0x0800 without 0x0080 drops the upper wall", 16, 96, 0x2801, 3, 4, 0, 0, 0, 0, 1, 0, 0},
      {"flag 0x0800 with 0x0080 keeps it", 16, 96, 0x2881, 3, 4, 0, 0, 0, 1, 1, 0x80, 0},
      {"no upper texture on the textured path", 16, 96, 0x2001, -1, 4, 0, 0, 0, 0, 1, 0, 0},
      {"no lower texture", 16, 96, 0x2001, 3, -1, 0, 0, 0, 1, 0, 0, 0},
      {"untextured keeps both walls", 16, 96, 0x2000, -1, -1, 0, 0, 0, 1, 1, 0, 0},
      {"back floor lower, ceiling higher", -8, 200, 0x2001, 3, 4, 0, 1, 1, 0, 0, 0, 0},
      {"back floor above the camera", 48, 200, 0x2001, 3, 4, 0, 1, 1, 0, 1, 0, 0},
      {"back ceiling below the camera", 0, 32, 0x2001, 3, 4, 0, 0, 1, 1, 0, 0, 0},
      {"equal floors in the mode", 0, 96, 0x2001, 3, 4, 1, 0, 0, 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallLevel level = two_sided_level();
    level.sectors[1].floor = c.back_floor << 8;
    level.sectors[1].ceiling = c.back_ceiling << 8;
    level.segments[0].flags = c.flags;
    level.sides[0].upper = c.upper;
    level.sides[0].lower = c.lower;
    level.sides[0].middle = 2;
    level.textures.resize(3);
    WallMemory m = placed(level);
    m.put32(0x0300284C, c.mode);
    hle_test::mark_outputs(m);
    ASSERT_EQ(hle_test::run(m), 0u);
    EXPECT_EQ(m.get32(0x030024A4), c.floor_relation);
    EXPECT_EQ(m.get32(0x030024A8), c.ceiling_relation);
    EXPECT_EQ(m.get32(0x030024AC), c.upper_wall);
    EXPECT_EQ(m.get32(0x030024B0), c.lower_wall);
    EXPECT_EQ(m.get32(0x030024B8), c.flag80);
    EXPECT_EQ(m.get32(0x030028F0), c.equal_floors);
    EXPECT_EQ(m.get32(0x03002504), 2u);  // the middle texture is still read from the side
    EXPECT_EQ(m.get32(0x03002598), m.sector(1));
    const std::uint32_t cz = 41 << 8;
    const std::uint32_t top = cz - (128u << 8), bot = cz;
    const std::uint32_t ceiling_edge = cz - static_cast<std::uint32_t>(c.back_ceiling) * 256u;
    const std::uint32_t floor_edge = cz - static_cast<std::uint32_t>(c.back_floor) * 256u;
    EXPECT_EQ(m.get32(0x03002580), vornhle::smax(top, ceiling_edge));
    EXPECT_EQ(m.get32(0x03002584), vornhle::smin(bot, floor_edge));
    EXPECT_EQ(m.get32(0x03002E80), 1u);
  }
}

TEST(VornHleDriver, SeenFlagOnlyWhileTheGameMarksLines) {
  for (std::uint32_t seen_off : {0u, 1u}) {
    SCOPED_TRACE(seen_off);
    WallLevel level = standard_level();
    level.lines[0].flags = 0x0012;
    WallMemory m = placed(level);
    m.put32(0x030028DC, seen_off);
    ASSERT_EQ(hle_test::run(m), 0u);
    EXPECT_EQ(m.get16(m.line(0) + 8), seen_off ? 0x0012 : 0x0412);
  }
}

TEST(VornHleDriver, MaskedMiddleTexturesPickTheDrawerAndTheRatio) {
  struct Case {
    const char* name;
    bool two_sided;
    std::int32_t back_floor, back_ceiling;
    std::uint16_t segment_flags, line_flags;
    std::uint32_t drawer, ratio;
    int masked_pass;      // the byte 0x03002495; 0xEE: not written
    std::uint32_t count;  // masked columns counted
  };
  const Case cases[] = {
      {"masked line not allowed keeps the textured drawer", false, 0, 0, 0x0001, 0x0000, 0x08020DBD, kMark, 0,
       0},
      {"masked line not allowed keeps the solid drawer", false, 0, 0, 0x4001, 0x0000, 0x08020E19, kMark, 0xEE,
       0},
      // The middle covers the whole opening in all 120 columns.
      {"one-sided: span 0, so the ratio is 1.0", false, 0, 0, 0x0001, 0x0004, 0x08020CF9, 0x1000, 1, 120},
      // The back ceiling lies below the camera: no middle shows.
      {"opening of 32 below the texture's 64", true, 0, 32, 0x2001, 0x0004, 0x08020CF9, 0x1000, 1, 0},
      // 64 rows over an opening of 80: div(64 x 4096, 80) = 3276 (0.8).
      {"opening of 80 above the texture's 64", true, 16, 96, 0x2001, 0x0004, 0x08020CF9, 3276, 1, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallLevel level = c.two_sided ? two_sided_level() : standard_level();
    if (c.two_sided) {
      level.sectors[1].floor = c.back_floor << 8;
      level.sectors[1].ceiling = c.back_ceiling << 8;
    }
    level.segments[0].flags = c.segment_flags;
    level.lines[0].flags = c.line_flags;
    level.textures[0].flags = 0x02;
    WallMemory m = placed(level);
    m.put32(0x03002F00, 0x123);
    hle_test::mark_outputs(m);
    ASSERT_EQ(hle_test::run(m), 0u);
    EXPECT_EQ(m.get32(0x0300256C), c.drawer);
    EXPECT_EQ(m.get32(0x030024BC), c.ratio);
    EXPECT_EQ(m.get32(0x03002508), 0u);
    EXPECT_EQ(m.get8(0x03002495), c.masked_pass);
    // The masked pass counts from 0; with nothing counted the buffer
    // offset is back where it was, else it grew by 7 per column and 13.
    EXPECT_EQ(m.get32(0x030024C0), c.drawer == 0x08020CF9 ? c.count : kMark);
    EXPECT_EQ(m.get32(0x03002F00), c.count == 0 ? 0x123u : 0x123u + 7u * c.count + 13u);
  }

  // Line flag 0x0002 puts the row origin at 0 for a masked texture.
  WallLevel level = standard_level();
  level.lines[0].flags = 0x0006;
  level.textures[0].flags = 0x02;
  level.sides[0].row = 5;
  WallMemory m = placed(level);
  ASSERT_EQ(hle_test::run(m), 0u);
  EXPECT_EQ(m.get32(0x03002508), 0u);
}

TEST(VornHleDriver, MiddleTextureRowAnimationAndScroll) {
  // Texture 0 is animated: its animation byte +2 gives texture 2 (height
  // 32); texture 5 goes back by 3 to texture 2 as well. Texture 2 scrolls
  // (flags 0x80) when its word at +12 is 0.
  struct Case {
    const char* name;
    std::int16_t middle;
    std::uint32_t word12;
    std::uint16_t line_flags;
    std::uint32_t number, mask, row;
  };
  const Case cases[] = {
      {"plain texture", 1, 0, 0x0000, 1, 15, (3 & 15) << 12},
      {"animated forwards and scrolled", 0, 0, 0x0000, 2, 31, ((3 + 5) & 31) << 12},
      {"animated backwards", 5, 0, 0x0000, 2, 31, ((3 + 5) & 31) << 12},
      {"no scroll while +12 is set", 0, 7, 0x0000, 2, 31, (3 & 31) << 12},
      // Flag 0x0010 shifts the row by floor minus ceiling: 0 - 128.
      {"shifted by the sector heights", 0, 0, 0x0010, 2, 31, ((3 - 128 + 5) & 31) << 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallLevel level = standard_level();
    level.textures.assign(6, vornsynth::WallTexture{});
    level.textures[0].flags = 0x10;
    level.textures[5].flags = 0x10;
    level.textures[1].height = 16;
    level.textures[2] = {32, c.word12, 0x80};
    level.animation = {{0, 2}, {5, -3}};
    level.scroll = 5;
    level.sides[0].middle = c.middle;
    level.sides[0].row = 3;
    level.lines[0].flags = c.line_flags;
    WallMemory m = placed(level);
    ASSERT_EQ(hle_test::run(m), 0u);
    EXPECT_EQ(m.get32(0x03002504), c.number);
    EXPECT_EQ(m.get32(0x0300250C), c.mask);
    EXPECT_EQ(m.get32(0x03002508), c.row);
  }
}

// A piece at depth z spanning `width` sixteenths, centred in a window wide
// enough that every midpoint falls inside it.
vornhle::Pieces wide_piece(std::uint32_t za, std::uint32_t zb, std::uint32_t width) {
  vornhle::Pieces pieces{};
  pieces[0].xa = 0;
  pieces[0].xb = 0x10000;
  pieces[0].za = za;
  pieces[0].zb = zb;
  pieces[0].pa = 0x3C0;
  pieces[0].pb = 0x3C0 + width;
  return pieces;
}

TEST(VornHleDriver, SplittingRespectsTheDepthLimitAndTwentyPieces) {
  // lim = ((min(zA, zB) + 0x800) >> 8)^2 >> 7, at least 0x180: 0x180 for
  // any depth up to 0x4000 or so; 544 at depth 0x10000.
  struct Case {
    std::uint32_t za, zb, width;
    bool splits;
  };
  const Case cases[] = {
      {0x400, 0x400, 0x17F, false},   {0x400, 0x400, 0x180, true},   {0x4000, 0x4000, 0x17F, false},
      {0x10000, 0x10000, 543, false}, {0x10000, 0x10000, 544, true}, {0x10000, 0x400, 0x17F, false},
      {0x10000, 0x400, 0x180, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << hle_test::hex(c.za) << " " << hle_test::hex(c.zb) << " width "
                                    << c.width);
    WallMemory m;
    m.put32(0x03002588, 0x80000000);
    m.put32(0x0300258C, 0x7FFFFFFF);
    vornhle::Pieces pieces = wide_piece(c.za, c.zb, c.width);
    const vornhle::Piece before = pieces[0];
    const int count = hle(m).split(pieces);
    if (c.splits) {
      EXPECT_GE(count, 2);
    } else {
      EXPECT_EQ(count, 1);
      EXPECT_EQ(pieces[0].pb, before.pb);
      EXPECT_EQ(pieces[0].xb, before.xb);
    }
  }

  // A piece 0x20000 sixteenths wide would need hundreds of pieces: the
  // splitting stops at 20, which still cover the piece end to end.
  WallMemory m;
  m.put32(0x03002588, 0x80000000);
  m.put32(0x0300258C, 0x7FFFFFFF);
  vornhle::Pieces pieces = wide_piece(0x1000, 0x1000, 0x20000);
  const int count = hle(m).split(pieces);
  ASSERT_EQ(count, 20);
  EXPECT_EQ(pieces[20].pb, 0u);  // the spare slot was never used
  std::uint32_t covered = 0;
  for (int k = 0; k < count; ++k)
    covered += pieces[static_cast<std::size_t>(k)].pb - pieces[static_cast<std::size_t>(k)].pa;
  EXPECT_EQ(covered, 0x20000u);

  // Through the routine: the piece count lands in 0x03002568.
  WallMemory wall = placed(standard_level());
  ASSERT_EQ(hle_test::run(wall), 0u);
  EXPECT_EQ(wall.get32(0x03002568), 8u);
}

TEST(VornHleDriver, MidpointsOutsideTheWindowDropAHalf) {
  // The window words decide: a midpoint column right of the window keeps
  // the first half, left of it the second half, and neither adds a piece.
  // Depth 0x1000 divides exactly, so position = x + 0x3C0.
  WallMemory m;
  m.put32(0x03002588, 10);
  m.put32(0x0300258C, 20);
  vornhle::Pieces pieces{};
  pieces[0] = {0xFFFFF000, 0x1000, 0x1000, 0x1000, 0, 64, 0x3C0u - 0x1000u, 0x3C0 + 0x1000};
  // Midpoints: x 0 (column 60, right: first half), -0x800 (column -68,
  // left: second half), -0x400 (column -4, left), -0x200 (column 28,
  // right), then -0x300 (column 12, inside: split into two pieces of 256,
  // both below the limit).
  ASSERT_EQ(hle(m).split(pieces), 2);
  EXPECT_EQ(pieces[0].xa, 0xFFFFFC00u);
  EXPECT_EQ(pieces[0].xb, 0xFFFFFD00u);
  EXPECT_EQ(pieces[0].pa, 0xFFFFFFC0u);  // -64
  EXPECT_EQ(pieces[0].pb, 192u);
  EXPECT_EQ(pieces[1].xa, 0xFFFFFD00u);
  EXPECT_EQ(pieces[1].xb, 0xFFFFFE00u);
  EXPECT_EQ(pieces[1].pa, 192u);
  EXPECT_EQ(pieces[1].pb, 448u);
  // Texture columns halve with the map positions: 0 .. 64 over x -0x1000 ..
  // 0x1000, so x -0x400 is column 24.
  EXPECT_EQ(pieces[0].ta, 24u);
}

}  // namespace
