// The rollback driver's working loop: one admission step (a live tick on
// received or predicted rows, a replayed tick, or nothing), the detection
// of remote rows that arrive after their prediction was used and differ,
// the owed corrections, the upkeep after every finished frame and the check
// of the confirmed digest chain.
#include <algorithm>
#include <cstring>

#include "qlnk/qlnk_rb_driver_internal.h"
#include "qlnk/qlnk_sched.h"

namespace {

bool owed_valid(const QLnkRbDriver* d, std::uint32_t tick) {
  const RbOwed& o = d->owed[tick % kRbOwedTicks];
  return o.slot != kRbNoSlot && o.tick == tick;
}

void owe(QLnkRbDriver* d, std::uint32_t tick, std::int32_t slot) {
  d->owed[tick % kRbOwedTicks] = RbOwed{tick, static_cast<std::uint8_t>(slot)};
}

void clear_owed(QLnkRbDriver* d, std::uint32_t tick) { d->owed[tick % kRbOwedTicks].slot = kRbNoSlot; }

std::uint32_t snap_oldest_or0(QLnkRbDriver* d) {
  std::uint32_t oldest = 0;
  return d->host.snap_oldest(d->host.user, &oldest) ? oldest : 0;
}

// A wire sample as a row of `tick`: tick and flags set before and after the
// host's decoder.
QLnkRbFrame decode(QLnkRbDriver* d, std::int32_t seat, std::uint32_t tick, const QLnkInputSample& sample) {
  QLnkRbFrame row{};
  row.tick = tick;
  row.present = 1;
  d->host.decode_sample(d->host.user, seat, &sample, &row);
  row.tick = tick;
  row.predicted = 0;
  row.present = 1;
  return row;
}

void filter(QLnkRbDriver* d, std::int32_t seat, QLnkRbFrame* row) {
  if (d->host.filter_row != nullptr) d->host.filter_row(d->host.user, seat, row);
}

bool take_snapshot_at(const QLnkRbDriver* d, std::uint32_t tick) {
  return d->tuning.snap_interval <= 1 || tick % d->tuning.snap_interval == 0;
}

// Hash-gap nudges: a peer whose digest of our next unresolved tick is
// missing is asked to send it again.
void nudge_hash_gaps(QLnkRbDriver* d, QLnkSession* s) {
  if (d->phase != kRbPhaseIdle && d->phase != kRbPhaseTipHold) return;
  if (rb_peer_count(d) < 2) return;
  const std::uint32_t now = rb_now(d);
  if (d->nudge_ms != 0 && now - d->nudge_ms < 50) return;
  const std::uint32_t peers = rb_peer_set(d);
  bool sent = false;
  for (int seat = 0; seat < kRbSeats; ++seat) {
    if (!((peers >> seat) & 1u)) continue;
    const QLnkHashConfirm& ring = d->rings[seat];
    const std::uint32_t next = ring.has_resolved ? qlnk_hc_resolved_through(&ring) + 1 : 0;
    if (next >= d->sim || !qlnk_hc_local_digest(&ring, next, nullptr) ||
        qlnk_hc_peer_digest(&ring, next, nullptr))
      continue;
    qlnk_session_send_rb_sync(s, 0, next, 0, 0, static_cast<std::uint8_t>(seat), kRbSyncHashGap, 0);
    sent = true;
  }
  if (sent) d->nudge_ms = now == 0 ? 1 : now;
}

void deferred_follow_step(QLnkRbDriver* d) {
  if (d->phase != kRbPhaseIdle || !d->deferred) return;
  const RbEpisode e = d->deferred_episode;
  const std::uint32_t waited = rb_now(d) - d->deferred_ms;
  if (d->sim >= e.load) {
    rb_log(d, "RB follow resumed epoch=%u after %u ms — our sim=%u reached load=%u\n", e.epoch, waited,
           d->sim, e.load);
    d->deferred = false;
    rb_follow(d, e);
    return;
  }
  if (waited > d->tuning.episode_timeout_ms / 2) {
    rb_log(d,
           "RB follow refused epoch=%u span=%u..%u — no snapshot at load tick: our sim=%u did not reach it "
           "within %u ms; NACK at frontier=%u\n",
           e.epoch, e.load, e.target, d->sim, waited, rb_resolved(d));
    d->deferred = false;
    rb_send_nack(d, e.epoch, e.mismatch, e.load, rb_resolved(d), e.slot);
  }
}

// One owed correction retried; true when an entry was handled.
bool owed_retry(QLnkRbDriver* d) {
  if (d->phase != kRbPhaseIdle || rb_draining(d) || d->deferred) return false;
  // At the hold the sim tick stands still, so a cooldown counted in ticks
  // would never end and an owed correction would stay unreplayed for good.
  // There the wait is the time 30 ticks take instead.
  const bool held = d->hold_on && d->sim >= d->hold_tick;
  if (held) {
    const std::uint32_t now = rb_now(d);
    if (d->held_retry_ms != 0 && now - d->held_retry_ms < 500) return false;
    bool any = false;
    for (std::uint32_t x = d->sim > 128 ? d->sim - 128 : 0; x < d->sim && !any; ++x) any = owed_valid(d, x);
    if (!any) return false;
    d->held_retry_ms = now == 0 ? 1 : now;
    d->cooldown_tick = std::min(d->cooldown_tick, d->sim);
    d->retry_tick = std::min(d->retry_tick, d->sim);
  } else if (d->sim < d->cooldown_tick || d->sim < d->retry_tick) {
    return false;
  }
  const std::uint32_t from = d->sim > 128 ? d->sim - 128 : 0;
  for (std::uint32_t x = from; x < d->sim; ++x) {
    if (!owed_valid(d, x)) continue;
    const std::int32_t slot = d->owed[x % kRbOwedTicks].slot;
    std::uint32_t floor = 0;
    if (!rb_snap_floor(d, x, &floor)) {
      rb_log(
          d,
          "RB correction LOST tick=%u slot=%d — no snapshot reaches it any more (ring oldest=%u). This peer "
          "ran that tick on input its owner never sent; unless the guest ignored that input, the peers now "
          "differ.\n",
          x, slot, snap_oldest_or0(d));
      clear_owed(d, x);
    } else if (d->sim - 1 - x > kRbSpanMax - 1) {
      rb_log(
          d,
          "RB correction LOST tick=%u slot=%d — replaying it now would re-run %u..%u, more than the %u-row "
          "seal mask carries. This peer ran that tick on input its owner never sent; unless the guest "
          "ignored that input, the peers now differ.\n",
          x, slot, x, d->sim - 1, kRbSpanMax);
      clear_owed(d, x);
    } else {
      rb_log(
          d,
          "RB correction retried tick=%u slot=%d — the episode that should have applied it did not commit\n",
          x, slot);
      if (!rb_open_initiator(d, x, slot)) d->retry_tick = d->sim + 30;
    }
    return true;
  }
  return false;
}

// Remote rows that arrived after their prediction was used.
void late_scan(QLnkRbDriver* d, QLnkSession* s) {
  const std::int32_t seats = rb_slot_count(d);
  const std::uint32_t r = rb_resolved(d);
  const std::uint32_t from = std::max<std::uint32_t>(r + 1, d->sim > 128 ? d->sim - 128 : 0);
  for (std::int32_t seat = 0; seat < seats; ++seat) {
    if (rb_is_seat(d) && seat == rb_own_slot(d)) continue;
    for (std::uint32_t t = from; t < d->sim; ++t) {
      QLnkRbFrame used{};
      if (!qlnk_ih_get(&d->history, seat, t, &used) || !used.present || !used.predicted) continue;
      QLnkInputSample sample{};
      if (!qlnk_session_peek_remote_input(s, seat, qlnk_sched_wire_for_sim(t), &sample)) continue;
      const QLnkRbFrame received = decode(d, seat, t, sample);
      if (received.pad == used.pad && received.aux == used.aux) {
        qlnk_ih_promote(&d->history, seat, &received);
        continue;
      }
      QLnkContractFrame p{}, q{};
      qlnk_ih_frame_to_contract(&used, &p);
      qlnk_ih_frame_to_contract(&received, &q);
      const int decision = qlnk_rb_decide_stick_replace(d->core, &p, &q, 0);
      qlnk_ih_promote(&d->history, seat, &received);
      if (decision != 0 && decision != 1) continue;

      qlnk_sched_note_mispredict(d->sim - t);
      owe(d, t, seat);
      const bool covered = d->phase != kRbPhaseIdle && t >= d->episode.load && t <= d->episode.target;
      if (covered) return;
      if (d->phase == kRbPhaseTipHold && rb_tip_extend(d, t, seat, true)) return;
      if (d->phase != kRbPhaseIdle) {
        const std::uint32_t n = ++d->unapplied[d->phase < 5 ? d->phase : 0];
        rb_log(
            d,
            "RB late wire UNAPPLIED stage=%s tick=%u slot=%d sim=%u span=%u..%u pub=%04x wire=%04x (n=%u)\n",
            rb_phase_name(d->phase), t, seat, d->sim, d->episode.load, d->episode.target, used.pad,
            received.pad, n);
        return;
      }
      if (d->sim < d->cooldown_tick) {
        rb_log(d, "RB correction deferred tick=%u slot=%d — cooldown until %u, re-opened after it\n", t, seat,
               d->cooldown_tick);
      } else if (d->deferred) {
        rb_log(d, "RB correction deferred tick=%u slot=%d — following epoch=%u first, re-opened after it\n",
               t, seat, d->deferred_episode.epoch);
      } else {
        rb_open_initiator(d, t, seat);
      }
      return;
    }
  }
}

// The forced-mispredict test of one remote seat for the tick being
// admitted: true when the seat is to be treated as missing.
bool forced_late(QLnkRbDriver* d, std::int32_t seat) {
  if (d->mispredict_mark_tick != d->sim + 1) {
    d->mispredict_mark_tick = d->sim + 1;
    d->mispredict_marks = 0;
  }
  if (d->tuning.force_mispredict <= 0 || !d->boot_passed || rb_draining(d)) return false;
  if (d->mispredict_counted[seat] != d->sim + 1) {
    d->mispredict_counted[seat] = d->sim + 1;
    if (++d->mispredict_count % static_cast<std::uint32_t>(d->tuning.force_mispredict) == 0) {
      rb_log_raw(d, "rbe: forced late row slot=%d sim=%u (invent + corrupt)\n", seat, d->sim);
      d->mispredict_marks |= 1u << seat;
      if (d->tuning.lockstep || d->hold_on || rb_lockstep_window_open(d)) {
        rb_log_raw(d, "rbe: injected mispredict cancelled slot=%d sim=%u — lockstep forbids invent\n", seat,
                   d->sim);
        d->mispredict_marks &= ~(1u << seat);
      }
    }
  }
  return (d->mispredict_marks >> seat) & 1u;
}

bool ends_with(const char* text, const char* tail) {
  const std::size_t n = std::strlen(text), m = std::strlen(tail);
  return n >= m && std::strcmp(text + n - m, tail) == 0;
}

int live_admission(QLnkRbDriver* d, QLnkSession* s) {
  const std::uint32_t peers = rb_peer_set(d);
  const bool several = __builtin_popcount(peers) >= 2;
  QLnkStats stats{};
  qlnk_session_get_stats(s, &stats);
  if (several) {
    bool have = false;
    std::uint32_t smallest = 0;
    for (int seat = 0; seat < kRbSeats; ++seat) {
      std::uint32_t tip = 0;
      if (((peers >> seat) & 1u) && qlnk_session_remote_tip(s, seat, &tip)) {
        smallest = have ? std::min(smallest, tip) : tip;
        have = true;
      }
    }
    if (have) {
      stats.highest_remote_tip = smallest;
      stats.remote_lead = static_cast<std::int32_t>(smallest - stats.sim_tick);
    }
  }
  qlnk_sched_sync_delay_from_session();
  if (d->local_tip_prepared != d->sim + 1) {
    d->local_tip_prepared = d->sim + 1;
    qlnk_session_prepare_local_tip(s, d->sim);
  }
  const std::uint32_t sim = d->sim;
  const std::uint32_t wire = qlnk_sched_wire_for_sim(sim);
  if (qlnk_sched_pre_admit(sim, wire, &stats) != 0) {
    d->stall_tag = qlnk_sched_admit_stall_tag();
    return 0;
  }

  const std::int32_t seats = rb_slot_count(d);
  const std::int32_t own = rb_is_seat(d) ? rb_own_slot(d) : -1;
  bool invented = false;
  for (std::int32_t seat = 0; seat < seats; ++seat) {
    QLnkRbFrame row{};
    QLnkInputSample sample{};
    if (seat == own) {
      if (qlnk_session_peek_input(s, seat, wire, &sample) && sample.present) {
        row = decode(d, seat, sim, sample);
        if (d->host.on_live_sample != nullptr) d->host.on_live_sample(d->host.user, seat, sim, &sample);
      } else {
        d->host.neutral_row(d->host.user, seat, &row);
        row.tick = sim;
        row.predicted = 0;
        row.present = 1;
      }
    } else {
      const bool marked = forced_late(d, seat);
      if (!marked && qlnk_session_peek_remote_input(s, seat, wire, &sample) && sample.present) {
        row = decode(d, seat, sim, sample);
        if (d->host.on_live_sample != nullptr) d->host.on_live_sample(d->host.user, seat, sim, &sample);
        qlnk_sched_note_remote_hit();
      } else {
        QLnkStats seat_stats = stats;
        std::uint32_t tip = 0;
        if (several && qlnk_session_remote_tip(s, seat, &tip)) {
          seat_stats.highest_remote_tip = tip;
          seat_stats.remote_lead = static_cast<std::int32_t>(tip - stats.sim_tick);
        }
        const char* reason = nullptr;
        if (qlnk_sched_on_remote_miss(seat, sim, wire, &seat_stats,
                                      static_cast<std::uint32_t>(d->tuning.prediction), &reason) != 0) {
          const char* why = reason != nullptr && reason[0] != '\0' ? reason : "remote_miss";
          if (marked && !ends_with(why, "_grace")) {
            rb_log_raw(d, "rbe: injected mispredict cancelled slot=%d sim=%u — scheduler stalled (%s)\n",
                       seat, sim, why);
            d->mispredict_marks &= ~(1u << seat);
          }
          d->stall_tag = why;
          return 0;
        }
        if (!qlnk_ih_invent_hold_last(&d->history, seat, sim, &row)) return 0;
        filter(d, seat, &row);
        if (marked) {
          row.pad = static_cast<std::uint16_t>(
              row.pad ^ (d->config.mispredict_mask != 0 ? d->config.mispredict_mask : 0x40));
          d->mispredict_marks &= ~(1u << seat);
        }
        invented = true;
      }
    }
    qlnk_ih_put(&d->history, seat, &row);
    d->rows[seat] = row;
  }
  qlnk_sched_post_admit(invented);
  qlnk_sched_clear_admit_stall();
  d->stall_tag = nullptr;
  if (take_snapshot_at(d, sim)) d->host.snap_save(d->host.user, sim);
  d->host.publish(d->host.user, sim, d->rows, seats, 0);
  return 1;
}

int admission_step(QLnkRbDriver* d) {
  if (!d->started) return 0;
  QLnkSession* s = rb_session(d);
  if (s == nullptr) return 0;
  if (d->phase == kRbPhaseReplaying) return rb_replay_step(d);
  if (!qlnk_session_is_running(s)) {
    if (rb_draining(d)) {
      rb_drain_wire(d);
      rb_quiesce_pump(d, !(rb_peer_count(d) == 1 && qlnk_session_peer_disconnected(s, 0)));
    }
    return 0;
  }
  rb_drain_wire(d);
  nudge_hash_gaps(d, s);
  deferred_follow_step(d);
  if (d->has_modset) rb_modset_step(d);
  rb_send_identity(d);
  if (!owed_retry(d)) late_scan(d, s);
  rb_phase_work(d);
  if (rb_draining(d)) rb_quiesce_pump(d, !(rb_peer_count(d) == 1 && qlnk_session_peer_disconnected(s, 0)));
  rb_check_chain_fork(d);
  if (d->phase == kRbPhaseReplaying) return rb_replay_step(d);
  if (d->phase == kRbPhaseSealing || d->phase == kRbPhaseVerifying) {
    d->stall_tag = "episode";
    return 0;
  }
  if (d->refusal != nullptr) {
    d->stall_tag = "refused";
    return 0;
  }
  if (d->hold_on && d->sim >= d->hold_tick) {
    if (!d->hold_logged) {
      d->hold_logged = true;
      rb_log(d, "RB hold reached at %u\n", d->hold_tick);
    }
    d->stall_tag = "session_hold";
    return 0;
  }
  return live_admission(d, s);
}

// Asks `seat` to send its digest of `tick` again (it answers only while it
// still holds one).
void ask_peer_digest(QLnkRbDriver* d, std::uint32_t tick, int seat) {
  QLnkSession* s = rb_session(d);
  if (s != nullptr)
    qlnk_session_send_rb_sync(s, 0, tick, 0, 0, static_cast<std::uint8_t>(seat), kRbSyncHashGap, 0);
}

}  // namespace

void rb_check_chain_fork(QLnkRbDriver* d) {
  if (d->phase != kRbPhaseIdle || d->core == nullptr) return;
  const std::uint32_t settle = std::max<std::uint32_t>(300, 2 * d->rtt_ms + 250);
  const std::uint32_t peers = rb_peer_set(d);
  const bool several = __builtin_popcount(peers) >= 2;
  const std::uint32_t now = rb_now(d);
  for (int seat = 0; seat < kRbSeats; ++seat) {
    if (!((peers >> seat) & 1u)) continue;
    std::uint32_t tick = 0, local = 0, peer = 0;
    if (!qlnk_hc_peek_mismatch(&d->rings[seat], &tick, &local, &peer)) {
      d->chain_seen[seat] = false;
      continue;
    }
    // An owed correction at or before the tick will cover it.
    bool covered = false;
    const std::uint32_t from = d->sim > 128 ? d->sim - 128 : 0;
    for (std::uint32_t t = from; t <= tick && t < d->sim; ++t) covered = covered || owed_valid(d, t);
    if (covered) continue;
    // So does a correction the peer announced at or before the tick, for as
    // long as its retry after an aborted episode (30 ticks of cooldown) and
    // one settle time take.
    if (d->announced[seat] && d->announced_tick[seat] <= tick &&
        now - d->announced_ms[seat] < settle + kRbAnnouncedRetryMs)
      continue;
    // A digest the peer sent for a tick it ran on a prediction stays in the
    // ring until the digest of its re-run replaces it. That one is sent
    // once, and when the re-run came from an episode that never committed
    // (so no ring was primed past it) its loss would leave the chain stuck
    // on a tick the peers agree on. The peer is asked for its digest of the
    // tick again while we wait, so only a real difference outlasts the
    // settle time.
    if (!d->chain_seen[seat] || d->chain_tick[seat] != tick) {
      d->chain_seen[seat] = true;
      d->chain_tick[seat] = tick;
      d->chain_since_ms[seat] = now;
      d->chain_asked_ms[seat] = now;
      ask_peer_digest(d, tick, seat);
      continue;
    }
    const std::uint32_t waited = now - d->chain_since_ms[seat];
    if (now - d->chain_asked_ms[seat] >= std::max<std::uint32_t>(50, d->rtt_ms)) {
      d->chain_asked_ms[seat] = now;
      ask_peer_digest(d, tick, seat);
    }
    if (waited < settle) continue;
    if (several) {
      if (rb_open_initiator(d, tick, seat)) {
        rb_log(d, "RB chain repair tick=%u local=%08x peer=%08x seat=%d after %ums\n", tick, local, peer,
               seat, waited);
        owe(d, tick, seat);
        return;
      }
      d->chain_since_ms[seat] = now;
    } else if (!d->chain_logged || d->chain_logged_tick != tick) {
      d->chain_logged = true;
      d->chain_logged_tick = tick;
      rb_log(d,
             "RB chain stall tick=%u local=%08x peer=%08x — unresolved for %ums (settle %ums). The confirmed "
             "watermark cannot advance past this tick. ADVISORY: not acted on.\n",
             tick, local, peer, waited, settle);
    }
  }
}

int qlnk_rb_driver_poll_admit(QLnkRbDriver* d) {
  if (d == nullptr) return 0;
  const int result = admission_step(d);
  d->last_result = result;
  return result;
}

void qlnk_rb_driver_finish_frame(QLnkRbDriver* d) {
  if (d == nullptr || !d->started) return;
  const int result = d->last_result;
  // A frame finishes once per published tick: a second call, or one after
  // a step that admitted nothing, must not move the sim tick past a tick
  // that never ran.
  d->last_result = 0;
  if (result == 2 && d->phase == kRbPhaseReplaying) {
    rb_finish_replayed_frame(d);
    return;
  }
  if (result == 0 || d->in_resim) return;
  QLnkSession* s = rb_session(d);
  const std::uint32_t peers = rb_peer_set(d);
  std::uint32_t digest = d->host.digest_master(d->host.user);
  if (d->tuning.force_boot_fork != 0 && d->sim == 0) {
    digest ^= kRbForceBootForkXor;
    rb_log_raw(d, "rbe: forced boot fork — publishing %08x for tick 0\n", digest);
  }
  for (int seat = 0; seat < kRbSeats; ++seat)
    if ((peers >> seat) & 1u) qlnk_hc_note_local(&d->rings[seat], d->sim, digest);
  qlnk_session_send_rb_frame_commit(s, d->sim, digest);
  ++d->sim;
  qlnk_session_set_sim_tick(s, d->sim);
  if (d->sim > 129) {
    const std::uint32_t old = d->sim - 129;
    if (owed_valid(d, old)) {
      rb_log(
          d,
          "RB correction LOST tick=%u slot=%d — it aged out of the input history before any episode could "
          "replay it. This peer ran that tick on input its owner never sent; unless the guest ignored that "
          "input, the peers now differ.\n",
          old, static_cast<int>(d->owed[old % kRbOwedTicks].slot));
      clear_owed(d, old);
    }
  }
  if (d->lockstep_end != 0 && d->sim >= d->lockstep_end) {
    rb_log(d, "RB lockstep released at %u — predicting again\n", d->sim);
    d->lockstep_end = 0;
  }
  rb_send_identity(d);
  for (int seat = 0; seat < kRbSeats; ++seat)
    if ((peers >> seat) & 1u) qlnk_hc_heal_stale_gap(&d->rings[seat]);
  rb_check_chain_fork(d);
  bool have = false;
  std::uint32_t smallest = 0;
  for (int seat = 0; seat < kRbSeats; ++seat) {
    if (!((peers >> seat) & 1u)) continue;
    const std::uint32_t r = qlnk_hc_resolved_through(&d->rings[seat]);
    smallest = have ? std::min(smallest, r) : r;
    have = true;
  }
  qlnk_rb_set_peer_convergence(d->core, have ? smallest : 0);
}
