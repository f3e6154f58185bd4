// libFuzzer harness for the paired checkpoint readers: the "GBCA" archive a
// resumed run reads from its file, and the "GBCP" proposal a peer receives
// from the host. The bytes go to gba_decode_checkpoint_archive and, as a
// proposal from seat 0, to the proposal check of a seat-1 agreement over a
// two-machine cable session at rest.
//
// A refused archive must leave the output checkpoint as it was, and an
// accepted one must archive back to the same bytes. The agreement must catch
// everything its check throws, end failed with a reason or accept, and accept
// only its own proposal byte for byte. No exception may leave either.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_checkpoint_seeds.h"
#include "multiplayer/multiplayer_checkpoint.h"
#include "qlnk/qlnk.h"

namespace korvane {

// Hands bytes to the peer's proposal check as if seat 0 had sent them as a
// proposal, through the same guard poll uses.
struct GbaCheckpointAgreementAccess {
  static int check_proposal(GbaNetplayCheckpointAgreement& agreement, std::span<const std::uint8_t> bytes) {
    GbaNetplayCheckpointAgreement::Transfer transfer;
    transfer.ready = true;
    transfer.slot = 0;
    transfer.op = GbaNetplayCheckpointAgreement::kProposalOp;
    transfer.value = 0;
    transfer.bytes = bytes;
    return agreement.guarded([&] { agreement.peer_check_proposal(transfer); });
  }
};

}  // namespace korvane

namespace {

void no_sample(std::uint32_t, QLnkInputSample* out, void*) { out->length = 0; }
void no_deliver(std::uint32_t, const QLnkInputSample*, std::uint32_t, void*) {}

// The seat-1 side of a two-seat match: its session, adapter and a peer
// session that is never started (the check itself sends nothing).
struct PeerSeat {
  std::unique_ptr<korvane::GbaMultiplayerSession> session = fuzz_session::make(false);
  std::unique_ptr<korvane::GbaNetplayHost> host = std::make_unique<korvane::GbaNetplayHost>(*session);
  QLnkSession* peer = nullptr;

  PeerSeat() {
    QLnkSessionConfig c{};
    c.slot_count = 2;
    c.local_slot = 1;
    c.match_number = 1;
    c.magic = 0x4B4F5256;
    QLnkSessionHost callbacks{};
    callbacks.sample = &no_sample;
    callbacks.deliver = &no_deliver;
    peer = qlnk_session_create(&c, &callbacks);
    if (peer == nullptr) std::abort();
  }
};

PeerSeat& seat() {
  static PeerSeat* s = new PeerSeat;
  return *s;
}

void decode(std::span<const std::uint8_t> bytes) {
  korvane::GbaConfirmedCheckpoint out{0x5EED, {1, 2, 3}};
  const korvane::GbaConfirmedCheckpoint before = out;
  std::string error;
  bool accepted = false;
  try {
    accepted = korvane::gba_decode_checkpoint_archive(bytes, fuzz_checkpoint::kIdentity, out, &error);
  } catch (...) {
    std::abort();
  }
  if (!accepted) {
    if (out != before || error.empty()) std::abort();
    return;
  }
  if (!error.empty()) std::abort();
  const std::vector<std::uint8_t> again =
      korvane::gba_encode_checkpoint_archive(fuzz_checkpoint::kIdentity, out);
  if (again.size() != bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
}

void check_proposal(std::span<const std::uint8_t> bytes) {
  PeerSeat& s = seat();
  int result = -1;
  std::unique_ptr<korvane::GbaNetplayCheckpointAgreement> agreement;
  try {
    agreement = std::make_unique<korvane::GbaNetplayCheckpointAgreement>(
        *s.host, s.peer, 1, fuzz_checkpoint::kIdentity, korvane::GbaNetplayCheckpointAgreement::kNoTick, 0,
        false);
    result = korvane::GbaCheckpointAgreementAccess::check_proposal(*agreement, bytes);
  } catch (...) {
    std::abort();
  }
  if (result == 2) {
    if (agreement->state() != korvane::GbaNetplayCheckpointAgreement::kFailed || agreement->error().empty())
      std::abort();
    return;
  }
  // Accepted: the peer goes on to echo exactly what it received.
  const std::vector<std::uint8_t>& own = agreement->proposal();
  if (result != 0 || agreement->state() != korvane::GbaNetplayCheckpointAgreement::kEcho ||
      own.size() != bytes.size() || !std::equal(own.begin(), own.end(), bytes.begin()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  decode(bytes);
  check_proposal(bytes);
  return 0;
}
