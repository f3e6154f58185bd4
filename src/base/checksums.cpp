#include "base/checksums.h"

#include <cstring>

namespace korvane::base {
namespace {

// The standard table of the reflected polynomial, one entry per byte value.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = make_crc_table();
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du);

constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

std::uint32_t load_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Compresses one 64-byte block into the five state words. The message
// schedule lives in a ring of 16 words and the rounds are unrolled five at a
// time with the roles of a..e rotated instead of the values moved, which keeps
// a 32 MiB cartridge well inside the time budget of a start-up check.
void sha1_block(std::uint32_t state[5], const std::uint8_t* block) {
  std::uint32_t w[16];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

  auto schedule = [&w](int t) -> std::uint32_t {
    if (t < 16) return w[t];
    std::uint32_t v = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    w[t & 15] = v;
    return v;
  };
  auto ch = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); };
  auto parity = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; };
  auto maj = [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (z & (x | y)); };

  // One round with the working variables named by their current roles.
  auto step = [&](auto f, std::uint32_t k, int t, std::uint32_t va, std::uint32_t& vb, std::uint32_t vc,
                  std::uint32_t vd, std::uint32_t& ve) {
    ve += rotl(va, 5) + f(vb, vc, vd) + k + schedule(t);
    vb = rotl(vb, 30);
  };
  auto five = [&](auto f, std::uint32_t k, int t) {
    step(f, k, t + 0, a, b, c, d, e);
    step(f, k, t + 1, e, a, b, c, d);
    step(f, k, t + 2, d, e, a, b, c);
    step(f, k, t + 3, c, d, e, a, b);
    step(f, k, t + 4, b, c, d, e, a);
  };
  for (int t = 0; t < 20; t += 5) five(ch, 0x5A827999u, t);
  for (int t = 20; t < 40; t += 5) five(parity, 0x6ED9EBA1u, t);
  for (int t = 40; t < 60; t += 5) five(maj, 0x8F1BBCDCu, t);
  for (int t = 60; t < 80; t += 5) five(parity, 0xCA62C1D6u, t);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string Sha1Digest::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

Sha1Digest sha1(const void* data, std::uint64_t size) {
  std::uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  const auto* p = static_cast<const std::uint8_t*>(data);

  std::uint64_t whole = size / 64;
  for (std::uint64_t i = 0; i < whole; ++i) sha1_block(state, p + i * 64);

  // The tail, the 0x80 marker and the bit length fill one block, or two when
  // fewer than nine bytes of the first are left after the tail.
  std::uint8_t tail[128] = {};
  std::size_t rest = static_cast<std::size_t>(size % 64);
  if (rest != 0) std::memcpy(tail, p + whole * 64, rest);
  tail[rest] = 0x80;
  std::size_t tail_size = rest + 9 <= 64 ? 64 : 128;
  std::uint64_t bits = size * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t off = 0; off < tail_size; off += 64) sha1_block(state, tail + off);

  Sha1Digest digest;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) digest.bytes[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
  }
  return digest;
}

std::uint32_t crc32(const void* data, std::uint64_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint64_t i = 0; i < size; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

bool sha1_text_matches(const std::string& computed_hex, const std::string& expected_hex) {
  if (computed_hex.size() != expected_hex.size()) return false;
  for (std::size_t i = 0; i < computed_hex.size(); ++i) {
    if (lower_ascii(computed_hex[i]) != lower_ascii(expected_hex[i])) return false;
  }
  return true;
}

}  // namespace korvane::base
