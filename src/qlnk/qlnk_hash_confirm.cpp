// Digest confirmation. Rows pair only through their own tick fields, so a
// row left at a position from 128 ticks earlier never pairs with a new one.
#include "qlnk/qlnk_hash_confirm.h"

namespace {

constexpr std::uint32_t kLastTick = 0xFFFFFFFFu;

int pos(std::uint32_t tick) { return static_cast<int>(tick % kQLnkHcRows); }

bool local_held(const QLnkHashConfirm* r, std::uint32_t tick) {
  return r->local_present[pos(tick)] != 0 && r->local_tick[pos(tick)] == tick;
}

bool peer_held(const QLnkHashConfirm* r, std::uint32_t tick) {
  return r->peer_present[pos(tick)] != 0 && r->peer_tick[pos(tick)] == tick;
}

// The first unresolved tick; false once the ring has resolved the last one.
bool next_tick(const QLnkHashConfirm* r, std::uint32_t* out) {
  if (r->has_resolved == 0) {
    *out = 0;
    return true;
  }
  if (r->resolved_through == kLastTick) return false;
  *out = r->resolved_through + 1;
  return true;
}

bool agrees(const QLnkHashConfirm* r, std::uint32_t tick) {
  const int p = pos(tick);
  return local_held(r, tick) && peer_held(r, tick) && r->local_digest[p] == r->peer_digest[p] &&
         r->disagree[p] == 0;
}

void advance(QLnkHashConfirm* r) {
  std::uint32_t tick = 0;
  if (!next_tick(r, &tick)) return;
  while (agrees(r, tick)) {
    r->resolved_through = tick;
    r->has_resolved = 1;
    if (tick == kLastTick) break;
    ++tick;
  }
}

void store_peer(QLnkHashConfirm* r, std::uint32_t tick, std::uint32_t digest) {
  const int p = pos(tick);
  r->peer_tick[p] = tick;
  r->peer_digest[p] = digest;
  r->peer_present[p] = 1;
}

}  // namespace

void qlnk_hc_reset(QLnkHashConfirm* ring) {
  if (ring == nullptr) return;
  const std::uint32_t mask = ring->source_mask;
  *ring = QLnkHashConfirm{};
  ring->source_mask = mask;
}

void qlnk_hc_prime_after(QLnkHashConfirm* ring, std::uint32_t tick) {
  if (ring == nullptr) return;
  qlnk_hc_reset(ring);
  ring->resolved_through = tick;
  ring->has_resolved = 1;
}

void qlnk_hc_note_local(QLnkHashConfirm* ring, std::uint32_t tick, std::uint32_t digest) {
  if (ring == nullptr) return;
  const int p = pos(tick);
  ring->local_tick[p] = tick;
  ring->local_digest[p] = digest;
  ring->local_present[p] = 1;
  advance(ring);
}

void qlnk_hc_note_peer(QLnkHashConfirm* ring, std::uint32_t tick, std::uint32_t digest) {
  if (ring == nullptr) return;
  store_peer(ring, tick, digest);
  ring->disagree[pos(tick)] = 0;
  advance(ring);
}

QLnkHashConfirm* qlnk_hc_note_peer_from(QLnkHashConfirm* ring, int source_seat, std::uint32_t tick,
                                        std::uint32_t digest) {
  if (ring == nullptr) return nullptr;
  if (ring->source_mask == 0) {
    qlnk_hc_note_peer(ring, tick, digest);
    return ring;
  }
  if (source_seat < 0 || source_seat >= kQLnkHcSources || (ring->source_mask & (1u << source_seat)) == 0)
    return ring;
  const int p = pos(tick);
  if (ring->multi_tick[p] != tick || ring->multi_received[p] == 0) {
    ring->multi_tick[p] = tick;
    ring->multi_received[p] = 0;
    if (ring->peer_tick[p] != tick) ring->peer_present[p] = 0;
  }
  ring->multi_digest[p][source_seat] = digest;
  ring->multi_received[p] = static_cast<std::uint8_t>(ring->multi_received[p] | (1u << source_seat));
  if (ring->multi_received[p] != ring->source_mask) return ring;

  // Every source has spoken: the lowest seat's digest stands for them all,
  // and any other that differs marks the tick as a disagreement.
  int lowest = 0;
  while ((ring->source_mask & (1u << lowest)) == 0) ++lowest;
  const std::uint32_t combined = ring->multi_digest[p][lowest];
  std::uint8_t differs = 0;
  for (int s = lowest + 1; s < kQLnkHcSources; ++s)
    if ((ring->source_mask & (1u << s)) != 0 && ring->multi_digest[p][s] != combined) differs = 1;
  ring->disagree[p] = differs;
  store_peer(ring, tick, combined);
  advance(ring);
  return ring;
}

void qlnk_hc_set_peer_mask(QLnkHashConfirm* ring, std::uint32_t mask) {
  if (ring != nullptr) ring->source_mask = mask & 0xFFu;
}

std::uint32_t qlnk_hc_peer_mask(const QLnkHashConfirm* ring) {
  return ring == nullptr ? 0 : ring->source_mask;
}

std::uint32_t qlnk_hc_resolved_through(const QLnkHashConfirm* ring) {
  return ring == nullptr || ring->has_resolved == 0 ? 0 : ring->resolved_through;
}

int qlnk_hc_confirm_through(const QLnkHashConfirm* ring, std::uint32_t tick) {
  return ring != nullptr && ring->has_resolved != 0 && ring->resolved_through >= tick ? 1 : 0;
}

int qlnk_hc_local_digest(const QLnkHashConfirm* ring, std::uint32_t tick, std::uint32_t* out) {
  if (ring == nullptr || !local_held(ring, tick)) return 0;
  if (out != nullptr) *out = ring->local_digest[pos(tick)];
  return 1;
}

int qlnk_hc_peer_digest(const QLnkHashConfirm* ring, std::uint32_t tick, std::uint32_t* out) {
  if (ring == nullptr || !peer_held(ring, tick)) return 0;
  if (out != nullptr) *out = ring->peer_digest[pos(tick)];
  return 1;
}

bool qlnk_hc_peek_mismatch(const QLnkHashConfirm* ring, std::uint32_t* tick_out, std::uint32_t* local_out,
                           std::uint32_t* peer_out) {
  if (ring == nullptr) return false;
  std::uint32_t tick = 0;
  if (!next_tick(ring, &tick) || !local_held(ring, tick) || !peer_held(ring, tick)) return false;
  const int p = pos(tick);
  const std::uint32_t local = ring->local_digest[p];
  std::uint32_t peer = ring->peer_digest[p];
  if (local == peer && ring->disagree[p] == 0) return false;
  if (ring->disagree[p] != 0) {
    // Name the source that actually differs from us, not the combined one.
    for (int s = 0; s < kQLnkHcSources; ++s) {
      if ((ring->source_mask & (1u << s)) != 0 && ring->multi_digest[p][s] != local) {
        peer = ring->multi_digest[p][s];
        break;
      }
    }
  }
  if (tick_out != nullptr) *tick_out = tick;
  if (local_out != nullptr) *local_out = local;
  if (peer_out != nullptr) *peer_out = peer;
  return true;
}

// A ring that has resolved nothing yet heals too: when the peer's digest of
// tick 0 is lost, its frontier is tick 0, and without this the ring would
// never resolve anything for the rest of the match.
int qlnk_hc_heal_stale_gap(QLnkHashConfirm* ring) {
  if (ring == nullptr) return 0;
  std::uint32_t next = 0;
  if (!next_tick(ring, &next)) return 0;
  if (local_held(ring, next) || peer_held(ring, next)) return 0;
  bool any = false;
  std::uint32_t largest = 0;
  for (int p = 0; p < kQLnkHcRows; ++p) {
    if (ring->local_present[p] == 0 || ring->peer_present[p] == 0) continue;
    const std::uint32_t tick = ring->local_tick[p];
    if (ring->peer_tick[p] != tick || tick < next) continue;
    if (ring->local_digest[p] != ring->peer_digest[p] || ring->disagree[p] != 0) return 0;
    if (!any || tick > largest) largest = tick;
    any = true;
  }
  if (!any) return 0;
  ring->resolved_through = largest;
  ring->has_resolved = 1;
  return 1;
}
