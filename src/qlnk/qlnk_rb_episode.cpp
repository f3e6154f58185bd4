// Episodes of the rollback driver: the operations through which the
// admission step and the wire drain open, follow, extend, abort and clear
// an episode, the replay steps and the engine entries the core calls while
// sealing.
//
// Replay and verification are not built yet. Until they are, nothing opens:
// a correction stays owed, is retried and is finally reported LOST by the
// admission step; a peer's BEGIN is refused with a NACK at our
// resolved-through tick, so its initiator aborts instead of waiting; the
// phase therefore never leaves idle, and the phase work and replay steps
// have nothing to do.
#include <cstring>

#include "qlnk/qlnk_rb_driver_internal.h"

namespace {

void not_built(QLnkRbDriver* d, const char* what) {
  rb_log(d, "RB episodes not built yet — %s not opened\n", what);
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
  not_built(d, "initiator episode");
  return 0;
}

int rb_follow(QLnkRbDriver* d, const RbEpisode& e) {
  not_built(d, "follow");
  rb_send_nack(d, e.epoch, e.mismatch, e.load, rb_resolved(d), e.slot);
  return 0;
}

int rb_tip_extend(QLnkRbDriver* d, std::uint32_t, std::int32_t, bool) {
  not_built(d, "tip-extend");
  return 0;
}

void rb_phase_work(QLnkRbDriver*) {}

int rb_replay_step(QLnkRbDriver*) { return 0; }

void rb_finish_replayed_frame(QLnkRbDriver*) {}

void rb_clear_episode(QLnkRbDriver* d, const char*) {
  d->phase = kRbPhaseIdle;
  d->phase_ms = rb_now(d);
  d->episode = RbEpisode{};
  d->answered_mask = d->post_mask = d->commit_mask = d->baseline_mask = 0;
  d->post_sent_ms = 0;
  d->rtt_sampled = false;
  qlnk_rb_session_reset(d->core);
}

void rb_abort(QLnkRbDriver* d, std::uint32_t abort_class, const char* reason) {
  rb_log(d, "RB abort epoch=%u load=%u target=%u class=%u — %s\n", d->episode.epoch, d->episode.load,
         d->episode.target, abort_class, reason);
  qlnk_session_send_rb_sync(rb_session(d), d->episode.epoch, abort_class, d->sim, 0,
                            static_cast<std::uint8_t>(d->episode.slot < 0 ? 0 : d->episode.slot), 2, 0);
  if (d->in_resim) {
    d->host.resim_end(d->host.user);
    d->in_resim = false;
  }
  rb_clear_episode(d, "aborted");
  d->cooldown_tick = d->sim + 30;
}

int rb_advance_sim(void*, std::uint32_t) { return 0; }

bool rb_vt_get_input_row(void* driver, std::int32_t slot, std::uint32_t tick, QLnkRbFrame* out) {
  QLnkRbDriver* d = static_cast<QLnkRbDriver*>(driver);
  if (slot < 0 || slot >= rb_slot_count(d) || out == nullptr) return false;
  QLnkRbFrame row{};
  if (!qlnk_ih_get(&d->history, slot, tick, &row)) return false;
  if (d->host.filter_row != nullptr) d->host.filter_row(d->host.user, slot, &row);
  *out = row;
  return true;
}
