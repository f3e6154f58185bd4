#include "host/rom_input.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "base/checksums.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using korvane::read_file;
using korvane::read_rom_input;
using korvane::test::make_sparse;
using korvane::test::pattern_bytes;
using korvane::test::TempDir;
using korvane::test::write_bytes;

constexpr const char* kCouldNotOpen = "The selected file could not be opened.";
constexpr const char* kEmpty = "The selected file is empty or could not be read.";
constexpr const char* kFileTooLarge =
    "This file is too large. Select a ROM or an archive smaller than 128 MB.";
constexpr const char* kRomTooLarge = "The ROM is too large. GBA ROMs must be 32 MB or smaller.";
constexpr const char* kArchive = "This build cannot open archives. Extract the .gba ROM first.";

std::vector<std::uint8_t> starting_with(std::vector<std::uint8_t> head, std::size_t size) {
  std::vector<std::uint8_t> bytes = pattern_bytes(size);
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class FileInput : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FileInput, ReadFileReturnsTheWholeFile) {
  const std::vector<std::uint8_t> image = pattern_bytes(16384);
  write_bytes(dir_.path("bios.bin"), image);
  std::string error = "untouched";
  EXPECT_EQ(read_file(dir_.path("bios.bin"), &error), image);
  EXPECT_EQ(error, "untouched");

  // An empty file is not a failure of the reader; its caller decides.
  write_bytes(dir_.path("empty.bin"), {});
  EXPECT_TRUE(read_file(dir_.path("empty.bin"), &error).empty());
  EXPECT_EQ(error, "untouched");
}

TEST_F(FileInput, ReadFileFailuresNameThePath) {
  fs::create_directory(dir_.path("folder"));
  const std::string bad_utf8 = dir_.path("bios\xFF.bin");
  write_bytes(bad_utf8, pattern_bytes(16));
  const struct {
    std::string path;
    std::string prefix;
  } cases[] = {
      {dir_.path("missing.bin"), "open failed: "},
      {dir_.path("folder"), "open failed: "},
      {"", "open failed: "},
      {bad_utf8, "invalid UTF-8 file path: "},
      {dir_.path("bios\xC0\xAF.bin"), "invalid UTF-8 file path: "},
      {dir_.path("bios\xED\xA0\x80.bin"), "invalid UTF-8 file path: "},
  };
  for (const auto& c : cases) {
    std::string error = "stale";
    EXPECT_TRUE(read_file(c.path, &error).empty()) << c.path;
    EXPECT_EQ(error, c.prefix + c.path);
    EXPECT_TRUE(read_file(c.path, nullptr).empty()) << c.path;
  }
  // Valid multi-byte names are read as they are.
  const std::string accented = dir_.path("b\xC3\xAF\x6F\xF0\x9F\x8E\xAE.bin");
  write_bytes(accented, pattern_bytes(5));
  std::string error;
  EXPECT_EQ(read_file(accented, &error), pattern_bytes(5));
  EXPECT_EQ(error, "");
}

TEST_F(FileInput, RomInputAcceptsCartridgeImagesUpTo32MiB) {
  const std::vector<std::uint8_t> image = pattern_bytes(16384);
  write_bytes(dir_.path("game.gba"), image);
  // A RAR signature needs seven bytes; six are a (tiny) cartridge image.
  const std::vector<std::uint8_t> rar6 = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07};
  write_bytes(dir_.path("rar6.gba"), rar6);
  write_bytes(dir_.path("pk3.gba"), {0x50, 0x4B, 0x03});
  make_sparse(dir_.path("largest.gba"), 33554432);

  const struct {
    std::string name;
    std::size_t size;
    std::vector<std::uint8_t> head;
  } cases[] = {
      {"game.gba", image.size(), {image.begin(), image.begin() + 8}},
      {"rar6.gba", 6, rar6},
      {"pk3.gba", 3, {0x50, 0x4B, 0x03}},
      {"largest.gba", 33554432, std::vector<std::uint8_t>(8, 0)},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out = {9, 9, 9};
    std::string error = "stale";
    EXPECT_TRUE(read_rom_input(dir_.path(c.name), nullptr, &out, &error)) << c.name << ": " << error;
    EXPECT_EQ(error, "") << c.name;
    ASSERT_EQ(out.size(), c.size) << c.name;
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), out.begin())) << c.name;
  }
}

TEST_F(FileInput, RomInputRefusalsLeaveTheOutputEmpty) {
  fs::create_directory(dir_.path("folder"));
  write_bytes(dir_.path("empty.gba"), {});
  write_bytes(dir_.path("bad\xFF.gba"), pattern_bytes(64));
  write_bytes(dir_.path("game.ZIP"), pattern_bytes(64));
  write_bytes(dir_.path("game.Rar"), pattern_bytes(64));
  write_bytes(dir_.path("game.7z"), pattern_bytes(64));
  write_bytes(dir_.path("pk34.gba"), starting_with({0x50, 0x4B, 0x03, 0x04}, 64));
  write_bytes(dir_.path("pk56.gba"), starting_with({0x50, 0x4B, 0x05, 0x06}, 64));
  write_bytes(dir_.path("rar7.gba"), {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00});
  write_bytes(dir_.path("sevenzip.gba"), {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C});
  make_sparse(dir_.path("over32.gba"), 33554433);
  make_sparse(dir_.path("exactly128.gba"), 134217728);
  make_sparse(dir_.path("over128.gba"), 134217729);
  make_sparse(dir_.path("over32.zip"), 33554433);

  const struct {
    std::string name;
    const char* error;
  } cases[] = {
      {"missing.gba", kCouldNotOpen},
      {"folder", kCouldNotOpen},
      {"bad\xFF.gba", kCouldNotOpen},
      {"empty.gba", kEmpty},
      {"over32.gba", kRomTooLarge},
      // Passes the first size test, then is too large for a cartridge.
      {"exactly128.gba", kRomTooLarge},
      {"over128.gba", kFileTooLarge},
      {"game.ZIP", kArchive},
      {"game.Rar", kArchive},
      {"game.7z", kArchive},
      {"pk34.gba", kArchive},
      {"pk56.gba", kArchive},
      {"rar7.gba", kArchive},
      {"sevenzip.gba", kArchive},
      {"over32.zip", kArchive},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out = {1, 2, 3};
    std::string error = "stale";
    EXPECT_FALSE(read_rom_input(dir_.path(c.name), nullptr, &out, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  std::vector<std::uint8_t> out = {1};
  EXPECT_FALSE(read_rom_input(dir_.path("game.ZIP"), nullptr, &out, nullptr));
  EXPECT_TRUE(out.empty());
}

TEST_F(FileInput, ArchiveLookingFileIsAcceptedOnlyWhenItIsTheExpectedCartridge) {
  EXPECT_FALSE(korvane::rom_archives_available());
  const std::vector<std::uint8_t> image = starting_with({0x50, 0x4B, 0x03, 0x04}, 4096);
  write_bytes(dir_.path("game.gba"), image);
  write_bytes(dir_.path("game.zip"), image);
  const std::string digest = korvane::base::sha1(image.data(), image.size()).hex();
  std::string other = digest;
  other[0] = other[0] == '0' ? '1' : '0';

  for (const char* name : {"game.gba", "game.zip"}) {
    for (const std::string& expected : {digest, upper(digest)}) {
      std::vector<std::uint8_t> out;
      std::string error = "stale";
      EXPECT_TRUE(read_rom_input(dir_.path(name), expected.c_str(), &out, &error)) << name << " " << expected;
      EXPECT_EQ(out, image);
      EXPECT_EQ(error, "");
    }
    for (const std::string& expected : {other, std::string(), digest.substr(0, 39)}) {
      std::vector<std::uint8_t> out = {7};
      std::string error;
      EXPECT_FALSE(read_rom_input(dir_.path(name), expected.c_str(), &out, &error))
          << name << " " << expected;
      EXPECT_EQ(error, kArchive);
      EXPECT_TRUE(out.empty());
    }
  }
}

}  // namespace
