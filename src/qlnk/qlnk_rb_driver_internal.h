// The rollback driver's record and the entry points its own source files
// share: start and queries, the admission step, the wire drain with the
// boot gate and the drain of a match, and the episode operations. Internal
// to the library (the tests and the fuzz harness read the record to check
// what a peer's datagram may change).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qlnk/qlnk_hash_confirm.h"
#include "qlnk/qlnk_input_history.h"
#include "qlnk/qlnk_rb_driver.h"
#include "qlnk/qlnk_rollback.h"

static_assert(sizeof(QLnkRbHost) == 20 * sizeof(void*), "the host table is twenty pointer-sized slots");

inline constexpr int kRbSeats = 8;
inline constexpr int kRbOwedTicks = 128;
// A peer retries an aborted episode after 30 ticks of cooldown (about 502 ms).
inline constexpr std::uint32_t kRbAnnouncedRetryMs = 502;
inline constexpr std::uint8_t kRbNoSlot = 255;
inline constexpr int kRbSeenBegins = 32;
inline constexpr int kRbNacks = 16;
inline constexpr int kRbEarlySeals = 16;
inline constexpr int kRbSealChunkRows = 24;
inline constexpr std::uint32_t kRbSpanMax = 64;

// The values the FORCE_ switches XOR into a digest. Any nonzero word does;
// these are easy to recognise in a log.
inline constexpr std::uint32_t kRbForceBootForkXor = 0xB007F0C5u;
inline constexpr std::uint32_t kRbForceModMismatchXor = 0x3D0D5E75u;

// Phases of an episode.
enum : std::uint32_t {
  kRbPhaseIdle = 0,
  kRbPhaseSealing = 1,
  kRbPhaseReplaying = 2,
  kRbPhaseVerifying = 3,
  kRbPhaseTipHold = 4
};

// RB_SYNC kinds.
enum : std::uint8_t {
  kRbSyncNack = 0,
  kRbSyncBegin = 1,
  kRbSyncAbort = 2,
  kRbSyncCommit = 3,
  kRbSyncIdentity = 4,
  kRbSyncQuiesce = 5,
  kRbSyncHashGap = 6
};

struct RbOwed {
  std::uint32_t tick;
  std::uint8_t slot;  // kRbNoSlot: empty
};

struct RbNack {
  std::int32_t slot;
  std::uint32_t epoch, mismatch, load, frontier;
};

struct RbEarlyPost {
  std::uint32_t epoch, tick, digest;
};

struct RbEarlyBaseline {
  std::uint32_t epoch, load;
  QLnkRbDigestParts parts;
};

struct RbEarlySeal {
  std::uint32_t epoch, load, target, first_row;
  std::int32_t slot;
  std::uint32_t count;
  QLnkRbFrame rows[kRbSealChunkRows];
};

struct RbEpisode {
  std::uint32_t epoch, mismatch, load, target;
  std::int32_t slot;
  std::uint8_t initiator, follower, light_tip;
};

struct RbTuning {
  std::int32_t prediction;  // the effective P handed to the scheduler
  std::uint32_t snap_interval;
  std::uint32_t episode_timeout_ms;
  std::uint32_t lockstep_ticks;
  bool lockstep;
  const char* lockstep_reason;  // the variable's name, or "observer"
  std::uint32_t tip_runway;
  std::int32_t force_fork;
  std::int32_t force_mispredict;
  std::uint32_t force_boot_fork;
  std::uint32_t force_mod_mismatch;
  bool has_force_modset;
  char force_modset[1024];
  std::uint32_t allow_boot_fork;
  std::uint32_t allow_mod_mismatch;
  char allow_boot_fork_name[96];
  char allow_mod_mismatch_name[96];
  char lockstep_name[96];
};

struct QLnkRbDriver {
  QLnkRbConfig config;
  QLnkRbHost host;
  QLnkRbCore* core;
  QLnkInputHistory history;
  QLnkHashConfirm rings[kRbSeats];
  std::uint32_t started;
  std::uint32_t sim;
  QLnkRbFrame rows[kRbSeats];
  std::uint32_t phase;
  std::uint32_t phase_ms;
  RbEpisode episode;
  bool in_resim;
  int last_result;  // what the last admission step returned

  // Words the scheduler reads through its binding.
  std::int32_t sched_enable;
  std::int32_t default_delay;  // what a missing delay pointer reads as

  RbOwed owed[kRbOwedTicks];
  std::uint32_t retry_tick;
  std::uint32_t cooldown_tick;
  RbTuning tuning;

  bool hold_on;
  std::uint32_t hold_tick;
  bool hold_logged;
  std::uint32_t held_retry_ms;  // the last owed retry while standing at the hold
  std::uint32_t lockstep_end;
  const char* refusal;
  const char* stall_tag;

  // Counters.
  std::uint32_t episodes;
  std::uint32_t desyncs;
  std::uint64_t resim_ticks;
  std::uint32_t opened_initiator, opened_follower;
  std::uint32_t follows_waited, follows_at_tip;
  std::uint32_t posts_resent, begins_resent;
  std::uint32_t drain_refused;
  std::uint32_t unapplied[5];
  std::uint32_t observer_begins;

  // While set, a load tick must lie below the fork cap, so that an episode
  // after a fork reloads from before the forked state.
  bool fork_cap_set;
  std::uint32_t fork_cap;

  // The last fork.
  bool fork;
  std::uint32_t fork_tick;
  const char* fork_partition;
  std::uint32_t fork_local, fork_peer;

  std::uint32_t rtt_ms;
  std::uint32_t build_word, content_digest;
  char modset[1024];
  bool has_modset;
  QLnkRbModsetCheck modset_check;
  QLnkRbModsetAdopt modset_adopt;

  // Forced mispredicts.
  bool boot_passed;
  std::uint32_t mispredict_count;
  std::uint32_t mispredict_marks;  // seats marked for the tick being admitted
  std::uint32_t mispredict_mark_tick;
  std::uint32_t mispredict_counted[kRbSeats];  // tick + 1 of the last count per seat

  // Hash-gap nudges and the confirmed chain.
  std::uint32_t nudge_ms;
  std::uint32_t chain_tick[kRbSeats];
  std::uint32_t chain_since_ms[kRbSeats];
  std::uint32_t chain_asked_ms[kRbSeats];  // the last request for the peer's digest of chain_tick
  bool chain_seen[kRbSeats];
  // The correction each peer seat last announced with a BEGIN, whatever we
  // answered it: its mismatch tick and when it arrived.
  std::uint32_t announced_tick[kRbSeats];
  std::uint32_t announced_ms[kRbSeats];
  bool announced[kRbSeats];
  std::uint32_t chain_logged_tick;
  bool chain_logged;
  std::uint32_t local_tip_prepared;  // S + 1 once the local tip of S is prepared

  // Incoming episode messages.
  std::uint32_t seen_begins[kRbSeenBegins];
  std::uint32_t seen_begin_count;
  std::uint32_t newest_counter[kRbSeats];
  std::uint32_t own_counter;
  RbNack nacks[kRbNacks];
  std::uint32_t nack_count;
  bool deferred;
  RbEpisode deferred_episode;
  std::uint32_t deferred_ms;
  RbEarlyPost early_post[kRbSeats];
  std::uint32_t early_post_mask;
  RbEarlyBaseline early_baseline[kRbSeats];
  std::uint32_t early_baseline_mask;
  RbEarlySeal early_seals[kRbEarlySeals];
  std::uint32_t early_seal_count;
  std::uint32_t answered_mask, post_mask, commit_mask, baseline_mask;
  QLnkRbDigestParts peer_baseline[kRbSeats];
  std::uint32_t peer_post_digest[kRbSeats], peer_post_tick[kRbSeats];
  std::uint32_t post_sent_ms;
  bool rtt_sampled;

  // The open episode's own state.
  bool we_initiated;
  std::uint32_t begin_ms;         // when the episode opened
  std::uint32_t begin_resent_ms;  // the last BEGIN re-send
  // A tip-extend we opened: its BEGIN goes again on the BEGIN cadence until
  // every peer has answered it with a BASELINE or a POST (or a NACK ends it).
  bool extend_pending;
  std::uint32_t extend_tick;
  std::int32_t extend_slot;
  std::uint32_t extend_resent_ms;
  std::uint32_t seals_resent_ms;  // the last re-send of our own seal rows
  std::uint32_t post_resent_ms;   // the last RB_POST re-send
  std::uint32_t tip_extends;
  bool tip_saved;
  std::uint32_t saved_tip;
  std::uint32_t replay_cursor;
  std::uint32_t replayed_digest[kRbSpanMax];
  std::uint64_t replayed_mask;
  bool baseline_ready;
  QLnkRbDigestParts local_baseline;
  std::uint32_t baseline_compared;  // seats whose BASELINE has been compared
  std::uint32_t force_fork_count;
  std::uint32_t post_digest;
  std::uint32_t tiphold_start;
  std::int32_t missing_seat;  // -2: run_tick failed
  std::uint32_t missing_tick;

  // Identity.
  std::uint32_t peer_build[kRbSeats], peer_content[kRbSeats];
  std::uint32_t identity_mask;
  bool identity_sent;
  bool peer_lacks_identity;
  std::uint32_t identity_ms;
  bool identity_ms_set;

  // The boot gate.
  std::uint32_t boot_digest;
  bool boot_known;
  std::uint32_t boot_peer[kRbSeats];
  std::uint32_t boot_peer_mask;
  std::uint32_t boot_wait_ms;
  bool boot_wait_logged;

  // The mod-set agreement.
  bool modset_settled, modset_accepted, modset_host_sent, modset_started;
  std::uint32_t modset_start_ms;
  std::uint32_t modset_confirmed;

  // The drain.
  std::uint32_t drain_state;
  std::uint32_t drain_ms, drain_sim;
  const char* drain_reason;
  std::uint32_t marker_ms;
  std::uint32_t all_markers_ms;
  std::uint32_t marker_mask, marker_ack_mask;
  bool final_marker_sent;

  char log_buffer[4096];
};

// ---- Shared helpers (qlnk_rb_driver.cpp) ----------------------------------

void rb_log(QLnkRbDriver* d, const char* format, ...) __attribute__((format(printf, 2, 3)));
void rb_log_raw(QLnkRbDriver* d, const char* format, ...) __attribute__((format(printf, 2, 3)));
QLnkSession* rb_session(const QLnkRbDriver* d);
std::int32_t rb_slot_count(const QLnkRbDriver* d);
std::int32_t rb_delay(const QLnkRbDriver* d);
// The own slot where one is needed: the local slot when 0..8, else 0.
std::int32_t rb_own_slot(const QLnkRbDriver* d);
bool rb_is_observer(const QLnkRbDriver* d);
// True when the local slot is a seat of the match (not an observer, not
// invalid).
bool rb_is_seat(const QLnkRbDriver* d);
std::uint32_t rb_peer_set(const QLnkRbDriver* d);
int rb_peer_count(const QLnkRbDriver* d);
std::uint32_t rb_now(QLnkRbDriver* d);
const char* rb_phase_name(std::uint32_t phase);
bool rb_snap_floor(QLnkRbDriver* d, std::uint32_t wanted, std::uint32_t* out);
bool rb_draining(const QLnkRbDriver* d);
std::uint32_t rb_resolved(const QLnkRbDriver* d);
void rb_refuse(QLnkRbDriver* d, const char* reason);
bool rb_lockstep_window_open(const QLnkRbDriver* d);

// ---- The admission step (qlnk_rb_admit.cpp) -------------------------------

void rb_check_chain_fork(QLnkRbDriver* d);

// ---- The wire, the boot gate and the drain (qlnk_rb_wire.cpp) -------------

// The peer bit of the last message's sender: its own bit when it is a seat
// of the peer set, else 0 (a sender of no seat of the match).
std::uint32_t rb_from_bit(const QLnkRbDriver* d, int sender);
void rb_drain_wire(QLnkRbDriver* d);
void rb_send_identity(QLnkRbDriver* d);
bool rb_gate_pre_admit_hold(void* driver, std::uint32_t sim, std::uint32_t wire, const char** reason);
void rb_modset_step(QLnkRbDriver* d);
void rb_quiesce_begin(QLnkRbDriver* d, const char* reason);
void rb_quiesce_pump(QLnkRbDriver* d, bool peers_alive);
void rb_send_nack(QLnkRbDriver* d, std::uint32_t epoch, std::uint32_t mismatch, std::uint32_t load,
                  std::uint32_t frontier, std::int32_t slot);

// ---- Episodes (qlnk_rb_episode.cpp) ---------------------------------------

// 1 when an episode opened with this peer as its initiator.
int rb_open_initiator(QLnkRbDriver* d, std::uint32_t mismatch, std::int32_t slot);
// 1 when the peer's episode is followed.
int rb_follow(QLnkRbDriver* d, const RbEpisode& episode);
// 1 when the open episode's target moved to cover `tick`.
int rb_tip_extend(QLnkRbDriver* d, std::uint32_t tick, std::int32_t slot, bool local);
void rb_phase_work(QLnkRbDriver* d);
// One replayed tick of an incremental replay: 2 when published, 0 when the
// replay broke off.
int rb_replay_step(QLnkRbDriver* d);
void rb_finish_replayed_frame(QLnkRbDriver* d);
void rb_abort(QLnkRbDriver* d, std::uint32_t abort_class, const char* reason);
void rb_clear_episode(QLnkRbDriver* d, const char* reason);
int rb_advance_sim(void* driver, std::uint32_t tick);
bool rb_vt_get_input_row(void* driver, std::int32_t slot, std::uint32_t tick, QLnkRbFrame* out);
