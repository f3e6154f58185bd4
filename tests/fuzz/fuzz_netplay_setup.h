// What the netplay-records harness reads into and its seeds are made from:
// a two-machine cable session of the fuzz sessions' blank cartridge, the
// starting-state agreement of seat 1 over a peer session that never starts
// (so nothing goes out), and a host adapter over a second such session.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_session_sessions.h"
#include "gba/link/simulation_archive.h"
#include "multiplayer/multiplayer_netplay.h"
#include "multiplayer/multiplayer_startup.h"
#include "qlnk/qlnk.h"

namespace fuzz_netplay {

inline const std::string kIdentity = "fuzz-netplay-run";
inline constexpr std::int64_t kSeatClocks[2] = {1700000000, 1800000000};

struct Setup {
  std::unique_ptr<korvane::GbaMultiplayerSession> startup_session = fuzz_session::make(false);
  std::unique_ptr<korvane::GbaMultiplayerSession> adapter_session = fuzz_session::make(false);
  QLnkSession* peer = nullptr;
  std::unique_ptr<korvane::GbaNetplayStartup> startup;
  std::unique_ptr<korvane::GbaNetplayHost> host;

  Setup() {
    QLnkSessionConfig c{};
    c.slot_count = 2;
    c.local_slot = 1;
    c.input_delay = 2;
    c.magic = 0x4B4F5256;
    QLnkSessionHost h{};
    h.sample = [](std::uint32_t, QLnkInputSample*, void*) {};
    h.deliver = [](std::uint32_t, const QLnkInputSample*, std::uint32_t, void*) {};
    peer = qlnk_session_create(&c, &h);
    if (peer == nullptr) std::abort();
    // Distinct save images per seat, so that a record loaded into the wrong
    // machine shows.
    for (std::uint32_t id : {1u, 2u}) {
      std::vector<std::uint8_t> image(32768, static_cast<std::uint8_t>(0x10 * id));
      startup_session->machine(id).bus().save.load_sram_bytes(image.data(), image.size());
    }
    startup =
        std::make_unique<korvane::GbaNetplayStartup>(*startup_session, peer, 1, kIdentity, kSeatClocks[1]);
    host = std::make_unique<korvane::GbaNetplayHost>(*adapter_session);
  }
  ~Setup() {
    startup.reset();
    qlnk_session_destroy(peer);
  }

  // Seat 0's record as its owner would send it.
  std::vector<std::uint8_t> host_record() const {
    return korvane::startup_detail::owner_record(startup_session->machine(1), kIdentity, kSeatClocks[0]);
  }

  // The assembly the host of this agreement broadcasts: both seats' records.
  std::vector<std::uint8_t> assembly() const {
    gba::SimulationArchive<false> w;
    const std::uint8_t head[8] = {'G', 'B', 'S', 'A', 2, 0, 0, 0};
    w.region(head, 8);
    w.text_identity(kIdentity);
    w.value(std::uint32_t{2});
    w.vector(host_record(), korvane::GbaNetplayStartup::kMaxRecordBytes);
    w.vector(startup->owner_records()[1], korvane::GbaNetplayStartup::kMaxRecordBytes);
    return std::move(w.output);
  }

  // A snapshot blob of the adapter's session at tick 0.
  std::vector<std::uint8_t> snapshot() const {
    std::uint8_t* blob = nullptr;
    std::uint64_t size = 0;
    if (korvane::GbaNetplayHost::serialize(host.get(), 0, &blob, &size) != 1) std::abort();
    std::vector<std::uint8_t> bytes(blob, blob + size);
    std::free(blob);
    return bytes;
  }
};

}  // namespace fuzz_netplay
