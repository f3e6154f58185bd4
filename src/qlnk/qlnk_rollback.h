// The rollback core: the state of one rollback episode (its record and
// phase), the seal table that freezes every seat's rows over the episode's
// span so that all peers replay the same inputs, one mask per seat of the
// rows known to be authoritative, the resolved-through tick and a small
// event queue. A passive object: the driver decides every transition, and
// the core reads rows only through the engine's get_input_row. Internal to
// the library; no input or output, no clock.
#pragma once

#include <cstdint>

#include "qlnk/qlnk.h"
#include "qlnk/qlnk_input_contract.h"

typedef struct QLnkRbCore QLnkRbCore;

// Read once by `qlnk_rb_create` and clamped there.
struct QLnkRbCoreConfig {
  std::uint32_t local_slot;           // a seat, or the seat count for an observer
  std::uint32_t input_delay;          // kept, not used by the core
  std::uint32_t seal_rows;            // seal table capacity in ticks; 0 or above 64: 64
  std::uint32_t seat_count;           // 0: 2; above 8: 8
  std::uint32_t tip_runway;           // above 32: 32
  std::uint32_t tip_seal_slack;       // all ones: 0; above 8: 8; 0: 2 with a runway
  std::uint32_t light_tip_max_depth;  // 0: 16; above 32: 32
  std::uint32_t participant_mask;     // bit per seat taking part; 0: all
};

// The driver's engine table, copied by `qlnk_rb_create`. load_state,
// advance_sim and get_input_row are required; the core calls only
// get_input_row.
struct QLnkRbEngine {
  void* user;
  int (*save_state)(void* user, std::uint32_t tick);
  int (*load_state)(void* user, std::uint32_t tick);
  int (*advance_sim)(void* user, std::uint32_t tick);
  std::uint32_t (*state_digest)(void* user, std::uint32_t tick, std::uint32_t part);
  int (*hash_confirm_through)(void* user, std::uint32_t tick);
  // True with `out` filled when the driver has the seat's row of the tick.
  bool (*get_input_row)(void* user, std::int32_t seat, std::uint32_t tick, QLnkRbFrame* out);
  QLnkStickReplaceOps stick_ops;
};

struct QLnkRbEpisode {
  std::uint32_t epoch;
  std::uint32_t mismatch_tick;
  std::uint32_t load_tick;
  std::uint32_t target_tick;
  std::int32_t corrected_seat;  // -1: none
  std::uint8_t initiator;
  std::uint8_t from_peer;   // opened by a peer's BEGIN
  std::uint8_t corr_flags;  // bit 0: light tip recommended
};

// An event of the core's queue; its contents are the driver's.
struct QLnkRbEvent {
  std::uint8_t bytes[28];
};
static_assert(sizeof(QLnkRbEvent) == 28, "an event is 28 bytes");

// Phases.
enum : std::uint32_t {
  kQLnkRbIdle = 0,
  kQLnkRbSealing = 1,
  kQLnkRbLoading = 2,
  kQLnkRbReplaying = 3,
  kQLnkRbVerifying = 4,
  kQLnkRbTipHold = 5,
  kQLnkRbMatched = 6,
  kQLnkRbFinished = 7
};

QLnkRbCore* qlnk_rb_create(const QLnkRbCoreConfig* config, const QLnkRbEngine* engine);
void qlnk_rb_destroy(QLnkRbCore* core);
void qlnk_rb_session_reset(QLnkRbCore* core);

std::uint32_t qlnk_rb_get_phase(const QLnkRbCore* core);
bool qlnk_rb_is_active(const QLnkRbCore* core);
bool qlnk_rb_is_resimulating(const QLnkRbCore* core);
bool qlnk_rb_is_tip_holding(const QLnkRbCore* core);
std::uint32_t qlnk_rb_get_tip_runway(const QLnkRbCore* core);
std::uint32_t qlnk_rb_get_tip_seal_slack(const QLnkRbCore* core);
std::uint32_t qlnk_rb_get_light_tip_max_depth(const QLnkRbCore* core);
std::uint32_t qlnk_rb_get_epoch_id(const QLnkRbCore* core);
std::uint32_t qlnk_rb_get_mismatch_tick(const QLnkRbCore* core);
std::uint32_t qlnk_rb_get_load_tick(const QLnkRbCore* core);
std::uint32_t qlnk_rb_get_target_tick(const QLnkRbCore* core);
std::int32_t qlnk_rb_get_corrected_slot(const QLnkRbCore* core);
bool qlnk_rb_is_from_peer_notify(const QLnkRbCore* core);
std::uint8_t qlnk_rb_get_corr_flags(const QLnkRbCore* core);
bool qlnk_rb_is_observer(const QLnkRbCore* core);
bool qlnk_rb_recommend_light_tip(const QLnkRbCore* core);

bool qlnk_rb_is_light_tip_candidate_ex(std::uint32_t load, std::uint32_t target, std::uint32_t resolved,
                                       std::uint32_t max_depth);
bool qlnk_rb_is_light_tip_candidate(std::uint32_t load, std::uint32_t target, std::uint32_t resolved);
std::uint32_t qlnk_rb_suggest_target(const QLnkRbCore* core, std::uint32_t mismatch, std::uint32_t tip);

void qlnk_rb_begin_episode(QLnkRbCore* core, const QLnkRbEpisode* episode);
void qlnk_rb_set_phase(QLnkRbCore* core, std::uint32_t phase);
bool qlnk_rb_enter_tip_hold(QLnkRbCore* core);
void qlnk_rb_on_post_match(QLnkRbCore* core);
void qlnk_rb_on_post_diverge(QLnkRbCore* core);
void qlnk_rb_commit_promote_sealed(QLnkRbCore* core);

// Freezes every seat's rows of load..target (at most the seal-table
// capacity); 1 when sealed, 0 with the core left unsealed.
int qlnk_rb_seal_inputs(QLnkRbCore* core, std::uint32_t load, std::uint32_t target);
bool qlnk_rb_inputs_sealed(const QLnkRbCore* core);
bool qlnk_rb_can_extend_target(const QLnkRbCore* core, std::uint32_t target);
int qlnk_rb_extend_target(QLnkRbCore* core, std::uint32_t target);
int qlnk_rb_resign_slot_range(QLnkRbCore* core, std::uint32_t seat, std::uint32_t from_tick,
                              std::uint32_t to_tick);
bool qlnk_rb_tick_in_sealed_span(const QLnkRbCore* core, std::uint32_t tick);
// The entry's present flag, with the entry copied to `out`; 0 outside the
// sealed span.
int qlnk_rb_get_sealed_frame(const QLnkRbCore* core, std::int32_t seat, std::uint32_t tick, QLnkRbFrame* out);
std::uint32_t qlnk_rb_get_seal_span(const QLnkRbCore* core);
std::uint32_t qlnk_rb_get_seal_base_tick(const QLnkRbCore* core);

// A peer's sealed rows of its own seat, from the network: refused (0,
// nothing changed) for another episode, an unsealed core, the local seat
// or a seat the match does not have.
int qlnk_rb_apply_peer_seal_rows(QLnkRbCore* core, std::uint32_t epoch, std::uint32_t load,
                                 std::uint32_t target, std::uint32_t seat, std::uint32_t first_row,
                                 const QLnkRbFrame* rows, std::uint32_t count);
bool qlnk_rb_seat_row_authoritative(const QLnkRbCore* core, std::int32_t seat, std::uint32_t tick);
bool qlnk_rb_peer_seal_rows_complete(const QLnkRbCore* core, std::uint32_t seat);
std::uint32_t qlnk_rb_expected_peer_mask(const QLnkRbCore* core);
bool qlnk_rb_all_peer_seal_rows_complete(const QLnkRbCore* core);
int qlnk_rb_export_seal_rows_chunk(const QLnkRbCore* core, std::int32_t seat, std::uint32_t first_row,
                                   std::uint32_t max_rows, QLnkRbFrame* out, std::uint32_t* out_count);

std::uint32_t qlnk_rb_resolved_through(const QLnkRbCore* core);
void qlnk_rb_set_peer_convergence(QLnkRbCore* core, std::uint32_t tick);
void qlnk_rb_demote_resolved_through(QLnkRbCore* core, std::uint32_t tick);

int qlnk_rb_decide_stick_replace(const QLnkRbCore* core, const QLnkContractFrame* predicted,
                                 const QLnkContractFrame* received, std::uint8_t flag);

// 1 when queued, 0 when the queue (7 events) is full and the event dropped.
int qlnk_rb_enqueue_event(QLnkRbCore* core, const QLnkRbEvent* event);
int qlnk_rb_drain_next_event(QLnkRbCore* core, QLnkRbEvent* out);
bool qlnk_rb_has_pending_events(const QLnkRbCore* core);
