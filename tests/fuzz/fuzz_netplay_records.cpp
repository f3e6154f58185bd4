// libFuzzer harness for the netplay match's readers of what a peer sends:
// the owner record and the startup assembly of the starting-state agreement,
// read by a two-seat agreement at seat 1, and the host adapter's snapshot
// blob, read over a two-machine session for the tick the blob names.
//
// A refused record or blob must leave the agreement's records and the
// session's state byte for byte as they were, and only a std::exception may
// leave a reader. An accepted one is undone, so that every input meets the
// same machines. Bytes that open with one of the three magics go to their
// own reader only (the others refuse them at the magic), everything else to
// all three: the sessions' states are large, and comparing them is what
// each input costs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "fuzz_netplay_setup.h"

namespace {

struct Harness {
  fuzz_netplay::Setup setup;
  const std::vector<std::uint8_t> startup_state = setup.startup_session->save_state();
  const std::vector<std::uint8_t> adapter_state = setup.adapter_session->save_state();
  const std::vector<std::vector<std::uint8_t>> records = setup.startup->owner_records();
};

Harness& harness() {
  static Harness* h = new Harness;
  return *h;
}

// Runs a reader that either accepts (true) or throws the reason.
template <typename F>
bool accepted(F&& read) {
  try {
    read();
    return true;
  } catch (const std::exception&) {
    return false;
  } catch (...) {
    std::abort();
  }
}

void restore(korvane::GbaMultiplayerSession& session, const std::vector<std::uint8_t>& state) {
  std::string error;
  if (!session.load_state(state, &error) || session.save_state() != state) std::abort();
}

// Checks the agreement's side after one of its readers ran.
void settle_startup(Harness& h, bool ok) {
  if (h.setup.startup->owner_records() != h.records) std::abort();
  if (ok)
    restore(*h.setup.startup_session, h.startup_state);
  else if (h.setup.startup_session->save_state() != h.startup_state)
    std::abort();
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

bool opens_with(std::span<const std::uint8_t> b, const char* magic) {
  return b.size() >= 4 && std::memcmp(b.data(), magic, 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Harness& h = harness();
  const bool owner = opens_with(bytes, "GBSV");
  const bool assembly = opens_with(bytes, "GBSA");
  const bool snapshot = opens_with(bytes, "GBN1");
  const bool any = !owner && !assembly && !snapshot;

  // The owner record, as the host reads a seat's upload, for either machine.
  if (owner || any) {
    for (std::uint32_t id : {1u, 2u}) {
      const bool ok = accepted([&] {
        korvane::startup_detail::apply_owner(h.setup.startup_session->machine(id), fuzz_netplay::kIdentity,
                                             bytes);
      });
      settle_startup(h, ok);
    }
  }

  // The startup assembly, as seat 1 reads the host's broadcast.
  if (assembly || any) settle_startup(h, accepted([&] { h.setup.startup->apply_assembly(bytes); }));

  // The snapshot blob, as the rollback driver's load hands it over.
  if (snapshot || any) {
    korvane::GbaNetplayHost& host = *h.setup.host;
    const std::uint32_t tick = u32_at(bytes, 4);
    int result = 0;
    if (!accepted([&] { result = korvane::GbaNetplayHost::deserialize(&host, tick, data, size); }))
      std::abort();
    if (result == 0) {
      if (!host.stopped() || h.setup.adapter_session->save_state() != h.adapter_state) std::abort();
    } else {
      if (host.tick() != tick) std::abort();
      restore(*h.setup.adapter_session, h.adapter_state);
    }
  }
  return 0;
}
