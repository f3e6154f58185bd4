// The two standard checksums the program identifies data by: SHA-1 for
// cartridge and BIOS dumps, prepared cartridge data, suspend saves and
// netplay agreement; CRC-32 as the second fingerprint of a cartridge
// candidate and for the self-heal overlays. Both are pure functions over one
// byte range and keep nothing between calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace korvane::base {

// A SHA-1 result in the standard byte order: the five state words, each most
// significant byte first.
struct Sha1Digest {
  std::array<std::uint8_t, 20> bytes{};

  // 40 lower-case hexadecimal digits, two per byte in digest order.
  std::string hex() const;

  bool operator==(const Sha1Digest&) const = default;
};

// SHA-1 as FIPS 180-4 defines it. `data` may be null only when `size` is 0.
Sha1Digest sha1(const void* data, std::uint64_t size);

// The reflected CRC-32 of zlib and IEEE 802.3 (polynomial 0xEDB88320, initial
// value and final exclusive or 0xFFFFFFFF). `data` may be null only when
// `size` is 0.
std::uint32_t crc32(const void* data, std::uint64_t size);

// Whether a digest text we computed (lower case) names the same digest as an
// expected text from a user. Digests are often pasted from tools that print
// upper case, so letters compare without regard to case; anything else,
// including the length, must match exactly. Every check of a computed SHA-1
// against a configured one goes through here so they all agree.
bool sha1_text_matches(const std::string& computed_hex, const std::string& expected_hex);

}  // namespace korvane::base
