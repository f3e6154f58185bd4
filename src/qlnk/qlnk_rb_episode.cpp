// Episodes of the rollback driver: opening one as initiator or follower,
// the phases sealing, replaying, verifying and tiphold, the replay in its
// two shapes (one replayed tick per host iteration, or the whole span
// inline through run_tick), commit, tip-extend, abort and clearing, and the
// engine entries the core calls while sealing.
//
// Every peer replays exactly the same rows: each seat seals its own rows of
// the span and sends them, and the replay reads only the core's seal table.
// The digests before (BASELINE) and after (POST) the replay must agree on
// every peer before the episode commits.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qlnk/qlnk_rb_driver_internal.h"
#include "qlnk/qlnk_sched.h"

namespace {

std::uint8_t wire_slot(std::int32_t slot) { return static_cast<std::uint8_t>(slot < 0 ? 0 : slot); }

std::uint32_t epoch_seat(std::uint32_t epoch) { return epoch & 7u; }
std::uint32_t epoch_counter(std::uint32_t epoch) { return epoch >> 3; }

bool owed_valid(const QLnkRbDriver* d, std::uint32_t tick) {
  const RbOwed& o = d->owed[tick % kRbOwedTicks];
  return o.slot != kRbNoSlot && o.tick == tick;
}

// The first tick below `load` at which this peer owes a correction, if any.
// A row that arrives late for such a tick makes the state at the load tick
// wrong here, so a baseline taken there would be compared as a fork.
bool owed_before(const QLnkRbDriver* d, std::uint32_t load, std::uint32_t* tick) {
  const std::uint32_t from = d->sim > 128 ? d->sim - 128 : 0;
  for (std::uint32_t t = from; t < load && t < d->sim; ++t) {
    if (owed_valid(d, t)) {
      *tick = t;
      return true;
    }
  }
  return false;
}

bool snapshot_due(const QLnkRbDriver* d, std::uint32_t tick) {
  return d->tuning.snap_interval <= 1 || tick % d->tuning.snap_interval == 0;
}

std::uint32_t resend_interval(const QLnkRbDriver* d) { return std::max<std::uint32_t>(50, d->rtt_ms); }

std::uint32_t snap_oldest_or0(QLnkRbDriver* d) {
  std::uint32_t oldest = 0;
  return d->host.snap_oldest(d->host.user, &oldest) ? oldest : 0;
}

void enter_phase(QLnkRbDriver* d, std::uint32_t phase) {
  d->phase = phase;
  d->phase_ms = rb_now(d);
}

void send_begin(QLnkRbDriver* d) {
  const RbEpisode& e = d->episode;
  qlnk_session_send_rb_sync(rb_session(d), e.epoch, e.mismatch, e.load, e.target, wire_slot(e.slot),
                            kRbSyncBegin, e.light_tip);
}

// This peer's sealed rows of the span, in chunks of at most 24 rows. An
// observer has no rows of its own and sends nothing.
void send_local_seal_rows(QLnkRbDriver* d) {
  if (!rb_is_seat(d)) return;
  const RbEpisode& e = d->episode;
  const std::uint32_t span = qlnk_rb_get_seal_span(d->core);
  QLnkRbFrame rows[kRbSealChunkRows];
  for (std::uint32_t first = 0; first < span; first += kRbSealChunkRows) {
    std::uint32_t n = 0;
    if (!qlnk_rb_export_seal_rows_chunk(d->core, rb_own_slot(d), first, kRbSealChunkRows, rows, &n) || n == 0)
      break;
    qlnk_session_send_rb_seal_rows(rb_session(d), e.epoch, e.load, e.target,
                                   static_cast<std::uint8_t>(rb_own_slot(d)), first, rows,
                                   static_cast<std::uint16_t>(n));
  }
  d->seals_resent_ms = rb_now(d);
}

// Rollback-control datagrams are sent once and the link may drop any of
// them. A peer still sealing waits for our rows, and nothing else would
// send them again, so they go again on the BEGIN cadence until every peer
// has shown (with its BASELINE or POST) that it got past sealing.
void resend_seal_rows_where_due(QLnkRbDriver* d) {
  const std::uint32_t peers = rb_peer_set(d);
  if (((d->baseline_mask | d->post_mask) & peers) == peers) return;
  if (rb_now(d) - d->seals_resent_ms < resend_interval(d)) return;
  send_local_seal_rows(d);
}

void resend_begin_where_due(QLnkRbDriver* d) {
  const std::uint32_t peers = rb_peer_set(d);
  if (d->extend_pending && ((d->baseline_mask | d->post_mask) & peers) != peers) {
    // Sent once, a lost tip-extend BEGIN would leave us waiting the whole
    // episode time-out for peers that never heard of it; an initiator's or
    // a follower's extension alike.
    const std::uint32_t now = rb_now(d);
    if (now - d->extend_resent_ms >= resend_interval(d)) {
      const RbEpisode& e = d->episode;
      d->extend_resent_ms = now;
      qlnk_session_send_rb_sync(rb_session(d), e.epoch, d->extend_tick, e.load, e.target,
                                wire_slot(d->extend_slot), kRbSyncBegin, 2);
      ++d->begins_resent;
    }
  }
  if (!d->episode.initiator) return;
  if ((d->answered_mask & peers) == peers) return;
  const std::uint32_t now = rb_now(d);
  if (now - d->begin_resent_ms < resend_interval(d)) return;
  d->begin_resent_ms = now;
  send_begin(d);
  ++d->begins_resent;
}

void resend_post_where_due(QLnkRbDriver* d) {
  const std::uint32_t now = rb_now(d);
  if (now - d->post_resent_ms < resend_interval(d)) return;
  d->post_resent_ms = now;
  qlnk_session_send_rb_post(rb_session(d), d->episode.epoch, d->episode.target, d->post_digest, 0, 1);
  ++d->posts_resent;
}

void open_lockstep_window(QLnkRbDriver* d, const char* reason) {
  const std::uint32_t n = d->tuning.lockstep_ticks;
  if (n == 0) return;
  const std::uint32_t end = d->sim + n;
  if (d->lockstep_end != 0 && end <= d->lockstep_end) return;
  d->lockstep_end = end;
  rb_log(d, "RB lockstep for %u ticks (through %u) — %s\n", n, end, reason);
}

void record_fork(QLnkRbDriver* d, std::uint32_t tick, const char* partition, std::uint32_t local,
                 std::uint32_t peer) {
  ++d->desyncs;
  d->fork = true;
  d->fork_tick = tick;
  d->fork_partition = partition;
  d->fork_local = local;
  d->fork_peer = peer;
}

const char* part_label(const QLnkRbDriver* d, int part) {
  static const char* const kDefault[3] = {"part0", "part1", "part2"};
  const char* label = d->config.part_labels[part];
  return label != nullptr ? label : kDefault[part];
}

// Compares every BASELINE that arrived and has not been compared yet with
// ours; false when a fork aborted the episode.
bool compare_baselines(QLnkRbDriver* d) {
  if (!d->baseline_ready) return true;
  const std::uint32_t fresh = d->baseline_mask & ~d->baseline_compared & rb_peer_set(d);
  for (int seat = 0; seat < kRbSeats; ++seat) {
    if (!((fresh >> seat) & 1u)) continue;
    d->baseline_compared |= 1u << seat;
    const QLnkRbDigestParts& mine = d->local_baseline;
    const QLnkRbDigestParts& theirs = d->peer_baseline[seat];
    bool differs = theirs.master != mine.master;
    if (d->tuning.force_fork > 0 &&
        ++d->force_fork_count % static_cast<std::uint32_t>(d->tuning.force_fork) == 0 && !differs) {
      rb_log_raw(d, "rbe: forced fork verdict at load=%u (digests actually agree)\n", d->episode.load);
      differs = true;
    }
    if (!differs) continue;
    const char* partition = theirs.part0 != mine.part0   ? part_label(d, 0)
                            : theirs.part1 != mine.part1 ? part_label(d, 1)
                            : theirs.part2 != mine.part2 ? part_label(d, 2)
                                                         : "other";
    const std::uint32_t load = d->episode.load;
    std::uint32_t owed_tick = 0;
    if (owed_before(d, load, &owed_tick)) {
      rb_log(d,
             "RB BASELINE differs tick=%u — we owe a correction at tick=%u before it; that one goes first\n",
             load, owed_tick);
      rb_abort(d, 0, "a correction before the load tick is owed");
      return false;
    }
    record_fork(d, load, partition, mine.master, theirs.master);
    if (!d->fork_cap_set || load < d->fork_cap) {
      d->fork_cap_set = true;
      d->fork_cap = load;
      rb_log(d, "RB fork cap — next load must be < %u\n", load);
    }
    rb_log(d, "RB BASELINE FORK tick=%u partition=%s local=%08x peer=%08x\n", load, partition, mine.master,
           theirs.master);
    open_lockstep_window(d, "baseline fork");
    rb_abort(d, 1, "baseline digest fork");
    return false;
  }
  return true;
}

// Takes the messages of this epoch that arrived before its BEGIN, and lets
// go of those that can no longer matter.
bool still_matters(const QLnkRbDriver* d, std::uint32_t epoch) {
  if (rb_is_seat(d) && epoch_seat(epoch) == static_cast<std::uint32_t>(rb_own_slot(d))) return false;
  if (d->deferred && d->deferred_episode.epoch == epoch) return true;
  return epoch_counter(epoch) > d->newest_counter[epoch_seat(epoch)];
}

void take_early_messages(QLnkRbDriver* d) {
  const RbEpisode& e = d->episode;
  for (int seat = 0; seat < kRbSeats; ++seat) {
    const std::uint32_t bit = 1u << seat;
    if ((d->early_post_mask & bit) != 0) {
      const RbEarlyPost& p = d->early_post[seat];
      if (p.epoch == e.epoch) {
        d->peer_post_digest[seat] = p.digest;
        d->peer_post_tick[seat] = p.tick;
        d->post_mask |= bit;
        d->answered_mask |= bit;
        rb_log(d, "RB POST epoch=%u taken from the early buffer\n", e.epoch);
        d->early_post_mask &= ~bit;
      } else if (!still_matters(d, p.epoch)) {
        d->early_post_mask &= ~bit;
      }
    }
    if ((d->early_baseline_mask & bit) != 0) {
      const RbEarlyBaseline& b = d->early_baseline[seat];
      if (b.epoch == e.epoch) {
        if (b.load == e.load) {
          d->peer_baseline[seat] = b.parts;
          d->baseline_mask |= bit;
          d->answered_mask |= bit;
          rb_log(d, "RB BASELINE epoch=%u taken from the early buffer\n", e.epoch);
        }
        d->early_baseline_mask &= ~bit;
      } else if (!still_matters(d, b.epoch)) {
        d->early_baseline_mask &= ~bit;
      }
    }
  }
  std::uint32_t taken = 0, kept = 0;
  for (std::uint32_t i = 0; i < d->early_seal_count && i < kRbEarlySeals; ++i) {
    const RbEarlySeal& c = d->early_seals[i];
    if (c.epoch == e.epoch) {
      qlnk_rb_apply_peer_seal_rows(d->core, c.epoch, c.load, c.target, static_cast<std::uint32_t>(c.slot),
                                   c.first_row, c.rows, c.count);
      d->answered_mask |= rb_from_bit(d, c.slot);
      ++taken;
    } else if (still_matters(d, c.epoch)) {
      if (kept != i) d->early_seals[kept] = c;
      ++kept;
    }
  }
  d->early_seal_count = kept;
  if (taken > 0)
    rb_log(d, "RB SEAL_ROWS epoch=%u: %u chunk(s) taken from the early buffer\n", e.epoch, taken);
}

void common_opening(QLnkRbDriver* d) {
  const RbEpisode& e = d->episode;
  const std::uint32_t now = rb_now(d);
  d->begin_ms = now;
  d->begin_resent_ms = now;
  d->answered_mask = 0;
  send_local_seal_rows(d);
  d->we_initiated = e.initiator != 0;
  d->tip_extends = 0;
  d->post_mask = d->commit_mask = d->baseline_mask = 0;
  d->baseline_compared = 0;
  d->baseline_ready = false;
  d->post_digest = 0;
  d->post_sent_ms = 0;
  d->rtt_sampled = false;
  enter_phase(d, kRbPhaseSealing);
  ++d->episodes;
  if (e.initiator)
    ++d->opened_initiator;
  else
    ++d->opened_follower;
  rb_log_raw(d,
             "rbe: RESIM episode #%u %s slot=%d mismatch=%u load=%u target=%u (rewind %u frames, replay %u) "
             "epoch=%u\n",
             d->episodes, e.initiator ? "initiator" : "follower", e.slot, e.mismatch, e.load, e.target,
             e.load < d->sim ? d->sim - e.load : 0u, e.target - e.load + 1, e.epoch);
}

// Gives the record to the core and seals the span; false (logged, the
// episode cleared) when the core would not seal it.
bool seal(QLnkRbDriver* d, const char* what) {
  const RbEpisode& e = d->episode;
  QLnkRbEpisode rec{};
  rec.epoch = e.epoch;
  rec.mismatch_tick = e.mismatch;
  rec.load_tick = e.load;
  rec.target_tick = e.target;
  rec.corrected_seat = e.slot;
  rec.initiator = e.initiator;
  rec.from_peer = e.follower;
  rec.corr_flags = e.light_tip;
  qlnk_rb_begin_episode(d->core, &rec);
  if (qlnk_rb_seal_inputs(d->core, e.load, e.target) == 1 && qlnk_rb_inputs_sealed(d->core)) return true;
  rb_log(d, "RB %s refused epoch=%u span=%u..%u slot=%d — engine would not seal the span\n", what, e.epoch,
         e.load, e.target, e.slot);
  rb_clear_episode(d, "engine would not seal the span");
  return false;
}

// The first tick of L..T for which this seat has no row of its own, or
// false when every row is there. An observer has none to check.
bool missing_own_row(QLnkRbDriver* d, std::uint32_t load, std::uint32_t target, std::uint32_t* tick) {
  if (!rb_is_seat(d)) return false;
  for (std::uint32_t t = load;; ++t) {
    QLnkRbFrame row{};
    if (!rb_vt_get_input_row(d, rb_own_slot(d), t, &row)) {
      *tick = t;
      return true;
    }
    if (t == target) return false;
  }
}

bool span_too_wide(std::uint32_t load, std::uint32_t target) {
  return target < load || target - load >= kRbSpanMax;
}

void log_span_refused(QLnkRbDriver* d, std::uint32_t load, std::uint32_t target) {
  rb_log(d, "RB episode refused — span %u..%u exceeds the 64-row seal mask (fork_cap=%u)\n", load, target,
         d->fork_cap_set ? d->fork_cap : 0u);
}

// ---- Replay ----------------------------------------------------------------

void format_missing(const QLnkRbDriver* d, char* out, std::size_t size) {
  const RbEpisode& e = d->episode;
  if (d->missing_seat == -2) {
    std::snprintf(out, size, "host run_tick failed mid-replay at tick=%u (span %u..%u)", d->missing_tick,
                  e.load, e.target);
  } else {
    std::snprintf(out, size,
                  "sealed row missing mid-replay: slot=%d tick=%u (span %u..%u, seal_base=%u span_len=%u)",
                  d->missing_seat, d->missing_tick, e.load, e.target, qlnk_rb_get_seal_base_tick(d->core),
                  qlnk_rb_get_seal_span(d->core));
  }
}

void abort_missing_row(QLnkRbDriver* d) {
  char reason[192];
  format_missing(d, reason, sizeof reason);
  rb_abort(d, 1, reason);
}

// Every seat's sealed row of `tick` into the row buffer; false (the seat
// and tick recorded) when one is missing.
bool fetch_sealed_rows(QLnkRbDriver* d, std::uint32_t tick) {
  const std::int32_t seats = rb_slot_count(d);
  for (std::int32_t seat = 0; seat < seats; ++seat) {
    QLnkRbFrame row{};
    if (qlnk_rb_get_sealed_frame(d->core, seat, tick, &row) != 1) {
      d->missing_seat = seat;
      d->missing_tick = tick;
      return false;
    }
    if (d->host.filter_row != nullptr) d->host.filter_row(d->host.user, seat, &row);
    d->rows[seat] = row;
  }
  return true;
}

void keep_replayed_digest(QLnkRbDriver* d, std::uint32_t tick) {
  const std::uint32_t load = d->episode.load;
  if (tick < load || tick - load >= kRbSpanMax) return;
  d->replayed_digest[tick - load] = d->host.digest_master(d->host.user);
  d->replayed_mask |= std::uint64_t{1} << (tick - load);
}

void enter_verification(QLnkRbDriver* d) {
  d->post_digest = d->host.digest_master(d->host.user);
  qlnk_rb_set_phase(d->core, kQLnkRbVerifying);
  qlnk_session_send_rb_post(rb_session(d), d->episode.epoch, d->episode.target, d->post_digest, 0, 1);
  const std::uint32_t now = rb_now(d);
  d->post_sent_ms = now == 0 ? 1 : now;
  d->post_resent_ms = now;
  d->rtt_sampled = false;
  enter_phase(d, kRbPhaseVerifying);
}

// After the last replayed tick: the replayed digests go to every ring and
// to the peers, the owed corrections the replay applied are cleared and
// the sim tick continues after the target.
void finish_replay(QLnkRbDriver* d) {
  const RbEpisode& e = d->episode;
  d->tip_saved = false;
  QLnkSession* s = rb_session(d);
  const std::uint32_t peers = rb_peer_set(d);
  for (std::uint32_t i = 0; i < kRbSpanMax; ++i) {
    if (!((d->replayed_mask >> i) & 1u)) continue;
    const std::uint32_t tick = e.load + i;
    for (int seat = 0; seat < kRbSeats; ++seat)
      if ((peers >> seat) & 1u) qlnk_hc_note_local(&d->rings[seat], tick, d->replayed_digest[i]);
    qlnk_session_send_rb_frame_commit(s, tick, d->replayed_digest[i]);
  }
  d->replayed_mask = 0;
  if (e.target - e.load < static_cast<std::uint32_t>(kRbOwedTicks)) {
    for (std::uint32_t t = e.load;; ++t) {
      if (owed_valid(d, t)) d->owed[t % kRbOwedTicks].slot = kRbNoSlot;
      if (t == e.target) break;
    }
  }
  if (d->in_resim) d->host.resim_end(d->host.user);
  d->in_resim = false;
  d->host.snap_drop_after(d->host.user, e.target);
  d->sim = e.target + 1;
  qlnk_session_set_sim_tick(s, d->sim);
}

// ---- Phase work --------------------------------------------------------------

void sealing_work(QLnkRbDriver* d) {
  if (!qlnk_rb_all_peer_seal_rows_complete(d->core)) {
    if (rb_now(d) - d->phase_ms > d->tuning.episode_timeout_ms) {
      rb_abort(d, 1, "timed out waiting for peer seal rows");
      return;
    }
    resend_begin_where_due(d);
    resend_seal_rows_where_due(d);
    return;
  }
  const RbEpisode& e = d->episode;
  std::uint32_t owed_tick = 0;
  if (owed_before(d, e.load, &owed_tick)) {
    rb_log(d, "RB episode epoch=%u load=%u given up — we owe a correction at tick=%u before it\n", e.epoch,
           e.load, owed_tick);
    rb_abort(d, 0, "a correction before the load tick is owed");
    return;
  }
  qlnk_rb_set_phase(d->core, kQLnkRbLoading);
  d->saved_tip = d->sim;
  if (!d->host.snap_save(d->host.user, d->sim)) {
    rb_abort(d, 3, "could not save the live tip before the baseline load");
    return;
  }
  if (!d->host.snap_load(d->host.user, e.load)) {
    rb_abort(d, 3, "no snapshot at load tick");
    return;
  }
  d->tip_saved = true;
  d->replayed_mask = 0;

  d->host.digest_parts(d->host.user, &d->local_baseline);
  d->baseline_ready = true;
  d->baseline_compared = 0;
  const QLnkRbDigestParts& b = d->local_baseline;
  qlnk_session_send_rb_baseline(rb_session(d), e.epoch, e.load, b.master, b.part0, b.part1, b.part2);
  if (!compare_baselines(d)) return;

  qlnk_rb_set_phase(d->core, kQLnkRbReplaying);
  d->in_resim = true;
  d->host.resim_begin(d->host.user);
  if (d->config.replay_shape == 1) {
    d->replay_cursor = e.load;
    enter_phase(d, kRbPhaseReplaying);
    return;
  }
  const std::uint32_t load = e.load, target = e.target;
  for (std::uint32_t i = load;; ++i) {
    if (snapshot_due(d, i)) d->host.snap_save(d->host.user, i);
    if (!rb_advance_sim(d, i)) {
      abort_missing_row(d);
      return;
    }
    if (i == target) break;
  }
  finish_replay(d);
  enter_verification(d);
}

void commit(QLnkRbDriver* d) {
  const RbEpisode e = d->episode;
  qlnk_rb_commit_promote_sealed(d->core);
  if (d->fork_cap_set) {
    rb_log(d, "RB fork cap lifted (episode %u committed through %u)\n", d->episodes, e.target);
    d->fork_cap_set = false;
  }
  for (QLnkHashConfirm& ring : d->rings) qlnk_hc_prime_after(&ring, e.target);
  qlnk_sched_note_episode_boundary();
  if (qlnk_rb_enter_tip_hold(d->core)) {
    const std::uint32_t runway = qlnk_rb_get_tip_runway(d->core);
    rb_log(d, "RB committed epoch=%u span=%u..%u — tip-hold for %u ticks\n", e.epoch, e.load, e.target,
           runway);
    d->commit_mask = 0;
    d->tiphold_start = d->sim;
    enter_phase(d, kRbPhaseTipHold);
  } else {
    rb_log(d, "RB committed epoch=%u span=%u..%u — no tip-hold (the core refused it); cleared\n", e.epoch,
           e.load, e.target);
    qlnk_rb_on_post_match(d->core);
    rb_clear_episode(d, "no tip-hold");
  }
  QLnkSession* s = rb_session(d);
  qlnk_session_send_rb_sync(s, e.epoch, e.mismatch, e.load, e.target, wire_slot(e.slot), kRbSyncCommit, 0);
  qlnk_session_send_rb_resolved(s, rb_resolved(d));
}

void verifying_work(QLnkRbDriver* d) {
  if (!compare_baselines(d)) return;
  const std::uint32_t peers = rb_peer_set(d);
  for (int seat = 0; seat < kRbSeats; ++seat)
    if (((d->post_mask >> seat) & 1u) && d->peer_post_tick[seat] != d->episode.target)
      d->post_mask &= ~(1u << seat);
  if ((d->post_mask & peers) == peers) {
    for (int seat = 0; seat < kRbSeats; ++seat) {
      if (!((peers >> seat) & 1u) || d->peer_post_digest[seat] == d->post_digest) continue;
      const std::uint32_t peer = d->peer_post_digest[seat];
      record_fork(d, d->episode.target, "post", d->post_digest, peer);
      rb_log(d, "RB POST FORK tick=%u local=%08x peer=%08x\n", d->episode.target, d->post_digest, peer);
      qlnk_rb_on_post_diverge(d->core);
      open_lockstep_window(d, "post fork");
      rb_abort(d, 1, "post digest fork");
      return;
    }
    commit(d);
    return;
  }
  if (rb_now(d) - d->phase_ms > d->tuning.episode_timeout_ms) {
    rb_abort(d, 1, "timed out waiting for peer POST");
    return;
  }
  resend_begin_where_due(d);
  resend_seal_rows_where_due(d);
  resend_post_where_due(d);
}

void tiphold_work(QLnkRbDriver* d) {
  const std::uint32_t runway = qlnk_rb_get_tip_runway(d->core);
  if (d->episode.target + runway < d->sim) {
    rb_clear_episode(d, "runway spent");
    return;
  }
  if (rb_now(d) - d->phase_ms > d->tuning.episode_timeout_ms) {
    rb_log(d, "RB tip-hold expired epoch=%u target=%u sim=%u — releasing\n", d->episode.epoch,
           d->episode.target, d->sim);
    rb_clear_episode(d, "watchdog expired");
    return;
  }
  resend_post_where_due(d);
}

}  // namespace

int rb_open_initiator(QLnkRbDriver* d, std::uint32_t mismatch, std::int32_t slot) {
  if (d->sim < d->cooldown_tick || mismatch == 0 || d->phase != kRbPhaseIdle) return 0;
  if (rb_draining(d)) {
    ++d->drain_refused;
    rb_log(d,
           "RB drain: correction not opened mismatch=%u slot=%d — draining, so no new episode opens (%u so "
           "far)\n",
           mismatch, slot, d->drain_refused);
    return 0;
  }
  if (mismatch >= d->sim) return 0;
  std::uint32_t load = 0;
  if (!rb_snap_floor(d, mismatch, &load)) {
    rb_log(d,
           "RB episode refused at mismatch=%u — no snapshot in reach (ring oldest=%u, confirmed through=%u, "
           "fork_cap=%u)\n",
           mismatch, snap_oldest_or0(d), rb_resolved(d), d->fork_cap_set ? d->fork_cap : 0u);
    qlnk_sched_note_mispredict(d->sim - mismatch);
    return 0;
  }
  const std::uint32_t tip = d->sim - 1;
  const std::uint32_t target = std::clamp(qlnk_rb_suggest_target(d->core, mismatch, tip), mismatch, tip);
  if (span_too_wide(load, target)) {
    log_span_refused(d, load, target);
    return 0;
  }
  const std::uint32_t counter = ++d->own_counter;
  RbEpisode e{};
  e.epoch = counter << 3 | static_cast<std::uint32_t>(rb_own_slot(d));
  e.mismatch = mismatch;
  e.load = load;
  e.target = target;
  e.slot = slot;
  e.initiator = 1;
  e.light_tip = qlnk_rb_is_light_tip_candidate_ex(load, target, rb_resolved(d),
                                                  qlnk_rb_get_light_tip_max_depth(d->core))
                    ? 1
                    : 0;
  d->episode = e;
  if (!seal(d, "episode")) return 0;
  send_begin(d);
  common_opening(d);
  return 1;
}

int rb_follow(QLnkRbDriver* d, const RbEpisode& in) {
  if (d->phase != kRbPhaseIdle) {
    rb_log(d, "RB follow refused epoch=%u — busy in %s when the BEGIN reached rb_begin_episode\n", in.epoch,
           rb_phase_name(d->phase));
    return 0;
  }
  if (in.mismatch == 0) {
    rb_log(d, "RB follow refused epoch=%u — BEGIN carried no mismatch tick\n", in.epoch);
    return 0;
  }
  const std::uint32_t r = rb_resolved(d);
  if (!d->host.snap_has(d->host.user, in.load) && in.load == d->sim && !d->in_resim) {
    if (d->host.snap_save(d->host.user, in.load)) {
      ++d->follows_at_tip;
      rb_log(d,
             "RB follow at our live tip epoch=%u load=%u — the load snapshot is the live state; taken now\n",
             in.epoch, in.load);
    }
  }
  if (!d->host.snap_has(d->host.user, in.load)) {
    rb_log(d,
           "RB follow refused epoch=%u span=%u..%u — no snapshot at load tick (ring oldest=%u, our sim=%u)\n",
           in.epoch, in.load, in.target, snap_oldest_or0(d), d->sim);
    rb_send_nack(d, in.epoch, in.mismatch, in.load, r, in.slot);
    return 0;
  }
  const std::uint32_t from = d->sim > 128 ? d->sim - 128 : 0;
  for (std::uint32_t x = from; x < d->sim; ++x) {
    if (!owed_valid(d, x)) continue;
    if (x >= in.load) break;
    const std::uint32_t frontier = x == 0 ? 0 : x - 1;
    rb_log(
        d,
        "RB follow refused epoch=%u span=%u..%u — we owe a correction at tick=%u slot=%d before it; NACK at "
        "frontier=%u\n",
        in.epoch, in.load, in.target, x, static_cast<int>(d->owed[x % kRbOwedTicks].slot), frontier);
    rb_send_nack(d, in.epoch, in.mismatch, in.load, frontier, in.slot);
    return 0;
  }
  RbEpisode e = in;
  e.target = std::max(in.mismatch, in.target);
  // The span is checked first so that a BEGIN from the wire can never make
  // the row check below walk a huge range.
  if (span_too_wide(e.load, e.target)) {
    log_span_refused(d, e.load, e.target);
    rb_send_nack(d, e.epoch, e.mismatch, e.load, r, e.slot);
    return 0;
  }
  std::uint32_t missing = 0;
  if (missing_own_row(d, e.load, e.target, &missing)) {
    rb_log(d,
           "RB follow refused epoch=%u span=%u..%u — no local row at tick=%u (our sim=%u); NACK at "
           "frontier=%u\n",
           e.epoch, e.load, e.target, missing, d->sim, r);
    rb_send_nack(d, e.epoch, e.mismatch, e.load, r, e.slot);
    return 0;
  }
  e.initiator = 0;
  e.follower = 1;
  d->episode = e;
  if (!seal(d, "follow")) return 0;
  common_opening(d);
  take_early_messages(d);
  return 1;
}

int rb_tip_extend(QLnkRbDriver* d, std::uint32_t tick, std::int32_t slot, bool local) {
  if (d->phase != kRbPhaseVerifying && d->phase != kRbPhaseTipHold) return 0;
  RbEpisode& e = d->episode;
  if (local && rb_draining(d)) {
    rb_log(d, "RB tip-extend refused epoch=%u tick=%u — draining, so no new work opens\n", e.epoch, tick);
    return 0;
  }
  if (d->tip_extends >= 4) {
    rb_log(d,
           "RB tip-extend refused epoch=%u tick=%u — %u already spent on this episode; let it commit so a "
           "fresh one covers it\n",
           e.epoch, tick, d->tip_extends);
    return 0;
  }
  if (!d->host.snap_has(d->host.user, e.load)) {
    rb_log(d, "RB tip-extend refused epoch=%u — load snapshot %u has aged out of the ring\n", e.epoch,
           e.load);
    return 0;
  }
  const std::uint32_t target = std::max(e.target, tick);
  if (span_too_wide(e.load, target) || !qlnk_rb_can_extend_target(d->core, target)) return 0;
  std::uint32_t missing = 0;
  if (missing_own_row(d, e.load, target, &missing)) {
    rb_log(d, "RB tip-extend refused epoch=%u span=%u..%u — no local row at tick=%u\n", e.epoch, e.load,
           target, missing);
    return 0;
  }
  if (!qlnk_rb_extend_target(d->core, target)) return 0;
  ++d->tip_extends;
  const char* how = local ? "local" : "from peer";
  rb_log(d, "RB tip-extend epoch=%u %u→%u tick=%u slot=%d (#%u, %s)\n", e.epoch, e.target, target, tick, slot,
         d->tip_extends, how);
  if (local) {
    qlnk_session_send_rb_sync(rb_session(d), e.epoch, tick, e.load, target, wire_slot(slot), kRbSyncBegin, 2);
    d->extend_pending = true;
    d->extend_tick = tick;
    d->extend_slot = slot;
    d->extend_resent_ms = rb_now(d);
  }
  e.target = target;
  d->post_digest = 0;
  d->post_mask = d->commit_mask = d->baseline_mask = 0;
  d->baseline_compared = 0;
  d->baseline_ready = false;
  d->post_sent_ms = 0;
  d->rtt_sampled = false;
  qlnk_rb_set_phase(d->core, kQLnkRbSealing);
  const char* reason = local ? "tip-extend (local)" : "tip-extend (from peer)";
  if (d->phase == kRbPhaseTipHold)
    rb_log(d, "RB tip-hold ended epoch=%u held=%u ticks (runway %u) — %s\n", e.epoch,
           d->sim - d->tiphold_start, qlnk_rb_get_tip_runway(d->core), reason);
  send_local_seal_rows(d);
  enter_phase(d, kRbPhaseSealing);
  return 1;
}

void rb_phase_work(QLnkRbDriver* d) {
  switch (d->phase) {
    case kRbPhaseSealing:
      sealing_work(d);
      return;
    case kRbPhaseVerifying:
      verifying_work(d);
      return;
    case kRbPhaseTipHold:
      tiphold_work(d);
      return;
    default:
      return;
  }
}

int rb_replay_step(QLnkRbDriver* d) {
  d->stall_tag = "replay";
  const std::uint32_t k = d->replay_cursor;
  if (snapshot_due(d, k)) d->host.snap_save(d->host.user, k);
  if (!fetch_sealed_rows(d, k)) {
    abort_missing_row(d);
    return 0;
  }
  d->host.publish(d->host.user, k, d->rows, rb_slot_count(d), 1);
  return 2;
}

void rb_finish_replayed_frame(QLnkRbDriver* d) {
  keep_replayed_digest(d, d->replay_cursor);
  ++d->resim_ticks;
  ++d->replay_cursor;
  if (d->replay_cursor <= d->episode.target) return;
  finish_replay(d);
  enter_verification(d);
}

void rb_clear_episode(QLnkRbDriver* d, const char* reason) {
  if (d->phase == kRbPhaseTipHold)
    rb_log(d, "RB tip-hold ended epoch=%u held=%u ticks (runway %u) — %s\n", d->episode.epoch,
           d->sim - d->tiphold_start, qlnk_rb_get_tip_runway(d->core),
           reason != nullptr ? reason : "cleared");
  if (d->in_resim) {
    d->host.resim_end(d->host.user);
    d->in_resim = false;
  }
  enter_phase(d, kRbPhaseIdle);
  d->we_initiated = false;
  d->extend_pending = false;
  d->episode = RbEpisode{};
  d->answered_mask = d->post_mask = d->commit_mask = d->baseline_mask = 0;
  d->baseline_compared = 0;
  d->baseline_ready = false;
  d->post_digest = 0;
  d->post_sent_ms = 0;
  d->rtt_sampled = false;
  d->tip_saved = false;
  d->replayed_mask = 0;
  qlnk_rb_session_reset(d->core);
}

void rb_abort(QLnkRbDriver* d, std::uint32_t abort_class, const char* reason) {
  const RbEpisode& e = d->episode;
  rb_log(d, "RB abort epoch=%u load=%u target=%u class=%u — %s\n", e.epoch, e.load, e.target, abort_class,
         reason);
  qlnk_session_send_rb_sync(rb_session(d), e.epoch, abort_class, d->sim, 0, wire_slot(e.slot), kRbSyncAbort,
                            0);
  if (d->tip_saved) {
    if (d->in_resim) {
      d->host.resim_end(d->host.user);
      d->in_resim = false;
    }
    if (d->host.snap_load(d->host.user, d->saved_tip)) {
      rb_log(d,
             "RB tip restored after the episode ended mid-replay (tick %u) — the baseline load is undone\n",
             d->saved_tip);
    } else {
      rb_log(d,
             "RB tip NOT restored — no snapshot at tick %u. The engine is on the load tick's state while "
             "sim=%u, and this peer has diverged\n",
             d->saved_tip, d->sim);
    }
    d->tip_saved = false;
  }
  rb_clear_episode(d, "aborted");
  d->cooldown_tick = d->sim + 30;
}

int rb_advance_sim(void* driver, std::uint32_t tick) {
  QLnkRbDriver* d = static_cast<QLnkRbDriver*>(driver);
  if (!fetch_sealed_rows(d, tick)) return 0;
  d->host.publish(d->host.user, tick, d->rows, rb_slot_count(d), 1);
  if (d->host.run_tick == nullptr || !d->host.run_tick(d->host.user, tick)) {
    d->missing_seat = -2;
    d->missing_tick = tick;
    return 0;
  }
  keep_replayed_digest(d, tick);
  ++d->resim_ticks;
  return 1;
}

bool rb_vt_get_input_row(void* driver, std::int32_t slot, std::uint32_t tick, QLnkRbFrame* out) {
  QLnkRbDriver* d = static_cast<QLnkRbDriver*>(driver);
  if (slot < 0 || slot >= rb_slot_count(d) || out == nullptr) return false;
  const bool own = rb_is_seat(d) && slot == rb_own_slot(d);
  const std::uint32_t wire = qlnk_sched_wire_for_sim(tick);
  QLnkRbFrame row{};
  if (d->config.participant_mask != 0 && !((d->config.participant_mask >> slot) & 1u) && !own) {
    QLnkInputSample zero{};
    zero.tick = wire;
    zero.present = 1;
    row.tick = tick;
    row.present = 1;
    d->host.decode_sample(d->host.user, slot, &zero, &row);
    row.tick = tick;
    row.present = 1;
    row.predicted = 0;
  } else if (!qlnk_ih_get(&d->history, slot, tick, &row)) {
    QLnkSession* s = rb_session(d);
    QLnkInputSample sample{};
    if (!own || s == nullptr || !qlnk_session_peek_input(s, slot, wire, &sample) || !sample.present)
      return false;
    row = QLnkRbFrame{};
    row.tick = tick;
    row.present = 1;
    d->host.decode_sample(d->host.user, slot, &sample, &row);
    row.tick = tick;
    row.present = 1;
    row.predicted = 0;
    rb_log(d, "RB local row sealed from published input tick=%u (our tip=%u) slot=%d buttons=%04x\n", tick,
           d->sim > 0 ? d->sim - 1 : 0u, slot, row.pad);
    qlnk_ih_put(&d->history, slot, &row);
  }
  if (d->host.filter_row != nullptr) d->host.filter_row(d->host.user, slot, &row);
  *out = row;
  return true;
}
