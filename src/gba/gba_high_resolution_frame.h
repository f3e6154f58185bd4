// The high-resolution affine frame: affine backgrounds redrawn at an integer
// multiple of the console's resolution for presentation. The video unit
// keeps a pointer to one (null while none is in use); this build does not
// create any yet, so only the record's outline and the name of its sampler
// exist, for the start-up log and the run's presentation paths, which test
// for a frame and find none.
#pragma once

#include <cstdint>

namespace gba {

class GbaHighResolutionFrame {
 public:
  std::uint32_t scale = 1;
  std::uint32_t width = 240;
  std::uint32_t height = 160;

  // RGB888 of (width x scale) x (height x scale); null until a frame is
  // latched, which never happens in this build.
  const std::uint8_t* pixels() const { return nullptr; }
  // Affine lines redrawn at the scale and samples taken for them in the
  // latched frame; none while no frame is ever latched.
  std::uint64_t affine_lines() const { return 0; }
  std::uint64_t samples() const { return 0; }

  // How the frame samples affine layers, as the start-up log names it.
  static const char* sampler_implementation() { return "HLE (cached indexed affine surface)"; }
};

}  // namespace gba
