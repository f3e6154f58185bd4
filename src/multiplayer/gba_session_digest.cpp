#include "multiplayer/gba_session_digest.h"

#include <cstring>
#include <stdexcept>

#include "multiplayer/gba_session.h"

namespace korvane::session_digest {

namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;

uint64_t rotl(uint64_t v, unsigned r) { return (v << r) | (v >> (64 - r)); }

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void Stream::stripe(const uint8_t* block) {
  for (int i = 0; i < 4; ++i) lanes_[i] = rotl(lanes_[i] + load64(block + 8 * i) * kP2, 31) * kP1;
}

void Stream::update(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  uint64_t n = bytes.size();
  length_ += n;
  // A stripe begun by the previous piece is completed from this one.
  if (fill_ != 0) {
    const uint64_t take = n < 32 - fill_ ? n : 32 - fill_;
    std::memcpy(pending_ + fill_, p, take);
    fill_ += static_cast<uint32_t>(take);
    p += take;
    n -= take;
    if (fill_ < 32) return;
    stripe(pending_);
    fill_ = 0;
  }
  for (; n >= 32; p += 32, n -= 32) stripe(p);
  if (n != 0) {
    std::memcpy(pending_, p, n);
    fill_ = static_cast<uint32_t>(n);
  }
}

uint32_t Stream::finish() const {
  Stream s = *this;
  if (s.fill_ != 0) {
    std::memset(s.pending_ + s.fill_, 0, 32 - s.fill_);
    s.stripe(s.pending_);
  }
  uint64_t h = (s.length_ * kP3) ^ (s.lanes_[0] * kP2);
  for (int i = 1; i < 4; ++i) {
    h = rotl(h, 27) * kP1 + kP4;
    h ^= s.lanes_[i] * kP2;
  }
  h = rotl(h, 27) * kP1 + kP4;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t digest_of(std::span<const uint8_t> bytes) {
  Stream s;
  s.update(bytes);
  return s.finish();
}

}  // namespace korvane::session_digest

namespace korvane {

uint32_t GbaMultiplayerSession::state_digest(std::span<const uint8_t> state) {
  return session_digest::digest_of(state);
}

GbaSessionDigestParts GbaMultiplayerSession::state_hash_parts(std::span<const uint8_t> state,
                                                              const GbaSessionStateLayout& layout) {
  const uint64_t x = layout.first_machine_offset;
  const uint64_t y = layout.other_machines_offset;
  const uint64_t z = layout.link_offset;
  if (!(0 < x && x < y && y <= z && z <= state.size()))
    throw std::invalid_argument("invalid session digest ranges");
  GbaSessionDigestParts parts;
  parts.first_machine = session_digest::digest_of(state.subspan(x, y - x));
  parts.other_machines = session_digest::digest_of(state.subspan(y, z - y));
  session_digest::Stream rest;
  rest.update(state.first(x));
  rest.update(state.subspan(z));
  parts.session_and_link = rest.finish();
  return parts;
}

}  // namespace korvane
