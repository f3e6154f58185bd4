// Shared helpers of the renderer tests: a synthetic image with a level in
// place, and frames rendered from it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "game/scene/scene_internal.h"
#include "game/support/vorn_scenes.h"
#include "game/support/vorn_synth.h"

namespace vornscene_test {

inline constexpr std::uint32_t kSentinel = 0x12345678u;

struct Scene {
  vornsynth::Image image;
  vornsynth::Level level;
  vornsynth::Placement at{};

  Scene() { at = image.place_level(level); }
  explicit Scene(vornsynth::Level l) : level(std::move(l)) { at = image.place_level(level); }

  vornscene::Memory memory() const { return image.memory(); }
};

inline vornscene::Options options(int width, int height, int threads = 1) {
  vornscene::Options o;
  o.width = width;
  o.height = height;
  o.threads = threads;
  return o;
}

// Renders into a sentinel-filled frame; `ok` receives the result.
inline std::vector<std::uint32_t> render_frame(const vornscene::Memory& memory, const vornscene::Options& o,
                                               bool& ok) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(o.width) * static_cast<std::size_t>(o.height),
                                 kSentinel);
  ok = vornscene::render(memory, o, out.data());
  return out;
}

// The frame colour of palette entry `index` (light table row 0 of the
// synthetic colour map maps every index to itself).
inline std::uint32_t colour(const vornsynth::Image& image, std::uint8_t index) {
  const std::uint16_t e = image.palette[index];
  const auto expand = [](unsigned c5) { return (c5 << 3) | (c5 >> 2); };
  return 0xFF000000u | expand(e & 31u) << 16 | expand((e >> 5) & 31u) << 8 | expand((e >> 10) & 31u);
}

// A rendered frame with its size, and the views the tests take of it.
struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  bool ok = false;

  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
  std::vector<std::uint32_t> column(int x) const {
    std::vector<std::uint32_t> c;
    for (int y = 0; y < height; ++y) c.push_back(at(x, y));
    return c;
  }
  // The colours of column x from top to bottom, each run once.
  std::vector<std::uint32_t> runs(int x) const {
    std::vector<std::uint32_t> r;
    for (int y = 0; y < height; ++y) {
      if (r.empty() || r.back() != at(x, y)) r.push_back(at(x, y));
    }
    return r;
  }
  int count(std::uint32_t c) const { return static_cast<int>(std::count(pixels.begin(), pixels.end(), c)); }
  int count_in_column(int x, std::uint32_t c) const {
    int n = 0;
    for (int y = 0; y < height; ++y) n += at(x, y) == c ? 1 : 0;
    return n;
  }
};

inline Shot shoot(const vornscene::Memory& memory, const vornscene::Options& o) {
  Shot shot;
  shot.width = o.width;
  shot.height = o.height;
  shot.pixels = render_frame(memory, o, shot.ok);
  return shot;
}

inline Shot shoot(const Scene& scene, int width, int height, int threads = 1) {
  return shoot(scene.memory(), options(width, height, threads));
}

}  // namespace vornscene_test
