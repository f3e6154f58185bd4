#include "qlnk/qlnk_netsim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env_switch.h"

namespace {

// A variable counts as set when a decimal number leads its value; the
// rest of the text is ignored.
bool read_setting(const char* name, std::uint32_t* out) {
  const std::optional<std::int64_t> value = korvane::env::decimal_value(name);
  if (!value || *value < 0) return false;
  *out = *value > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(*value);
  return true;
}

std::uint32_t draw(QLnkNetsim* sim) {
  std::uint32_t x = sim->rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  sim->rng = x;
  return x;
}

void print_engaged(const QLnkNetsim* sim) {
  std::fprintf(stderr,
               "qlnk: *** LINK SIMULATOR ENGAGED *** +%ums recv delay, +/-%ums jitter, %u%% loss (this side "
               "only; peer adds its own). held=%llu dropped=%llu overflow=%llu queue=%u/%u\n",
               sim->latency_ms, sim->jitter_ms, sim->loss_pct, static_cast<unsigned long long>(sim->held),
               static_cast<unsigned long long>(sim->dropped), static_cast<unsigned long long>(sim->overflow),
               sim->peak_queued, static_cast<unsigned>(kQLnkNetsimSlots));
  std::fflush(stderr);
}

}  // namespace

QLnkNetsim* qlnk_netsim_create(void) {
  std::uint32_t latency = 0;
  std::uint32_t loss = 0;
  const bool has_latency = read_setting("QLNK_SIM_LATENCY_MS", &latency);
  const bool has_loss = read_setting("QLNK_SIM_LOSS_PCT", &loss);
  if (!has_latency && !has_loss) return nullptr;
  if (latency == 0 && loss == 0) return nullptr;
  if (loss > kQLnkNetsimMaxLossPct) {
    std::fprintf(
        stderr,
        "qlnk: QLNK_SIM_LOSS_PCT=%u clamped to 90 — above that the handshakes never complete and the "
        "run measures nothing\n",
        loss);
    std::fflush(stderr);
    loss = kQLnkNetsimMaxLossPct;
  }
  if (latency > kQLnkNetsimMaxLatencyMs) {
    std::fprintf(
        stderr,
        "qlnk: QLNK_SIM_LATENCY_MS=%u exceeds the %u ms ceiling — refusing to engage (a hold that long "
        "is indistinguishable from a hung link)\n",
        latency, kQLnkNetsimMaxLatencyMs);
    std::fflush(stderr);
    return nullptr;
  }
  std::uint32_t jitter = 0;
  read_setting("QLNK_SIM_JITTER_MS", &jitter);
  if (jitter > latency) {
    std::fprintf(
        stderr,
        "qlnk: QLNK_SIM_JITTER_MS=%u clamped to the %u ms latency (a wider spread would need negative "
        "delay)\n",
        jitter, latency);
    std::fflush(stderr);
    jitter = latency;
  }
  auto* sim = static_cast<QLnkNetsim*>(std::calloc(1, sizeof(QLnkNetsim)));
  if (sim == nullptr) return nullptr;
  sim->latency_ms = latency;
  sim->jitter_ms = jitter;
  sim->loss_pct = loss;
  std::uint32_t seed = 0;
  if (!read_setting("QLNK_SIM_SEED", &seed) || seed == 0) seed = kQLnkNetsimDefaultSeed;
  sim->rng = seed;
  print_engaged(sim);
  sim->next_heartbeat_ms = qlnk_os_monotonic_ms() + kQLnkNetsimHeartbeatMs;
  return sim;
}

void qlnk_netsim_destroy(QLnkNetsim* sim) {
  if (sim == nullptr) return;
  std::fprintf(stderr, "qlnk: link simulator released — held=%llu dropped=%llu overflow=%llu peak queue=%u\n",
               static_cast<unsigned long long>(sim->held), static_cast<unsigned long long>(sim->dropped),
               static_cast<unsigned long long>(sim->overflow), sim->peak_queued);
  std::fflush(stderr);
  std::free(sim);
}

int qlnk_netsim_hold(QLnkNetsim* sim, const std::uint8_t* data, std::size_t length,
                     const QLnkSockAddr* from) {
  if (sim == nullptr || data == nullptr || length < 1 || length > sizeof sim->slots[0].data) return 0;
  if (sim->loss_pct != 0 && draw(sim) % 100 < sim->loss_pct) {
    ++sim->dropped;
    return 1;
  }
  QLnkNetsimSlot* slot = nullptr;
  for (QLnkNetsimSlot& s : sim->slots) {
    if (!s.in_use) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    ++sim->overflow;
    std::fprintf(stderr,
                 "qlnk: LINK SIMULATOR OVERFLOW — hold queue full at %u, delivering undelayed (total %llu). "
                 "Timings in this run are NOT the configured ones.\n",
                 static_cast<unsigned>(kQLnkNetsimSlots), static_cast<unsigned long long>(sim->overflow));
    std::fflush(stderr);
    return 0;
  }
  std::uint64_t delay = sim->latency_ms;
  if (sim->jitter_ms != 0) {
    const std::uint32_t value = draw(sim);
    delay = sim->latency_ms - sim->jitter_ms + value % (2u * sim->jitter_ms + 1u);
  }
  std::memcpy(slot->data, data, length);
  slot->length = length;
  slot->due_ms = static_cast<std::uint64_t>(qlnk_os_monotonic_ms()) + delay;
  if (from != nullptr) {
    slot->from = *from;
  } else {
    std::memset(&slot->from, 0, sizeof slot->from);
  }
  slot->in_use = 1;
  ++sim->held;
  ++sim->queued;
  if (sim->queued > sim->peak_queued) sim->peak_queued = sim->queued;
  return 1;
}

int qlnk_netsim_due(QLnkNetsim* sim, std::uint8_t* buffer, std::size_t capacity, QLnkSockAddr* from_out) {
  if (sim == nullptr || buffer == nullptr || capacity == 0) return 0;
  const auto now = static_cast<std::uint64_t>(qlnk_os_monotonic_ms());
  QLnkNetsimSlot* best = nullptr;
  for (QLnkNetsimSlot& s : sim->slots) {
    if (!s.in_use || s.due_ms > now) continue;
    if (best == nullptr || s.due_ms < best->due_ms) best = &s;
  }
  if (best == nullptr) return 0;
  best->in_use = 0;
  --sim->queued;
  if (best->length > capacity) {
    std::fprintf(
        stderr,
        "qlnk: link simulator dropping a %u-byte datagram into a %u-byte buffer — this is a caller bug, "
        "not simulated loss\n",
        static_cast<unsigned>(best->length), static_cast<unsigned>(capacity));
    std::fflush(stderr);
    return 0;
  }
  std::memcpy(buffer, best->data, best->length);
  if (from_out != nullptr) *from_out = best->from;
  return static_cast<int>(best->length);
}

void qlnk_netsim_heartbeat(QLnkNetsim* sim) {
  if (sim == nullptr) return;
  const std::int64_t now = qlnk_os_monotonic_ms();
  if (now < sim->next_heartbeat_ms) return;
  print_engaged(sim);
  sim->next_heartbeat_ms = now + kQLnkNetsimHeartbeatMs;
}
