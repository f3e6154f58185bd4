#include "host/rom_input.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <system_error>

#include "base/checksums.h"
#include "base/file_replace.h"

namespace korvane {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLargestFileLookedAt = 134217728;  // 128 MiB
constexpr std::uint64_t kLargestCartridge = 33554432;      // 32 MiB
constexpr std::size_t kHeaderBytes = 8;

constexpr const char* kCouldNotOpen = "The selected file could not be opened.";
constexpr const char* kEmptyOrUnreadable = "The selected file is empty or could not be read.";
constexpr const char* kFileTooLarge =
    "This file is too large. Select a ROM or an archive smaller than 128 MB.";
constexpr const char* kCouldNotRead = "The selected file could not be read.";
constexpr const char* kRomTooLarge = "The ROM is too large. GBA ROMs must be 32 MB or smaller.";
constexpr const char* kArchive = "This build cannot open archives. Extract the .gba ROM first.";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The path is handed to the file system as it is, but only text that would
// also name the same file on a wide-character system is accepted.
bool valid_utf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::is_regular_file(st);
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool looks_like_archive(const std::string& extension, const std::array<std::uint8_t, kHeaderBytes>& header,
                        std::size_t header_len) {
  if (extension == ".zip" || extension == ".rar" || extension == ".7z") return true;
  const auto starts_with = [&](std::initializer_list<std::uint8_t> sig, std::size_t needed) {
    return header_len >= needed && std::equal(sig.begin(), sig.end(), header.begin());
  };
  if (starts_with({0x50, 0x4B, 0x03, 0x04}, 4) || starts_with({0x50, 0x4B, 0x05, 0x06}, 4)) return true;
  // A RAR signature is seven bytes long; only its first six are compared, but
  // a file too short to hold the whole signature is not taken for one.
  if (starts_with({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}, 7)) return true;
  if (starts_with({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, 6)) return true;
  return false;
}

// Reads exactly `size` bytes from the start of `in` into `out`.
bool read_all(std::ifstream& in, std::uint64_t size, std::vector<std::uint8_t>& out) {
  out.resize(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  return static_cast<std::uint64_t>(in.gcount()) == size;
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::string& path, std::string* error) {
  const auto fail = [&](const char* what) {
    if (error != nullptr) *error = what + path;
    return std::vector<std::uint8_t>{};
  };
  if (!valid_utf8(path)) return fail("invalid UTF-8 file path: ");
  if (path.empty()) return fail("open failed: ");
  // Only regular files have a size to read; opening a FIFO would also block
  // until someone writes to it. Nothing this program reads is anywhere near
  // the size limit; a larger file is refused at once rather than read whole
  // first.
  base::WholeFile file = base::read_whole_file(path, kLargestFileLookedAt);
  switch (file.failure) {
    case base::WholeFile::Failure::kNone:
      return std::move(file.bytes);
    case base::WholeFile::Failure::kNotRegular:
    case base::WholeFile::Failure::kOpen:
      return fail("open failed: ");
    case base::WholeFile::Failure::kTooLarge:
      return fail("file too large to read: ");
    case base::WholeFile::Failure::kRead:
      break;
  }
  return fail("short read: ");
}

bool read_rom_input(const std::string& path, const char* expected_sha1, std::vector<std::uint8_t>* out,
                    std::string* error) {
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t>& bytes = out != nullptr ? *out : scratch;
  bytes.clear();
  if (error != nullptr) error->clear();
  const auto fail = [&](const char* sentence) {
    bytes.clear();
    if (error != nullptr) *error = sentence;
    return false;
  };

  if (!valid_utf8(path)) return fail(kCouldNotOpen);
  const fs::path fs_path(path);
  if (!is_regular(fs_path)) return fail(kCouldNotOpen);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(fs_path, ec);
  if (ec || size == 0) return fail(kEmptyOrUnreadable);
  if (size > kLargestFileLookedAt) return fail(kFileTooLarge);

  std::ifstream in(fs_path, std::ios::binary);
  if (!in) return fail(kCouldNotOpen);
  std::array<std::uint8_t, kHeaderBytes> header{};
  in.read(reinterpret_cast<char*>(header.data()), kHeaderBytes);
  const auto header_len = static_cast<std::size_t>(in.gcount());
  in.clear();
  in.seekg(0, std::ios::beg);

  const std::string expected = lower_ascii(expected_sha1 != nullptr ? expected_sha1 : "");
  const std::string extension = lower_ascii(fs_path.extension().string());

  if (!looks_like_archive(extension, header, header_len)) {
    if (size > kLargestCartridge) return fail(kRomTooLarge);
    if (!read_all(in, size, bytes)) return fail(kCouldNotRead);
    return true;
  }

  // A file that only looks like an archive (by its name, or by bytes that
  // happen to start like a signature) is still usable when it is exactly the
  // expected cartridge.
  if (size > kLargestCartridge) return fail(kArchive);
  if (!read_all(in, size, bytes)) return fail(kCouldNotRead);
  if (expected.empty()) return fail(kArchive);
  if (base::sha1(bytes.data(), bytes.size()).hex() != expected) return fail(kArchive);
  return true;
}

bool rom_archives_available() { return false; }

}  // namespace korvane
