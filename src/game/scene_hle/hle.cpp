// The native wall routine's entry points, its view of guest memory and the
// game's division routine with the cache it keeps in IWRAM.
#include "game/scene_hle/hle_internal.h"
#include "game/scene_hle/vornhle.h"

namespace vornhle {

namespace {

constexpr std::uint32_t kEwramMask = 0x3FFFF;
constexpr std::uint32_t kIwramMask = 0x7FFF;
constexpr std::uint32_t kRomMask = 0x1FFFFFF;

// Each normalisation loop of the division routine stops after this many
// steps; a power that has run to 0 would otherwise double forever.
constexpr int kNormaliseSteps = 64;

}  // namespace

const std::uint8_t* Reader::ptr(std::uint32_t address) const {
  switch (address >> 24) {
    case 0x02:
      return ewram_ ? ewram_ + (address & kEwramMask) : nullptr;
    case 0x03:
      return iwram_ ? iwram_ + (address & kIwramMask) : nullptr;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D: {
      const std::uint64_t offset = address & kRomMask;
      return offset + 4 <= rom_size_ ? rom_ + offset : nullptr;
    }
    default:
      return nullptr;
  }
}

std::uint32_t Reader::load(std::uint32_t address, int bytes) const {
  const std::uint8_t* base = nullptr;
  std::uint32_t mask = 0;
  switch (address >> 24) {
    case 0x02:
      base = ewram_;
      mask = kEwramMask;
      break;
    case 0x03:
      base = iwram_;
      mask = kIwramMask;
      break;
    default: {
      // The ROM test covers four bytes whatever the width, so a passing
      // offset has every byte of the access inside the image.
      const std::uint8_t* at = ptr(address);
      if (!at) return 0;
      std::uint32_t value = 0;
      for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
      return value;
    }
  }
  if (!base) return 0;
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    const std::uint32_t offset = (address + static_cast<std::uint32_t>(i)) & mask;
    value |= static_cast<std::uint32_t>(base[offset]) << (8 * i);
  }
  return value;
}

void Hle::store(std::uint32_t address, std::uint32_t value, int bytes) {
  std::uint8_t* base = nullptr;
  std::uint32_t mask = 0;
  switch (address >> 24) {
    case 0x02:
      base = ewram_;
      mask = kEwramMask;
      break;
    case 0x03:
      base = iwram_;
      mask = kIwramMask;
      break;
    default:
      // The ROM is never written, and unmapped addresses take nothing.
      return;
  }
  if (!base) return;
  for (int i = 0; i < bytes; ++i) {
    const std::uint32_t offset = (address + static_cast<std::uint32_t>(i)) & mask;
    base[offset] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

Reciprocal Hle::reciprocal(std::uint32_t d) {
  if (d == word(guest::kDivisor)) return {word(guest::kReciprocal), word(guest::kExponent)};
  // Bring the cached power of two next to d, moving the exponent with it.
  std::uint32_t p = word(guest::kPower);
  std::uint32_t n = word(guest::kExponent);
  const std::int32_t ceiling = sv(smax(d, 1));
  for (int step = 0; step < kNormaliseSteps && sv(p) > ceiling; ++step) {
    p >>= 1;
    n -= 1;
  }
  for (int step = 0; step < kNormaliseSteps && sv(p << 1) < sv(d); ++step) {
    p <<= 1;
    n += 1;
  }
  put32(guest::kPower, p);
  put32(guest::kExponent, n);
  put32(guest::kDivisor, d);
  const std::uint32_t index = sv(n) >= 0 ? asr_reg(d, n) : lsl_reg(d, 0u - n);
  const std::uint32_t r = word(guest::kReciprocalTable + 4u * index);
  put32(guest::kReciprocal, r);
  return {r, n};
}

std::uint32_t Hle::apply(std::uint32_t u, Reciprocal reciprocal) {
  const std::uint32_t s = reciprocal.n + 8u;
  if (sv(s) >= 0) return asr_reg(hi32(u, reciprocal.r), s);
  return hi32(lsl_reg(u, 0u - s), reciprocal.r);
}

std::uint32_t Hle::div(std::uint32_t u, std::uint32_t d) {
  if (d == 0) return 0;
  if (sv(d) < 0) {
    d = 0u - d;
    u = 0u - u;
  }
  if (d == 1) return u;
  // Small quotients are exact and leave the cache alone.
  if (u < d * 8u) return u / d;
  return apply(u, reciprocal(d));
}

std::uint32_t Hle::table_quotient(std::uint32_t v, std::uint32_t z) { return apply(v << 8, reciprocal(z)); }

bool supported(const std::uint8_t* iwram, const std::uint8_t* ewram, std::uint32_t segment) {
  // The ROM plays no part in the decision, so it is left out of the view.
  const Reader g(iwram, ewram, nullptr, 0);
  if (g.word(guest::kSceneReady) == 0 || g.word(guest::kSeenOff) != 0 ||
      g.word(guest::kWallHandler) != guest::kHandlerValue || g.word(guest::kSceneActive) == 0)
    return false;
  if (g.u16(segment + 14) & 0x2000) return true;
  const std::uint32_t middle = g.word(guest::kSides) + 20u * g.u16(segment + 6) + 2u;
  return g.u16(middle) != 0xFFFF;
}

std::uint32_t run(std::uint8_t* iwram, std::uint8_t* ewram, const std::uint8_t* rom, std::uint64_t rom_size,
                  std::uint32_t segment, std::int32_t left, std::int32_t right) {
  Hle hle(iwram, ewram, rom, rom_size);
  return hle.wall(segment, static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(right));
}

}  // namespace vornhle
