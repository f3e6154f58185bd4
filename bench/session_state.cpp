// What a rollback match does on every tick with the whole session: save it,
// digest it and load it. A two-machine and a four-machine cable session of
// the link-cable cartridge, each after 60 frames; also the time of one
// machine's device-state save and load, the part of both that grows with
// the machine's memories.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gba/link/simulation_state_codec.h"
#include "gba/memory/gba_bios.h"
#include "linkcable_fixture.h"
#include "multiplayer/gba_session.h"
#include "platform/platform.h"

namespace {

constexpr int kRounds = 200;

double seconds_since(uint64_t start) {
  return static_cast<double>(korvane::platform::monotonic_ns() - start) / 1e9;
}

bool measure(uint32_t machines, LinkcableFixture& f) {
  korvane::GbaMultiplayerSession session(linkcable_session_config(f, machines));
  attach_linkcable(session, f);
  std::vector<uint16_t> row(machines);
  for (uint64_t f = 0; f < 60; ++f) {
    for (uint32_t seat = 0; seat < machines; ++seat)
      row[seat] = static_cast<uint16_t>((f * (seat + 3)) & 0x3FF);
    session.run_frame(row);
  }

  std::vector<uint8_t> state;
  uint64_t start = korvane::platform::monotonic_ns();
  for (int i = 0; i < kRounds; ++i) state = session.save_state();
  const double save_s = seconds_since(start);

  uint32_t sink = 0;
  start = korvane::platform::monotonic_ns();
  for (int i = 0; i < kRounds; ++i) sink += korvane::GbaMultiplayerSession::state_digest(state);
  const double digest_s = seconds_since(start);

  start = korvane::platform::monotonic_ns();
  for (int i = 0; i < kRounds; ++i) sink += session.state_hash();
  const double hash_s = seconds_since(start);

  std::string error;
  start = korvane::platform::monotonic_ns();
  for (int i = 0; i < kRounds; ++i) {
    if (!session.load_state(state, &error)) {
      std::fprintf(stderr, "session_state: load failed: %s\n", error.c_str());
      return false;
    }
  }
  const double load_s = seconds_since(start);

  std::printf(
      "session_state machines=%u bytes=%zu save_per_s=%.1f load_per_s=%.1f hash_per_s=%.1f "
      "digest_mb_per_s=%.1f digest=%08x\n",
      machines, state.size(), kRounds / save_s, kRounds / load_s, kRounds / hash_s,
      static_cast<double>(state.size()) * kRounds / digest_s / 1e6,
      korvane::GbaMultiplayerSession::state_digest(state));
  if (sink == 0) std::printf("session_state: every digest was zero\n");

  if (machines == 2) {
    korvane::GbaInstance& m = session.machine_at(0);
    std::vector<uint8_t> device;
    start = korvane::platform::monotonic_ns();
    for (int i = 0; i < kRounds; ++i) device = gba::save_device_state(m.bus(), m.ppu());
    const double device_save = seconds_since(start) / kRounds;
    start = korvane::platform::monotonic_ns();
    for (int i = 0; i < kRounds; ++i) {
      if (!gba::load_device_state(m.bus(), m.ppu(), device)) {
        std::fprintf(stderr, "session_state: device state refused\n");
        return false;
      }
    }
    const double device_load = seconds_since(start) / kRounds;
    std::printf("session_state device_state bytes=%zu save_us=%.1f load_us=%.1f\n", device.size(),
                device_save * 1e6, device_load * 1e6);
  }
  return true;
}

}  // namespace

int main() {
  LinkcableFixture f;
  if (!load_linkcable_fixture("session_state", &f)) return 1;
  for (uint32_t machines : {2u, 4u})
    if (!measure(machines, f)) return 1;
  return 0;
}
