// The session digest: a 32-bit hash of saved session states that peers
// compare. It takes the primes and the stripe step of XXH64 but pads the
// last stripe with zeros and mixes its lanes in its own way, so a library
// XXH64 gives other values.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::session_digest {

// The running digest over one or more pieces, fed in order; the result
// equals digest_of over the pieces joined.
class Stream {
 public:
  void update(std::span<const std::uint8_t> bytes);
  std::uint32_t finish() const;

 private:
  void stripe(const std::uint8_t* block);

  std::uint64_t lanes_[4] = {0x60EA27EEADC0B5D6ull, 0xC2B2AE3D27D4EB4Full, 0, 0x61C8864E7A143579ull};
  std::uint8_t pending_[32] = {};
  std::uint32_t fill_ = 0;
  std::uint64_t length_ = 0;
};

std::uint32_t digest_of(std::span<const std::uint8_t> bytes);

}  // namespace korvane::session_digest
