// What the rollback host adapter costs a match: every live tick of a
// rollback match saves a snapshot at its boundary, publishes its row, runs
// the frame and digests the state; a rollback loads the snapshot of a tick 8
// back and replays the 8 ticks the same way with the replay flag. Sessions
// of 2 and 4 machines of the link-cable cartridge, driven through the
// adapter's callback table as the rollback driver drives it, in slice mode
// with the runner's link lookahead of 2,048 cycles.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gba/memory/gba_bios.h"
#include "linkcable_fixture.h"
#include "multiplayer/gba_session.h"
#include "multiplayer/multiplayer_netplay.h"
#include "platform/platform.h"
#include "qlnk/rbe_snap_ring.h"

namespace {

constexpr uint32_t kWarmTicks = 60;
constexpr uint32_t kLiveTicks = 240;
constexpr uint32_t kRollbacks = 20;
constexpr uint32_t kRollbackDepth = 8;

double seconds_since(uint64_t start) {
  return static_cast<double>(korvane::platform::monotonic_ns() - start) / 1e9;
}

struct Ticker {
  const QLnkRbHost host;
  std::vector<QLnkRbFrame> rows;
  uint32_t sink = 0;

  // One tick as the driver makes it: the boundary's snapshot, the row, the
  // frame, the digest.
  bool tick(uint32_t t, bool replay) {
    if (!host.snap_save(host.user, t)) return false;
    for (uint32_t seat = 0; seat < rows.size(); ++seat) {
      rows[seat].tick = t;
      rows[seat].pad = static_cast<uint16_t>((t * (seat + 3) + seat) & 0x3FF);
      rows[seat].present = 1;
    }
    host.publish(host.user, t, rows.data(), static_cast<int32_t>(rows.size()), replay ? 1 : 0);
    if (!host.run_tick(host.user, t)) return false;
    sink += host.digest_master(host.user);
    return true;
  }
};

bool measure(uint32_t machines, LinkcableFixture& f) {
  korvane::GbaMultiplayerSession session(linkcable_session_config(f, machines));
  // As the netplay runner sets the session up.
  session.slice_mode = true;
  session.link_lookahead = 2048;
  attach_linkcable(session, f);
  korvane::GbaNetplayHost adapter(session);
  Ticker ticker{adapter.callbacks(), std::vector<QLnkRbFrame>(machines), 0};
  const QLnkRbHost& host = ticker.host;

  uint32_t t = 0;
  for (; t < kWarmTicks; ++t)
    if (!ticker.tick(t, false)) break;
  uint64_t start = korvane::platform::monotonic_ns();
  for (; t < kWarmTicks + kLiveTicks && !adapter.stopped(); ++t)
    if (!ticker.tick(t, false)) break;
  const double live_s = seconds_since(start);

  double load_s = 0;
  start = korvane::platform::monotonic_ns();
  for (uint32_t r = 0; r < kRollbacks && !adapter.stopped(); ++r) {
    const uint64_t load_start = korvane::platform::monotonic_ns();
    if (!host.snap_load(host.user, t - kRollbackDepth)) break;
    load_s += seconds_since(load_start);
    host.resim_begin(host.user);
    for (uint32_t k = t - kRollbackDepth; k < t; ++k)
      if (!ticker.tick(k, true)) break;
    host.resim_end(host.user);
  }
  const double rollback_s = seconds_since(start);
  if (adapter.stopped()) {
    std::fprintf(stderr, "netplay_host: the adapter stopped: %s\n", adapter.failure().c_str());
    return false;
  }

  uint64_t snapshot_bytes = 0;
  uint64_t ring_bytes = 0;
  for (const uint32_t tick : adapter.saved_ticks()) {
    uint64_t size = 0;
    if (rbe_snap_ring_peek(adapter.ring(), tick, &size) != nullptr) ring_bytes += size;
    snapshot_bytes = size;
  }
  const double rollback_ms = rollback_s * 1e3 / kRollbacks;
  std::printf(
      "netplay_host machines=%u live_ticks_per_s=%.1f rollback_ms=%.2f replay_ms_per_tick=%.2f "
      "snapshot_bytes=%llu ring_bytes=%llu\n",
      machines, kLiveTicks / live_s, rollback_ms, (rollback_s - load_s) * 1e3 / (kRollbacks * kRollbackDepth),
      static_cast<unsigned long long>(snapshot_bytes), static_cast<unsigned long long>(ring_bytes));
  if (ticker.sink == 0) std::printf("netplay_host: every digest was zero\n");
  return true;
}

}  // namespace

int main() {
  LinkcableFixture f;
  if (!load_linkcable_fixture("netplay_host", &f)) return 1;
  for (uint32_t machines : {2u, 4u})
    if (!measure(machines, f)) return 1;
  return 0;
}
