// RasterAffine: the forms of the affine layer step. Where the processor
// has the table lookups, draw_affine_background picks them up for steps of
// which a group of sixteen or eight columns meets at most four map cells
// (2 x 2, or four of one row), and gathers for larger steps; the reads per
// pixel that every processor takes must leave the same slots and states.
// Each case draws one affine layer into a line whose columns already hold
// a mix of empty, half-filled and closed states, with or without a window
// mask, and compares every slot, state byte and the slack past the line:
// the lookups skip closed and window-disabled groups and place runs of two
// and four empty groups at once, and these must leave what the group by
// group reads leave.
// The steps come from a table that sits on both sides of every limit, the
// reference points near the map's edges, so that rows crossing a cell
// edge, the wrap at the map's edge and columns leaving the map all occur.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "gba/raster_test_line.h"
#include "gba/seeded_rng.h"
#include "gba/video/gba_ppu_render.h"
#include "gba/video/gba_ppu_render_internal.h"

namespace {

using gba::SlotPixel;

using Rng = gba::scenes::SeededRng;

using Line = gba::scenes::TestLine;
using gba::scenes::io16;

TEST(RasterAffine, TableLookupsLeaveTheSameSlotsAsReadsPerPixel) {
  constexpr uint64_t kSeed = 0x61666669'6E653032ull;
  std::printf("RasterAffine: seed 0x%llx\n", static_cast<unsigned long long>(kSeed));
  Rng rng(kSeed);
  // Both sides of the limits of sixteen and of eight columns per two
  // cells and per four cells of one row, a rotated floor's and the scenes'
  // steps, and ones past all of them, up to the largest, whose gathered
  // positions leave the map many times over along a line.
  const int16_t steps[] = {0,    1,    -1,   44,   -44,   88,   -88,   120,   -120,  135,  -135,
                           136,  -136, 137,  -137, 241,   -241, 255,   256,   -256,  257,  291,
                           292,  -292, 293,  -293, 409,   -409, 410,   -410,  600,   -600, 877,
                           -877, 878,  -878, 1500, -1500, 4096, -4096, 32767, -32768};
  auto step = [&] {
    return rng.chance(85) ? steps[rng.below(std::size(steps))] : static_cast<int16_t>(rng.range(-900, 900));
  };

  std::vector<uint8_t> vram(gba::kVramBytes);
  std::vector<uint8_t> palette(gba::kPaletteBytes);
  std::vector<uint8_t> io(gba::kRasterIoBytes);
  constexpr unsigned kCases = 3000;
  size_t columns_drawn = 0;
  for (unsigned i = 0; i < kCases; ++i) {
    if (i % 100 == 0) {
      // Tile bytes zero (transparent) often, so that groups come opaque,
      // clear and mixed; map bytes any tile. Some fills keep to the first
      // half of the palette, whose colours the lookups find with half the
      // work.
      const uint8_t index_mask = rng.chance(30) ? 0x7F : 0xFF;
      for (uint8_t& b : vram) b = rng.chance(30) ? 0 : static_cast<uint8_t>(rng.next() & index_mask);
      for (uint8_t& b : palette) b = static_cast<uint8_t>(rng.next());
    }
    const unsigned bg = 2 + rng.below(2);
    const unsigned size_bits = rng.below(4);
    const int size = 128 << size_bits;
    const bool wrap = rng.chance(50);
    const uint16_t cnt = static_cast<uint16_t>(rng.below(4) | rng.below(4) << 2 | rng.below(32) << 8 |
                                               (wrap ? 0x2000 : 0) | size_bits << 14);
    std::fill(io.begin(), io.end(), 0);
    io16(io, 0x08 + 2 * bg, cnt);
    const unsigned block = 0x20 + (bg - 2) * 0x10;
    const int16_t pa = step();
    // PC 0 often: a line along one map row.
    const int16_t pc = rng.chance(30) ? int16_t{0} : step();
    io16(io, block, static_cast<uint16_t>(pa));
    io16(io, block + 2, static_cast<uint16_t>(step()));
    io16(io, block + 4, static_cast<uint16_t>(pc));
    io16(io, block + 6, static_cast<uint16_t>(step()));
    // Reference points near the map's edges (either side) or anywhere.
    auto reference = [&] {
      const int near = rng.chance(50) ? 0 : size * 256;
      const int32_t v = rng.chance(70) ? near + rng.range(-24 * 256, 24 * 256) : rng.range(-8 << 20, 8 << 20);
      return static_cast<uint32_t>(v) & 0x0FFFFFFF;
    };
    const uint32_t x = reference();
    const uint32_t y = reference();
    io16(io, block + 8, static_cast<uint16_t>(x));
    io16(io, block + 10, static_cast<uint16_t>(x >> 16));
    io16(io, block + 12, static_cast<uint16_t>(y));
    io16(io, block + 14, static_cast<uint16_t>(y >> 16));

    const int columns = rng.chance(50) ? gba::kScreenWidth : rng.range(1, gba::kMaxViewColumns);
    const int origin_x = rng.chance(50) ? 0 : rng.range(-600, 600);
    const unsigned line = rng.below(160);
    const bool windowed = rng.chance(40);
    const bool alpha = rng.chance(50);
    const uint16_t bldcnt = static_cast<uint16_t>(rng.next() & 0x3FFF);

    // Runs of one state, as the layers in front leave them, and random
    // slots that the layer must keep or replace alike in both forms.
    Line a;
    for (int c = 0; c < columns;) {
      const int run = rng.range(1, 40);
      const uint8_t st = static_cast<uint8_t>(rng.chance(50) ? 0 : rng.below(3));
      for (int k = 0; k < run && c < columns; ++k, ++c) a.state[static_cast<size_t>(c)] = st;
    }
    std::fill(a.state.begin() + columns, a.state.end(), gba::render_internal::kColumnDone);
    for (int c = 0; c < Line::kLength; ++c) {
      a.top[static_cast<size_t>(c)] = static_cast<SlotPixel>(rng.next());
      a.second[static_cast<size_t>(c)] = static_cast<SlotPixel>(rng.next());
      a.mask[static_cast<size_t>(c)] = c >= columns ? 0
                                       : windowed
                                           ? static_cast<uint8_t>(rng.chance(30) ? 0x3F : rng.below(64))
                                           : 0x3F;
    }
    Line b = a;
    gba::render_internal::draw_affine_background(bg, line, io.data(), vram.data(), palette.data(),
                                                 a.target(columns, origin_x, bldcnt, alpha, windowed));
    gba::render_internal::draw_affine_background_by_reads(
        bg, line, io.data(), vram.data(), palette.data(),
        b.target(columns, origin_x, bldcnt, alpha, windowed));
    columns_drawn += static_cast<size_t>(columns);
    for (int c = 0; c < Line::kLength; ++c) {
      const size_t at = static_cast<size_t>(c);
      ASSERT_TRUE(a.state[at] == b.state[at] && a.top[at] == b.top[at] && a.second[at] == b.second[at])
          << "case " << i << ", column " << c << " of " << columns << ": BG" << bg << " size " << size
          << (wrap ? " wrapping" : "") << ", pa " << pa << " pc " << pc << ", line " << line << ", origin "
          << origin_x << (windowed ? ", windowed" : "") << ": state " << int{a.state[at]} << " top 0x"
          << std::hex << a.top[at] << " second 0x" << a.second[at] << " instead of state " << std::dec
          << int{b.state[at]} << " top 0x" << std::hex << b.top[at] << " second 0x" << b.second[at];
    }
  }
  std::printf("RasterAffine: %u lines, %zu columns, every slot the same\n", kCases, columns_drawn);
}

}  // namespace
