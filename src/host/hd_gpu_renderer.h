// The GPU compositor of deferred draw frames, as the host window holds it.
// Nothing constructs one yet: the window keeps an owning pointer that stays
// null, resets and destroys it when set, and forwards read-backs to it. This
// declaration has no implementation behind it beyond that, so the window's
// code paths compile and behave as with no compositor at all.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

class HdGpuRenderer {
 public:
  HdGpuRenderer() = default;
  HdGpuRenderer(const HdGpuRenderer&) = delete;
  HdGpuRenderer& operator=(const HdGpuRenderer&) = delete;
  ~HdGpuRenderer() = default;

  // Releases whatever the compositor holds; it holds nothing yet.
  void reset(bool /*device_lost*/) {}

  // Reads the composed picture as RGB24; there is none without a compositor.
  bool readback(std::vector<uint8_t>& /*rgb*/, uint32_t& /*width*/, uint32_t& /*height*/) { return false; }
};

}  // namespace korvane
