// The rollback driver's record, its tuning and start, the small queries,
// the hold, the debug line, the engine entries the core calls and the gates
// the admission scheduler asks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/env_switch.h"
#include "qlnk/qlnk_rb_driver_internal.h"
#include "qlnk/qlnk_sched.h"

namespace {

// ---- Tuning ---------------------------------------------------------------

// The value of NAME under the configured prefix, or under "QLNK_RB_" when
// the prefixed variable is not set at all: a set prefixed variable wins
// even when its value is unusable. `used` receives the name that was used
// (the fallback name when neither is set).
const char* tuning_text(const QLnkRbDriver* d, const char* name, char* used, std::size_t used_size) {
  char buffer[96];
  const char* prefix = d->config.env_prefix;
  if (prefix != nullptr && prefix[0] != '\0') {
    std::snprintf(buffer, sizeof buffer, "%s_%s", prefix, name);
    const char* v = korvane::env::raw(buffer);
    if (v != nullptr) {
      if (used != nullptr) std::snprintf(used, used_size, "%s", buffer);
      return v;
    }
  }
  std::snprintf(buffer, sizeof buffer, "QLNK_RB_%s", name);
  if (used != nullptr) std::snprintf(used, used_size, "%s", buffer);
  return korvane::env::raw(buffer);
}

// A whole decimal number with nothing after it, within lo..hi; else the
// default.
std::int64_t tuning_int(const QLnkRbDriver* d, const char* name, std::int64_t fallback, std::int64_t lo,
                        std::int64_t hi, char* used = nullptr, std::size_t used_size = 0) {
  const char* v = tuning_text(d, name, used, used_size);
  if (v == nullptr || v[0] == '\0') return fallback;
  const char* p = v;
  if (*p == '-' || *p == '+') ++p;
  if (*p == '\0') return fallback;
  for (const char* q = p; *q != '\0'; ++q)
    if (*q < '0' || *q > '9') return fallback;
  if (std::strlen(p) > 12) return fallback;
  const std::int64_t n = std::strtoll(v, nullptr, 10);
  return n < lo || n > hi ? fallback : n;
}

// A plain decimal conversion: the leading digits, 0 without any; negative
// counts as 0.
std::int32_t tuning_count(const QLnkRbDriver* d, const char* name) {
  const char* v = tuning_text(d, name, nullptr, 0);
  if (v == nullptr) return 0;
  const std::optional<std::int64_t> n = korvane::env::parse_decimal(v);
  if (!n || *n <= 0) return 0;
  return static_cast<std::int32_t>(std::min<std::int64_t>(*n, INT32_MAX));
}

void read_tuning(QLnkRbDriver* d) {
  RbTuning& t = d->tuning;
  t.snap_interval = static_cast<std::uint32_t>(tuning_int(d, "SNAP_INTERVAL", 1, 1, 16));
  t.episode_timeout_ms = static_cast<std::uint32_t>(tuning_int(d, "EPISODE_TIMEOUT_MS", 2000, 100, 30000));
  t.lockstep_ticks = static_cast<std::uint32_t>(tuning_int(d, "LOCKSTEP_TICKS", 60, 0, 600));
  const char* lockstep = tuning_text(d, "LOCKSTEP", t.lockstep_name, sizeof t.lockstep_name);
  t.lockstep = lockstep != nullptr && lockstep[0] != '\0' && lockstep[0] != '0';
  t.lockstep_reason = t.lockstep ? t.lockstep_name : nullptr;
  if (!t.lockstep && rb_is_observer(d)) {
    t.lockstep = true;
    t.lockstep_reason = "observer";
  }
  if (t.lockstep)
    rb_log_raw(d, "rbe: LOCKSTEP pinned on — remote input is never predicted (%s)\n", t.lockstep_reason);

  t.force_fork = tuning_count(d, "FORCE_FORK");
  if (t.force_fork > 0)
    rb_log_raw(d, "rbe: FORCE FORK every %d baseline exchange (validation only)\n", t.force_fork);
  t.force_mispredict = tuning_count(d, "FORCE_MISPREDICT");
  if (t.force_mispredict > 0)
    rb_log_raw(d, "rbe: FORCE MISPREDICT every %d remote row (validation only)\n", t.force_mispredict);
  t.force_boot_fork = static_cast<std::uint32_t>(tuning_int(d, "FORCE_BOOT_FORK", 0, 0, 1));
  t.force_mod_mismatch = static_cast<std::uint32_t>(tuning_int(d, "FORCE_MOD_MISMATCH", 0, 0, 1));
  const char* modset = tuning_text(d, "FORCE_MODSET", nullptr, 0);
  t.has_force_modset = modset != nullptr && std::strlen(modset) <= 1023;
  if (t.has_force_modset) std::snprintf(t.force_modset, sizeof t.force_modset, "%s", modset);
  t.allow_boot_fork = static_cast<std::uint32_t>(
      tuning_int(d, "ALLOW_BOOT_FORK", 0, 0, 1, t.allow_boot_fork_name, sizeof t.allow_boot_fork_name));
  t.allow_mod_mismatch = static_cast<std::uint32_t>(tuning_int(
      d, "ALLOW_MOD_MISMATCH", 0, 0, 1, t.allow_mod_mismatch_name, sizeof t.allow_mod_mismatch_name));
  t.tip_runway = static_cast<std::uint32_t>(tuning_int(d, "TIP_RUNWAY", 12, 0, 32));
}

// ---- Engine entries and gates ---------------------------------------------

QLnkRbDriver* as_driver(void* p) { return static_cast<QLnkRbDriver*>(p); }

int rb_vt_save_state(void* p, std::uint32_t tick) {
  QLnkRbDriver* d = as_driver(p);
  return d->host.snap_save(d->host.user, tick);
}

int rb_vt_load_state(void* p, std::uint32_t tick) {
  QLnkRbDriver* d = as_driver(p);
  return d->host.snap_load(d->host.user, tick);
}

std::uint32_t rb_vt_state_digest(void* p, std::uint32_t, std::uint32_t part) {
  QLnkRbDriver* d = as_driver(p);
  if (part == 0) return d->host.digest_master(d->host.user);
  if (part > 3) return 0;
  QLnkRbDigestParts parts{};
  d->host.digest_parts(d->host.user, &parts);
  return part == 1 ? parts.part0 : part == 2 ? parts.part1 : parts.part2;
}

int rb_vt_hash_confirm_through(void* p, std::uint32_t tick) {
  const QLnkRbDriver* d = as_driver(p);
  const std::uint32_t peers = rb_peer_set(d);
  if (peers == 0) return 0;
  for (int seat = 0; seat < kRbSeats; ++seat)
    if ((peers >> seat) & 1u)
      if (!qlnk_hc_confirm_through(&d->rings[seat], tick)) return 0;
  return 1;
}

std::uint32_t rb_gate_now_ms(void* p) { return rb_now(as_driver(p)); }
std::uint32_t rb_gate_rtt_ms(void* p) { return as_driver(p)->rtt_ms; }

bool rb_gate_episode_active(void* p) {
  const std::uint32_t phase = as_driver(p)->phase;
  return phase == kRbPhaseSealing || phase == kRbPhaseReplaying || phase == kRbPhaseVerifying;
}

bool rb_gate_tip_holding(void* p) { return as_driver(p)->phase == kRbPhaseTipHold; }

bool rb_gate_lockstep_no_invent(void* p) {
  const QLnkRbDriver* d = as_driver(p);
  return d->hold_on || d->tuning.lockstep || rb_lockstep_window_open(d);
}

const char* rb_gate_lockstep_tag(void* p) {
  const QLnkRbDriver* d = as_driver(p);
  if (d->hold_on) return "session_hold";
  if (d->tuning.lockstep) return "lockstep_pinned";
  return "desync_cooldown";
}

std::uint32_t rb_gate_episode_count(void* p) { return as_driver(p)->episodes; }
std::uint64_t rb_gate_replay_ticks(void* p) { return as_driver(p)->resim_ticks; }

// Ends an open replay, destroys the core and lets go of the scheduler.
void stop_run(QLnkRbDriver* d) {
  if (d->in_resim && d->host.resim_end != nullptr) d->host.resim_end(d->host.user);
  d->in_resim = false;
  if (d->core != nullptr) qlnk_rb_destroy(d->core);
  d->core = nullptr;
  if (d->started) qlnk_sched_bind(nullptr);
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------

namespace {

void emit(QLnkRbDriver* d, const char* line) {
  if (d->host.log_line != nullptr) {
    d->host.log_line(d->host.user, line);
    return;
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
}

}  // namespace

void rb_log(QLnkRbDriver* d, const char* format, ...) {
  const char* name = d->config.log_name != nullptr ? d->config.log_name : "qlnk_rb";
  char* buffer = d->log_buffer;
  const std::size_t size = sizeof d->log_buffer;
  int at = std::snprintf(buffer, size, "%s: ", name);
  if (at < 0 || static_cast<std::size_t>(at) >= size) at = 0;
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(buffer + at, size - static_cast<std::size_t>(at), format, args);
  va_end(args);
  emit(d, buffer);
}

void rb_log_raw(QLnkRbDriver* d, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vsnprintf(d->log_buffer, sizeof d->log_buffer, format, args);
  va_end(args);
  emit(d, d->log_buffer);
}

QLnkSession* rb_session(const QLnkRbDriver* d) {
  return d->config.session != nullptr ? *d->config.session : nullptr;
}

std::int32_t rb_slot_count(const QLnkRbDriver* d) {
  if (d->config.slot_count == nullptr) return 2;
  return std::clamp<std::int32_t>(*d->config.slot_count, 1, 8);
}

std::int32_t rb_delay(const QLnkRbDriver* d) {
  if (d->config.delay == nullptr) return 2;
  return std::max<std::int32_t>(*d->config.delay, 0);
}

std::int32_t rb_own_slot(const QLnkRbDriver* d) {
  if (d->config.local_slot == nullptr || *d->config.local_slot > 8) return 0;
  return static_cast<std::int32_t>(*d->config.local_slot);
}

bool rb_is_observer(const QLnkRbDriver* d) {
  if (d->config.local_slot == nullptr || *d->config.local_slot > 8) return false;
  return static_cast<std::int32_t>(*d->config.local_slot) >= rb_slot_count(d);
}

bool rb_is_seat(const QLnkRbDriver* d) {
  return d->config.local_slot != nullptr && *d->config.local_slot <= 8 &&
         static_cast<std::int32_t>(*d->config.local_slot) < rb_slot_count(d);
}

std::uint32_t rb_peer_set(const QLnkRbDriver* d) {
  std::uint32_t set = (1u << rb_slot_count(d)) - 1u;
  if (d->config.participant_mask != 0) set &= d->config.participant_mask;
  if (d->config.local_slot == nullptr || *d->config.local_slot > 8) {
    set &= ~1u;
  } else if (rb_is_seat(d)) {
    set &= ~(1u << *d->config.local_slot);
  }
  return set;
}

int rb_peer_count(const QLnkRbDriver* d) { return __builtin_popcount(rb_peer_set(d)); }

std::uint32_t rb_now(QLnkRbDriver* d) { return d->host.now_ms != nullptr ? d->host.now_ms(d->host.user) : 0; }

const char* rb_phase_name(std::uint32_t phase) {
  switch (phase) {
    case kRbPhaseIdle:
      return "idle";
    case kRbPhaseSealing:
      return "sealing";
    case kRbPhaseReplaying:
      return "replaying";
    case kRbPhaseVerifying:
      return "verifying";
    case kRbPhaseTipHold:
      return "tiphold";
    default:
      return "?";
  }
}

bool rb_draining(const QLnkRbDriver* d) { return d->drain_state == 1; }

std::uint32_t rb_resolved(const QLnkRbDriver* d) { return qlnk_rb_resolved_through(d->core); }

bool rb_lockstep_window_open(const QLnkRbDriver* d) {
  return d->lockstep_end != 0 && d->sim < d->lockstep_end;
}

bool rb_snap_floor(QLnkRbDriver* d, std::uint32_t wanted, std::uint32_t* out) {
  std::uint32_t oldest = 0;
  if (!d->host.snap_oldest(d->host.user, &oldest)) return false;
  if (d->fork_cap_set) {
    if (oldest < d->fork_cap) {
      wanted = std::min(wanted, d->fork_cap - 1);
    } else {
      rb_log(d, "RB fork cap %u aged out (oldest snap %u) — lifted\n", d->fork_cap, oldest);
      d->fork_cap_set = false;
    }
  }
  if (wanted < oldest) return false;
  for (std::uint32_t t = wanted;; --t) {
    if (d->host.snap_has(d->host.user, t)) {
      *out = t;
      return true;
    }
    if (t == oldest || wanted - t >= 4096) return false;
  }
}

void rb_refuse(QLnkRbDriver* d, const char* reason) {
  if (d->refusal != nullptr) return;
  d->refusal = reason;
  d->stall_tag = "refused";
  rb_log(d,
         "RB match refused (%s) at sim=%u — no further tick is admitted; asking the host to return to the "
         "lobby\n",
         reason, d->sim);
  d->host.request_return_to_lobby(d->host.user);
}

// ---- Life cycle -------------------------------------------------------------

QLnkRbDriver* qlnk_rb_driver_create(void) {
  void* p = std::calloc(1, sizeof(QLnkRbDriver));
  if (p == nullptr) return nullptr;
  auto* d = static_cast<QLnkRbDriver*>(p);
  for (RbOwed& o : d->owed) o.slot = kRbNoSlot;
  return d;
}

void qlnk_rb_driver_destroy(QLnkRbDriver* d) {
  if (d == nullptr) return;
  stop_run(d);
  std::free(d);
}

void qlnk_rb_driver_set_identity(QLnkRbDriver* d, uint32_t build, uint32_t content) {
  if (d == nullptr) return;
  d->build_word = build;
  d->content_digest = content;
}

void qlnk_rb_driver_set_modset(QLnkRbDriver* d, const char* text, QLnkRbModsetCheck check,
                               QLnkRbModsetAdopt adopt) {
  if (d == nullptr) return;
  d->has_modset = text != nullptr;
  std::snprintf(d->modset, sizeof d->modset, "%s", text != nullptr ? text : "");
  d->modset_check = check;
  d->modset_adopt = adopt;
}

int qlnk_rb_driver_start(QLnkRbDriver* d, const QLnkRbConfig* config, const QLnkRbHost* host) {
  if (d == nullptr) return 0;
  stop_run(d);

  // Everything starts from zero but the identity and the mod set.
  const std::uint32_t build = d->build_word;
  const std::uint32_t content = d->content_digest;
  char modset[sizeof d->modset];
  std::memcpy(modset, d->modset, sizeof modset);
  const bool has_modset = d->has_modset;
  const QLnkRbModsetCheck check = d->modset_check;
  const QLnkRbModsetAdopt adopt = d->modset_adopt;
  std::memset(static_cast<void*>(d), 0, sizeof *d);
  d->build_word = build;
  d->content_digest = content;
  std::memcpy(d->modset, modset, sizeof modset);
  d->has_modset = has_modset;
  d->modset_check = check;
  d->modset_adopt = adopt;
  for (RbOwed& o : d->owed) o.slot = kRbNoSlot;

  if (config == nullptr || host == nullptr) {
    std::fprintf(stderr, "qlnk_rb: driver start with no %s — refused\n",
                 config == nullptr ? "config" : "host");
    std::fflush(stderr);
    return 0;
  }
  d->config = *config;
  d->host = *host;

  struct Required {
    bool present;
    const char* name;
  };
  const Required required[] = {
      {d->host.snap_save != nullptr, "snap_save"},
      {d->host.snap_load != nullptr, "snap_load"},
      {d->host.snap_has != nullptr, "snap_has"},
      {d->host.snap_oldest != nullptr, "snap_oldest"},
      {d->host.snap_drop_after != nullptr, "snap_drop_after"},
      {d->host.publish != nullptr, "publish"},
      {d->config.replay_shape != 0 || d->host.run_tick != nullptr,
       "run_tick (required by QLNK_RB_REPLAY_INLINE)"},
      {d->host.resim_begin != nullptr, "resim_begin"},
      {d->host.resim_end != nullptr, "resim_end"},
      {d->host.digest_master != nullptr, "digest_master"},
      {d->host.digest_parts != nullptr, "digest_parts"},
      {d->host.decode_sample != nullptr, "decode_sample"},
      {d->host.neutral_row != nullptr, "neutral_row"},
      {d->host.request_return_to_lobby != nullptr, "request_return_to_lobby"},
      {d->host.now_ms != nullptr, "now_ms"},
  };
  for (const Required& r : required) {
    if (r.present) continue;
    rb_log(d,
           "RB start refused — host callback %s is missing. A driver with a hole in its host would run a "
           "rollback path that cannot work, with no error.\n",
           r.name);
    d->host = QLnkRbHost{};
    return 0;
  }
  if (d->config.session == nullptr) {
    rb_log(d,
           "RB start with no session binding — cfg.session is NULL, so there is no wire to run an episode "
           "over.\n");
    return 0;
  }
  // Without a peer seat no ring can carry the digest of tick 0, so the boot
  // gate could never pass; such a match is refused here instead of hanging
  // at its second tick.
  if (rb_peer_set(d) == 0) {
    rb_log(
        d,
        "RB start refused — the match has no peer seat (slots=%d, participants=%x), so no peer can confirm "
        "the digest of tick 0 and the boot gate could never pass.\n",
        rb_slot_count(d), d->config.participant_mask);
    return 0;
  }

  // The prediction window.
  std::int32_t p;
  if (d->config.prediction != nullptr && *d->config.prediction >= 2) {
    p = *d->config.prediction;
  } else if (d->config.delay != nullptr) {
    p = std::clamp<std::int32_t>(std::max<std::int32_t>(*d->config.delay, 0) + 4, 6, 16);
  } else {
    p = 6;
  }
  d->tuning.prediction = static_cast<std::int32_t>(tuning_int(d, "PREDICTION", p, 1, 32));
  read_tuning(d);

  QLnkRbCoreConfig cc{};
  cc.local_slot = rb_is_seat(d) || rb_is_observer(d) ? *d->config.local_slot : 0;
  cc.input_delay = static_cast<std::uint32_t>(rb_delay(d));
  cc.seal_rows = 0;
  cc.seat_count = static_cast<std::uint32_t>(rb_slot_count(d));
  cc.tip_runway = d->tuning.tip_runway;
  cc.tip_seal_slack = 0;
  cc.light_tip_max_depth = std::max<std::uint32_t>(16, d->tuning.tip_runway);
  cc.participant_mask = d->config.participant_mask;
  QLnkRbEngine engine{};
  engine.user = d;
  engine.save_state = rb_vt_save_state;
  engine.load_state = rb_vt_load_state;
  engine.advance_sim = rb_advance_sim;
  engine.state_digest = rb_vt_state_digest;
  engine.hash_confirm_through = rb_vt_hash_confirm_through;
  engine.get_input_row = rb_vt_get_input_row;
  d->core = qlnk_rb_create(&cc, &engine);
  if (d->core == nullptr) {
    rb_log(d, "RB start refused — rollback session rejected slot=%u slots=%u\n", cc.local_slot,
           cc.seat_count);
    return 0;
  }

  const std::int32_t seats = rb_slot_count(d);
  qlnk_ih_reset(&d->history, seats);
  for (QLnkHashConfirm& ring : d->rings) qlnk_hc_reset(&ring);
  for (std::int32_t seat = 0; seat < seats; ++seat) {
    QLnkRbFrame row{};
    d->host.neutral_row(d->host.user, seat, &row);
    row.tick = 0;
    row.predicted = 0;
    row.present = 1;
    qlnk_ih_set_neutral(&d->history, seat, &row);
    d->rows[seat] = row;
  }

  d->sched_enable = 1;
  d->default_delay = 2;
  QLnkSchedBinding b{};
  b.session = d->config.session;
  b.delay = d->config.delay != nullptr ? d->config.delay : &d->default_delay;
  b.pred = &d->tuning.prediction;
  // A slot number is a small non-negative value, read the same through
  // either signedness.
  b.local_slot = reinterpret_cast<std::int32_t*>(d->config.local_slot);
  b.sched_flag = d->config.scheduler;
  b.zero = 0;
  b.enable = &d->sched_enable;
  b.driver = d;
  b.now_ms = rb_gate_now_ms;
  b.rtt_ms = rb_gate_rtt_ms;
  b.episode_active = rb_gate_episode_active;
  b.tip_holding = rb_gate_tip_holding;
  b.no_invent = rb_gate_lockstep_no_invent;
  b.stall_tag = rb_gate_lockstep_tag;
  b.media_hold = nullptr;
  b.desync_hold = rb_gate_lockstep_no_invent;
  b.pre_admit_hold = rb_gate_pre_admit_hold;
  b.episode_count = rb_gate_episode_count;
  b.replay_ticks = rb_gate_replay_ticks;
  qlnk_sched_bind(&b);

  const std::uint32_t peers = rb_peer_set(d);
  if (QLnkSession* s = rb_session(d)) {
    int peer = -1;
    if (__builtin_popcount(peers) == 1) peer = __builtin_ctz(peers);
    qlnk_session_set_rb_peer_slot(s, peer);
  }

  d->phase = kRbPhaseIdle;
  d->started = 1;
  d->sim = 0;
  d->stall_tag = nullptr;
  rb_log(d,
         "ROLLBACK start slot=%d slots=%d D=%d P=%d snap_interval=%u snap_depth=%u (reach %u ticks) "
         "tip_runway=%u\n",
         rb_own_slot(d), seats, rb_delay(d), d->tuning.prediction, d->tuning.snap_interval,
         d->config.snap_depth, d->config.snap_depth * d->tuning.snap_interval, d->tuning.tip_runway);
  if (d->config.replay_shape == 1)
    rb_log(d, "RB replay shape: incremental (one replayed tick per host iteration)\n");
  return 1;
}

void qlnk_rb_driver_shutdown(QLnkRbDriver* d) {
  if (d == nullptr) return;
  stop_run(d);
  d->phase = kRbPhaseIdle;
  d->started = 0;
  d->sim = 0;
  d->in_resim = false;
  d->last_result = 0;
  d->post_mask = d->commit_mask = 0;
  d->episodes = d->desyncs = 0;
  d->resim_ticks = 0;
  d->fork = false;
  d->stall_tag = nullptr;
}

// ---- The hold -----------------------------------------------------------------

void qlnk_rb_driver_set_hold(QLnkRbDriver* d, uint32_t tick) {
  if (d == nullptr) return;
  d->hold_tick = tick;
  d->hold_on = true;
  d->hold_logged = false;
  rb_log(d, "RB hold set at %u (sim %u)\n", tick, d->sim);
}

void qlnk_rb_driver_clear_hold(QLnkRbDriver* d) {
  if (d == nullptr || !d->hold_on) return;
  d->hold_on = false;
  rb_log(d, "RB hold released at %u\n", d->sim);
}

int qlnk_rb_driver_hold_settled(QLnkRbDriver* d) {
  if (d == nullptr || !d->started || !d->hold_on || d->sim < d->hold_tick || d->phase != kRbPhaseIdle)
    return 0;
  const std::uint32_t peers = rb_peer_set(d);
  const std::uint32_t from = d->sim > 128 ? d->sim - 128 : 0;
  // A correction still owed means a tick ran on input its owner never
  // sent: nothing is settled until an episode has replayed it.
  for (std::uint32_t t = from; t < d->sim; ++t) {
    const RbOwed& o = d->owed[t % kRbOwedTicks];
    if (o.slot != kRbNoSlot && o.tick == t) return 0;
  }
  for (int seat = 0; seat < kRbSeats; ++seat) {
    if (!((peers >> seat) & 1u)) continue;
    for (std::uint32_t t = from; t < d->sim; ++t) {
      QLnkRbFrame row{};
      if (qlnk_ih_get(&d->history, seat, t, &row) && row.present && row.predicted) return 0;
    }
  }
  return 1;
}

// ---- Queries ------------------------------------------------------------------

void qlnk_rb_driver_debug_state(QLnkRbDriver* d, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  if (d == nullptr) {
    std::snprintf(buffer, size, "no driver");
    return;
  }
  const std::uint32_t peers = rb_peer_set(d);
  const std::uint32_t age = rb_now(d) - d->phase_ms;
  int n = std::snprintf(
      buffer, size,
      "stage=%s epoch=%u span=%u..%u sim=%u age_ms=%u seal=%d answered=%x posts=%x commits=%x "
      "expect=%x deferred=%d",
      rb_phase_name(d->phase), d->episode.epoch, d->episode.load, d->episode.target, d->sim,
      d->started ? age : 0u, d->core != nullptr && qlnk_rb_all_peer_seal_rows_complete(d->core) ? 1 : 0,
      d->answered_mask, d->post_mask, d->commit_mask, peers, d->deferred ? 1 : 0);
  if (n < 0 || static_cast<std::size_t>(n) >= size) return;
  for (int seat = 0; seat < kRbSeats; ++seat) {
    if (!((peers >> seat) & 1u)) continue;
    const QLnkHashConfirm& ring = d->rings[seat];
    const std::uint32_t resolved = qlnk_hc_resolved_through(&ring);
    const std::uint32_t next = ring.has_resolved ? resolved + 1 : 0;
    char part[48];
    const int k = std::snprintf(part, sizeof part, " hc%d=%u:%d%d", seat, resolved,
                                qlnk_hc_local_digest(&ring, next, nullptr) ? 1 : 0,
                                qlnk_hc_peer_digest(&ring, next, nullptr) ? 1 : 0);
    if (k < 0 || static_cast<std::size_t>(n + k) >= size) return;
    std::memcpy(buffer + n, part, static_cast<std::size_t>(k) + 1);
    n += k;
  }
}

uint32_t qlnk_rb_driver_sim_tick(QLnkRbDriver* d) { return d == nullptr ? 0 : d->sim; }
uint32_t qlnk_rb_driver_episode_count(QLnkRbDriver* d) { return d == nullptr ? 0 : d->episodes; }
uint32_t qlnk_rb_driver_invent_count(QLnkRbDriver* d) { return d == nullptr ? 0 : d->history.invented; }
uint32_t qlnk_rb_driver_promote_count(QLnkRbDriver* d) { return d == nullptr ? 0 : d->history.promoted; }
uint64_t qlnk_rb_driver_resim_ticks(QLnkRbDriver* d) { return d == nullptr ? 0 : d->resim_ticks; }
uint32_t qlnk_rb_driver_desync_count(QLnkRbDriver* d) { return d == nullptr ? 0 : d->desyncs; }
uint32_t qlnk_rb_driver_rtt_estimate_ms(QLnkRbDriver* d) { return d == nullptr ? 0 : d->rtt_ms; }
uint32_t qlnk_rb_driver_confirmed_through(QLnkRbDriver* d) { return d == nullptr ? 0 : rb_resolved(d); }

uint32_t qlnk_rb_driver_confirmed_remaining(QLnkRbDriver* d) {
  if (d == nullptr) return 0;
  const std::uint32_t r = rb_resolved(d);
  return d->sim > r ? d->sim - r : 0;
}

int qlnk_rb_driver_episode_active(QLnkRbDriver* d) {
  return d != nullptr && d->phase != kRbPhaseIdle ? 1 : 0;
}
int qlnk_rb_driver_in_resim(QLnkRbDriver* d) { return d != nullptr && d->in_resim ? 1 : 0; }
const char* qlnk_rb_driver_stall_tag(QLnkRbDriver* d) { return d == nullptr ? nullptr : d->stall_tag; }
const char* qlnk_rb_driver_refusal(QLnkRbDriver* d) { return d == nullptr ? nullptr : d->refusal; }

int qlnk_rb_driver_last_fork(QLnkRbDriver* d, uint32_t* tick, const char** partition) {
  if (d == nullptr || !d->fork) return 0;
  if (tick != nullptr) *tick = d->fork_tick;
  if (partition != nullptr) *partition = d->fork_partition != nullptr ? d->fork_partition : "?";
  return 1;
}

int qlnk_rb_driver_fork_digests(QLnkRbDriver* d, uint32_t* local, uint32_t* peer) {
  if (d == nullptr || !d->fork) return 0;
  if (local != nullptr) *local = d->fork_local;
  if (peer != nullptr) *peer = d->fork_peer;
  return 1;
}

int qlnk_rb_driver_quiesce_state(QLnkRbDriver* d) {
  return d == nullptr ? 0 : static_cast<int>(d->drain_state);
}
