// libFuzzer harness for the relay bridge's reassembly of the pieces the
// other player sends. Each input is a sequence of pieces, each a u16
// little-endian length and that many bytes (cut at the end of the input
// and at the largest relay message), handed in turn to the reassembly the
// bridge's piece handler uses. Never more than 17 records are held, and
// every delivered datagram is the concatenation, in index order, of pieces
// of one sequence number with one count that were handed in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "game/relay_bridge.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Per (sequence, count), per index: every payload handed in.
using Seen = std::map<std::pair<std::uint16_t, std::uint8_t>, std::vector<std::set<Bytes>>>;

// True when `datagram` splits into `parts` in order, part i one of
// `parts[i]`.
bool made_of(const Bytes& datagram, const std::vector<std::set<Bytes>>& parts) {
  std::set<std::size_t> ends = {0};
  for (const std::set<Bytes>& choices : parts) {
    std::set<std::size_t> next;
    for (std::size_t at : ends)
      for (const Bytes& p : choices)
        if (at + p.size() <= datagram.size() && std::equal(p.begin(), p.end(), datagram.begin() + at))
          next.insert(at + p.size());
    ends = std::move(next);
    if (ends.empty()) return false;
  }
  return ends.count(datagram.size()) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vornonline::RelayReassembly reassembly;
  Seen seen;
  Bytes datagram;
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t n = data[at] | (data[at + 1] << 8);
    at += 2;
    if (n > size - at) n = size - at;
    if (n > vornonline::kRelayPieceHeader + vornonline::kRelayPieceBytes)
      n = vornonline::kRelayPieceHeader + vornonline::kRelayPieceBytes;
    // The piece in a buffer of its own size, so that a read past it is seen.
    const Bytes piece(data + at, data + at + n);
    at += n;
    if (piece.size() >= vornonline::kRelayPieceHeader && piece[3] != 0 && piece[2] < piece[3]) {
      const std::uint16_t sequence = static_cast<std::uint16_t>(piece[0] | (piece[1] << 8));
      auto& parts = seen[{sequence, piece[3]}];
      if (parts.size() != piece[3]) parts.assign(piece[3], {});
      parts[piece[2]].insert(Bytes(piece.begin() + vornonline::kRelayPieceHeader, piece.end()));
    }
    const bool delivered = reassembly.add(piece.data(), piece.size(), datagram);
    if (reassembly.pending() > vornonline::RelayReassembly::kMaxPending + 1) std::abort();
    if (!delivered) continue;
    if (piece.size() < vornonline::kRelayPieceHeader || piece[3] == 0 || piece[2] >= piece[3]) std::abort();
    const std::uint16_t sequence = static_cast<std::uint16_t>(piece[0] | (piece[1] << 8));
    if (!made_of(datagram, seen[{sequence, piece[3]}])) std::abort();
  }
  return 0;
}
