// The random stream the seeded rasterizer comparisons draw their scenes
// from: splitmix64, small, fast and the same on every platform (the standard
// distributions are not), so that a seed names one scene on every host.
#pragma once

#include <cstdint>

namespace gba::scenes {

class SeededRng {
 public:
  explicit SeededRng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  unsigned below(unsigned n) { return static_cast<unsigned>((next() >> 16) % n); }
  int range(int lo, int hi) { return lo + static_cast<int>(below(static_cast<unsigned>(hi - lo + 1))); }
  bool chance(unsigned percent) { return below(100) < percent; }
  uint16_t u16() { return static_cast<uint16_t>(next()); }
  uint8_t u8() { return static_cast<uint8_t>(next()); }

 private:
  uint64_t s_;
};

}  // namespace gba::scenes
