// Reads back the pictures our own PNG writer makes (8-bit RGB, stored
// deflate blocks, no row filters), so window tests can look at the pixels a
// capture wrote without an image library.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::test {

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // rows packed, 3 bytes per pixel

  bool ok() const { return width > 0 && height > 0 && rgb.size() == size_t{width} * height * 3; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(size_t{y} * width + x) * 3]; }
};

// An empty picture when the file is missing or not of that form.
inline Picture read_png(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> f(std::istreambuf_iterator<char>(in), {});
  auto be32 = [&](size_t p) {
    return uint32_t{f[p]} << 24 | uint32_t{f[p + 1]} << 16 | uint32_t{f[p + 2]} << 8 | f[p + 3];
  };
  Picture pic;
  std::vector<uint8_t> idat;
  size_t pos = 8;
  while (pos + 12 <= f.size()) {
    const uint32_t len = be32(pos);
    if (pos + 12 + len > f.size()) return {};
    const std::string type(f.begin() + pos + 4, f.begin() + pos + 8);
    if (type == "IHDR" && len == 13) {
      pic.width = be32(pos + 8);
      pic.height = be32(pos + 12);
    } else if (type == "IDAT") {
      idat.insert(idat.end(), f.begin() + pos + 8, f.begin() + pos + 8 + len);
    }
    pos += 12 + len;
  }
  std::vector<uint8_t> raw;
  size_t z = 2;
  for (bool final = false; !final;) {
    if (z + 5 > idat.size()) return {};
    final = (idat[z] & 1) != 0;
    const size_t len = idat[z + 1] | idat[z + 2] << 8;
    if (z + 5 + len > idat.size()) return {};
    raw.insert(raw.end(), idat.begin() + z + 5, idat.begin() + z + 5 + len);
    z += 5 + len;
  }
  const size_t row = size_t{pic.width} * 3 + 1;
  if (raw.size() != row * pic.height) return {};
  for (uint32_t y = 0; y < pic.height; ++y) {
    if (raw[y * row] != 0) return {};
    pic.rgb.insert(pic.rgb.end(), raw.begin() + y * row + 1, raw.begin() + (y + 1) * row);
  }
  return pic;
}

}  // namespace korvane::test
