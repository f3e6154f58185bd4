#include "base/checksums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/hmac.h"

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

std::string sha256_hex(const std::string& text) {
  return korvane::base::digest_hex(korvane::base::sha256(text.data(), text.size()));
}

std::string hmac_hex(const std::string& key, const std::string& text) {
  korvane::base::HmacSha256 mac(key.data(), key.size());
  mac.update(text.data(), text.size());
  return korvane::base::digest_hex(mac.finish());
}

TEST(Sha256, StandardVectorsMatchAndPiecesGiveTheWholeDigest) {
  EXPECT_EQ(korvane::base::digest_hex(korvane::base::sha256(nullptr, 0)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Pieces that end before, at and after a block boundary.
  const std::vector<std::uint8_t> bytes = pattern(1000);
  const std::string whole = korvane::base::digest_hex(korvane::base::sha256(bytes.data(), bytes.size()));
  for (std::size_t piece : {1u, 55u, 63u, 64u, 65u, 999u}) {
    korvane::base::Sha256 hash;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      hash.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(korvane::base::digest_hex(hash.finish()), whole) << piece;
  }
}

TEST(HmacSha256, StandardVectorsMatch) {
  // RFC 4231, cases 1, 2 and 6 (a key longer than the block).
  EXPECT_EQ(hmac_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hmac_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_TRUE(korvane::base::equal_in_constant_time("abc", "abc"));
  EXPECT_FALSE(korvane::base::equal_in_constant_time("abc", "abd"));
  EXPECT_FALSE(korvane::base::equal_in_constant_time("abc", "ab"));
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
