#include "multiplayer/multiplayer_checkpoint.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "gba/link/simulation_archive.h"
#include "multiplayer/multiplayer_startup.h"

namespace korvane {

namespace {

using Writer = gba::SimulationArchive<false>;
using Reader = gba::SimulationArchive<true>;

constexpr std::uint8_t kArchiveMagic[4] = {'G', 'B', 'C', 'A'};
constexpr std::uint8_t kProposalMagic[4] = {'G', 'B', 'C', 'P'};
constexpr std::size_t kDigestBytes = 20;

[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

void write_header(Writer& w, const std::uint8_t (&magic)[4]) {
  w.region(magic, sizeof magic);
  const std::uint8_t version[4] = {1, 0, 0, 0};
  w.region(version, sizeof version);
}

void write_digest(Writer& w, const base::Sha1Digest& digest) { w.region(digest.bytes.data(), kDigestBytes); }

// The magic and the version word of either record: the four magic bytes, then
// the u32 1 (a version byte of 1 followed by three zero bytes).
void read_header(Reader& r, const std::uint8_t (&magic)[4]) {
  if (r.remaining() < 4) refuse("truncated simulation state");
  if (std::memcmp(r.input.data() + r.position, magic, 4) != 0) refuse("simulation state identity mismatch");
  r.position += 4;
  if (r.remaining() < 4) refuse("truncated simulation state");
  std::uint32_t version = 0;
  r.value(version);
  if (version != 1) refuse("simulation state identity mismatch");
}

base::Sha1Digest read_digest(Reader& r) {
  if (r.remaining() < kDigestBytes) refuse("truncated simulation state");
  base::Sha1Digest digest;
  std::memcpy(digest.bytes.data(), r.input.data() + r.position, kDigestBytes);
  r.position += kDigestBytes;
  return digest;
}

base::Sha1Digest digest_of(const std::vector<std::uint8_t>& bytes) {
  return base::sha1(bytes.data(), bytes.size());
}

// The arrival key spreads the tick over all 32 bits; the tag keeps it apart
// from the small keys of other probes.
constexpr std::uint32_t kArrivalMultiplier = 0x9E3779B1u;
constexpr std::uint32_t kArrivalTag = 0x4B435041u;

std::uint32_t ready_key_of(const std::vector<std::uint8_t>& proposal) {
  const base::Sha1Digest d = base::sha1(proposal.data(), proposal.size());
  return d.bytes[0] | (d.bytes[1] << 8) | (d.bytes[2] << 16) | (static_cast<std::uint32_t>(d.bytes[3]) << 24);
}

[[noreturn]] void stop(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

std::vector<std::uint8_t> gba_encode_checkpoint_archive(const std::string& identity,
                                                        const GbaConfirmedCheckpoint& checkpoint) {
  Writer w;
  write_header(w, kArchiveMagic);
  w.text_identity(identity);
  w.value(checkpoint.tick);
  write_digest(w, digest_of(checkpoint.state));
  w.vector(checkpoint.state, kGbaCheckpointStateBound);
  write_digest(w, digest_of(w.output));
  return std::move(w.output);
}

bool gba_decode_checkpoint_archive(std::span<const std::uint8_t> archive, const std::string& identity,
                                   GbaConfirmedCheckpoint& checkpoint, std::string* error) {
  try {
    if (archive.size() < kGbaCheckpointArchiveMinBytes || archive.size() > kGbaCheckpointArchiveMaxBytes)
      refuse("invalid paired checkpoint archive size");
    // The trailer guards everything before it, so nothing of a damaged file
    // is interpreted at all.
    const std::span<const std::uint8_t> body = archive.first(archive.size() - kDigestBytes);
    const base::Sha1Digest trailer = base::sha1(body.data(), body.size());
    if (std::memcmp(trailer.bytes.data(), archive.data() + body.size(), kDigestBytes) != 0)
      refuse("paired checkpoint archive checksum mismatch");

    Reader r(body);
    read_header(r, kArchiveMagic);
    r.text_identity(identity);
    GbaConfirmedCheckpoint read;
    r.value(read.tick);
    const base::Sha1Digest stored = read_digest(r);
    r.vector(read.state, kGbaCheckpointStateBound);
    if (read.state.empty() || r.remaining() != 0 || digest_of(read.state) != stored)
      refuse("invalid paired checkpoint archive");

    checkpoint = std::move(read);
    if (error != nullptr) error->clear();
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return false;
  }
}

// ---- The agreement -----------------------------------------------------------

GbaNetplayCheckpointAgreement::GbaNetplayCheckpointAgreement(GbaNetplayHost& host, QLnkSession* peer,
                                                             unsigned local_seat, std::string identity,
                                                             unsigned confirmed_through, unsigned target_tick,
                                                             bool rollback)
    : host_(host),
      peer_(peer),
      local_seat_(local_seat),
      seat_count_(static_cast<std::uint32_t>(host.session().config().input_seats.size())),
      identity_(std::move(identity)),
      confirmed_through_(confirmed_through),
      target_tick_(target_tick),
      rollback_(rollback ? 1 : 0),
      state_(local_seat == 0 ? kArrivalBarrier : kProposalCheck) {
  const std::size_t seats = host.session().config().input_seats.size();
  if (peer_ == nullptr || seats < 2 || seats > 4 || local_seat_ >= seats ||
      qlnk_session_local_slot(peer_) != static_cast<int>(local_seat_) || identity_.empty() ||
      identity_.size() > Reader::kIdentityBound || (rollback_ != 0 && target_tick_ == 0))
    throw std::invalid_argument("invalid checkpoint agreement configuration");
  if (local_seat_ == 0 && rollback_ == 0) {
    if (!host_.copy_checkpoint(target_tick_, confirmed_through_, checkpoint_))
      throw std::invalid_argument("proposed checkpoint is unavailable or unconfirmed");
    proposal_ = checkpoint_detail::proposal(identity_, checkpoint_);
    ready_key_ = ready_key_of(proposal_);
  }
}

std::uint32_t GbaNetplayCheckpointAgreement::arrival_key(std::uint32_t tick) {
  return (tick * kArrivalMultiplier) ^ kArrivalTag;
}

const GbaConfirmedCheckpoint& GbaNetplayCheckpointAgreement::checkpoint() const {
  if (state_ != kAgreed) throw std::logic_error("checkpoint is not agreed by both peers");
  return checkpoint_;
}

std::vector<std::uint8_t> GbaNetplayCheckpointAgreement::archive() const {
  return gba_encode_checkpoint_archive(identity_, checkpoint());
}

int GbaNetplayCheckpointAgreement::poll(std::uint64_t now_ms) noexcept {
  return guarded([&] { step(now_ms); });
}

void GbaNetplayCheckpointAgreement::step(std::uint64_t now_ms) {
  if (timer_started_ == 0) {
    timer_started_ = 1;
    start_time_ = now_ms;
  } else if (now_ms < start_time_ || now_ms - start_time_ >= kTimeoutMs) {
    stop(timeout_text());
  }
  qlnk_session_pump(peer_);
  const std::uint32_t seats = (1u << seat_count_) - 1u;
  const std::uint32_t gone = qlnk_session_peer_gone_mask(peer_) & seats & ~(1u << local_seat_);
  if (gone != 0) stop(gba_netplay_seat_names(gone) + " left before checkpoint agreement");
  if (qlnk_session_is_running(peer_) == 0) return;
  if (rollback_ != 0 && proposal_.empty() && !prepare_rollback()) return;

  Transfer transfer;
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  if (qlnk_session_state_take_ready_from(peer_, &transfer.slot, &transfer.op, &transfer.value, &data,
                                         &size) == 1) {
    transfer.ready = true;
    transfer.bytes = std::span<const std::uint8_t>(data, data == nullptr ? 0 : size);
  }
  switch (state_) {
    case kArrivalBarrier:
      host_arrival_barrier();
      break;
    case kProposal:
      host_proposal(transfer);
      break;
    case kReadyBarrier:
      host_ready_barrier();
      break;
    case kProposalCheck:
      peer_proposal_check(transfer);
      break;
    case kEcho:
      peer_echo(transfer);
      break;
    case kReadyAnswer:
      peer_ready_answer();
      break;
    default:
      break;
  }
}

// In rollback mode the checkpoint exists only once the adapter has run up to
// the target and every row before it is confirmed; until then poll waits.
bool GbaNetplayCheckpointAgreement::prepare_rollback() {
  if (host_.resimulating() || confirmed_through_ == 0 || confirmed_through_ == kNoTick ||
      confirmed_through_ < target_tick_ - 1 || host_.tick() < target_tick_)
    return false;
  take_checkpoint(target_tick_, "checkpoint aged out before bilateral confirmation");
  return true;
}

void GbaNetplayCheckpointAgreement::take_checkpoint(std::uint32_t tick, const char* refusal) {
  if (!host_.copy_checkpoint(tick, confirmed_through_, checkpoint_)) stop(refusal);
  proposal_ = checkpoint_detail::proposal(identity_, checkpoint_);
  ready_key_ = ready_key_of(proposal_);
}

std::string GbaNetplayCheckpointAgreement::timeout_text() const {
  std::uint32_t waiting = 0;
  if (state_ == kProposal) {
    waiting = ((1u << seat_count_) - 1u) & ~1u & ~echoed_;
  } else if (state_ == kReadyBarrier) {
    std::uint32_t receivers = 0, replied = 0;
    if (qlnk_session_state_probe_replies(peer_, &receivers, &replied, nullptr) == 1)
      waiting = receivers & ~replied;
  }
  std::string text = "checkpoint agreement timed out";
  if (waiting != 0) text += " waiting for " + gba_netplay_seat_names(waiting);
  return text;
}

void GbaNetplayCheckpointAgreement::host_arrival_barrier() {
  if (in_flight_ == 0) {
    // A refused probe is tried again on the next call.
    if (qlnk_session_state_probe(peer_, 0, 0, 0, arrival_key(checkpoint_.tick)) == 0) in_flight_ = 1;
    return;
  }
  int ok = 0;
  if (qlnk_session_state_probe_take_reply(peer_, &ok) != 1) return;
  if (ok == 0) stop("a peer did not reach the checkpoint boundary");
  qlnk_session_state_probe_finish(peer_);
  in_flight_ = 0;
  state_ = kProposal;
}

void GbaNetplayCheckpointAgreement::host_proposal(const Transfer& transfer) {
  if (in_flight_ == 0) {
    if (qlnk_session_state_begin(peer_, kProposalOp, 0, proposal_.data(), proposal_.size()) == 0)
      in_flight_ = 1;
    return;
  }
  if (transfer.ready) {
    const int n = transfer.slot;
    if (n != 0) {
      if (n < 1 || n >= static_cast<int>(seat_count_)) stop("a peer rejected the exact checkpoint");
      const std::uint32_t bit = 1u << n;
      // Every peer echoes exactly once, exactly the host's bytes.
      if (transfer.op != kEchoOp || transfer.value != n || (echoed_ & bit) != 0 ||
          !std::equal(transfer.bytes.begin(), transfer.bytes.end(), proposal_.begin(), proposal_.end()))
        stop(gba_netplay_seat_names(bit) + " rejected the exact checkpoint");
      echoed_ |= bit;
      qlnk_session_state_finish_from(peer_, n, 0);
    } else {
      if (transfer.op != kProposalOp || transfer.value != 0) stop("unexpected checkpoint transfer response");
      qlnk_session_state_finish_from(peer_, 0, 0);
    }
  }
  const std::uint32_t peers = ((1u << seat_count_) - 1u) & ~1u;
  if (in_flight_ != 0 && (echoed_ & peers) == peers) {
    qlnk_session_state_finish_from(peer_, 0, 0);
    in_flight_ = 0;
    state_ = kReadyBarrier;
  }
}

void GbaNetplayCheckpointAgreement::host_ready_barrier() {
  if (in_flight_ == 0) {
    if (qlnk_session_state_probe(peer_, 0, 0, 0, ready_key_) == 0) in_flight_ = 1;
    return;
  }
  int ok = 0;
  if (qlnk_session_state_probe_take_reply(peer_, &ok) != 1) return;
  if (ok == 0) {
    std::uint32_t receivers = 0, positive = 0;
    qlnk_session_state_probe_replies(peer_, &receivers, nullptr, &positive);
    stop(gba_netplay_seat_names(receivers & ~positive) + " rejected the checkpoint ready barrier");
  }
  qlnk_session_state_probe_finish(peer_);
  in_flight_ = 0;
  state_ = kAgreed;
}

void GbaNetplayCheckpointAgreement::peer_proposal_check(const Transfer& transfer) {
  if (arrival_answered_ == 0) {
    std::uint8_t op = 0, value = 0;
    std::uint32_t argument = 0, key = 0;
    if (qlnk_session_state_probe_pending(peer_, &op, &value, &argument, &key) != 1) return;
    if (op != 0 || value != 0 || argument != 0) stop("unexpected checkpoint arrival barrier");
    const bool same_tick = key == arrival_key(target_tick_);
    if (qlnk_session_state_probe_reply(peer_, same_tick ? 1 : 0) != 0 || !same_tick)
      stop("peer chose a different checkpoint boundary");
    arrival_answered_ = 1;
  }
  if (!transfer.ready) return;
  peer_check_proposal(transfer);
}

void GbaNetplayCheckpointAgreement::peer_check_proposal(const Transfer& transfer) {
  if (transfer.slot != 0 || transfer.op != kProposalOp || transfer.value != 0 ||
      transfer.bytes.size() > kGbaCheckpointProposalMaxBytes)
    stop("unexpected checkpoint proposal");
  const checkpoint_detail::ProposalFields fields =
      checkpoint_detail::read_proposal(transfer.bytes, identity_);
  if (rollback_ != 0 && fields.tick != target_tick_) stop("peer chose a different checkpoint boundary");
  take_checkpoint(fields.tick, "peer checkpoint is unavailable or unconfirmed locally");
  if (!std::equal(transfer.bytes.begin(), transfer.bytes.end(), proposal_.begin(), proposal_.end()))
    stop("checkpoint state digest mismatch");
  qlnk_session_state_finish_from(peer_, 0, 0);
  in_flight_ = 0;
  state_ = kEcho;
}

void GbaNetplayCheckpointAgreement::peer_echo(const Transfer& transfer) {
  if (in_flight_ == 0) {
    if (qlnk_session_state_begin(peer_, kEchoOp, static_cast<std::uint8_t>(local_seat_), proposal_.data(),
                                 proposal_.size()) == 0)
      in_flight_ = 1;
    return;
  }
  if (!transfer.ready) {
    // The host probes only once it holds every echo, so a pending ready
    // probe means the echo arrived even though its completion is not reported
    // here yet.
    if (qlnk_session_state_probe_pending(peer_, nullptr, nullptr, nullptr, nullptr) != 1) return;
  } else if (transfer.slot != static_cast<int>(local_seat_) || transfer.op != kEchoOp ||
             transfer.value != static_cast<std::uint8_t>(local_seat_)) {
    stop("unexpected checkpoint transfer response");
  }
  qlnk_session_state_finish_from(peer_, static_cast<int>(local_seat_), 0);
  in_flight_ = 0;
  state_ = kReadyAnswer;
  peer_ready_answer();
}

void GbaNetplayCheckpointAgreement::peer_ready_answer() {
  std::uint8_t op = 0, value = 0;
  std::uint32_t argument = 0, key = 0;
  if (qlnk_session_state_probe_pending(peer_, &op, &value, &argument, &key) != 1) return;
  // A copy of the arrival probe that the network delayed past the proposal
  // reopens the barrier this seat has already answered. It gets the same
  // answer again and is not taken for a wrong ready barrier, which would end
  // an agreement that is going well.
  const bool stale_arrival = op == 0 && value == 0 && argument == 0 && key == arrival_key(target_tick_);
  if (stale_arrival && key != ready_key_) {
    qlnk_session_state_probe_reply(peer_, 1);
    return;
  }
  if (op != 0 || value != 0 || argument != 0 || key != ready_key_) {
    qlnk_session_state_probe_reply(peer_, 0);
    stop("checkpoint ready barrier mismatch");
  }
  if (qlnk_session_state_probe_reply(peer_, 1) != 0) stop("checkpoint ready barrier mismatch");
  state_ = kAgreed;
}

namespace checkpoint_detail {

std::vector<std::uint8_t> proposal(const std::string& identity, const GbaConfirmedCheckpoint& checkpoint) {
  Writer w;
  write_header(w, kProposalMagic);
  w.text_identity(identity);
  w.value(checkpoint.tick);
  write_digest(w, digest_of(checkpoint.state));
  return std::move(w.output);
}

ProposalFields read_proposal(std::span<const std::uint8_t> bytes, const std::string& identity) {
  Reader r(bytes);
  read_header(r, kProposalMagic);
  r.text_identity(identity);
  ProposalFields fields;
  r.value(fields.tick);
  fields.digest = read_digest(r);
  if (r.remaining() != 0) refuse("trailing checkpoint proposal data");
  return fields;
}

}  // namespace checkpoint_detail

}  // namespace korvane
