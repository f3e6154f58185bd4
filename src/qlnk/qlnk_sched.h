// The admission scheduler of the rollback driver: before each admission it
// says whether to wait (boot identity gate, time-sync shaving), keeps the
// input delay in agreement with the session and provisions it from measured
// arrival misses, rebuilds the input cushion after a rollback episode and
// chooses between waiting for a peer's input and inventing a predicted row.
// Internal to the library; it writes "rbe: " lines to standard error.
//
// All its state is process-wide: one binding, counters, averages, timers and
// settings read once per process. Everything runs on the driver's thread.
#pragma once

#include <cstdint>

#include "qlnk/qlnk.h"

// What the driver hands the scheduler; copied whole by qlnk_sched_bind.
// Exactly one paced driver exists per process: binding a second one
// replaces the first, whose counters and timers are reset with it.
// Every gate is optional; an absent gate answers 0, false or null.
struct QLnkSchedBinding {
  QLnkSession** session;     // read through on every use (may be replaced or cleared)
  std::int32_t* delay;       // the input delay D
  std::int32_t* pred;        // the prediction window P
  std::int32_t* local_slot;  // 0 is the host
  std::uint32_t sched_flag;  // raises the automatic delay floor to 6
  std::uint32_t zero;
  std::int32_t* enable;  // non-zero: the rollback delay floor of 3 applies
  void* driver;          // first argument of every gate
  std::uint32_t (*now_ms)(void* driver);
  std::uint32_t (*rtt_ms)(void* driver);
  bool (*episode_active)(void* driver);
  bool (*tip_holding)(void* driver);
  bool (*no_invent)(void* driver);
  const char* (*stall_tag)(void* driver);
  bool (*media_hold)(void* driver);
  bool (*desync_hold)(void* driver);
  bool (*pre_admit_hold)(void* driver, std::uint32_t sim, std::uint32_t wire, const char** text);
  std::uint32_t (*episode_count)(void* driver);
  std::uint64_t (*replay_ticks)(void* driver);
};

static_assert(sizeof(QLnkSchedBinding) == 18 * 8, "eighteen 8-byte entries");

void qlnk_sched_bind(const QLnkSchedBinding* binding);
void qlnk_sched_reset_session();

int qlnk_sched_real_delay_enabled();
std::uint32_t qlnk_sched_wire_for_sim(std::uint32_t sim);
void qlnk_sched_sync_delay_from_session();

// 1: wait (the stall tag says why); 0: go on. A null record gives 0.
int qlnk_sched_pre_admit(std::uint32_t sim, std::uint32_t wire, const QLnkStats* stats);
void qlnk_sched_post_admit(bool invented);

// A peer seat's input for wire has not arrived: 1 to wait (the stall tag and
// *reason_out say why), 0 to invent its row (*reason_out names the reason).
// A null record waits.
int qlnk_sched_on_remote_miss(std::int32_t seat, std::uint32_t sim, std::uint32_t wire,
                              const QLnkStats* stats, std::uint32_t P, const char** reason_out);
// The seat's input was there when needed.
void qlnk_sched_note_remote_hit();

void qlnk_sched_note_mispredict(std::uint32_t age);
void qlnk_sched_note_episode_boundary();
void qlnk_sched_timesync_on_episode_boundary();
void qlnk_sched_arm_absurd_invent_catchup();

// The stall tag: at most 79 characters; null or empty clears it.
void qlnk_sched_set_admit_stall(const char* text);
void qlnk_sched_clear_admit_stall();
const char* qlnk_sched_admit_stall_tag();
