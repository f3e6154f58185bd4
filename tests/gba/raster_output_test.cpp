// RasterOutput: the conversion of finished line colours to RGB888 bytes, in
// the form this processor uses and in the SSE2-only form that processors
// without SSSE3 take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gba/gba_ppu_render.h"
#include "gba/gba_ppu_render_internal.h"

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

}  // namespace
