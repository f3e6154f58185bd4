#include "base/checksums.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string sha1_hex(const std::string& text) { return korvane::base::sha1(text.data(), text.size()).hex(); }

// Bytes (i * 37 + 11) mod 256: every byte value turns up, so a slip in byte
// order or sign shows.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

TEST(Sha1, StandardVectorsMatch) {
  EXPECT_EQ(korvane::base::sha1(nullptr, 0).hex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, InputsAroundBlockBoundariesMatchSha1sum) {
  // Expected values from sha1sum over the same pattern.
  struct Case {
    std::size_t size;
    const char* hex;
  };
  const Case cases[] = {
      {55, "c4622048cfef59b72875839ee7ae1cbcf55e7658"},  {56, "ddc12942656468475970fa4fa49161f52ed138e4"},
      {63, "7f8c3fa49f1297bd8b9feb964b6b419987f9f0d1"},  {64, "a334b47180c61fd522f99905ec02c36f9e848211"},
      {65, "dd27d9eb923d39687e10872c3e8133ba2f0a68a1"},  {119, "bea949473b1ec34747ce121c3293624b5d9d8f84"},
      {120, "bf05266acd3ec21592b4d42aaea97fa6f3e51926"}, {128, "3b1953091899492377f686c266b81d84b5d40f70"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = pattern(c.size);
    EXPECT_EQ(korvane::base::sha1(bytes.data(), bytes.size()).hex(), c.hex) << c.size << " bytes";
  }
}

TEST(Sha1, DigestTextsMatchWithoutRegardToCaseButOtherwiseExactly) {
  const std::string computed = "a9993e364706816aba3e25717850c26c9cd0d89d";
  struct Case {
    const char* expected;
    bool matches;
  };
  const Case cases[] = {
      {"a9993e364706816aba3e25717850c26c9cd0d89d", true},
      {"A9993E364706816ABA3E25717850C26C9CD0D89D", true},
      {"a9993E364706816aBA3e25717850C26c9cd0D89d", true},
      {"a9993e364706816aba3e25717850c26c9cd0d89e", false},
      {"a9993e364706816aba3e25717850c26c9cd0d89", false},
      {"a9993e364706816aba3e25717850c26c9cd0d89d ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(korvane::base::sha1_text_matches(computed, c.expected), c.matches) << '"' << c.expected << '"';
  }
}

TEST(Crc32, StandardVectorsMatch) {
  EXPECT_EQ(korvane::base::crc32(nullptr, 0), 0u);
  EXPECT_EQ(korvane::base::crc32("123456789", 9), 0xCBF43926u);
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(korvane::base::crc32(fox.data(), fox.size()), 0x414FA339u);
}

TEST(Crc32, EveryByteValueMatchesGzip) {
  // Expected values from the gzip trailer over the same bytes.
  std::vector<std::uint8_t> ramp;
  for (int r = 0; r < 4; ++r) {
    for (int b = 0; b < 256; ++b) ramp.push_back(static_cast<std::uint8_t>(b));
  }
  EXPECT_EQ(korvane::base::crc32(ramp.data(), ramp.size()), 0xB70B4C26u);
  const std::string many(1000000, 'a');
  EXPECT_EQ(korvane::base::crc32(many.data(), many.size()), 0xDC25BFBCu);
}

}  // namespace
