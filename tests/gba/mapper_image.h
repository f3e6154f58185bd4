// The oversized cartridge image the page-mapper tests read through: 48 MiB
// whose every aligned word holds its own offset, so any read shows where in
// the image it landed, with 'M' as the first letter of the game code.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace korvane::test {

inline const std::vector<std::uint8_t>& mapper_image() {
  static const std::vector<std::uint8_t> image = [] {
    std::vector<std::uint8_t> bytes(48u << 20);
    for (std::uint32_t at = 0; at < bytes.size(); at += 4) std::memcpy(bytes.data() + at, &at, 4);
    bytes[0xAC] = 'M';
    return bytes;
  }();
  return image;
}

}  // namespace korvane::test
