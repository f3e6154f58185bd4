// Digest confirmation: one ring per peer seat pairs the local state digest
// of each tick with the peer's digest of the same tick and advances a
// resolved-through tick, the last tick up to which every tick's two digests
// are present and equal with no gap. Internal to the library; plain data,
// no input or output, no clock.
#pragma once

#include <cstdint>

inline constexpr int kQLnkHcRows = 128;
inline constexpr int kQLnkHcSources = 8;

struct QLnkHashConfirm {
  std::uint32_t local_tick[kQLnkHcRows];
  std::uint32_t local_digest[kQLnkHcRows];
  std::uint8_t local_present[kQLnkHcRows];
  std::uint32_t peer_tick[kQLnkHcRows];
  std::uint32_t peer_digest[kQLnkHcRows];
  std::uint8_t peer_present[kQLnkHcRows];
  std::uint32_t resolved_through;
  std::uint8_t has_resolved;
  // Bit per seat whose digests are combined into the peer rows; 0: the
  // peer rows come from one peer.
  std::uint32_t source_mask;
  std::uint32_t multi_tick[kQLnkHcRows];
  std::uint8_t multi_received[kQLnkHcRows];
  std::uint8_t disagree[kQLnkHcRows];
  std::uint32_t multi_digest[kQLnkHcRows][kQLnkHcSources];
};

// Clears everything but the source mask.
void qlnk_hc_reset(QLnkHashConfirm* ring);
// As reset, then every tick up to `tick` counts as agreed.
void qlnk_hc_prime_after(QLnkHashConfirm* ring, std::uint32_t tick);
void qlnk_hc_note_local(QLnkHashConfirm* ring, std::uint32_t tick, std::uint32_t digest);
void qlnk_hc_note_peer(QLnkHashConfirm* ring, std::uint32_t tick, std::uint32_t digest);
// One source's digest in a ring with a source mask (exactly note_peer
// without one); returns the ring.
QLnkHashConfirm* qlnk_hc_note_peer_from(QLnkHashConfirm* ring, int source_seat, std::uint32_t tick,
                                        std::uint32_t digest);
void qlnk_hc_set_peer_mask(QLnkHashConfirm* ring, std::uint32_t mask);
std::uint32_t qlnk_hc_peer_mask(const QLnkHashConfirm* ring);
// 0 while nothing has resolved.
std::uint32_t qlnk_hc_resolved_through(const QLnkHashConfirm* ring);
int qlnk_hc_confirm_through(const QLnkHashConfirm* ring, std::uint32_t tick);
int qlnk_hc_local_digest(const QLnkHashConfirm* ring, std::uint32_t tick, std::uint32_t* out);
int qlnk_hc_peer_digest(const QLnkHashConfirm* ring, std::uint32_t tick, std::uint32_t* out);
// True when the next unresolved tick is held on both sides and disagrees.
bool qlnk_hc_peek_mismatch(const QLnkHashConfirm* ring, std::uint32_t* tick_out, std::uint32_t* local_out,
                           std::uint32_t* peer_out);
// Moves resolved-through past a frontier tick lost on both sides when every
// later tick held on both sides agrees; 1 when it moved.
int qlnk_hc_heal_stale_gap(QLnkHashConfirm* ring);
