// The GPU compositor of deferred draw frames. It works inside the OpenGL
// context of an SDL renderer: the draw frame is packed into integer textures,
// each affine indexed surface is kept as a texture while it lives, and one
// fragment shader repeats per output pixel, in integer arithmetic, exactly the
// composition the CPU makes (sub-row affine parameters, nearest or bilinear
// sampling, the two-candidate insertion and the colour effects), optionally
// followed by the display colour table. The result is an SDL target texture.
//
// Only the thread that owns the renderer may use it. The OpenGL state it
// touches is saved and restored around every use, so the renderer's own
// drawing is unaffected.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gba/enhance/gba_high_resolution_frame.h"

struct SDL_Renderer;
struct SDL_Texture;

namespace korvane {

namespace runtime {
class ColorLut;
}

class HdGpuRenderer {
 public:
  HdGpuRenderer();
  HdGpuRenderer(const HdGpuRenderer&) = delete;
  HdGpuRenderer& operator=(const HdGpuRenderer&) = delete;
  ~HdGpuRenderer();

  // Sets the compositor up in the renderer's OpenGL context; `texture` only
  // proves that the renderer draws through OpenGL. True when usable; a
  // second call answers whether the compositor is still usable.
  bool initialize(SDL_Renderer* renderer, SDL_Texture* texture);
  bool available() const;
  // Composes the frame into the target texture, through `lut` when it maps
  // colours. Null when the frame is malformed (the compositor stays usable)
  // or when the device failed (the compositor is then lost).
  SDL_Texture* render(const gba::GbaHighResolutionFrame::DrawFrame& frame, const runtime::ColorLut* lut);
  // Reads the target texture as RGB24.
  bool readback(std::vector<std::uint8_t>& bytes, std::uint32_t& width, std::uint32_t& height);
  // The allocated target size; 0 without a compositor.
  std::uint32_t width() const;
  std::uint32_t height() const;
  // Drops the compositor. With `device_lost` no OpenGL call is made: the
  // context is gone.
  void reset(bool device_lost);

  // Observations for tests: draw passes of the last frame, surfaces holding
  // a texture, and OpenGL calls made so far.
  std::uint32_t last_passes() const;
  std::size_t cached_surfaces() const;
  std::uint64_t gl_calls() const;

  // The implementation, private to hd_gpu_renderer.cpp.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  // OpenGL calls made through this object, kept beyond reset.
  std::uint64_t gl_calls_ = 0;
};

}  // namespace korvane
