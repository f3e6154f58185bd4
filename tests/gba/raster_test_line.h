// One line's arrays for the rasterizer's layer-step comparisons, with the
// slack the layer steps read past the end, and the register writes the
// cases make.
#pragma once

#include <cstdint>
#include <vector>

#include "gba/video/gba_ppu_render.h"
#include "gba/video/gba_ppu_render_internal.h"

namespace gba::scenes {

struct TestLine {
  static constexpr int kLength = gba::kMaxViewColumns + gba::render_internal::kColumnSlack;
  std::vector<SlotPixel> top = std::vector<SlotPixel>(kLength);
  std::vector<SlotPixel> second = std::vector<SlotPixel>(kLength);
  std::vector<uint8_t> state = std::vector<uint8_t>(kLength);
  std::vector<uint8_t> mask = std::vector<uint8_t>(kLength);

  render_internal::LineTarget target(int columns, int origin_x, uint16_t bldcnt, bool alpha, bool windowed) {
    return render_internal::LineTarget{top.data(), second.data(), state.data(), nullptr, nullptr, mask.data(),
                                       columns,    origin_x,      bldcnt,       alpha,   windowed};
  }
};

inline void io16(std::vector<uint8_t>& io, unsigned offset, uint16_t v) {
  io[offset] = static_cast<uint8_t>(v);
  io[offset + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace gba::scenes
