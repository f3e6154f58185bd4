// One networked match of two to four consoles, from the first datagram to the
// agreed checkpoint or the failure.
//
// GbaNetplayMatch owns the peer session, the rollback host adapter over the
// caller's multiplayer session, the starting-state agreement (or, when the
// session already holds the match's state, the checkpoint agreement that
// resumes it) and, in rollback mode, the rollback driver. The owner calls
// poll once per loop iteration: with advance true when a tick is due, false
// only to keep the network going. The match decides which phase runs, admits
// ticks in lockstep or through the driver, watches the peers' liveness,
// plans the "save and leave" checkpoint 64 ticks after the first confirmed
// request, agrees it and reports a failure as state 4 with a text.
//
// Everything runs on the main thread; poll never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "multiplayer/gba_session.h"
#include "multiplayer/multiplayer_checkpoint.h"
#include "multiplayer/multiplayer_netplay.h"
#include "multiplayer/multiplayer_startup.h"
#include "qlnk/qlnk.h"
#include "qlnk/qlnk_rb_driver.h"

namespace korvane {

struct GbaNetplayMatchOptions {
  QLnkSessionConfig session{};
  // The run's identity text and the nonzero word derived from it, which
  // rollback peers compare as their build word.
  std::string identity;
  std::uint32_t identity_word = 0;
  // Wall-clock seconds since 1970 for the cartridges' clocks.
  std::int64_t clock_seed = 0;
  // The rollback prediction window P.
  std::uint32_t prediction = 6;
  // 1: rollback driver; 0: lockstep.
  std::uint8_t rollback = 0;
  // Handed to the rollback driver's admission scheduler.
  std::uint8_t scheduler = 0;
  // A checkpoint tick planned from the start; 0: none.
  std::uint32_t planned_finish = 0;
  // 1: the session already holds the match's starting state (a loaded
  // paired checkpoint or a played opening).
  std::uint8_t resumed = 0;
};

class GbaNetplayMatch {
 public:
  enum State : std::uint32_t {
    kStartup = 0,
    kRunning = 1,
    kAgreeing = 2,
    kCheckpointAgreed = 3,
    kFailed = 4,
  };

  // Ticks between the first confirmed "save and leave" row and the boundary
  // at which the match saves.
  static constexpr std::uint32_t kLeaveLead = 64;

  using InputSource = std::function<std::uint16_t(std::uint32_t tick)>;
  // Monotonic milliseconds for the agreements' timers.
  using Clock = std::function<std::uint64_t()>;

  // Builds the match in state 0. Throws std::invalid_argument "invalid GBA
  // cable match configuration", "an advanced session requires paired
  // checkpoint startup" or "checkpoint requires one agreed future input
  // boundary", std::runtime_error "cannot create GBA match transport", and
  // whatever the adapter and the agreements refuse.
  GbaNetplayMatch(GbaMultiplayerSession& session, GbaNetplayMatchOptions options);
  ~GbaNetplayMatch();
  GbaNetplayMatch(const GbaNetplayMatch&) = delete;
  GbaNetplayMatch& operator=(const GbaNetplayMatch&) = delete;

  // The local seat's keys for a tick (bits 0-9); empty gives no keys.
  void set_input_source(InputSource source) { input_source_ = std::move(source); }
  // Replaces the agreements' clock (rbe_mono_ms by default).
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // 1 when a live tick ran, 2 when a replayed tick ran, 0 otherwise.
  int poll(bool advance) noexcept;
  // The local seat's picture and sound of the last live tick, in state 1.
  bool take_output(GbaNetplayOutput& out);
  // In state 1 with no finish target: the local player asks to save and
  // leave; every later local row carries bit 10.
  void request_checkpoint();
  // The agreed checkpoint in state 3; std::logic_error "GBA checkpoint has
  // not been agreed" otherwise.
  const GbaConfirmedCheckpoint& checkpoint() const;
  // Stores the agreed checkpoint's archive at `path` in state 3.
  bool store_checkpoint(const std::string& path, std::string* error) const;
  // Ticks the rollback driver re-simulated.
  std::uint64_t replay_ticks() const;

  std::uint32_t state() const { return state_; }
  const std::string& failure() const { return failure_; }
  const GbaNetplayConnectionStatus& connection_status() const { return status_; }
  bool leave_requested() const { return leave_request_ != 0; }
  std::uint32_t finish_target() const { return finish_target_; }
  std::uint32_t tick() const { return host_->tick(); }
  // The peer session, whose transport the owner starts.
  QLnkSession* peer() const { return peer_; }
  GbaNetplayHost& host() { return *host_; }
  const std::string& agreement_identity() const { return agreement_identity_; }

 private:
  void start_driver();
  void finish_at(std::uint32_t tick);
  void fail(const std::string& text) noexcept;
  int step(bool advance);
  int run_lockstep(bool advance, std::uint32_t confirmed);
  int run_rollback(bool advance, std::uint32_t confirmed);
  void destroy_driver() noexcept;
  std::uint64_t now_ms() const;

  // In the order the match keeps them.
  InputSource input_source_;
  GbaMultiplayerSession& session_;
  QLnkSessionConfig config_;
  std::string identity_;
  std::uint32_t identity_word_;
  std::int64_t clock_seed_;
  std::uint32_t prediction_;
  std::uint8_t rollback_;
  std::uint8_t scheduler_;
  std::uint32_t planned_finish_;
  std::uint8_t resumed_;
  std::unique_ptr<GbaNetplayHost> host_;
  QLnkSession* peer_ = nullptr;
  QLnkRbDriver* driver_ = nullptr;
  std::unique_ptr<GbaNetplayStartup> startup_;
  std::unique_ptr<GbaNetplayCheckpointAgreement> agreement_;
  std::uint32_t state_ = kStartup;
  GbaNetplayConnectionStatus status_;
  std::string failure_;
  // The rollback driver reads these through their addresses.
  std::uint32_t local_seat_ = 0;
  std::int32_t seat_count_ = 0;
  std::int32_t delay_ = 0;
  std::int32_t prediction_word_ = 0;
  std::uint32_t participant_mask_ = 0;
  std::uint32_t finish_target_ = 0;
  std::uint64_t replay_ticks_ = 0;
  std::uint8_t leave_request_ = 0;
  std::uint8_t drain_requested_ = 0;
  std::string agreement_identity_;
  Clock clock_;
};

}  // namespace korvane
