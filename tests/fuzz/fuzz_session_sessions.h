// The two sessions the session-state harness loads into and its seeds are
// saved from: two machines on the cable, and two on the wireless adapters,
// each machine with a small blank cartridge image (its identity the digest
// text of all zeros) and 32 KiB of SRAM. The fuzz build has no guest
// fixtures, so the sessions stay at rest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "multiplayer/gba_session.h"

namespace fuzz_session {

inline const std::vector<std::uint8_t>& cartridge() {
  static const std::vector<std::uint8_t> rom(0x4000, 0);
  return rom;
}

inline std::unique_ptr<korvane::GbaMultiplayerSession> make(bool wireless) {
  korvane::GbaSessionConfig c;
  for (std::uint32_t id : {1u, 2u}) c.machines.push_back({id, "fuzz", std::string(40, '0'), 0});
  const auto medium = wireless ? korvane::GbaLinkMedium::wireless : korvane::GbaLinkMedium::cable;
  c.links = {{static_cast<std::uint8_t>(medium), {1, 2}}};
  c.input_seats = {1, 2};
  auto session = std::make_unique<korvane::GbaMultiplayerSession>(c);
  for (std::uint64_t i = 0; i < session->machine_count(); ++i) {
    korvane::GbaInstance& m = session->machine_at(i);
    m.machine().load_cartridge(cartridge().data(), cartridge().size());
    m.bus().save.configure_sram(32768);
  }
  return session;
}

}  // namespace fuzz_session
