// Paired checkpoints: the exact session state at one tick, held byte for byte
// alike by every player of a match, and the "GBCA" archive in which a player
// keeps it for a later resume.
//
// "GBCA" version 1, little-endian:
//   0       "GBCA", the byte 1, three zero bytes
//   8       the run identity text (u32 length, at most 1,024 bytes)
//   12 + L  u32 checkpoint tick
//   16 + L  SHA-1 of the state bytes
//   36 + L  the state (u32 length S, 1 to 8 MiB, then S bytes)
//   40+L+S  SHA-1 of every byte before it
//
// GbaNetplayCheckpointAgreement makes every seat of a match agree on one such
// checkpoint over the peer session, led by seat 0 (the host): an arrival
// barrier (a probe whose key is derived from the checkpoint tick, answered
// positively only by a peer aiming at the same tick), the proposal (sent by
// the host, rebuilt by every peer from its own checkpoint, required to be
// byte-identical and echoed back byte-identical), and a ready barrier (a
// probe keyed by the proposal's digest). Only the proposal crosses the
// network: every seat compares digests of its own copy of the state.
//
// The proposal record, "GBCP" version 1, names the same identity, tick and
// state digest as the archive, without the state:
//   0       "GBCP", the byte 1, three zero bytes (read as one u32 that is 1)
//   8       the run identity text
//   12 + L  u32 checkpoint tick
//   16 + L  SHA-1 of the state bytes
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "base/checksums.h"
#include "multiplayer/multiplayer_netplay.h"
#include "qlnk/qlnk.h"

namespace korvane {

// The largest state a checkpoint archive holds.
inline constexpr std::uint32_t kGbaCheckpointStateBound = 0x800000;
// The sizes of archive a reader accepts.
inline constexpr std::uint64_t kGbaCheckpointArchiveMinBytes = 20;
inline constexpr std::uint64_t kGbaCheckpointArchiveMaxBytes = 8389708;
// The largest proposal a peer accepts from the host.
inline constexpr std::uint64_t kGbaCheckpointProposalMaxBytes = 1100;

// The "GBCA" bytes of `checkpoint` for the run `identity`. Throws
// std::invalid_argument "state vector exceeds bound" for an identity over
// 1,024 bytes or a state over 8 MiB.
std::vector<std::uint8_t> gba_encode_checkpoint_archive(const std::string& identity,
                                                        const GbaConfirmedCheckpoint& checkpoint);

// Reads a "GBCA" archive written for `identity` into `checkpoint`. The trailer
// digest is checked before anything else is parsed. On success the error text
// (when given) is cleared; on failure `checkpoint` is left as it was and the
// error text receives the reason. Never throws.
bool gba_decode_checkpoint_archive(std::span<const std::uint8_t> archive, const std::string& identity,
                                   GbaConfirmedCheckpoint& checkpoint, std::string* error = nullptr);

class GbaNetplayCheckpointAgreement {
 public:
  // What the agreement is doing; the host starts at the arrival barrier,
  // every other seat at the proposal check.
  enum State : std::uint32_t {
    kArrivalBarrier = 0,
    kProposal = 1,
    kReadyBarrier = 2,
    kProposalCheck = 3,
    kEcho = 4,
    kReadyAnswer = 5,
    kAgreed = 6,
    kFailed = 7,
  };

  // "No tick confirmed yet" for the confirmed-through value.
  static constexpr std::uint32_t kNoTick = 0xFFFFFFFF;
  // How long the whole agreement may take.
  static constexpr std::uint64_t kTimeoutMs = 60000;
  // The transfer ops of the proposal (host to every peer) and of an echo
  // (a peer to the host).
  static constexpr std::uint8_t kProposalOp = 0;
  static constexpr std::uint8_t kEchoOp = 5;

  // Throws std::invalid_argument "invalid checkpoint agreement
  // configuration" for a local seat not below the adapter's seat count or
  // other than the session's local slot, a null session, a seat count
  // outside 2 to 4, an identity that is empty or over 1,024 bytes, or a
  // target tick of 0 in rollback mode. Without rollback the host copies its
  // checkpoint at once ("proposed checkpoint is unavailable or unconfirmed"
  // when the adapter cannot give it).
  GbaNetplayCheckpointAgreement(GbaNetplayHost& host, QLnkSession* peer, unsigned local_seat,
                                std::string identity, unsigned confirmed_through, unsigned target_tick,
                                bool rollback);
  GbaNetplayCheckpointAgreement(const GbaNetplayCheckpointAgreement&) = delete;
  GbaNetplayCheckpointAgreement& operator=(const GbaNetplayCheckpointAgreement&) = delete;

  // One step: 0 while running, 1 once agreed, 2 once failed (the reason is
  // then in error()). `now_ms` is any millisecond clock; the agreement fails
  // 60,000 ms after the first call, or when the clock goes back. Never throws.
  int poll(std::uint64_t now_ms) noexcept;

  // The newest tick every seat has confirmed; the match writes it before
  // every poll.
  void set_confirmed_through(std::uint32_t tick) { confirmed_through_ = tick; }
  std::uint32_t confirmed_through() const { return confirmed_through_; }

  // The agreed checkpoint and its "GBCA" archive; std::logic_error
  // "checkpoint is not agreed by both peers" before agreement.
  const GbaConfirmedCheckpoint& checkpoint() const;
  std::vector<std::uint8_t> archive() const;

  State state() const { return static_cast<State>(state_); }
  const std::string& error() const { return error_; }
  const std::string& identity() const { return identity_; }
  std::uint32_t local_seat() const { return local_seat_; }
  std::uint32_t seat_count() const { return seat_count_; }
  std::uint32_t target_tick() const { return target_tick_; }
  // Host: the seats whose echo has arrived (bit n = seat n).
  std::uint32_t echoed() const { return echoed_; }
  // The local proposal (empty until built) and the ready key taken from it.
  const std::vector<std::uint8_t>& proposal() const { return proposal_; }
  std::uint32_t ready_key() const { return ready_key_; }

  // The arrival barrier's key of a tick, the same on every seat.
  static std::uint32_t arrival_key(std::uint32_t tick);

 private:
  // A completed transfer the session reported for this call.
  struct Transfer {
    bool ready = false;
    int slot = -1;
    std::uint8_t op = 0;
    std::uint8_t value = 0;
    std::span<const std::uint8_t> bytes;
  };

  // Runs one step of poll, catching what it throws into the failed state;
  // poll's result.
  template <typename Step>
  int guarded(Step&& step) noexcept {
    if (state_ == kAgreed) return 1;
    if (state_ == kFailed) return 2;
    try {
      step();
    } catch (const std::exception& e) {
      // Even storing the text may fail when memory is gone; the agreement
      // is over either way.
      try {
        error_ = e.what();
      } catch (...) {
        error_.clear();
      }
      state_ = kFailed;
    } catch (...) {
      state_ = kFailed;
    }
    return state_ == kAgreed ? 1 : state_ == kFailed ? 2 : 0;
  }
  void step(std::uint64_t now_ms);
  bool prepare_rollback();
  void take_checkpoint(std::uint32_t tick, const char* refusal);
  std::string timeout_text() const;
  void host_arrival_barrier();
  void host_proposal(const Transfer& transfer);
  void host_ready_barrier();
  void peer_proposal_check(const Transfer& transfer);
  void peer_check_proposal(const Transfer& transfer);
  void peer_echo(const Transfer& transfer);
  void peer_ready_answer();

  // The fuzz harness hands received proposals straight to the peer's check.
  friend struct GbaCheckpointAgreementAccess;

  GbaNetplayHost& host_;
  QLnkSession* peer_;
  std::uint32_t local_seat_;
  std::uint32_t seat_count_;
  std::uint32_t echoed_ = 0;
  std::string identity_;
  std::string error_;
  std::uint32_t confirmed_through_;
  std::uint32_t target_tick_;
  std::uint8_t rollback_;
  std::uint32_t state_;
  std::uint8_t in_flight_ = 0;
  std::uint8_t timer_started_ = 0;
  std::uint8_t arrival_answered_ = 0;
  std::uint64_t start_time_ = 0;
  GbaConfirmedCheckpoint checkpoint_;
  std::vector<std::uint8_t> proposal_;
  std::uint32_t ready_key_ = 0;
};

namespace checkpoint_detail {

// The agreement's proposal record of `checkpoint` for `identity`.
std::vector<std::uint8_t> proposal(const std::string& identity, const GbaConfirmedCheckpoint& checkpoint);

// What a proposal names besides the identity.
struct ProposalFields {
  std::uint32_t tick = 0;
  base::Sha1Digest digest;
};

// Reads a proposal that must name `identity` and end after its digest.
// Throws std::invalid_argument with the reason.
ProposalFields read_proposal(std::span<const std::uint8_t> bytes, const std::string& identity);

}  // namespace checkpoint_detail

}  // namespace korvane
