// libFuzzer harness for the native scene renderer. Guest memory reaches it
// from save states and diagnostic recordings, so it is outside bytes: the
// input fills IWRAM and then the start of EWRAM, over one ROM image for the
// whole run (the picture caches live for the process, so the ROM must not
// change between inputs). The renderer must neither crash nor read outside
// the arrays, whatever the level says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "game/scene/vornscene.h"
#include "game/support/vorn_synth.h"

namespace {

constexpr std::size_t kEwramSize = 0x40000;
constexpr std::size_t kIwramSize = 0x8000;
constexpr std::size_t kEwramFilled = 0x10000;

// The synthetic image's ROM: the picture set of the renderer's tests (flats,
// plain and masked textures, sprites, animated pictures) and the ROM light
// tables, so that the seed levels built from the same images reach the
// walls, the planes and the sprites.
const std::vector<std::uint8_t>& rom() {
  static const std::vector<std::uint8_t> image = vornsynth::Image().rom;
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exact-size allocations, so the sanitizer catches any read past them.
  std::vector<std::uint8_t> iwram(kIwramSize, 0);
  std::vector<std::uint8_t> ewram(kEwramSize, 0);
  const std::size_t to_iwram = std::min(size, kIwramSize);
  std::copy(data, data + to_iwram, iwram.begin());
  const std::size_t to_ewram = std::min(size - to_iwram, kEwramFilled);
  std::copy(data + to_iwram, data + to_iwram + to_ewram, ewram.begin());
  std::vector<std::uint16_t> palette(512);
  for (std::size_t e = 0; e < palette.size(); ++e) palette[e] = static_cast<std::uint16_t>(e * 97);
  std::vector<std::uint8_t> oam(1024, 0x11);

  const vornscene::Memory memory{ewram.data(), iwram.data(),   rom().data(),
                                 rom().size(), palette.data(), oam.data()};
  vornscene::Options options;
  options.width = 64;
  options.height = 48;
  options.threads = 1;
  options.fov_scale = 1.0f;
  (void)vornscene::in_level(memory);
  std::vector<std::uint32_t> out(64 * 48, 0);
  const bool drawn = vornscene::render(memory, options, out.data());
  if (drawn) {
    // A true result promises every pixel written, each opaque.
    for (std::uint32_t pixel : out) {
      if ((pixel >> 24) != 0xFF) std::abort();
    }
  }
  return 0;
}
