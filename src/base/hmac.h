// SHA-256 and HMAC-SHA-256, for data whose origin must be proven, not only
// named: a keyed digest that only the holder of the key can compute. Both
// take their input in pieces, so that a library of several megabytes and
// the text it was built from are hashed without being copied together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 as FIPS 180-4 defines it.
class Sha256 {
 public:
  Sha256();
  // `data` may be null only when `size` is 0.
  void update(const void* data, std::size_t size);
  // The digest of everything given so far; the object is then spent.
  Sha256Digest finish();

 private:
  void block(const std::uint8_t* p);

  std::uint32_t state_[8];
  std::uint8_t buffer_[64] = {};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

Sha256Digest sha256(const void* data, std::size_t size);

// HMAC with SHA-256 (RFC 2104); a key longer than the block is hashed
// first, as the standard says.
class HmacSha256 {
 public:
  HmacSha256(const void* key, std::size_t key_size);
  void update(const void* data, std::size_t size) { inner_.update(data, size); }
  Sha256Digest finish();

 private:
  Sha256 inner_;
  std::uint8_t outer_key_[64] = {};
};

// 64 lower-case hexadecimal digits.
std::string digest_hex(const Sha256Digest& digest);

// Whether two texts are equal, taking the same time wherever they first
// differ, so that comparing a computed keyed digest with a stored one tells
// nothing about how much of it was right.
bool equal_in_constant_time(const std::string& a, const std::string& b);

}  // namespace korvane::base
