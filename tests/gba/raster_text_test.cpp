// RasterText: the two forms of the text layer step. Where the processor has
// AVX-512, draw_text_background finds the open columns and places the
// pixels sixty-four columns at a time, a map row of one entry throughout
// over every column; the groups of eight that every processor takes must
// leave the same slots and states.
// Each case draws one text layer into a line whose columns already hold a
// mix of empty, half-filled and closed states, with or without a window
// mask, and compares every slot, state byte and the slack past the line.
// Most maps repeat one entry (flips and banks included), so that the
// uniform rows are the common case; the others hold any entries.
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

TEST(RasterText, RowsOfOneTileLeaveTheSameSlotsOverEveryColumnAsByGroups) {
  constexpr uint64_t kSeed = 0x74657874'726F7773ull;
  std::printf("RasterText: seed 0x%llx\n", static_cast<unsigned long long>(kSeed));
  Rng rng(kSeed);
  std::vector<uint8_t> vram(gba::kVramBytes);
  std::vector<uint8_t> palette(gba::kPaletteBytes);
  std::vector<uint8_t> io(gba::kRasterIoBytes);
  constexpr unsigned kCases = 3000;
  size_t columns_drawn = 0;
  for (unsigned i = 0; i < kCases; ++i) {
    if (i % 50 == 0) {
      // Tile bytes with clear pixels often, so that rows come opaque,
      // clear and mixed.
      for (uint8_t& b : vram) {
        b = rng.chance(25) ? 0 : static_cast<uint8_t>(rng.next() & (rng.chance(30) ? 0xF0 : 0xFF));
      }
      for (uint8_t& b : palette) b = static_cast<uint8_t>(rng.next());
    }
    const unsigned bg = rng.below(4);
    const uint16_t cnt =
        static_cast<uint16_t>(rng.below(4) | rng.below(4) << 2 | (rng.chance(40) ? 0x80 : 0) |
                              rng.below(32) << 8 | rng.below(4) << 14);
    std::fill(io.begin(), io.end(), 0);
    io16(io, 0x08 + 2 * bg, cnt);
    io16(io, 0x10 + 4 * bg, static_cast<uint16_t>(rng.next()));
    io16(io, 0x12 + 4 * bg, static_cast<uint16_t>(rng.next()));
    // The map's screen blocks, up to four from the layer's base (the last
    // ones wrap to the start of VRAM's map area as the addresses do), of
    // one entry throughout or of any.
    // The others keep to one 16-colour bank half the time, as maps mostly
    // do.
    const uint32_t screen_base = ((cnt >> 8) & 31) * 0x800u;
    const bool uniform = rng.chance(70);
    const bool one_bank = rng.chance(50);
    const uint16_t entry = static_cast<uint16_t>(rng.next());
    for (uint32_t at = screen_base; at < screen_base + 4 * 0x800 && at + 1 < gba::kVramBytes; at += 2) {
      const uint16_t any = static_cast<uint16_t>(rng.next());
      const uint16_t e = uniform    ? entry
                         : one_bank ? static_cast<uint16_t>((any & 0x0FFF) | (entry & 0xF000))
                                    : any;
      vram[at] = static_cast<uint8_t>(e);
      vram[at + 1] = static_cast<uint8_t>(e >> 8);
    }

    const int columns = rng.chance(50) ? gba::kScreenWidth : rng.range(1, gba::kMaxViewColumns);
    const int origin_x = rng.chance(50) ? 0 : rng.range(-600, 600);
    const unsigned line = rng.below(160);
    const bool windowed = rng.chance(50);
    const bool alpha = rng.chance(50);
    const uint16_t bldcnt = static_cast<uint16_t>(rng.next() & 0x3FFF);

    // Runs of one state, as the layers in front leave them, and random
    // slots that the layer must keep or replace alike in both forms. Past
    // the target, the columns of a wider line or the slack.
    Line a;
    for (int c = 0; c < Line::kLength;) {
      const int run = rng.range(1, 40);
      const uint8_t st = static_cast<uint8_t>(rng.chance(50) ? 0 : rng.below(3));
      for (int k = 0; k < run && c < Line::kLength; ++k, ++c) a.state[static_cast<size_t>(c)] = st;
    }
    if (rng.chance(50))
      std::fill(a.state.begin() + columns, a.state.end(), gba::render_internal::kColumnDone);
    for (int c = 0; c < Line::kLength;) {
      const int run = rng.range(1, 60);
      const uint8_t m =
          windowed ? static_cast<uint8_t>(rng.chance(30) ? 0x3F : rng.below(64)) : uint8_t{0x3F};
      for (int k = 0; k < run && c < Line::kLength; ++k, ++c) a.mask[static_cast<size_t>(c)] = m;
    }
    for (int c = 0; c < Line::kLength; ++c) {
      a.top[static_cast<size_t>(c)] = static_cast<SlotPixel>(rng.next());
      a.second[static_cast<size_t>(c)] = static_cast<SlotPixel>(rng.next());
    }
    Line b = a;
    gba::render_internal::draw_text_background(bg, line, io.data(), vram.data(), palette.data(),
                                               a.target(columns, origin_x, bldcnt, alpha, windowed));
    gba::render_internal::draw_text_background_by_groups(
        bg, line, io.data(), vram.data(), palette.data(),
        b.target(columns, origin_x, bldcnt, alpha, windowed));
    columns_drawn += static_cast<size_t>(columns);
    for (int c = 0; c < Line::kLength; ++c) {
      const size_t at = static_cast<size_t>(c);
      ASSERT_TRUE(a.state[at] == b.state[at] && a.top[at] == b.top[at] && a.second[at] == b.second[at])
          << "case " << i << ", column " << c << " of " << columns << ": BG" << bg << " cnt 0x" << std::hex
          << cnt
          << (uniform    ? ", one entry 0x"
              : one_bank ? ", entries of one bank as 0x"
                         : ", any entries, first 0x")
          << entry << std::dec << ", line " << line << ", origin " << origin_x
          << (windowed ? ", windowed" : "") << ": state " << int{a.state[at]} << " top 0x" << std::hex
          << a.top[at] << " second 0x" << a.second[at] << " instead of state " << std::dec << int{b.state[at]}
          << " top 0x" << std::hex << b.top[at] << " second 0x" << b.second[at];
    }
  }
  std::printf("RasterText: %u lines, %zu columns, every slot the same\n", kCases, columns_drawn);
}

}  // namespace
