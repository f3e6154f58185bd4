// The rollback driver's side of the peers: the drain of every queued
// rollback-control message at the start of an admission step, the buffers
// for messages that arrive before their episode, the identity announcement,
// the boot gate that holds the second tick until every peer has shown the
// same starting state, the mod-set agreement and the orderly drain of a
// match.
//
// A message counts for a seat only when the session's checked sender slot
// is a seat of the peer set, also when there is just one peer: a datagram
// from any other slot would otherwise write a peer's digest ring, raise the
// resolved-through tick over rows still late, or file sealed rows under a
// seat that never sent them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qlnk/qlnk_rb_driver_internal.h"

namespace {

std::uint32_t own_bit(const QLnkRbDriver* d) { return 1u << rb_own_slot(d); }

std::uint32_t epoch_seat(std::uint32_t epoch) { return epoch & 7u; }
std::uint32_t epoch_counter(std::uint32_t epoch) { return epoch >> 3; }

bool initiated_here(const QLnkRbDriver* d, std::uint32_t epoch) {
  return rb_is_seat(d) && epoch_seat(epoch) == static_cast<std::uint32_t>(rb_own_slot(d));
}

bool ours(const QLnkRbDriver* d, std::uint32_t epoch) {
  return d->phase != kRbPhaseIdle && d->episode.epoch == epoch;
}

// An early message is kept when its episode may still be followed here.
bool worth_holding(const QLnkRbDriver* d, std::uint32_t epoch) {
  if (initiated_here(d, epoch)) return false;
  if (d->deferred && d->deferred_episode.epoch == epoch) return true;
  return epoch_counter(epoch) > d->newest_counter[epoch_seat(epoch)];
}

int lowest_peer(const QLnkRbDriver* d) {
  const std::uint32_t peers = rb_peer_set(d);
  return peers == 0 ? -1 : __builtin_ctz(peers);
}

// ---- RB_SYNC ----------------------------------------------------------------

struct Sync {
  std::uint32_t epoch, first, second, third;
  std::uint8_t subject, kind, flag;
  int sender;
};

// A BEGIN says its initiator ran the mismatch tick on a wrong row, so its
// digests from that tick on are owed a correction even when this peer
// refuses to follow (both sides opening at once end in two NACKs and a
// retry after the cooldown). The confirmed-chain check counts on it.
void note_announced_correction(QLnkRbDriver* d, const Sync& m) {
  const std::uint32_t seat = epoch_seat(m.epoch);
  if (seat >= static_cast<std::uint32_t>(kRbSeats) || m.sender != static_cast<int>(seat)) return;
  d->announced[seat] = true;
  d->announced_tick[seat] = m.first;
  d->announced_ms[seat] = rb_now(d);
}

void on_begin(QLnkRbDriver* d, const Sync& m) {
  const std::uint32_t r = rb_resolved(d);
  if (rb_is_observer(d)) {
    ++d->observer_begins;
    if ((m.flag & 2u) == 0)
      rb_log(d, "RB observer ignores episode epoch=%u (seat %d) — lockstep, nothing to correct\n", m.epoch,
             static_cast<int>(epoch_seat(m.epoch)));
    return;
  }
  note_announced_correction(d, m);
  if ((m.flag & 2u) != 0) {
    if ((d->phase == kRbPhaseVerifying || d->phase == kRbPhaseTipHold) && d->episode.epoch == m.epoch) {
      if (!rb_tip_extend(d, m.first, m.subject, false)) rb_abort(d, 0, "cannot follow peer tip-extend");
      return;
    }
    // A tip-extend BEGIN comes again until it is answered; one whose target
    // this episode already reaches has been taken.
    if (d->phase != kRbPhaseIdle && d->episode.epoch == m.epoch && m.third <= d->episode.target) return;
    if (d->deferred && d->deferred_episode.epoch == m.epoch) {
      if (m.third > d->deferred_episode.target) {
        rb_log(d, "RB follow deferred epoch=%u tip-extended %u→%u while we wait for load=%u\n", m.epoch,
               d->deferred_episode.target, m.third, d->deferred_episode.load);
        d->deferred_episode.target = m.third;
      }
      return;
    }
    rb_log(d, "RB tip-extend declined epoch=%u target=%u — we are %s%s\n", m.epoch, m.third,
           rb_phase_name(d->phase), ours(d, m.epoch) ? "" : " on another epoch");
    rb_send_nack(d, m.epoch, m.first, m.second, r, m.subject);
    return;
  }

  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(d->seen_begin_count, kRbSeenBegins); ++i) {
    if (d->seen_begins[i] != m.epoch) continue;
    // A repeat: the answers already given are given again.
    for (std::uint32_t k = 0; k < std::min<std::uint32_t>(d->nack_count, kRbNacks); ++k) {
      const RbNack& n = d->nacks[k];
      if (n.epoch == m.epoch)
        qlnk_session_send_rb_sync(rb_session(d), n.epoch, n.mismatch, n.load, n.frontier,
                                  static_cast<std::uint8_t>(n.slot < 0 ? 0 : n.slot), kRbSyncNack, 0);
    }
    return;
  }
  d->seen_begins[d->seen_begin_count % kRbSeenBegins] = m.epoch;
  ++d->seen_begin_count;
  const std::uint32_t seat = epoch_seat(m.epoch);
  const std::uint32_t counter = epoch_counter(m.epoch);
  if (counter < d->newest_counter[seat]) {
    rb_log(d,
           "RB follow refused epoch=%u — it arrived after a newer BEGIN from seat %u; NACK at frontier=%u\n",
           m.epoch, seat, r);
    rb_send_nack(d, m.epoch, m.first, m.second, r, m.subject);
    return;
  }
  if (counter > d->newest_counter[seat]) d->newest_counter[seat] = counter;

  if (d->phase != kRbPhaseIdle) {
    const std::uint32_t our_seat = epoch_seat(d->episode.epoch);
    if (seat < our_seat) {
      if (!d->episode.initiator)
        rb_log(d,
               "RB follow switched epoch=%u → epoch=%u — the lower seat's episode wins, and seat %d will "
               "yield to it too\n",
               d->episode.epoch, m.epoch, static_cast<int>(our_seat));
      rb_clear_episode(d, "yielded to a peer BEGIN");
    } else if (seat == our_seat && d->episode.follower && counter > epoch_counter(d->episode.epoch)) {
      rb_log(d, "RB follow released epoch=%u in %s — seat %d has opened epoch=%u, so it is over there\n",
             d->episode.epoch, rb_phase_name(d->phase), static_cast<int>(seat), m.epoch);
      rb_clear_episode(d, "its initiator opened the next episode");
    } else {
      rb_log(d, "RB follow refused epoch=%u — busy in %s (ours epoch=%u); NACK at frontier=%u\n", m.epoch,
             rb_phase_name(d->phase), d->episode.epoch, r);
      rb_send_nack(d, m.epoch, m.first, m.second, r, m.subject);
      return;
    }
  }

  if (d->deferred) {
    const RbEpisode& w = d->deferred_episode;
    if (w.epoch == m.epoch) return;
    const std::uint32_t wseat = epoch_seat(w.epoch);
    if (seat > wseat || (seat == wseat && counter <= epoch_counter(w.epoch))) {
      rb_log(d,
             "RB follow refused epoch=%u — busy waiting to follow epoch=%u (its seat is lower); NACK at "
             "frontier=%u\n",
             m.epoch, w.epoch, r);
      rb_send_nack(d, m.epoch, m.first, m.second, r, m.subject);
      return;
    }
    rb_log(d,
           "RB follow refused epoch=%u span=%u..%u — superseded by epoch=%u before we reached its load tick; "
           "NACK "
           "at frontier=%u\n",
           w.epoch, w.load, w.target, m.epoch, r);
    rb_send_nack(d, w.epoch, w.mismatch, w.load, r, w.slot);
    d->deferred = false;
  }

  RbEpisode e{};
  e.epoch = m.epoch;
  e.mismatch = m.first;
  e.load = m.second;
  e.target = m.third;
  e.slot = m.subject;
  e.light_tip = static_cast<std::uint8_t>(m.flag & 1u);
  e.follower = 1;
  if (d->sim < e.load && e.mismatch != 0 && d->phase == kRbPhaseIdle) {
    d->deferred = true;
    d->deferred_episode = e;
    d->deferred_ms = rb_now(d);
    ++d->follows_waited;
    rb_log(
        d,
        "RB follow deferred epoch=%u span=%u..%u — our sim=%u has not reached the load tick; following when "
        "it does\n",
        e.epoch, e.load, e.target, d->sim);
    return;
  }
  rb_follow(d, e);
}

void on_identity(QLnkRbDriver* d, const Sync& m, std::uint32_t bit) {
  if (bit == 0) return;
  const int seat = m.sender;
  if ((m.third & own_bit(d)) == 0) d->peer_lacks_identity = true;
  if ((d->identity_mask & bit) != 0 && d->peer_build[seat] == m.first && d->peer_content[seat] == m.second)
    return;
  d->peer_build[seat] = m.first;
  d->peer_content[seat] = m.second;
  d->identity_mask |= bit;
  if (d->build_word == 0 && d->content_digest == 0) return;
  const std::uint32_t content =
      d->content_digest ^ (d->tuning.force_mod_mismatch ? kRbForceModMismatchXor : 0u);
  if (d->build_word == m.first && content == m.second)
    rb_log(d, "peer identity matches (seat %d: build=%08x content=%08x)\n", seat, m.first, m.second);
  if (d->build_word != m.first)
    rb_log(d,
           "peer BUILD differs (seat %d) ours=%08x peer=%08x — not refused on its own, because a build can "
           "differ without changing what the guest simulates. The boot digest is the arbiter.\n",
           seat, d->build_word, m.first);
  if (content != m.second) {
    rb_log(
        d,
        "MOD SETS DIFFER ours=%08x peer=%08x (seat %d) — this match cannot be played. Every mod in the set "
        "changes what the guest simulates, so the two sides are running different games. Compare the \"game: "
        "mod set\" line in each log; the host's selection is the one to match.\n",
        content, m.second, seat);
    if (d->tuning.allow_mod_mismatch)
      rb_log(d, "  %s=1 — continuing anyway; expect an immediate desync\n",
             d->tuning.allow_mod_mismatch_name);
    else
      rb_refuse(d, "mod_set_mismatch");
  }
}

void on_quiesce_marker(QLnkRbDriver* d, const Sync& m, std::uint32_t bit) {
  if (bit == 0) return;
  if ((d->marker_mask & bit) == 0)
    rb_log(d, "RB quiesce: seat %d will open no more episodes (its sim=%u, ours=%u)\n", m.sender, m.second,
           d->sim);
  d->marker_mask |= bit;
  if (m.first == 1) d->marker_ack_mask |= bit;
  if (d->drain_state == 0 && d->started) rb_quiesce_begin(d, "the peer is draining");
}

void on_sync(QLnkRbDriver* d, const Sync& m) {
  const std::uint32_t bit = rb_from_bit(d, m.sender);
  switch (m.kind) {
    case kRbSyncNack:
      // A follower's own tip-extend is refused with a NACK of the
      // initiator's epoch as well.
      if (ours(d, m.epoch) || (d->extend_pending && d->episode.epoch == m.epoch)) {
        qlnk_rb_demote_resolved_through(d->core, m.third);
        rb_abort(d, 0, "peer NACK");
      }
      return;
    case kRbSyncBegin:
      on_begin(d, m);
      return;
    case kRbSyncAbort:
      if (d->deferred && d->deferred_episode.epoch == m.epoch) {
        rb_log(d,
               "RB follow refused epoch=%u span=%u..%u — its initiator aborted it (class %u) before we "
               "reached its "
               "load tick\n",
               m.epoch, d->deferred_episode.load, d->deferred_episode.target, m.first);
        d->deferred = false;
      } else if (ours(d, m.epoch)) {
        rb_log(d, "RB episode dropped by peer epoch=%u load=%u target=%u class=%u (peer aborted)\n", m.epoch,
               d->episode.load, d->episode.target, m.first);
        rb_clear_episode(d, "peer aborted");
        d->cooldown_tick = m.first != 0 ? d->sim + 30 : d->sim;
      }
      return;
    case kRbSyncCommit:
      if (d->phase == kRbPhaseTipHold && d->episode.epoch == m.epoch) {
        d->commit_mask |= bit;
        const std::uint32_t peers = rb_peer_set(d);
        if ((d->commit_mask & peers) == peers) rb_clear_episode(d, "every peer committed");
      }
      return;
    case kRbSyncIdentity:
      on_identity(d, m, bit);
      return;
    case kRbSyncQuiesce:
      on_quiesce_marker(d, m, bit);
      return;
    case kRbSyncHashGap: {
      if (bit == 0 || !rb_is_seat(d) || m.subject != rb_own_slot(d)) return;
      const int ring = lowest_peer(d);
      std::uint32_t digest = 0;
      if (ring >= 0 && m.first < d->sim && qlnk_hc_local_digest(&d->rings[ring], m.first, &digest))
        qlnk_session_send_rb_frame_commit(rb_session(d), m.first, digest);
      return;
    }
    default:
      return;
  }
}

// ---- Episode data -------------------------------------------------------------

void hold_early_seal(QLnkRbDriver* d, const RbEarlySeal& chunk) {
  if (d->early_seal_count == kRbEarlySeals) {
    rb_log(d,
           "RB SEAL_ROWS epoch=%u held early, but the buffer is full (%u chunks) — the oldest (epoch=%u) is "
           "dropped\n",
           chunk.epoch, static_cast<unsigned>(kRbEarlySeals), d->early_seals[0].epoch);
    std::memmove(&d->early_seals[0], &d->early_seals[1], sizeof(RbEarlySeal) * (kRbEarlySeals - 1));
    --d->early_seal_count;
  }
  d->early_seals[d->early_seal_count++] = chunk;
}

void on_seal_rows(QLnkRbDriver* d, int sender, std::uint32_t epoch, std::uint32_t load, std::uint32_t target,
                  std::uint8_t subject, std::uint32_t first_row, QLnkRbFrame* rows, std::uint16_t count) {
  // Each peer seals and sends only its own seat's rows. Rows filed under
  // any other seat, ours above all, would make every peer replay input that
  // seat's owner never gave.
  const bool own_seat = rb_is_seat(d) && subject == rb_own_slot(d);
  if (rb_from_bit(d, sender) == 0 || subject != sender || own_seat) {
    rb_log(d,
           "RB SEAL_ROWS epoch=%u dropped — sent by slot %d for seat %u%s; a peer seals only its own seat's "
           "rows\n",
           epoch, sender, static_cast<unsigned>(subject), own_seat ? " (our own seat)" : "");
    return;
  }
  for (std::uint16_t i = 0; i < count; ++i)
    if (d->host.filter_row != nullptr) d->host.filter_row(d->host.user, subject, &rows[i]);
  if (ours(d, epoch)) {
    qlnk_rb_apply_peer_seal_rows(d->core, epoch, load, target, subject, first_row, rows, count);
    d->answered_mask |= rb_from_bit(d, sender);
    return;
  }
  if (initiated_here(d, epoch) || !worth_holding(d, epoch)) return;
  RbEarlySeal chunk{};
  chunk.epoch = epoch;
  chunk.load = load;
  chunk.target = target;
  chunk.first_row = first_row;
  chunk.slot = subject;
  chunk.count = std::min<std::uint32_t>(count, kRbSealChunkRows);
  std::memcpy(chunk.rows, rows, sizeof(QLnkRbFrame) * chunk.count);
  hold_early_seal(d, chunk);
}

void on_baseline(QLnkRbDriver* d, int sender, std::uint32_t epoch, const QLnkRbDigestParts& parts,
                 std::uint32_t load) {
  const std::uint32_t bit = rb_from_bit(d, sender);
  if (ours(d, epoch)) {
    if (bit == 0) {
      rb_log(d, "RB BASELINE from seat %d ignored — that seat takes no part in this match\n", sender);
      return;
    }
    if (load != d->episode.load) return;
    d->peer_baseline[sender] = parts;
    d->baseline_mask |= bit;
    d->answered_mask |= bit;
    return;
  }
  if (bit == 0 || initiated_here(d, epoch) || !worth_holding(d, epoch)) return;
  rb_log(d, "RB BASELINE epoch=%u arrived before its BEGIN — held for it\n", epoch);
  d->early_baseline[sender] = RbEarlyBaseline{epoch, load, parts};
  d->early_baseline_mask |= bit;
}

void on_post(QLnkRbDriver* d, int sender, std::uint32_t epoch, std::uint32_t tick, std::uint32_t digest) {
  const std::uint32_t bit = rb_from_bit(d, sender);
  if (ours(d, epoch)) {
    if (bit == 0) {
      rb_log(d, "RB POST from seat %d ignored — that seat takes no part in this match\n", sender);
      return;
    }
    d->peer_post_digest[sender] = digest;
    d->peer_post_tick[sender] = tick;
    d->post_mask |= bit;
    d->answered_mask |= bit;
    if (d->phase == kRbPhaseVerifying && d->post_sent_ms != 0 && !d->rtt_sampled) {
      d->rtt_sampled = true;
      const std::uint32_t sample = rb_now(d) - d->post_sent_ms;
      if (sample <= 1000) d->rtt_ms = d->rtt_ms == 0 ? sample : (sample + 3 * d->rtt_ms) / 4;
    }
    return;
  }
  if (bit == 0 || initiated_here(d, epoch) || !worth_holding(d, epoch)) return;
  rb_log(d, "RB POST epoch=%u arrived before its BEGIN — held for it\n", epoch);
  d->early_post[sender] = RbEarlyPost{epoch, tick, digest};
  d->early_post_mask |= bit;
}

// ---- The mod-set agreement ------------------------------------------------------

void modset_end(QLnkRbDriver* d, const char* why) {
  d->modset_settled = true;
  rb_log(d,
         "MOD SET NOT AGREED — %s. The match cannot start: the host decides which mods run, and a peer that "
         "cannot match them is running a different game.\n",
         why);
  if (d->tuning.allow_mod_mismatch) {
    rb_log(d, "  %s=1 — starting anyway; expect an immediate desync\n", d->tuning.allow_mod_mismatch_name);
    d->modset_accepted = true;
  } else {
    rb_refuse(d, "mod_set_not_agreed");
  }
}

}  // namespace

std::uint32_t rb_from_bit(const QLnkRbDriver* d, int sender) {
  if (sender < 0 || sender > 7) return 0;
  const std::uint32_t bit = 1u << sender;
  return (rb_peer_set(d) & bit) != 0 ? bit : 0;
}

void rb_send_nack(QLnkRbDriver* d, std::uint32_t epoch, std::uint32_t mismatch, std::uint32_t load,
                  std::uint32_t frontier, std::int32_t slot) {
  d->nacks[d->nack_count % kRbNacks] = RbNack{slot, epoch, mismatch, load, frontier};
  ++d->nack_count;
  qlnk_session_send_rb_sync(rb_session(d), epoch, mismatch, load, frontier,
                            static_cast<std::uint8_t>(slot < 0 ? 0 : slot), kRbSyncNack, 0);
}

void rb_drain_wire(QLnkRbDriver* d) {
  QLnkSession* s = rb_session(d);
  if (s == nullptr) return;
  // Bounded by the session's queues, which hold at most 32 entries each.
  Sync m{};
  while (
      qlnk_session_take_rb_sync(s, &m.epoch, &m.first, &m.second, &m.third, &m.subject, &m.kind, &m.flag)) {
    m.sender = qlnk_session_rb_last_take_from(s);
    on_sync(d, m);
  }
  std::uint32_t epoch = 0, load = 0, target = 0, first_row = 0;
  std::uint8_t subject = 0;
  std::uint16_t count = 0;
  QLnkRbFrame rows[kRbSealChunkRows];
  while (qlnk_session_take_rb_seal_rows(s, &epoch, &load, &target, &subject, &first_row, rows, &count))
    on_seal_rows(d, qlnk_session_rb_last_take_from(s), epoch, load, target, subject, first_row, rows,
                 std::min<std::uint16_t>(count, kRbSealChunkRows));
  QLnkRbDigestParts parts{};
  while (qlnk_session_take_rb_baseline(s, &epoch, &load, &parts.master, &parts.part0, &parts.part1,
                                       &parts.part2))
    on_baseline(d, qlnk_session_rb_last_take_from(s), epoch, parts, load);
  std::uint32_t tick = 0, digest = 0, spare = 0;
  std::uint8_t flag = 0;
  while (qlnk_session_take_rb_post(s, &epoch, &tick, &digest, &spare, &flag))
    on_post(d, qlnk_session_rb_last_take_from(s), epoch, tick, digest);
  while (qlnk_session_take_rb_resolved(s, &tick)) {
    // Only a seat of the match may say how far the peers have converged: a
    // false claim would hide every late row below it from the late scan.
    if (rb_from_bit(d, qlnk_session_rb_last_take_from(s)) != 0) qlnk_rb_set_peer_convergence(d->core, tick);
  }
  while (qlnk_session_take_rb_frame_commit(s, &tick, &digest)) {
    const int sender = qlnk_session_rb_last_take_from(s);
    if (rb_from_bit(d, sender) != 0) qlnk_hc_note_peer(&d->rings[sender], tick, digest);
  }
}

void rb_send_identity(QLnkRbDriver* d) {
  QLnkSession* s = rb_session(d);
  if (s == nullptr || d->sim > 90 || (d->build_word == 0 && d->content_digest == 0)) return;
  const std::uint32_t peers = rb_peer_set(d);
  if ((d->identity_mask & peers) == peers && d->identity_sent && !d->peer_lacks_identity) return;
  const std::uint32_t now = rb_now(d);
  if (d->identity_ms_set && now - d->identity_ms < 100) return;
  const bool forced = d->tuning.force_mod_mismatch != 0;
  const std::uint32_t content = d->content_digest ^ (forced ? kRbForceModMismatchXor : 0u);
  const int sent = qlnk_session_send_rb_sync(s, 0, d->build_word, content, d->identity_mask | own_bit(d),
                                             static_cast<std::uint8_t>(rb_own_slot(d)), kRbSyncIdentity, 0);
  if (sent == 0 || forced) {
    d->identity_sent = true;
    d->peer_lacks_identity = false;
    d->identity_ms = now;
    d->identity_ms_set = true;
  }
}

bool rb_gate_pre_admit_hold(void* driver, std::uint32_t sim, std::uint32_t, const char** reason) {
  QLnkRbDriver* d = static_cast<QLnkRbDriver*>(driver);
  auto hold = [&](const char* why) {
    if (reason != nullptr) *reason = why;
    return true;
  };
  if (d->has_modset && !d->modset_settled && d->phase == kRbPhaseIdle) return hold("modset_wait");
  if (sim == 1 && d->phase == kRbPhaseIdle && d->started && !d->boot_passed) {
    const int first = lowest_peer(d);
    std::uint32_t mine = 0;
    if (first < 0 || !qlnk_hc_local_digest(&d->rings[first], 0, &mine)) return hold("boot_digest_wait");
    if (!d->boot_known) {
      d->boot_known = true;
      d->boot_digest = mine;
      if (d->host.on_boot_digest != nullptr) d->host.on_boot_digest(d->host.user);
    }
    const std::uint32_t peers = rb_peer_set(d);
    for (int seat = 0; seat < kRbSeats; ++seat) {
      std::uint32_t theirs = 0;
      if (((peers >> seat) & 1u) && !((d->boot_peer_mask >> seat) & 1u) &&
          qlnk_hc_peer_digest(&d->rings[seat], 0, &theirs)) {
        d->boot_peer[seat] = theirs;
        d->boot_peer_mask |= 1u << seat;
      }
    }
    const std::uint32_t missing = peers & ~d->boot_peer_mask;
    if (missing != 0) {
      const std::uint32_t now = rb_now(d);
      if (!d->boot_wait_logged) {
        d->boot_wait_logged = true;
        d->boot_wait_ms = now;
        rb_log(d, "RB boot digest wait — ours=%08x, peer tick 0 not in yet\n", d->boot_digest);
      }
      if (now - d->boot_wait_ms < 4000) return hold("boot_digest_wait");
      rb_log(
          d,
          "RB boot digest TIMED OUT after %u ms — starting UNVERIFIED (seats %x never sent tick 0). If this "
          "match desyncs, suspect the starting state, not the netcode.\n",
          4000u, missing);
      d->boot_passed = true;
    } else {
      d->boot_passed = true;
      bool differ = false;
      for (int seat = 0; seat < kRbSeats; ++seat) {
        if (!((peers >> seat) & 1u) || d->boot_peer[seat] == d->boot_digest) continue;
        differ = true;
        rb_log(d,
               "RB BOOT DIGEST MISMATCH ours=%08x peer=%08x (seat %d) — the two sides did not start from the "
               "same "
               "state, so this match cannot be played. Rollback corrects inputs, not a divergent start.\n",
               d->boot_digest, d->boot_peer[seat], seat);
        if ((d->identity_mask >> seat) & 1u) {
          const std::uint32_t content =
              d->content_digest ^ (d->tuning.force_mod_mismatch ? kRbForceModMismatchXor : 0u);
          rb_log(d, "  peer identity (seat %d): build ours=%08x peer=%08x%s, content ours=%08x peer=%08x%s\n",
                 seat, d->build_word, d->peer_build[seat],
                 d->build_word != d->peer_build[seat] ? "  <-- DIFFERENT" : "", content,
                 d->peer_content[seat], content != d->peer_content[seat] ? "  <-- DIFFERENT" : "");
        } else {
          rb_log(
              d,
              "  peer identity (seat %d) not in yet — it travels with the same tick and can lose the race by "
              "a "
              "hair. If no \"peer identity\" line follows, the peer predates the message, which is itself a "
              "likely cause.\n",
              seat);
        }
      }
      if (!differ) {
        rb_log(d, "RB boot digest agreed (%08x)%s\n", d->boot_digest,
               __builtin_popcount(peers) > 1 ? " with every peer" : "");
      } else if (d->tuning.allow_boot_fork) {
        rb_log(d, "  %s=1 — continuing anyway; every episode will fork at its baseline\n",
               d->tuning.allow_boot_fork_name);
      } else {
        rb_refuse(d, "boot_digest_mismatch");
      }
    }
  }
  if (d->refusal != nullptr) return hold("refused");
  return false;
}

void rb_modset_step(QLnkRbDriver* d) {
  QLnkSession* s = rb_session(d);
  const std::uint32_t now = rb_now(d);
  char text[1024];
  if (d->modset_settled) {
    // A repeated set from the host is answered again.
    if (!(rb_is_seat(d) && rb_own_slot(d) == 0) && qlnk_session_take_modset(s, text, sizeof text))
      qlnk_session_send_modset_ack(s, d->modset_accepted ? 0 : 1,
                                   d->modset_accepted ? "" : "cannot honour the host's set");
    return;
  }
  if (!d->modset_started) {
    d->modset_started = true;
    d->modset_start_ms = now;
  }
  const std::uint32_t peers = rb_peer_set(d);
  char why[1400];
  if (rb_is_seat(d) && rb_own_slot(d) == 0) {
    const char* mine = d->tuning.has_force_modset ? d->tuning.force_modset : d->modset;
    if (!d->modset_host_sent || d->sim % 30 == 0)
      if (qlnk_session_send_modset(s, mine) == 0) d->modset_host_sent = true;
    std::uint8_t status = 0;
    char reason[96];
    while (qlnk_session_take_modset_ack(s, &status, reason, sizeof reason)) {
      const int seat = qlnk_session_rb_last_take_from(s);
      if (status != 0) {
        std::snprintf(why, sizeof why, "peer (seat %d) reports: %s", seat,
                      reason[0] != '\0' ? reason : "(no reason given)");
        modset_end(d, why);
        return;
      }
      const std::uint32_t bit = rb_from_bit(d, seat);
      if (bit != 0 && (d->modset_confirmed & bit) == 0)
        rb_log(d, "peer confirmed the mod set (seat %d)\n", seat);
      d->modset_confirmed |= bit;
    }
    if ((d->modset_confirmed & peers) == peers) {
      d->modset_settled = true;
      d->modset_accepted = true;
    } else if (now - d->modset_start_ms > 4000) {
      std::snprintf(why, sizeof why,
                    "the peer never confirmed it (seats %x of %x answered; an older build cannot answer)",
                    d->modset_confirmed & peers, peers);
      modset_end(d, why);
    }
    return;
  }
  if (qlnk_session_take_modset(s, text, sizeof text)) {
    int status = 0;
    char reason[96] = {};
    if (d->modset_check != nullptr) status = d->modset_check(text, reason, sizeof reason);
    qlnk_session_send_modset_ack(s, static_cast<std::uint8_t>(status != 0 ? 1 : 0), reason);
    if (status != 0) {
      char adopt_reason[96] = {};
      const bool adopted =
          d->modset_adopt != nullptr && d->modset_adopt(text, adopt_reason, sizeof adopt_reason) == 0;
      std::snprintf(why, sizeof why, "%s.%s Host wants:\n%s",
                    reason[0] != '\0' ? reason : "cannot honour the host's set",
                    adopted
                        ? " Your settings have been changed to match the host — start the game again to join."
                        : " Your settings were NOT changed; this build cannot run the host's set at all.",
                    text);
      modset_end(d, why);
      return;
    }
    d->modset_settled = true;
    d->modset_accepted = true;
    rb_log(d, "host mod set accepted:\n%s\n", text);
    return;
  }
  if (now - d->modset_start_ms > 4000)
    modset_end(d, "the host never published one (an older build does not send it)");
}

// ---- Quiesce ----------------------------------------------------------------------

namespace {

void quiesce_send(QLnkRbDriver* d) {
  const std::uint32_t peers = rb_peer_set(d);
  qlnk_session_send_rb_sync(rb_session(d), 0, (d->marker_mask & peers) == peers ? 1u : 0u, d->sim, 0,
                            static_cast<std::uint8_t>(rb_own_slot(d)), kRbSyncQuiesce, 0);
  const std::uint32_t now = rb_now(d);
  d->marker_ms = now == 0 ? 1 : now;
}

}  // namespace

void rb_quiesce_begin(QLnkRbDriver* d, const char* reason) {
  if (!d->started || d->drain_state != 0) return;
  d->drain_state = 1;
  d->drain_ms = rb_now(d);
  d->drain_sim = d->sim;
  d->drain_reason = reason;
  d->mispredict_marks = 0;
  rb_log(d,
         "RB quiesce requested at sim=%u (%s) — stage=%s; no new episode or local tip-extend opens from "
         "here, open "
         "ones finish, peer BEGINs are still followed\n",
         d->sim, reason != nullptr ? reason : "host request", rb_phase_name(d->phase));
}

void qlnk_rb_driver_request_quiesce(QLnkRbDriver* d) {
  if (d != nullptr) rb_quiesce_begin(d, nullptr);
}

void rb_quiesce_pump(QLnkRbDriver* d, bool peers_alive) {
  const std::uint32_t now = rb_now(d);
  const std::uint32_t peers = rb_peer_set(d);
  const std::uint32_t elapsed = now - d->drain_ms;
  if (elapsed > 10000) {
    d->drain_state = 3;
    rb_log(d,
           "RB quiesce TIMED OUT after %u ms at sim=%u — stage=%s, peer markers held %x of %x, acknowledged "
           "%x. The "
           "episode ledger is NOT guaranteed to balance: a peer vanished, predates the marker, or an episode "
           "never "
           "resolved.\n",
           elapsed, d->sim, rb_phase_name(d->phase), d->marker_mask & peers, peers,
           d->marker_ack_mask & peers);
    return;
  }
  if (d->phase != kRbPhaseIdle || d->deferred) return;
  if (peers_alive) {
    if (d->marker_ms == 0 || now - d->marker_ms >= 50) quiesce_send(d);
    if ((d->marker_mask & peers) != peers) return;
    if (d->all_markers_ms == 0) d->all_markers_ms = now == 0 ? 1 : now;
    if ((d->marker_ack_mask & peers) != peers && now - d->all_markers_ms < 500) return;
    quiesce_send(d);
  } else if ((d->marker_mask & peers) != peers) {
    return;
  }
  std::uint32_t owed = 0;
  const std::uint32_t from = d->sim > 128 ? d->sim - 128 : 0;
  for (std::uint32_t t = from; t < d->sim; ++t) {
    const RbOwed& o = d->owed[t % kRbOwedTicks];
    if (o.slot != kRbNoSlot && o.tick == t) ++owed;
  }
  d->drain_state = 2;
  rb_log(
      d,
      "RB quiesced at sim=%u after %u ms (requested at sim=%u: %s) — no episode open here and every peer has "
      "promised to open none. Opened here: %u as initiator, %u as follower; corrections not opened while "
      "draining: %u; still owed: %u; peers acknowledged %x of %x; follows that waited for their load tick: "
      "%u, "
      "that took it at our tip: %u; POSTs re-sent: %u, BEGINs re-sent: %u\n",
      d->sim, elapsed, d->drain_sim, d->drain_reason != nullptr ? d->drain_reason : "host request",
      d->opened_initiator, d->opened_follower, d->drain_refused, owed, d->marker_ack_mask & peers, peers,
      d->follows_waited, d->follows_at_tip, d->posts_resent, d->begins_resent);
}
