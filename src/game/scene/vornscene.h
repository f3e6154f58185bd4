// The native scene renderer: draws the game's 3D view again on the host, at
// any size, into a 32-bit frame. It reads the level, the camera and the
// game's pictures straight out of guest memory (never writing it, never
// calling guest code) and renders vertical bands of the frame on worker
// threads that live only for one call.
//
// Plain C++ over byte arrays: nothing of the console model is needed, so the
// renderer can be driven from a machine, a save state or a synthetic image.
#pragma once

#include <cstdint>

namespace vornscene {

// The caller's views of guest memory; every pointer is borrowed for the
// duration of one call.
struct Memory {
  const std::uint8_t* ewram = nullptr;     // 256 KiB, guest 0x02000000
  const std::uint8_t* iwram = nullptr;     // 32 KiB, guest 0x03000000
  const std::uint8_t* rom = nullptr;       // guest 0x08000000 upward
  std::uint64_t rom_size = 0;              // ROM bytes that may be read
  const std::uint16_t* palette = nullptr;  // palette RAM; entries 0..255 are used (BGR555)
  const std::uint8_t* oam = nullptr;       // the 1 KiB of OAM; may be null
};

struct Options {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Field of view as a fraction; 0.25 or less, or not a number, counts as 0.25.
  float fov_scale = 1.0f;
  // Wanted band threads; 0 or less means the hardware's thread count.
  std::int32_t threads = 0;
  std::uint8_t sprites = 1;
  // Added to the game's pitch, in rows of a 160-row screen.
  float pitch_offset = 0.0f;
  // Take the camera from the four fields below instead of guest memory.
  std::uint8_t use_camera = 0;
  float camera_x = 0.0f;
  float camera_y = 0.0f;
  float camera_z = 0.0f;
  std::uint16_t camera_angle = 0;  // 65,536 units per full turn
};

// Whether guest memory shows a level the renderer can draw: the game's state
// byte and the top bytes of the line and node array addresses are all 2.
bool in_level(const Memory& memory);

// Renders width x height pixels into `out` (row-major, stride `width`,
// 0xFFRRGGBB). True means every pixel of `out` was written. False means the
// frame must not be used: nothing was written when the arguments or the
// level header were refused; when memory ran out part of `out` may have been
// written. No exception leaves the call and no renderer thread outlives it.
bool render(const Memory& memory, const Options& options, std::uint32_t* out);

}  // namespace vornscene
