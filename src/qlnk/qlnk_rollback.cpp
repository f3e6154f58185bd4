// The rollback core. Storage is fixed: the seal table is one allocation at
// creation (at most 64 ticks x 8 seats), indexed by row x 8 + seat, and the
// rows known to be authoritative are one 64-bit mask per seat, which is why
// a seal span never exceeds 64 ticks.
#include "qlnk/qlnk_rollback.h"

#include <algorithm>
#include <iterator>
#include <new>

namespace {

constexpr std::uint32_t kMaxSealRows = 64;
constexpr std::uint32_t kSeats = 8;
constexpr std::uint32_t kMaxTipRunway = 32;
constexpr std::uint32_t kMaxTipSlack = 8;
constexpr std::uint32_t kDefaultTipSlack = 2;
constexpr std::uint32_t kDefaultLightTipDepth = 16;
constexpr std::uint32_t kMaxLightTipDepth = 32;
constexpr std::uint32_t kEvents = 8;

QLnkRbEpisode empty_episode() {
  QLnkRbEpisode e{};
  e.corrected_seat = -1;
  return e;
}

}  // namespace

struct QLnkRbCore {
  QLnkRbCoreConfig config;
  QLnkRbEngine engine;
  std::uint32_t phase;
  QLnkRbEpisode episode;
  QLnkRbFrame* seal;  // seal_rows x 8
  std::uint32_t seal_span;
  std::uint32_t seal_base;
  std::uint8_t sealed;
  std::uint64_t peer_rows[kSeats];
  std::uint32_t resolved_through;
  QLnkRbEvent events[kEvents];
  std::uint32_t event_read;
  std::uint32_t event_write;
};

namespace {

QLnkRbFrame& entry(QLnkRbCore* c, std::uint32_t row, std::uint32_t seat) {
  return c->seal[row * kSeats + seat];
}

const QLnkRbFrame& entry(const QLnkRbCore* c, std::uint32_t row, std::uint32_t seat) {
  return c->seal[row * kSeats + seat];
}

bool is_local(const QLnkRbCore* c, std::uint32_t seat) { return seat == c->config.local_slot; }

bool in_span(const QLnkRbCore* c, std::uint32_t tick) {
  return c->sealed != 0 && tick >= c->seal_base && tick - c->seal_base < c->seal_span;
}

void unseal(QLnkRbCore* c) {
  c->sealed = 0;
  c->seal_span = 0;
  std::fill(std::begin(c->peer_rows), std::end(c->peer_rows), 0);
}

void raise_resolved(QLnkRbCore* c, std::uint32_t tick) {
  c->resolved_through = std::max(c->resolved_through, tick);
}

// Reads the driver's rows of one tick into its seal row: the local seat's
// row as given, every other seat's row only when it is confirmed, since a
// guess frozen into the table would be replayed by every peer.
void fill_row(QLnkRbCore* c, std::uint32_t row) {
  const std::uint32_t tick = c->seal_base + row;
  for (std::uint32_t seat = 0; seat < c->config.seat_count; ++seat) {
    QLnkRbFrame& e = entry(c, row, seat);
    e = QLnkRbFrame{};
    e.tick = tick;
    QLnkRbFrame got{};
    if (!c->engine.get_input_row(c->engine.user, static_cast<std::int32_t>(seat), tick, &got)) continue;
    if (is_local(c, seat)) {
      e = got;
      e.tick = tick;
    } else if (got.present != 0 && got.predicted == 0) {
      e = got;
      e.tick = tick;
      c->peer_rows[seat] |= std::uint64_t{1} << row;
    }
  }
}

bool may_extend(const QLnkRbCore* c) {
  return c->sealed != 0 && c->phase != kQLnkRbIdle && c->phase != kQLnkRbMatched &&
         c->phase != kQLnkRbFinished;
}

bool extension_fits(const QLnkRbCore* c, std::uint32_t target) {
  return target <= c->episode.target_tick ||
         (target >= c->seal_base && target - c->seal_base < c->config.seal_rows);
}

std::uint64_t span_mask(const QLnkRbCore* c) {
  return c->seal_span >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << c->seal_span) - 1;
}

bool covers(const QLnkRbCore* c, std::uint32_t seat) {
  const std::uint64_t want = span_mask(c);
  return (c->peer_rows[seat] & want) == want;
}

}  // namespace

QLnkRbCore* qlnk_rb_create(const QLnkRbCoreConfig* config, const QLnkRbEngine* engine) {
  if (config == nullptr || engine == nullptr || engine->load_state == nullptr ||
      engine->advance_sim == nullptr || engine->get_input_row == nullptr)
    return nullptr;
  QLnkRbCoreConfig c = *config;
  if (c.seal_rows == 0 || c.seal_rows > kMaxSealRows) c.seal_rows = kMaxSealRows;
  if (c.seat_count == 0) c.seat_count = 2;
  if (c.seat_count > kSeats) c.seat_count = kSeats;
  if (c.local_slot > c.seat_count) return nullptr;
  if (c.tip_runway > kMaxTipRunway) c.tip_runway = kMaxTipRunway;
  if (c.tip_seal_slack == 0xFFFFFFFFu) {
    c.tip_seal_slack = 0;  // asked for no slack at all
  } else if (c.tip_seal_slack > kMaxTipSlack) {
    c.tip_seal_slack = kMaxTipSlack;
  } else if (c.tip_seal_slack == 0 && c.tip_runway != 0) {
    c.tip_seal_slack = kDefaultTipSlack;
  }
  if (c.light_tip_max_depth == 0) c.light_tip_max_depth = kDefaultLightTipDepth;
  if (c.light_tip_max_depth > kMaxLightTipDepth) c.light_tip_max_depth = kMaxLightTipDepth;

  auto* core = new (std::nothrow) QLnkRbCore{};
  if (core == nullptr) return nullptr;
  core->seal = new (std::nothrow) QLnkRbFrame[static_cast<std::size_t>(c.seal_rows) * kSeats]{};
  if (core->seal == nullptr) {
    delete core;
    return nullptr;
  }
  core->config = c;
  core->engine = *engine;
  core->episode = empty_episode();
  return core;
}

void qlnk_rb_destroy(QLnkRbCore* core) {
  if (core == nullptr) return;
  delete[] core->seal;
  delete core;
}

void qlnk_rb_session_reset(QLnkRbCore* core) {
  if (core == nullptr) return;
  core->phase = kQLnkRbIdle;
  core->episode = empty_episode();
  unseal(core);
  core->seal_base = 0;
  core->event_read = 0;
  core->event_write = 0;
}

std::uint32_t qlnk_rb_get_phase(const QLnkRbCore* core) { return core == nullptr ? 0 : core->phase; }
bool qlnk_rb_is_active(const QLnkRbCore* core) { return core != nullptr && core->phase != kQLnkRbIdle; }
bool qlnk_rb_is_resimulating(const QLnkRbCore* core) {
  return core != nullptr && core->phase >= kQLnkRbLoading && core->phase <= kQLnkRbVerifying;
}
bool qlnk_rb_is_tip_holding(const QLnkRbCore* core) {
  return core != nullptr && core->phase == kQLnkRbTipHold;
}
std::uint32_t qlnk_rb_get_tip_runway(const QLnkRbCore* core) {
  return core == nullptr ? 0 : core->config.tip_runway;
}
std::uint32_t qlnk_rb_get_tip_seal_slack(const QLnkRbCore* core) {
  return core == nullptr ? 0 : core->config.tip_seal_slack;
}
std::uint32_t qlnk_rb_get_light_tip_max_depth(const QLnkRbCore* core) {
  return core == nullptr ? kDefaultLightTipDepth : core->config.light_tip_max_depth;
}
std::uint32_t qlnk_rb_get_epoch_id(const QLnkRbCore* core) {
  return core == nullptr ? 0 : core->episode.epoch;
}
std::uint32_t qlnk_rb_get_mismatch_tick(const QLnkRbCore* core) {
  return core == nullptr ? 0 : core->episode.mismatch_tick;
}
std::uint32_t qlnk_rb_get_load_tick(const QLnkRbCore* core) {
  return core == nullptr ? 0 : core->episode.load_tick;
}
std::uint32_t qlnk_rb_get_target_tick(const QLnkRbCore* core) {
  return core == nullptr ? 0 : core->episode.target_tick;
}
std::int32_t qlnk_rb_get_corrected_slot(const QLnkRbCore* core) {
  return core == nullptr ? -1 : core->episode.corrected_seat;
}
bool qlnk_rb_is_from_peer_notify(const QLnkRbCore* core) {
  return core != nullptr && core->episode.from_peer != 0;
}
std::uint8_t qlnk_rb_get_corr_flags(const QLnkRbCore* core) {
  return core == nullptr ? 0 : core->episode.corr_flags;
}
bool qlnk_rb_is_observer(const QLnkRbCore* core) {
  return core != nullptr && core->config.local_slot >= core->config.seat_count;
}
bool qlnk_rb_recommend_light_tip(const QLnkRbCore* core) {
  return core != nullptr && (core->episode.corr_flags & 1u) != 0;
}

bool qlnk_rb_is_light_tip_candidate_ex(std::uint32_t load, std::uint32_t target, std::uint32_t resolved,
                                       std::uint32_t max_depth) {
  if (target < load || target - load > max_depth) return false;
  return resolved != 0 ? load >= resolved : target - load <= 2;
}

bool qlnk_rb_is_light_tip_candidate(std::uint32_t load, std::uint32_t target, std::uint32_t resolved) {
  return qlnk_rb_is_light_tip_candidate_ex(load, target, resolved, kDefaultLightTipDepth);
}

std::uint32_t qlnk_rb_suggest_target(const QLnkRbCore* core, std::uint32_t mismatch, std::uint32_t tip) {
  const std::uint32_t base = std::max(mismatch, tip);
  if (core == nullptr || core->config.tip_seal_slack == 0) return base;
  const std::uint32_t slack = core->config.tip_seal_slack;
  return base > 0xFFFFFFFFu - slack ? base : base + slack;
}

void qlnk_rb_begin_episode(QLnkRbCore* core, const QLnkRbEpisode* episode) {
  if (core == nullptr || episode == nullptr) return;
  core->episode = *episode;
  if (core->episode.from_peer == 0 &&
      qlnk_rb_is_light_tip_candidate_ex(core->episode.load_tick, core->episode.target_tick,
                                        core->resolved_through, core->config.light_tip_max_depth))
    core->episode.corr_flags = static_cast<std::uint8_t>(core->episode.corr_flags | 1u);
  unseal(core);
  core->phase = kQLnkRbSealing;
}

void qlnk_rb_set_phase(QLnkRbCore* core, std::uint32_t phase) {
  if (core == nullptr || phase > kQLnkRbFinished) return;
  core->phase = phase;
  if (phase == kQLnkRbMatched || phase == kQLnkRbFinished) raise_resolved(core, core->episode.target_tick);
}

bool qlnk_rb_enter_tip_hold(QLnkRbCore* core) {
  if (core == nullptr || core->phase != kQLnkRbVerifying || core->sealed == 0) return false;
  core->phase = kQLnkRbTipHold;
  raise_resolved(core, core->episode.target_tick);
  return true;
}

void qlnk_rb_on_post_match(QLnkRbCore* core) {
  if (core == nullptr) return;
  core->phase = kQLnkRbMatched;
  raise_resolved(core, core->episode.target_tick);
}

void qlnk_rb_on_post_diverge(QLnkRbCore* core) {
  if (core != nullptr) core->phase = kQLnkRbVerifying;
}

void qlnk_rb_commit_promote_sealed(QLnkRbCore* core) {
  if (core != nullptr) raise_resolved(core, core->episode.target_tick);
}

int qlnk_rb_seal_inputs(QLnkRbCore* core, std::uint32_t load, std::uint32_t target) {
  if (core == nullptr) return 0;
  unseal(core);
  if (target < load || target - load >= core->config.seal_rows) return 0;
  core->seal_base = load;
  for (std::uint32_t row = 0; row <= target - load; ++row) fill_row(core, row);
  core->seal_span = target - load + 1;
  core->sealed = 1;
  core->episode.target_tick = target;
  return 1;
}

bool qlnk_rb_inputs_sealed(const QLnkRbCore* core) { return core != nullptr && core->sealed != 0; }

bool qlnk_rb_can_extend_target(const QLnkRbCore* core, std::uint32_t target) {
  return core != nullptr && may_extend(core) && extension_fits(core, target);
}

int qlnk_rb_extend_target(QLnkRbCore* core, std::uint32_t target) {
  if (!qlnk_rb_can_extend_target(core, target)) return 0;
  if (target > core->episode.target_tick) {
    const std::uint32_t last = target - core->seal_base;
    for (std::uint32_t row = core->seal_span; row <= last; ++row) fill_row(core, row);
    core->seal_span = last + 1;
    core->episode.target_tick = target;
  }
  // New rows mean new ticks to replay before the result can be verified.
  if (core->phase == kQLnkRbVerifying) core->phase = kQLnkRbReplaying;
  return 1;
}

int qlnk_rb_resign_slot_range(QLnkRbCore* core, std::uint32_t seat, std::uint32_t from_tick,
                              std::uint32_t to_tick) {
  if (core == nullptr || core->sealed == 0 || from_tick > to_tick || seat >= kSeats) return 0;
  for (std::uint32_t row = 0; row < core->seal_span; ++row) {
    const std::uint32_t tick = core->seal_base + row;
    if (tick < from_tick || tick > to_tick) continue;
    QLnkRbFrame got{};
    if (!core->engine.get_input_row(core->engine.user, static_cast<std::int32_t>(seat), tick, &got)) continue;
    const bool take = is_local(core, seat) ? got.present != 0 : got.present != 0 && got.predicted == 0;
    if (is_local(core, seat) || take) {
      entry(core, row, seat) = got;
      entry(core, row, seat).tick = tick;
    }
    if (take) core->peer_rows[seat] |= std::uint64_t{1} << row;
  }
  return 1;
}

bool qlnk_rb_tick_in_sealed_span(const QLnkRbCore* core, std::uint32_t tick) {
  return core != nullptr && in_span(core, tick);
}

int qlnk_rb_get_sealed_frame(const QLnkRbCore* core, std::int32_t seat, std::uint32_t tick,
                             QLnkRbFrame* out) {
  if (core == nullptr || out == nullptr || seat < 0 || seat >= static_cast<std::int32_t>(kSeats) ||
      !in_span(core, tick))
    return 0;
  *out = entry(core, tick - core->seal_base, static_cast<std::uint32_t>(seat));
  return out->present != 0 ? 1 : 0;
}

std::uint32_t qlnk_rb_get_seal_span(const QLnkRbCore* core) { return core == nullptr ? 0 : core->seal_span; }

std::uint32_t qlnk_rb_get_seal_base_tick(const QLnkRbCore* core) {
  return core == nullptr ? 0 : core->seal_base;
}

int qlnk_rb_apply_peer_seal_rows(QLnkRbCore* core, std::uint32_t epoch, std::uint32_t load,
                                 std::uint32_t target, std::uint32_t seat, std::uint32_t first_row,
                                 const QLnkRbFrame* rows, std::uint32_t count) {
  // The rows come from the network and each peer only speaks for its own
  // seat: rows for our own seat, or for a seat this match does not have,
  // would make us replay input that its owner never gave.
  if (core == nullptr || core->sealed == 0 || rows == nullptr || seat >= core->config.seat_count ||
      is_local(core, seat) || epoch != core->episode.epoch || load != core->seal_base)
    return 0;
  if (target < core->episode.target_tick) return 0;
  if (target > core->episode.target_tick && qlnk_rb_extend_target(core, target) == 0) return 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t row64 = static_cast<std::uint64_t>(first_row) + i;
    if (row64 >= core->seal_span) break;
    const auto row = static_cast<std::uint32_t>(row64);
    const QLnkRbFrame& incoming = rows[i];
    if (incoming.present == 0) continue;
    QLnkRbFrame& e = entry(core, row, seat);
    // A peer's guess never replaces a real row.
    const bool keep = incoming.predicted != 0 && e.present != 0 && e.predicted == 0;
    if (!keep) e = incoming;
    e.tick = core->seal_base + row;
    core->peer_rows[seat] |= std::uint64_t{1} << row;
  }
  return 1;
}

bool qlnk_rb_seat_row_authoritative(const QLnkRbCore* core, std::int32_t seat, std::uint32_t tick) {
  if (core == nullptr || seat < 0 || seat >= static_cast<std::int32_t>(kSeats) || !in_span(core, tick))
    return false;
  const std::uint32_t row = tick - core->seal_base;
  const auto s = static_cast<std::uint32_t>(seat);
  const QLnkRbFrame& e = entry(core, row, s);
  if (is_local(core, s)) return e.present != 0;
  if ((core->peer_rows[s] >> row & 1u) != 0) return true;
  return e.present != 0 && e.predicted == 0;
}

bool qlnk_rb_peer_seal_rows_complete(const QLnkRbCore* core, std::uint32_t seat) {
  return core != nullptr && core->sealed != 0 && seat < kSeats && covers(core, seat);
}

std::uint32_t qlnk_rb_expected_peer_mask(const QLnkRbCore* core) {
  if (core == nullptr) return 0;
  const std::uint32_t count = core->config.seat_count;
  std::uint32_t mask = count >= 1 && count <= kSeats ? (1u << count) - 1 : 0xFFu;
  if (core->config.participant_mask != 0) mask &= core->config.participant_mask;
  if (core->config.local_slot < count) mask &= ~(1u << core->config.local_slot);
  return mask;
}

bool qlnk_rb_all_peer_seal_rows_complete(const QLnkRbCore* core) {
  if (core == nullptr || core->sealed == 0) return false;
  const std::uint32_t expected = qlnk_rb_expected_peer_mask(core);
  for (std::uint32_t seat = 0; seat < kSeats; ++seat)
    if ((expected >> seat & 1u) != 0 && !covers(core, seat)) return false;
  return true;
}

int qlnk_rb_export_seal_rows_chunk(const QLnkRbCore* core, std::int32_t seat, std::uint32_t first_row,
                                   std::uint32_t max_rows, QLnkRbFrame* out, std::uint32_t* out_count) {
  if (core == nullptr || out == nullptr || out_count == nullptr || core->sealed == 0 || seat < 0 ||
      seat >= static_cast<std::int32_t>(kSeats))
    return 0;
  const std::uint32_t count =
      first_row >= core->seal_span ? 0 : std::min(max_rows, core->seal_span - first_row);
  for (std::uint32_t i = 0; i < count; ++i)
    out[i] = entry(core, first_row + i, static_cast<std::uint32_t>(seat));
  *out_count = count;
  return 1;
}

std::uint32_t qlnk_rb_resolved_through(const QLnkRbCore* core) {
  return core == nullptr ? 0 : core->resolved_through;
}

void qlnk_rb_set_peer_convergence(QLnkRbCore* core, std::uint32_t tick) {
  if (core != nullptr) raise_resolved(core, tick);
}

void qlnk_rb_demote_resolved_through(QLnkRbCore* core, std::uint32_t tick) {
  if (core != nullptr) core->resolved_through = std::min(core->resolved_through, tick);
}

int qlnk_rb_decide_stick_replace(const QLnkRbCore* core, const QLnkContractFrame* predicted,
                                 const QLnkContractFrame* received, std::uint8_t flag) {
  if (core == nullptr) return 0;
  QLnkContractParams params{};
  qlnk_input_contract_params_init_defaults(&params);
  return qlnk_input_contract_stick_replace_decide(predicted, received, flag, &params,
                                                  &core->engine.stick_ops);
}

int qlnk_rb_enqueue_event(QLnkRbCore* core, const QLnkRbEvent* event) {
  if (core == nullptr || event == nullptr) return 0;
  const std::uint32_t next = (core->event_write + 1) % kEvents;
  if (next == core->event_read) return 0;
  core->events[core->event_write] = *event;
  core->event_write = next;
  return 1;
}

int qlnk_rb_drain_next_event(QLnkRbCore* core, QLnkRbEvent* out) {
  if (core == nullptr || out == nullptr || core->event_read == core->event_write) return 0;
  *out = core->events[core->event_read];
  core->event_read = (core->event_read + 1) % kEvents;
  return 1;
}

bool qlnk_rb_has_pending_events(const QLnkRbCore* core) {
  return core != nullptr && core->event_read != core->event_write;
}
