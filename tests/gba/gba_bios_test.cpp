/*
 * Checks how GbaBios takes in a 16 KiB image, from memory or from a file, and how it answers reads
 * afterwards. The tests load a pattern with known bytes, with or without an expected SHA-1, then
 * compare the flag, the digest, the error text and the reads. Size, null and missing-file cases
 * start from a good load, which the failure has to wipe. A digest mismatch keeps the image and its
 * digest, yet reads still give zero.
 */
#include "gba/memory/gba_bios.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/checksums.h"
#include "platform/platform.h"

namespace {

// A synthetic 16 KiB image whose bytes all differ from their neighbours, so a
// read from the wrong offset or in the wrong byte order shows.
std::vector<std::uint8_t> synthetic_image() {
  std::vector<std::uint8_t> bytes(gba::kBiosSize);
  // Neighbouring bytes differ by 13 modulo 256, so the image starts 0x07, 0x14, 0x21. The last
  // word is set by hand, low byte first, so that it reads as 0x11223344.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 7);
  bytes[0x3FFC] = 0x44;
  bytes[0x3FFD] = 0x33;
  bytes[0x3FFE] = 0x22;
  bytes[0x3FFF] = 0x11;
  return bytes;
}

std::string digest_of(const std::vector<std::uint8_t>& bytes) {
  return korvane::base::sha1(bytes.data(), bytes.size()).hex();
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The object holds 16 KiB by value; tests keep it on the heap.
std::unique_ptr<gba::GbaBios> loaded_bios(const std::vector<std::uint8_t>& bytes) {
  auto bios = std::make_unique<gba::GbaBios>();
  std::string error;
  // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot stand in a
  // function that returns a value. A failed load is reported and the caller still gets an object.
  EXPECT_TRUE(bios->load_from_bytes(bytes.data(), bytes.size(), "", &error)) << error;
  return bios;
}

// The synthetic image holds 0x07, 0x1407 and 0x11223344 at these three places, so after such a
// load a zero can only come from the load state, not from the content.
void expect_reads_zero(const gba::GbaBios& bios) {
  EXPECT_EQ(bios.read8(0), 0u);
  EXPECT_EQ(bios.read16(0x100), 0u);
  EXPECT_EQ(bios.read32(0x3FFC), 0u);
}

TEST(GbaBios, StartsUnloadedAndReadsZero) {
  auto bios = std::make_unique<gba::GbaBios>();
  EXPECT_FALSE(bios->loaded);
  EXPECT_TRUE(bios->sha1_hex.empty());
  for (std::uint8_t b : bios->image) ASSERT_EQ(b, 0u);
  expect_reads_zero(*bios);
}

TEST(GbaBios, WrongSizeOrNullImageFailsWithItsMessage) {
  std::vector<std::uint8_t> big(gba::kBiosSize + 1, 0xAB);
  struct Case {
    const std::uint8_t* data;
    std::uint64_t size;
    const char* message;
  };
  const Case cases[] = {
      // The size is judged before the pointer.
      {nullptr, 16383, "BIOS size mismatch: expected 16384 bytes, got 16383"},
      {big.data(), 16385, "BIOS size mismatch: expected 16384 bytes, got 16385"},
      {big.data(), 0, "BIOS size mismatch: expected 16384 bytes, got 0"},
      {nullptr, 16384, "null BIOS image"},
  };
  for (const Case& c : cases) {
    // Each case starts from a good load, which the failure must undo.
    auto bios = loaded_bios(synthetic_image());
    std::string error;
    EXPECT_FALSE(bios->load_from_bytes(c.data, c.size, "", &error));
    EXPECT_EQ(error, c.message);
    EXPECT_FALSE(bios->loaded);
    EXPECT_TRUE(bios->sha1_hex.empty()) << c.message;
    expect_reads_zero(*bios);
    // Without an error pointer the outcome is the same.
    EXPECT_FALSE(bios->load_from_bytes(c.data, c.size, "", nullptr));
  }
}

TEST(GbaBios, ExpectedDigestIsMatchedWithoutRegardToCase) {
  const std::vector<std::uint8_t> image = synthetic_image();
  const std::string digest = digest_of(image);
  // Every other digit upper-cased.
  std::string mixed = digest;
  const std::string all_upper = upper(digest);
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = all_upper[i];
  // Both checks need a letter in the digest, one at an even and one at an odd position; otherwise
  // the mixed text would repeat one of the other two cases.
  ASSERT_NE(mixed, digest);
  ASSERT_NE(mixed, all_upper);

  // The empty string asks for no comparison, but the digest is still computed. It is stored in
  // lower case whatever case the expected text used.
  for (const std::string& expected : {std::string(), digest, all_upper, mixed}) {
    auto bios = std::make_unique<gba::GbaBios>();
    std::string error;
    EXPECT_TRUE(bios->load_from_bytes(image.data(), image.size(), expected, &error))
        << expected << ": " << error;
    EXPECT_TRUE(bios->loaded);
    EXPECT_EQ(bios->sha1_hex, digest);
    EXPECT_TRUE(error.empty());
  }
}

TEST(GbaBios, DigestMismatchQuotesBothTextsAndKeepsTheRejectedDump) {
  const std::vector<std::uint8_t> image = synthetic_image();
  const std::string digest = digest_of(image);
  const std::string wrong = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
  auto bios = std::make_unique<gba::GbaBios>();
  std::string error;
  EXPECT_FALSE(bios->load_from_bytes(image.data(), image.size(), wrong, &error));
  EXPECT_EQ(error, "BIOS SHA-1 mismatch: got " + digest + " expected " + wrong);
  EXPECT_FALSE(bios->loaded);
  EXPECT_EQ(bios->sha1_hex, digest);
  // The pattern byte here is 0xAB, so a wiped buffer would fail. The reads below give zero
  // although the bytes are present, so they depend on the load state.
  EXPECT_EQ(bios->image[0x1234], image[0x1234]);
  expect_reads_zero(*bios);

  // A digest cut short is a different digest, not a prefix match.
  EXPECT_FALSE(bios->load_from_bytes(image.data(), image.size(), digest.substr(0, 39), nullptr));
  EXPECT_FALSE(bios->loaded);
}

TEST(GbaBios, ReadsAreLittleEndianAndStayInsideTheImage) {
  const std::vector<std::uint8_t> image = synthetic_image();
  auto bios = loaded_bios(image);
  EXPECT_EQ(bios->read8(0x3FFF), 0x11u);
  EXPECT_EQ(bios->read8(0x4000), 0u);
  EXPECT_EQ(bios->read16(0x3FFE), 0x1122u);
  // The first byte is inside and the second would be at 0x4000. The whole read gives zero, not the
  // part that exists.
  EXPECT_EQ(bios->read16(0x3FFF), 0u);
  EXPECT_EQ(bios->read32(0x3FFC), 0x11223344u);
  EXPECT_EQ(bios->read32(0x3FFD), 0u);
  // Any alignment inside the image.
  EXPECT_EQ(bios->read16(0x101), static_cast<std::uint16_t>(image[0x101] | image[0x102] << 8));
  // Covers 0x3FFB to 0x3FFE: one pattern byte lowest, then 0x44, 0x33 and 0x22. The shift binds
  // tighter than the OR.
  EXPECT_EQ(bios->read32(0x3FFB), 0x223344u << 8 | image[0x3FFB]);
  // Offsets near the top of the address range must not wrap back inside.
  for (std::uint32_t offset : {0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFDu, 0x80000000u}) {
    // In 32 bits 0xFFFFFFFD + 4 is 1, so a bounds test on offset plus width would let the word
    // through. The sum overflows at different offsets for each width.
    EXPECT_EQ(bios->read8(offset), 0u);
    EXPECT_EQ(bios->read16(offset), 0u);
    EXPECT_EQ(bios->read32(offset), 0u);
  }
}

// Writes images to the temporary directory and deletes them after each test. The process id in the
// name keeps test processes that run side by side from sharing a file.
class GbaBiosFile : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& p : created_) std::filesystem::remove(p);
  }
  std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::path p =
        std::filesystem::temp_directory_path() /
        ("korvane_gba_bios_" + std::to_string(korvane::platform::process_id()) + "_" + name);
    std::FILE* f = std::fopen(p.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      // An empty vector may have a null data pointer, so the write is skipped and a zero-length
      // file remains.
      if (!bytes.empty()) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      }
      std::fclose(f);
    }
    // Recorded even if the open failed, since removing a path that does not exist is not an error.
    created_.push_back(p);
    return p.string();
  }

 private:
  std::vector<std::filesystem::path> created_;
};

TEST_F(GbaBiosFile, FileOfTheRightSizeLoads) {
  const std::vector<std::uint8_t> image = synthetic_image();
  const std::string path = write_file("good.bin", image);
  auto bios = std::make_unique<gba::GbaBios>();
  std::string error;
  ASSERT_TRUE(bios->load_from_file(path, upper(digest_of(image)), &error)) << error;
  EXPECT_EQ(bios->sha1_hex, digest_of(image));
  EXPECT_EQ(bios->read32(0x3FFC), 0x11223344u);
}

TEST_F(GbaBiosFile, ShortOrMissingFileFailsWithItsMessage) {
  std::vector<std::uint8_t> image = synthetic_image();
  image.pop_back();
  const std::string short_path = write_file("short.bin", image);
  const std::string missing_path = short_path + ".missing";
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {short_path, "BIOS size mismatch: expected 16384 bytes, got 16383"},
      {write_file("empty.bin", {}), "BIOS size mismatch: expected 16384 bytes, got 0"},
      {missing_path, "open failed: " + missing_path},
  };
  for (const Case& c : cases) {
    auto bios = loaded_bios(synthetic_image());
    std::string error;
    EXPECT_FALSE(bios->load_from_file(c.path, "", &error));
    EXPECT_EQ(error, c.message);
    EXPECT_FALSE(bios->loaded);
    EXPECT_TRUE(bios->sha1_hex.empty());
    expect_reads_zero(*bios);
    EXPECT_FALSE(bios->load_from_file(c.path, "", nullptr));
  }
}

}  // namespace
