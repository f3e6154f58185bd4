// Shared helpers of the renderer tests: a synthetic image with a level in
// place, and frames rendered from it.
#pragma once

#include <cstdint>
#include <vector>

#include "game/scene/scene_internal.h"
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

}  // namespace vornscene_test
