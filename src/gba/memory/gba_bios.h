// The console's 16 KiB boot ROM, supplied by the user as a dump. Loading
// checks the size and the SHA-1 against the digest the caller expects and
// keeps the digest text for logging; the bus reads the region [0, 0x4000)
// through the read functions (or through a pointer to `image` its owner sets).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace gba {

inline constexpr std::uint32_t kBiosSize = 16384;

struct GbaBios {
  // The image passed every check; reads return 0 while it is clear.
  bool loaded = false;
  std::array<std::uint8_t, kBiosSize> image{};
  // Lower-case SHA-1 of `image` after the last load that got as far as
  // hashing (kept after a digest mismatch so the caller can log what it got);
  // empty otherwise.
  std::string sha1_hex;

  // Each loader returns false and leaves `loaded` clear on failure, with the
  // reason in *error when `error` is non-null. An empty `expected_hex`
  // accepts any image of the right size.
  bool load_from_bytes(const std::uint8_t* data, std::uint64_t size, const std::string& expected_hex,
                       std::string* error);
  bool load_from_file(const std::string& path, const std::string& expected_hex, std::string* error);
  // Hashes the image in place and checks it against `expected_hex`.
  bool finish_load(const std::string& expected_hex, std::string* error);

  // Little-endian reads at any alignment; 0 unless loaded and the whole unit
  // lies inside the image.
  std::uint8_t read8(std::uint32_t offset) const;
  std::uint16_t read16(std::uint32_t offset) const;
  std::uint32_t read32(std::uint32_t offset) const;
};

}  // namespace gba
