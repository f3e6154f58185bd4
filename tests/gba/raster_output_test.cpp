// RasterOutput: the conversion of finished line colours to RGB888 bytes, in
// the form this processor uses and in the SSE2-only form that processors
// without SSSE3 take, and the composition of a line's slots straight into
// those bytes against the colours compose_columns gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "gba/video/gba_ppu_render.h"
#include "gba/video/gba_ppu_render_internal.h"

namespace {

// Both forms of the row output against the colour rule itself (each 5-bit
// channel widened to v << 3 | v >> 2, red first, bit 15 ignored): every
// colour, in rows whose lengths leave every tail of the sixteen-pixel
// groups, each written between guard bytes that must stay as they were.
TEST(RasterOutput, EveryColourBecomesItsThreeBytesAndNothingPastTheRowIsWritten) {
  std::vector<uint16_t> colors(32768);
  for (uint32_t c = 0; c < colors.size(); ++c) colors[c] = static_cast<uint16_t>(c * 40503u) | (c & 1) << 15;
  auto expected = [](uint16_t c, int channel) {
    const unsigned v = (c >> (5 * channel)) & 31;
    return static_cast<uint8_t>(v << 3 | v >> 2);
  };
  using Writer = void (*)(uint8_t*, const uint16_t*, int);
  const Writer writers[] = {gba::render_internal::write_row, gba::render_internal::write_row_sse2_only};
  std::vector<uint8_t> out(gba::kMaxViewColumns * 3 + 32);
  for (const Writer write : writers) {
    for (size_t first = 0; first < colors.size();) {
      for (int count : {1, 7, 15, 16, 17, 33, 240, 241, 560, 1279, 1280}) {
        if (first + static_cast<size_t>(count) > colors.size())
          count = static_cast<int>(colors.size() - first);
        std::fill(out.begin(), out.end(), uint8_t{0xA5});
        write(out.data() + 16, colors.data() + first, count);
        for (int i = 0; i < count; ++i) {
          for (int ch = 0; ch < 3; ++ch) {
            ASSERT_EQ(out[16 + 3 * i + ch], expected(colors[first + i], ch))
                << "colour 0x" << std::hex << colors[first + i] << std::dec << ", pixel " << i << " of "
                << count;
          }
        }
        for (int i = 0; i < 16; ++i) ASSERT_EQ(out[i], 0xA5) << "byte before the row";
        for (size_t i = 16 + 3 * static_cast<size_t>(count); i < out.size(); ++i) {
          ASSERT_EQ(out[i], 0xA5) << "byte " << i - 16 << " past a row of " << count;
        }
        first += static_cast<size_t>(count);
        if (first >= colors.size()) break;
      }
    }
  }
}

// compose_row in every form this processor can run (sixteen columns to a
// register where it has the width) against compose_columns and write_row,
// which work eight at a time:
// random front and back candidates, every layer and flag mixed, under each
// effect with random coefficients, in rows whose lengths leave every tail.
// Runs of one kind of candidate come with the mix, since a group of sixteen
// without any first target takes a path of its own.
TEST(RasterOutput, ComposedRowsMatchTheColumnsTheyCompose) {
  std::mt19937 rng(0x5EED1u);
  std::vector<gba::SlotPixel> top(gba::kMaxViewColumns);
  std::vector<gba::SlotPixel> second(gba::kMaxViewColumns);
  std::vector<uint16_t> colors(gba::kMaxViewColumns);
  std::vector<uint8_t> expected(gba::kMaxViewColumns * 3);
  std::vector<uint8_t> out(gba::kMaxViewColumns * 3);
  auto candidate = [&rng](bool may_be_first) {
    const uint32_t r = rng();
    gba::SlotPixel p = (r & 0xFFFFu) | (r >> 16 & 7u) % 6u << 16 |
                       (r >> 20 & 1u ? gba::kPackedSecondTarget : 0) |
                       (r >> 21 & 1u ? gba::kPackedValid : 0) | (rng() & gba::kSlotRankMask);
    if (may_be_first && (r >> 22 & 1u)) p |= gba::kPackedFirstTarget;
    return p;
  };
  // Every form this processor can run, compose_row's own first.
  gba::render_internal::ComposeRowForm forms[gba::render_internal::kMaxComposeRowForms];
  const int form_count = gba::render_internal::compose_row_forms(forms);
  for (int round = 0; round < 400; ++round) {
    gba::ColorEffects fx;
    fx.effect = static_cast<uint8_t>(round % 4);
    fx.eva = static_cast<uint8_t>(rng() % 17);
    fx.evb = static_cast<uint8_t>(rng() % 17);
    fx.evy = static_cast<uint8_t>(rng() % 17);
    // Every fourth round has no first target at all, every other one
    // stretches of sixteen without one.
    const bool firsts = round % 4 != 3;
    for (int c = 0; c < gba::kMaxViewColumns; ++c) {
      const bool stretch = round % 2 == 0 && (c / 16) % 3 == 0;
      top[c] = candidate(firsts && !stretch);
      second[c] = candidate(true);
    }
    for (int count : {1, 15, 16, 17, 31, 240, 241, 1279, 1280}) {
      gba::render_internal::compose_columns(colors.data(), top.data(), second.data(), count, fx);
      gba::render_internal::write_row(expected.data(), colors.data(), count);
      for (int f = 0; f < form_count; ++f) {
        std::fill(out.begin(), out.end(), uint8_t{0xA5});
        forms[f](out.data(), top.data(), second.data(), count, fx);
        for (int i = 0; i < 3 * count; ++i) {
          ASSERT_EQ(out[i], expected[i])
              << "form " << f << ", effect " << int{fx.effect} << ", column " << i / 3 << " of " << count
              << ", front 0x" << std::hex << top[i / 3] << ", back 0x" << second[i / 3];
        }
        for (size_t i = 3 * static_cast<size_t>(count); i < out.size(); ++i) {
          ASSERT_EQ(out[i], 0xA5) << "form " << f << ", byte " << i << " past a row of " << count;
        }
      }
    }
  }
}

}  // namespace
