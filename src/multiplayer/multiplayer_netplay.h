// The rollback host adapter of a netplay match and the records it shares
// with the checkpoint agreement and the match.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane {

// A tick with the exact serialized session state at its boundary, that is,
// after ticks 0 to tick - 1 have run.
struct GbaConfirmedCheckpoint {
  std::uint32_t tick = 0;
  std::vector<std::uint8_t> state;

  bool operator==(const GbaConfirmedCheckpoint&) const = default;
};

}  // namespace korvane
