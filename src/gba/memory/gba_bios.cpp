/*
 * Takes in a boot ROM image from memory or from a file and serves little-endian reads from it.
 * Both loaders first clear the loaded flag and the digest, then check the length, copy the bytes
 * into the fixed array and hand over to finish_load, which hashes that array and sets the flag
 * last. The read functions test the flag on each call, so bytes left by a failed load stay hidden.
 */
#include "gba/memory/gba_bios.h"

#include <cstring>
#include <utility>

#include "base/checksums.h"
#include "base/file_replace.h"

namespace gba {
namespace {

void set_error(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Takes text rather than a number because a source without a usable size passes a placeholder
// instead.
std::string size_mismatch(const std::string& got) {
  return "BIOS size mismatch: expected 16384 bytes, got " + got;
}

}  // namespace

bool GbaBios::load_from_bytes(const std::uint8_t* data, std::uint64_t size, const std::string& expected_hex,
                              std::string* error) {
  loaded = false;
  sha1_hex.clear();
  // The size is judged first so that a wrong length is reported as such even
  // when the caller had nothing to hand over.
  if (size != kBiosSize) {
    set_error(error, size_mismatch(std::to_string(size)));
    return false;
  }
  if (data == nullptr) {
    set_error(error, "null BIOS image");
    return false;
  }
  std::memcpy(image.data(), data, kBiosSize);
  return finish_load(expected_hex, error);
}

bool GbaBios::load_from_file(const std::string& path, const std::string& expected_hex, std::string* error) {
  loaded = false;
  sha1_hex.clear();
  // A file longer than the image is refused from its size before it is read.
  const korvane::base::WholeFile file = korvane::base::read_whole_file(path, kBiosSize);
  switch (file.failure) {
    case korvane::base::WholeFile::Failure::kNone:
      break;
    case korvane::base::WholeFile::Failure::kOpen:
      set_error(error, "open failed: " + path);
      return false;
    case korvane::base::WholeFile::Failure::kNotRegular:
      // A pipe, a device or a folder has no size to trust.
      set_error(error, size_mismatch("<seek failed>"));
      return false;
    case korvane::base::WholeFile::Failure::kTooLarge:
      set_error(error, size_mismatch(std::to_string(file.size)));
      return false;
    case korvane::base::WholeFile::Failure::kRead:
      set_error(error, "short read from BIOS file: " + path);
      return false;
  }
  // The limit given to the reader only refuses longer files; a shorter one, say 16380 bytes, is
  // caught here before the copy of kBiosSize bytes would run past its end.
  if (file.bytes.size() != kBiosSize) {
    set_error(error, size_mismatch(std::to_string(file.bytes.size())));
    return false;
  }
  std::memcpy(image.data(), file.bytes.data(), kBiosSize);
  return finish_load(expected_hex, error);
}

bool GbaBios::finish_load(const std::string& expected_hex, std::string* error) {
  // Stored before the comparison, so a mismatch still leaves the digest for the caller and the
  // message.
  sha1_hex = korvane::base::sha1(image.data(), image.size()).hex();
  if (!expected_hex.empty() && !korvane::base::sha1_text_matches(sha1_hex, expected_hex)) {
    set_error(error, "BIOS SHA-1 mismatch: got " + sha1_hex + " expected " + expected_hex);
    return false;
  }
  loaded = true;
  return true;
}

std::uint8_t GbaBios::read8(std::uint32_t offset) const {
  if (!loaded || offset > kBiosSize - 1) return 0;
  return image[offset];
}

std::uint16_t GbaBios::read16(std::uint32_t offset) const {
  if (!loaded || offset > kBiosSize - 2) return 0;
  return static_cast<std::uint16_t>(image[offset] | image[offset + 1] << 8);
}

std::uint32_t GbaBios::read32(std::uint32_t offset) const {
  // Subtracting from the constant keeps offsets near 2^32 from wrapping, as offset + 4 would. The
  // last offset served is 0x3FFC; 0x3FFD gives 0 although three of its bytes exist.
  if (!loaded || offset > kBiosSize - 4) return 0;
  // Each byte is widened to unsigned before its shift, since 0x80 << 24 does not fit a signed int.
  return static_cast<std::uint32_t>(image[offset]) | static_cast<std::uint32_t>(image[offset + 1]) << 8 |
         static_cast<std::uint32_t>(image[offset + 2]) << 16 |
         static_cast<std::uint32_t>(image[offset + 3]) << 24;
}

}  // namespace gba
