// libFuzzer harness for the session-state reader, which reads the rollback
// snapshots and checkpoints of a netplay match. The bytes go to a two-machine
// cable session and a two-machine wireless session, built once per process.
//
// A refused state must leave the session's own state byte for byte as it
// was; an accepted state must save, and those bytes must load again and save
// to the same bytes. No exception may leave load_state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_session_sessions.h"

namespace {

korvane::GbaMultiplayerSession& session(int kind) {
  static std::unique_ptr<korvane::GbaMultiplayerSession> sessions[2];
  if (!sessions[kind]) sessions[kind] = fuzz_session::make(kind == 1);
  return *sessions[kind];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (int kind = 0; kind < 2; ++kind) {
    korvane::GbaMultiplayerSession& s = session(kind);
    const std::vector<std::uint8_t> before = s.save_state();
    std::string error;
    bool loaded = false;
    try {
      loaded = s.load_state(bytes, &error);
    } catch (...) {
      std::abort();
    }
    if (!loaded) {
      if (s.save_state() != before) std::abort();
      continue;
    }
    const std::vector<std::uint8_t> saved = s.save_state();
    if (!s.load_state(saved, &error)) std::abort();
    if (s.save_state() != saved) std::abort();
  }
  return 0;
}
