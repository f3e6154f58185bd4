/* quenlink's rollback driver: runs a match with input prediction and
 * rollback between the host program, which owns the simulation, and the
 * library's session, rollback core, digest confirmation and admission
 * scheduler. The host describes itself once through `QLnkRbHost` and
 * `QLnkRbConfig`; after `qlnk_rb_driver_start` it calls
 * `qlnk_rb_driver_poll_admit` whenever it could run a tick (1: run the
 * published live tick, 2: run the published replayed tick, 0: nothing yet)
 * and `qlnk_rb_driver_finish_frame` after it ran one.
 *
 * The admission scheduler is process-wide, so one started driver exists
 * per process. Every operation accepts a null driver and then returns 0,
 * null or nothing. Compiles as C and as C++. */
#ifndef QLNK_QLNK_RB_DRIVER_H
#define QLNK_QLNK_RB_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#include "qlnk/qlnk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Filled by the host's `digest_parts`: the whole state's digest (the value
 * `digest_master` returns) and three partitions of it, so that a fork can
 * be attributed. */
typedef struct QLnkRbDigestParts {
  uint32_t master;
  uint32_t part0;
  uint32_t part1;
  uint32_t part2;
} QLnkRbDigestParts;

/* Read once by `qlnk_rb_driver_start`. The pointers must stay valid for the
 * life of the driver: it reads through them at every step. */
typedef struct QLnkRbConfig {
  QLnkSession** session;      /* the caller may replace or clear the handle */
  uint32_t* local_slot;       /* a seat 0..7, or the slot count for an observer */
  int32_t* slot_count;        /* clamped to 1..8; null: 2 */
  int32_t* delay;             /* D; negative reads as 0, null as 2 */
  int32_t* prediction;        /* P; used only from 2 up */
  uint32_t scheduler;         /* handed to the admission scheduler */
  uint32_t participant_mask;  /* bit per seat taking part; 0: every seat */
  uint32_t replay_shape;      /* 1: one replayed tick per host iteration; 0: inline through run_tick */
  const char* part_labels[3]; /* names of the digest parts; null: "part0".. */
  uint32_t snap_depth;        /* snapshots the host keeps; reported only */
  const char* log_name;       /* prefix of every log line; null: "qlnk_rb" */
  const char* env_prefix;     /* first prefix of the tuning variables; null or empty: none */
  uint16_t mispredict_mask;   /* XORed into a forced mispredict's pad; 0: 0x40 */
} QLnkRbConfig;

/* The host's callback table: twenty pointer-sized slots in this order,
 * copied by `qlnk_rb_driver_start`. Every callback gets `user` first.
 * `run_tick` is required only for inline replay; `filter_row`,
 * `on_live_sample`, `on_boot_digest` and `log_line` are optional. */
typedef struct QLnkRbHost {
  void* user;
  int (*snap_save)(void* user, uint32_t tick);
  int (*snap_load)(void* user, uint32_t tick);
  int (*snap_has)(void* user, uint32_t tick);
  int (*snap_oldest)(void* user, uint32_t* oldest);
  uint32_t (*snap_drop_after)(void* user, uint32_t tick);
  void (*publish)(void* user, uint32_t tick, const QLnkRbFrame* rows, int32_t seat_count, int32_t replay);
  int (*run_tick)(void* user, uint32_t tick);
  void (*resim_begin)(void* user);
  void (*resim_end)(void* user);
  uint32_t (*digest_master)(void* user);
  void (*digest_parts)(void* user, QLnkRbDigestParts* out);
  void (*decode_sample)(void* user, int32_t slot, const QLnkInputSample* sample, QLnkRbFrame* row);
  void (*filter_row)(void* user, int32_t slot, QLnkRbFrame* row);
  void (*neutral_row)(void* user, int32_t slot, QLnkRbFrame* row);
  void (*on_live_sample)(void* user, int32_t slot, uint32_t tick, const QLnkInputSample* sample);
  void (*on_boot_digest)(void* user);
  void (*request_return_to_lobby)(void* user);
  int (*log_line)(void* user, const char* line);
  uint32_t (*now_ms)(void* user);
} QLnkRbHost;

/* The mod-set callbacks: check returns 0 when this build can run the
 * host's set, else nonzero with a reason; adopt returns 0 when the local
 * settings were changed to match it. Both write at most `capacity` bytes. */
typedef int (*QLnkRbModsetCheck)(const char* text, char* reason, size_t capacity);
typedef int (*QLnkRbModsetAdopt)(const char* text, char* reason, size_t capacity);

typedef struct QLnkRbDriver QLnkRbDriver;

QLnkRbDriver* qlnk_rb_driver_create(void);
void qlnk_rb_driver_destroy(QLnkRbDriver* driver);
void qlnk_rb_driver_set_identity(QLnkRbDriver* driver, uint32_t build, uint32_t content);
void qlnk_rb_driver_set_modset(QLnkRbDriver* driver, const char* text, QLnkRbModsetCheck check,
                               QLnkRbModsetAdopt adopt);
/* 1 when started, 0 when refused (one log line says why). */
int qlnk_rb_driver_start(QLnkRbDriver* driver, const QLnkRbConfig* config, const QLnkRbHost* host);
void qlnk_rb_driver_shutdown(QLnkRbDriver* driver);

/* 1: a live tick was published, 2: a replayed tick, 0: nothing (the stall
 * tag names why). */
int qlnk_rb_driver_poll_admit(QLnkRbDriver* driver);
void qlnk_rb_driver_finish_frame(QLnkRbDriver* driver);

/* The drain: 0 none, 1 draining, 2 quiesced, 3 timed out. */
void qlnk_rb_driver_request_quiesce(QLnkRbDriver* driver);
int qlnk_rb_driver_quiesce_state(QLnkRbDriver* driver);

/* The hold stops admission once the sim tick reaches it. */
void qlnk_rb_driver_set_hold(QLnkRbDriver* driver, uint32_t tick);
void qlnk_rb_driver_clear_hold(QLnkRbDriver* driver);
int qlnk_rb_driver_hold_settled(QLnkRbDriver* driver);

/* One line of the driver's state into `buffer`. */
void qlnk_rb_driver_debug_state(QLnkRbDriver* driver, char* buffer, size_t size);

uint32_t qlnk_rb_driver_sim_tick(QLnkRbDriver* driver);
uint32_t qlnk_rb_driver_episode_count(QLnkRbDriver* driver);
uint32_t qlnk_rb_driver_invent_count(QLnkRbDriver* driver);
uint32_t qlnk_rb_driver_promote_count(QLnkRbDriver* driver);
uint64_t qlnk_rb_driver_resim_ticks(QLnkRbDriver* driver);
uint32_t qlnk_rb_driver_desync_count(QLnkRbDriver* driver);
uint32_t qlnk_rb_driver_rtt_estimate_ms(QLnkRbDriver* driver);
uint32_t qlnk_rb_driver_confirmed_through(QLnkRbDriver* driver);
uint32_t qlnk_rb_driver_confirmed_remaining(QLnkRbDriver* driver);
int qlnk_rb_driver_episode_active(QLnkRbDriver* driver);
int qlnk_rb_driver_in_resim(QLnkRbDriver* driver);
const char* qlnk_rb_driver_stall_tag(QLnkRbDriver* driver);
const char* qlnk_rb_driver_refusal(QLnkRbDriver* driver);
int qlnk_rb_driver_last_fork(QLnkRbDriver* driver, uint32_t* tick, const char** partition);
int qlnk_rb_driver_fork_digests(QLnkRbDriver* driver, uint32_t* local, uint32_t* peer);

#ifdef __cplusplus
}
#endif

#endif /* QLNK_QLNK_RB_DRIVER_H */
