// The private X server's screen as the window tests read it: Xvfb keeps it
// in the file "Xvfb_screen0" of the folder KORVANE_XVFB_FBDIR names (see
// cmake/window-fbdir-test-run), in XWD form with a big-endian header and
// 4-byte pixels blue first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace korvane::test {

struct Screen {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // width x height, three bytes each
};

inline std::uint32_t xwd_be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// The screen as it is now; false without the folder or with a file that is
// too short for its own header.
inline bool read_screen(Screen* s) {
  const char* dir = std::getenv("KORVANE_XVFB_FBDIR");
  if (dir == nullptr) return false;
  const std::vector<std::uint8_t> b = read_bytes(std::filesystem::path(dir) / "Xvfb_screen0");
  if (b.size() < 100) return false;
  const std::uint32_t header = xwd_be32(b, 0);
  s->width = xwd_be32(b, 16);
  s->height = xwd_be32(b, 20);
  const std::uint32_t line = xwd_be32(b, 48);
  const std::uint32_t colours = xwd_be32(b, 76);
  const std::size_t first = static_cast<std::size_t>(header) + 12u * colours;
  if (first + static_cast<std::size_t>(line) * s->height > b.size() || line < s->width * 4) return false;
  s->rgb.resize(static_cast<std::size_t>(s->width) * s->height * 3);
  for (std::uint32_t y = 0; y < s->height; ++y) {
    for (std::uint32_t x = 0; x < s->width; ++x) {
      const std::uint8_t* p = &b[first + static_cast<std::size_t>(y) * line + x * 4];
      std::uint8_t* q = &s->rgb[(static_cast<std::size_t>(y) * s->width + x) * 3];
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
    }
  }
  return true;
}

}  // namespace korvane::test
