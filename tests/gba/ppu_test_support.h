// Test helpers for the video unit: a small frame loop that drives one unit the
// way the device scheduler does (tick by the distance to the next event, draw
// at the H-blank of lines 0-159, latch at V-blank), an observer that records
// what it is told, and a bitmap scene whose pixels say where they came from.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "gba/raster_scenes.h"
#include "gba/video/gba_ppu.h"

namespace korvane::test {

// Drives `ppu` over `scene` until `vblanks` V-blanks have been latched.
// `before_line` runs just before a line is drawn, where a guest write during
// that line would land. Returns the number of lines drawn.
inline unsigned run_frames(gba::GbaPpu& ppu, gba::scenes::RasterScene& scene, unsigned vblanks,
                           const std::function<void(unsigned line)>& before_line = {},
                           std::uint16_t lyc = 0) {
  unsigned drawn = 0;
  unsigned latched = 0;
  while (latched < vblanks) {
    const std::uint32_t ev = ppu.tick(ppu.cycles_until_next_event(), lyc);
    if ((ev & gba::GbaPpu::kEventHblank) && ppu.vcount < 160) {
      if (before_line) before_line(ppu.vcount);
      ppu.render_scanline(ppu.vcount, scene.dispcnt, scene.io.data(), scene.vram.data(), scene.oam.data(),
                          scene.palette.data());
      ++drawn;
    }
    if (ev & gba::GbaPpu::kEventVblank) {
      ppu.mark_framebuffer_latched();
      ++latched;
    }
  }
  return drawn;
}

// Records the observer calls in order; `on_scanline` and `on_frame_ready`
// let a test look at the unit at the moment of the call.
class RecordingPresentationObserver : public gba::GbaPpu::PresentationObserver {
 public:
  struct Scanline {
    unsigned line;
    std::uint16_t dispcnt;
    const std::uint8_t* io;
    const std::uint8_t* vram;
    const std::uint8_t* oam;
    const std::uint8_t* palette;
  };
  std::vector<Scanline> scanlines;
  // 'S' for scanline, 'F' for frame_ready, 'R' for restored.
  std::vector<char> calls;
  std::function<void(const gba::GbaPpu&, unsigned line)> on_scanline;
  std::function<void()> on_frame_ready;

  void scanline(const gba::GbaPpu& ppu, unsigned line, std::uint16_t dispcnt, const std::uint8_t* io,
                const std::uint8_t* vram, const std::uint8_t* oam, const std::uint8_t* palette) override {
    calls.push_back('S');
    scanlines.push_back({line, dispcnt, io, vram, oam, palette});
    if (on_scanline) on_scanline(ppu, line);
  }
  void frame_ready() override {
    calls.push_back('F');
    if (on_frame_ready) on_frame_ready();
  }
  void restored() override { calls.push_back('R'); }
};

// A mode-3 bitmap in which every pixel names its source: red and green hold
// the row (low and high five bits), blue the column modulo 32. With the
// identity transform the picture is the bitmap itself.
inline gba::scenes::RasterScene source_coded_bitmap() {
  gba::scenes::RasterScene s;
  s.dispcnt = 3 | 0x0400;
  s.set_affine(2, 256, 0, 0, 256, 0, 0);
  for (unsigned y = 0; y < 160; ++y) {
    for (unsigned x = 0; x < 240; ++x) {
      const std::uint16_t c = gba::scenes::bgr(y & 31, y >> 5, x & 31);
      const std::uint32_t addr = (y * 240 + x) * 2;
      s.vram[addr] = static_cast<std::uint8_t>(c);
      s.vram[addr + 1] = static_cast<std::uint8_t>(c >> 8);
    }
  }
  return s;
}

// The source row and column (modulo 32) shown at byte offset `at` of a frame
// drawn from source_coded_bitmap.
struct SourcePoint {
  unsigned row;
  unsigned column_mod32;
  bool operator==(const SourcePoint&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const SourcePoint& p) {
  return os << "(row " << p.row << ", column%32 " << p.column_mod32 << ")";
}
inline SourcePoint source_at(const std::uint8_t* rgb) {
  // Each channel is (v << 3) | (v >> 2): the top five bits give v back.
  return {static_cast<unsigned>(rgb[0] >> 3) | static_cast<unsigned>(rgb[1] >> 3) << 5,
          static_cast<unsigned>(rgb[2] >> 3)};
}

}  // namespace korvane::test
