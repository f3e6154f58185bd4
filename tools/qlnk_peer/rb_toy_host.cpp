// The toy host of the rollback driver (see the header).
#include "rb_toy_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlnk/rbe_mono_ms.h"

namespace qlnk_toy {

namespace {

std::uint32_t fnv(std::uint32_t h, const std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x01000193u;
  return h;
}

std::uint32_t fnv_lanes(std::uint32_t h, const std::uint64_t* lanes, int n) {
  for (int i = 0; i < n; ++i)
    for (int b = 0; b < 8; ++b) h = (h ^ static_cast<std::uint8_t>(lanes[i] >> (8 * b))) * 0x01000193u;
  return h;
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

constexpr std::uint32_t kFnvBasis = 0x811C9DC5u;

}  // namespace

RbToyHost::RbToyHost(std::uint32_t seat, std::uint32_t period, std::uint32_t state_bytes)
    : seat_(seat),
      period_(period),
      lanes_{0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull, 0xA54FF53A5F1D36F1ull},
      filler_(state_bytes),
      ring_(rbe_snap_ring_create(120)) {
  for (std::size_t k = 0; k < filler_.size(); ++k) filler_[k] = static_cast<std::uint8_t>(k * 31u + 7u);
}

RbToyHost::~RbToyHost() { rbe_snap_ring_destroy(ring_); }

std::uint16_t RbToyHost::pad_of(std::uint32_t seat, std::uint32_t tick, std::uint32_t period) {
  std::uint32_t x = (seat + 1) * 0x9E3779B9u ^ (period == 0 ? 0u : tick / period) * 0x85EBCA6Bu;
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  return static_cast<std::uint16_t>(x & 0x03FFu);
}

QLnkRbHost RbToyHost::table() {
  QLnkRbHost h{};
  h.user = this;
  h.snap_save = snap_save;
  h.snap_load = snap_load;
  h.snap_has = snap_has;
  h.snap_oldest = snap_oldest;
  h.snap_drop_after = snap_drop_after;
  h.publish = publish;
  h.run_tick = run_tick;
  h.resim_begin = resim_begin;
  h.resim_end = resim_end;
  h.digest_master = digest_master;
  h.digest_parts = digest_parts;
  h.decode_sample = decode_sample;
  h.filter_row = filter_row;
  h.neutral_row = neutral_row;
  h.request_return_to_lobby = request_return_to_lobby;
  h.log_line = capture_ ? log_line : nullptr;
  h.now_ms = now_ms;
  return h;
}

QLnkSessionHost RbToyHost::session_table() {
  QLnkSessionHost h{};
  h.sample = sample;
  h.deliver = deliver;
  h.user = this;
  return h;
}

bool RbToyHost::run() {
  if (!pending_) return false;
  pending_ = false;
  ++runs_;
  for (std::int32_t s = 0; s < seats_; ++s) {
    const QLnkRbFrame& r = rows_[s];
    const std::uint64_t v = static_cast<std::uint64_t>(r.pad) | static_cast<std::uint64_t>(r.aux) << 16 |
                            static_cast<std::uint64_t>(r.ext0) << 32 |
                            static_cast<std::uint64_t>(r.ext1) << 40 |
                            static_cast<std::uint64_t>(r.ext2) << 48 | static_cast<std::uint64_t>(s) << 56;
    lanes_[s & 3] ^= v * 0xD6E8FEB86659FD93ull;
  }
  for (int j = 0; j < 4; ++j)
    lanes_[j] = rotl(lanes_[j] ^ (lanes_[(j + 3) & 3] >> 7), 17) * 0x9E3779B97F4A7C15ull + tick_;
  for (std::size_t k = 0; k < filler_.size(); ++k)
    filler_[k] =
        static_cast<std::uint8_t>(lanes_[k & 3] >> (8 * ((k >> 2) & 7))) ^ static_cast<std::uint8_t>(k);
  return true;
}

std::uint32_t RbToyHost::digest() const {
  return fnv(fnv_lanes(kFnvBasis, lanes_, 4), filler_.data(), filler_.size());
}

bool RbToyHost::logged(const std::string& text) const {
  for (const std::string& line : log_)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::uint8_t> RbToyHost::serialize() const {
  std::vector<std::uint8_t> out(32 + filler_.size());
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<std::uint8_t>(lanes_[i] >> (8 * b));
  if (!filler_.empty()) std::memcpy(out.data() + 32, filler_.data(), filler_.size());
  return out;
}

void RbToyHost::deserialize(const std::uint8_t* data, std::uint64_t size) {
  if (size != 32 + filler_.size()) return;
  for (int i = 0; i < 4; ++i) {
    lanes_[i] = 0;
    for (int b = 0; b < 8; ++b) lanes_[i] |= static_cast<std::uint64_t>(data[8 * i + b]) << (8 * b);
  }
  if (!filler_.empty()) std::memcpy(filler_.data(), data + 32, filler_.size());
}

int RbToyHost::snap_save(void* user, std::uint32_t tick) {
  RbToyHost* h = self(user);
  const std::vector<std::uint8_t> bytes = h->serialize();
  auto* blob = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (blob == nullptr) return 0;
  std::memcpy(blob, bytes.data(), bytes.size());
  return rbe_snap_ring_store(h->ring_, tick, blob, bytes.size());
}

int RbToyHost::snap_load(void* user, std::uint32_t tick) {
  RbToyHost* h = self(user);
  std::uint64_t size = 0;
  const std::uint8_t* data = rbe_snap_ring_peek(h->ring_, tick, &size);
  if (data == nullptr || size != 32 + h->filler_.size()) return 0;
  h->deserialize(data, size);
  return 1;
}

int RbToyHost::snap_has(void* user, std::uint32_t tick) { return rbe_snap_ring_has(self(user)->ring_, tick); }

int RbToyHost::snap_oldest(void* user, std::uint32_t* oldest) {
  RbeSnapRing* ring = self(user)->ring_;
  if (rbe_snap_ring_count(ring) == 0) return 0;
  if (oldest != nullptr) *oldest = rbe_snap_ring_oldest_tick(ring);
  return 1;
}

std::uint32_t RbToyHost::snap_drop_after(void* user, std::uint32_t tick) {
  return rbe_snap_ring_drop_after(self(user)->ring_, tick);
}

void RbToyHost::publish(void* user, std::uint32_t tick, const QLnkRbFrame* rows, std::int32_t count,
                        std::int32_t) {
  RbToyHost* h = self(user);
  h->tick_ = tick;
  h->seats_ = count < 0 ? 0 : count > 8 ? 8 : count;
  for (std::int32_t s = 0; s < h->seats_; ++s) h->rows_[s] = rows[s];
  h->pending_ = true;
}

int RbToyHost::run_tick(void* user, std::uint32_t) { return self(user)->run() ? 1 : 0; }
void RbToyHost::resim_begin(void*) {}
void RbToyHost::resim_end(void*) {}
std::uint32_t RbToyHost::digest_master(void* user) { return self(user)->digest(); }

void RbToyHost::digest_parts(void* user, QLnkRbDigestParts* out) {
  const RbToyHost* h = self(user);
  out->master = h->digest();
  out->part0 = fnv_lanes(kFnvBasis, h->lanes_, 1);
  out->part1 = fnv_lanes(kFnvBasis, h->lanes_ + 1, 3);
  out->part2 = fnv(kFnvBasis, h->filler_.data(), h->filler_.size());
}

void RbToyHost::decode_sample(void*, std::int32_t, const QLnkInputSample* sample, QLnkRbFrame* row) {
  if (sample->length >= 2) row->pad = static_cast<std::uint16_t>(sample->data[0] | (sample->data[1] << 8));
}

void RbToyHost::filter_row(void*, std::int32_t, QLnkRbFrame* row) { row->pad &= 0x07FFu; }

void RbToyHost::neutral_row(void*, std::int32_t, QLnkRbFrame* row) { row->pad = 0; }

void RbToyHost::request_return_to_lobby(void* user) { ++self(user)->lobby_calls_; }

int RbToyHost::log_line(void* user, const char* line) {
  self(user)->log_.emplace_back(line);
  return 0;
}

std::uint32_t RbToyHost::now_ms(void* user) {
  const RbToyHost* h = self(user);
  return h->clock_ != nullptr ? h->clock_() : static_cast<std::uint32_t>(rbe_mono_ms());
}

void RbToyHost::sample(std::uint32_t tick, QLnkInputSample* out, void* user) {
  const RbToyHost* h = self(user);
  const std::uint16_t v = pad_of(h->seat_, tick, h->period_);
  out->length = 2;
  out->data[0] = static_cast<std::uint8_t>(v);
  out->data[1] = static_cast<std::uint8_t>(v >> 8);
}

void RbToyHost::deliver(std::uint32_t, const QLnkInputSample*, std::uint32_t, void*) {}

}  // namespace qlnk_toy
