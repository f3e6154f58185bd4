// The receive-side link simulator: when the QLNK_SIM_ variables ask for it,
// a transport holds what it receives for a configured delay (with jitter,
// which reorders) or drops it as simulated loss, so that a run on one
// machine behaves like one over a poor link. It delays only what this side
// receives; the peer adds its own. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlnk/qlnk.h"
#include "qlnk/qlnk_platform.h"

inline constexpr int kQLnkNetsimSlots = 256;
inline constexpr std::uint32_t kQLnkNetsimMaxLatencyMs = 2000;
inline constexpr std::uint32_t kQLnkNetsimMaxLossPct = 90;
inline constexpr std::uint32_t kQLnkNetsimDefaultSeed = 0x5EED1234u;
inline constexpr std::int64_t kQLnkNetsimHeartbeatMs = 10000;

struct QLnkNetsimSlot {
  std::uint8_t data[1200];
  std::uint64_t length;
  std::uint64_t due_ms;
  QLnkSockAddr from;  // all zero when the datagram came without a sender
  std::uint32_t in_use;
};

// One heap block, zero-filled at creation; holding and delivering allocate
// nothing.
struct QLnkNetsim {
  QLnkNetsimSlot slots[kQLnkNetsimSlots];
  std::uint32_t latency_ms;
  std::uint32_t jitter_ms;
  std::uint32_t loss_pct;
  std::uint32_t rng;
  std::int64_t next_heartbeat_ms;
  std::uint64_t held;
  std::uint64_t overflow;
  std::uint64_t dropped;
  std::uint32_t queued;
  std::uint32_t peak_queued;
};

// Null when the variables leave the simulator off, refuse it, or memory is
// short.
QLnkNetsim* qlnk_netsim_create(void);
void qlnk_netsim_destroy(QLnkNetsim* sim);
// 1 when the datagram was taken (queued or dropped as loss), 0 when the
// caller must deliver it now.
int qlnk_netsim_hold(QLnkNetsim* sim, const std::uint8_t* data, std::size_t length, const QLnkSockAddr* from);
// The length of the earliest due datagram copied out, 0 when none is due.
int qlnk_netsim_due(QLnkNetsim* sim, std::uint8_t* buffer, std::size_t capacity, QLnkSockAddr* from_out);
void qlnk_netsim_heartbeat(QLnkNetsim* sim);
