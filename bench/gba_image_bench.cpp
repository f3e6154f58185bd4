// gba_image_bench: how long the checks on a full-size cartridge image take
// (SHA-1, CRC-32 and the save-marker search over 32 MiB).
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/checksums.h"
#include "gba/cartridge/rom_header.h"
#include "platform/platform.h"

namespace {

template <typename F>
void measure(const char* name, std::uint64_t bytes, F&& work) {
  std::uint64_t start = korvane::platform::monotonic_ns();
  std::uint32_t sink = work();
  double seconds = static_cast<double>(korvane::platform::monotonic_ns() - start) / 1e9;
  std::printf("%-12s %8.3f s  %8.1f MiB/s  (result %08X)\n", name, seconds,
              static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds, sink);
}

}  // namespace

int main() {
  // A pseudo-random image without markers, so the search walks all of it.
  std::vector<std::uint8_t> image(32u << 20);
  std::uint32_t x = 0x12345678u;
  for (auto& b : image) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  std::printf("image: %zu bytes\n", image.size());
  measure("sha1", image.size(),
          [&] { return korvane::base::sha1(image.data(), image.size()).bytes[0] + 0u; });
  measure("crc32", image.size(), [&] { return korvane::base::crc32(image.data(), image.size()); });
  measure("save search", image.size(), [&] {
    return static_cast<std::uint32_t>(gba::detect_save_type(image.data(), image.size(), nullptr, nullptr));
  });
  return 0;
}
