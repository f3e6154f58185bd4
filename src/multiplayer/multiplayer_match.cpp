#include "multiplayer/multiplayer_match.h"

#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "multiplayer/multiplayer_checkpoint_file.h"
#include "qlnk/rbe_mono_ms.h"

namespace korvane {

namespace {

constexpr std::uint16_t kKeyBits = 0x03FF;
constexpr std::uint16_t kLeaveBit = 0x0400;
constexpr std::uint32_t kNoTick = 0xFFFFFFFF;
constexpr const char* kNotAgreed = "GBA checkpoint has not been agreed";

[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

}  // namespace

GbaNetplayMatch::GbaNetplayMatch(GbaMultiplayerSession& session, GbaNetplayMatchOptions options)
    : session_(session),
      config_(options.session),
      identity_(std::move(options.identity)),
      identity_word_(options.identity_word),
      clock_seed_(options.clock_seed),
      prediction_(options.prediction),
      rollback_(options.rollback),
      scheduler_(options.scheduler),
      planned_finish_(options.planned_finish),
      resumed_(options.resumed) {
  host_ = std::make_unique<GbaNetplayHost>(session_);

  const std::uint64_t n = session_.config().input_seats.size();
  const std::uint32_t all = n >= 2 && n <= 4 ? (1u << n) - 1 : 0;
  const bool valid = n >= 2 && n <= 4 && config_.slot_count == n && config_.local_slot < n &&
                     config_.announced_slot == 0 &&
                     (config_.participant_mask == 0 || config_.participant_mask == all) &&
                     config_.match_number != 0 && config_.input_delay >= 2 && config_.input_delay <= 20 &&
                     prediction_ >= 6 && prediction_ <= 16 && identity_word_ != 0 && !identity_.empty();
  if (!valid) refuse("invalid GBA cable match configuration");
  if (session_.clock() != 0 && resumed_ == 0)
    refuse("an advanced session requires paired checkpoint startup");

  local_seat_ = config_.local_slot;
  seat_count_ = static_cast<std::int32_t>(n);
  delay_ = config_.input_delay;
  prediction_word_ = static_cast<std::int32_t>(prediction_);
  participant_mask_ = all;

  // Peers whose match parameters differ thereby fail the first agreement.
  agreement_identity_ = identity_ + "|gba-match/2:" + std::to_string(identity_word_) + ":" +
                        std::to_string(config_.magic) + ":" + std::to_string(config_.input_delay) + ":" +
                        std::to_string(prediction_) + ":" + std::to_string(rollback_ != 0 ? 1 : 0) + ":" +
                        std::to_string(scheduler_ != 0 ? 1 : 0) + ":" + std::to_string(planned_finish_);

  host_->set_input_source([this](std::uint32_t tick) -> std::uint16_t {
    std::uint16_t keys = input_source_ ? static_cast<std::uint16_t>(input_source_(tick) & kKeyBits) : 0;
    if (leave_request_ != 0) keys |= kLeaveBit;
    return keys;
  });

  const QLnkSessionHost callbacks = host_->delay_callbacks();
  peer_ = qlnk_session_create(&config_, &callbacks);
  if (peer_ == nullptr) throw std::runtime_error("cannot create GBA match transport");

  try {
    if (resumed_ != 0)
      agreement_ = std::make_unique<GbaNetplayCheckpointAgreement>(*host_, peer_, local_seat_,
                                                                   agreement_identity_, kNoTick, 0, false);
    else
      startup_ =
          std::make_unique<GbaNetplayStartup>(session_, peer_, local_seat_, agreement_identity_, clock_seed_);
    if (planned_finish_ != 0) finish_at(planned_finish_);
  } catch (...) {
    agreement_.reset();
    startup_.reset();
    qlnk_session_destroy(peer_);
    peer_ = nullptr;
    throw;
  }
}

GbaNetplayMatch::~GbaNetplayMatch() {
  agreement_.reset();
  startup_.reset();
  destroy_driver();
  qlnk_session_destroy(peer_);
  peer_ = nullptr;
  host_.reset();
}

std::uint64_t GbaNetplayMatch::now_ms() const {
  // The agreements take the whole count: a clock cut to 32 bits would seem
  // to run backwards once every 49.7 days and fail them on the spot.
  if (clock_) return clock_();
  return static_cast<std::uint64_t>(rbe_mono_ms());
}

void GbaNetplayMatch::destroy_driver() noexcept {
  if (driver_ == nullptr) return;
  replay_ticks_ = qlnk_rb_driver_resim_ticks(driver_);
  qlnk_rb_driver_destroy(driver_);
  driver_ = nullptr;
}

void GbaNetplayMatch::start_driver() {
  startup_.reset();
  agreement_.reset();
  host_->begin_match();
  if (resumed_ != 0) {
    qlnk_session_hard_resync(peer_);
    const std::uint8_t neutral[2] = {0, 0};
    qlnk_session_prime_delay_inputs(peer_, neutral, 2);
  }
  if (rollback_ != 0) {
    driver_ = qlnk_rb_driver_create();
    if (driver_ == nullptr) throw std::bad_alloc();
    qlnk_rb_driver_set_identity(driver_, identity_word_, session_.state_hash());
    QLnkRbConfig rc{};
    rc.session = &peer_;
    rc.local_slot = &local_seat_;
    rc.slot_count = &seat_count_;
    rc.delay = &delay_;
    rc.prediction = &prediction_word_;
    rc.scheduler = scheduler_;
    rc.participant_mask = participant_mask_;
    rc.replay_shape = 1;
    rc.part_labels[0] = "GBA0";
    rc.part_labels[1] = "other-GBAs";
    rc.part_labels[2] = "cable-and-scheduler";
    rc.snap_depth = 120;
    rc.log_name = "gba_match_rb";
    rc.env_prefix = "GBA_RB";
    rc.mispredict_mask = 0;
    const QLnkRbHost callbacks = host_->callbacks();
    if (qlnk_rb_driver_start(driver_, &rc, &callbacks) != 1)
      throw std::runtime_error("cannot start GBA rollback driver");
  }
  state_ = kRunning;
}

void GbaNetplayMatch::finish_at(std::uint32_t tick) {
  if (tick == 0 || tick < host_->tick() || finish_target_ != 0 || state_ > kRunning)
    refuse("checkpoint requires one agreed future input boundary");
  finish_target_ = tick;
  host_->pin_checkpoint(tick);
  std::fprintf(stderr, "gba checkpoint planned seat=%d target=%u sim=%u\n", static_cast<int>(local_seat_),
               tick, host_->tick());
  std::fflush(stderr);
}

void GbaNetplayMatch::fail(const std::string& text) noexcept {
  try {
    failure_ = text.empty() ? "rollback driver requested return to lobby" : text;
  } catch (...) {
    failure_.clear();
  }
  state_ = kFailed;
  destroy_driver();
  session_.discard_audio_output();
}

int GbaNetplayMatch::poll(bool advance) noexcept {
  try {
    return step(advance);
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("GBA match failed");
  }
  return 0;
}

int GbaNetplayMatch::step(bool advance) {
  qlnk_session_pump(peer_);
  status_ = gba_netplay_connection_status(peer_);
  if (state_ == kCheckpointAgreed || state_ == kFailed) return 0;
  if (status_.kind == 3 || status_.kind == 4) {
    fail("GBA match peer unavailable: " + gba_netplay_seat_names(status_.seat_mask) +
         (status_.kind == 4 ? " left" : " timed out"));
    return 0;
  }
  if (state_ == kStartup) {
    const int r = startup_ ? startup_->poll(now_ms()) : agreement_->poll(now_ms());
    if (r == 2) {
      fail(startup_ ? startup_->error() : agreement_->error());
    } else if (r == 1) {
      start_driver();
    }
    return 0;
  }
  if (state_ == kAgreeing) {
    const int r = agreement_->poll(now_ms());
    if (r == 2) fail(agreement_->error());
    if (r == 1) state_ = kCheckpointAgreed;
    return 0;
  }

  if (host_->stopped()) {
    fail(host_->failure());
    return 0;
  }
  std::uint32_t confirmed = 0;
  if (driver_ != nullptr)
    confirmed = qlnk_rb_driver_confirmed_through(driver_);
  else
    confirmed = host_->tick() == 0 ? kNoTick : host_->tick() - 1;

  // Every peer plans the same boundary once the request row is confirmed.
  if (finish_target_ == 0 && (driver_ == nullptr || confirmed != 0)) {
    if (const std::optional<std::uint32_t> r = host_->checkpoint_request(confirmed)) {
      if (*r > 0xFFFFFFFFu - kLeaveLead) throw std::runtime_error("checkpoint tick overflow");
      finish_at(*r + kLeaveLead);
    }
  }
  return driver_ != nullptr ? run_rollback(advance, confirmed) : run_lockstep(advance, confirmed);
}

int GbaNetplayMatch::run_lockstep(bool advance, std::uint32_t confirmed) {
  const std::uint32_t tick = host_->tick();
  const std::uint32_t target = finish_target_;
  if (target != 0 && tick >= target && confirmed != kNoTick && confirmed >= target - 1) {
    std::fprintf(stderr, "gba checkpoint seat=%d target=%u sim=%u confirmed=%u\n",
                 static_cast<int>(local_seat_), target, tick, confirmed);
    std::fflush(stderr);
    agreement_ = std::make_unique<GbaNetplayCheckpointAgreement>(*host_, peer_, local_seat_, identity_,
                                                                 confirmed, target, false);
    state_ = kAgreeing;
    return 0;
  }
  if (!advance) return 0;
  const bool ran = host_->try_delay_frame(peer_);
  if (host_->stopped()) {
    fail(host_->failure());
    return 0;
  }
  return ran ? 1 : 0;
}

int GbaNetplayMatch::run_rollback(bool advance, std::uint32_t confirmed) {
  const std::uint32_t tick = host_->tick();
  const std::uint32_t target = finish_target_;
  const bool boundary =
      target != 0 && tick >= target && confirmed != kNoTick && confirmed >= target - 1 && confirmed != 0;
  if (boundary && !agreement_)
    agreement_ = std::make_unique<GbaNetplayCheckpointAgreement>(*host_, peer_, local_seat_, identity_,
                                                                 confirmed, target, true);
  if (agreement_) {
    agreement_->set_confirmed_through(confirmed);
    if (!host_->resimulating()) {
      const int r = agreement_->poll(now_ms());
      if (r == 2) {
        fail(agreement_->error());
        return 0;
      }
      drain_requested_ = r == 1 ? 1 : 0;
    }
  }
  if (drain_requested_ != 0) qlnk_rb_driver_request_quiesce(driver_);

  const int quiesce = qlnk_rb_driver_quiesce_state(driver_);
  if (quiesce == 3) {
    fail("GBA checkpoint drain timed out");
    return 0;
  }
  if (drain_requested_ != 0 && quiesce == 2) {
    std::fprintf(stderr, "gba checkpoint seat=%d target=%u sim=%u confirmed=%u\n",
                 static_cast<int>(local_seat_), target, tick, confirmed);
    std::fflush(stderr);
    if (!host_->checkpoint_unchanged(agreement_->checkpoint())) {
      fail("agreed checkpoint changed during rollback drain");
      return 0;
    }
    destroy_driver();
    state_ = kCheckpointAgreed;
    return 0;
  }

  if (!advance) return 0;
  const int admitted = qlnk_rb_driver_poll_admit(driver_);
  if (admitted == 0) {
    if (host_->stopped()) fail(host_->failure());
    return 0;
  }
  if (!host_->run_published_tick()) {
    fail(host_->failure());
    return 0;
  }
  qlnk_rb_driver_finish_frame(driver_);
  if (host_->stopped()) {
    fail(host_->failure());
    return 0;
  }
  return admitted == 2 ? 2 : 1;
}

bool GbaNetplayMatch::take_output(GbaNetplayOutput& out) {
  if (state_ != kRunning) return false;
  return host_->take_output(local_seat_, out);
}

void GbaNetplayMatch::request_checkpoint() {
  if (state_ == kRunning && finish_target_ == 0) leave_request_ = 1;
}

const GbaConfirmedCheckpoint& GbaNetplayMatch::checkpoint() const {
  if (state_ != kCheckpointAgreed || !agreement_) throw std::logic_error(kNotAgreed);
  return agreement_->checkpoint();
}

bool GbaNetplayMatch::store_checkpoint(const std::string& path, std::string* error) const {
  if (state_ != kCheckpointAgreed || !agreement_) {
    if (error != nullptr) *error = kNotAgreed;
    return false;
  }
  return gba_store_agreed_checkpoint(*agreement_, path, error);
}

std::uint64_t GbaNetplayMatch::replay_ticks() const {
  return driver_ != nullptr ? qlnk_rb_driver_resim_ticks(driver_) : replay_ticks_;
}

}  // namespace korvane
