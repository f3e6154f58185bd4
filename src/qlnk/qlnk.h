/* quenlink: links two to eight peers over UDP with a fixed little-endian
 * datagram protocol. This is the library's whole public interface: a flat
 * set of functions over opaque objects that the library creates and
 * destroys, and complete types only for the records a caller fills. It
 * names no operating-system type and compiles as C and as C++.
 *
 * Every function checks its pointers and arguments first and returns its
 * neutral value (0, -1, null or nothing) when one is missing or invalid. */
#ifndef QLNK_QLNK_H
#define QLNK_QLNK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The receive-side link simulator of a transport (delay, jitter, loss). */
typedef struct QLnkNetsim QLnkNetsim;

/* One seat's input for one tick. Only the first `length` bytes of `data`
 * are meaningful; the rest is zero. */
typedef struct QLnkInputSample {
  uint32_t tick;
  uint16_t length; /* 0 to 32 */
  uint8_t data[32];
  uint8_t present; /* 1: the sample is valid */
} QLnkInputSample;

/* The library's version, "0.1.0". */
const char* qlnk_version_string(void);

/* FNV-1a, 32 bits, of `length` bytes (0x811C9DC5 for an empty range or a
 * null pointer). */
uint32_t qlnk_checksum(const void* data, size_t length);

/* ---- Peer session ----------------------------------------------------- */

/* One match's link to its peers: handshake, input exchange and lockstep
 * admission, driven by `qlnk_session_pump` from the caller's thread. */
typedef struct QLnkSession QLnkSession;

/* Given to `qlnk_session_create`, copied. */
typedef struct QLnkSessionConfig {
  uint8_t slot_count;        /* 2 to 8 */
  uint8_t local_slot;        /* below the count; equal to it: an observer */
  uint8_t announced_slot;    /* written into every datagram; 0: the local slot */
  uint8_t input_delay;       /* D: ticks between sampling and use */
  uint8_t bundle_redundancy; /* R: ticks repeated in every INPUT at least */
  uint32_t match_number;
  uint32_t magic;
  uint32_t participant_mask; /* 0: every slot below the count */
} QLnkSessionConfig;

/* The host's callbacks, copied; sample and deliver are required. */
typedef struct QLnkSessionHost {
  /* Fills the local input used at tick + D; called while `tick` is admitted. */
  void (*sample)(uint32_t tick, QLnkInputSample* out, void* user);
  /* The admitted row of a tick, one sample per slot in slot order. */
  void (*deliver)(uint32_t tick, const QLnkInputSample* row, uint32_t count, void* user);
  /* The session clock in ms, counting from the origin of the library's
   * monotonic clock; null for that clock. */
  uint64_t (*now_ms)(void* user);
  /* Never called. */
  void (*reserved)(void* user);
  void* user;
} QLnkSessionHost;

/* Filled by `qlnk_session_get_stats`. */
typedef struct QLnkStats {
  uint32_t sim_tick;
  uint8_t delay;
  uint8_t local_slot;
  uint8_t slot_count;
  uint32_t running;
  uint32_t bye_received;
  uint64_t ms_since_last_rx;
  uint32_t highest_remote_tip;
  int32_t remote_lead;
  uint32_t admit_stall;
  uint32_t stall_consecutive;
  uint32_t admitted_ticks;
  uint32_t stall_episodes;
  uint32_t stall_current_ms;
  uint32_t stall_longest_ms;
  uint32_t input_desync;
  uint32_t desync_tick;
  uint32_t desync_local_checksum;
  uint32_t desync_peer_checksum;
  uint32_t connection_state;
  char transport[16];
  uint32_t reserved[8];
  uint32_t transfer_active;
  uint8_t transfer_op;
  uint32_t transfer_outgoing;
  uint32_t transfer_size;
  uint32_t transfer_progress;
  uint32_t rx_datagrams;
  uint32_t tx_input_datagrams;
  uint32_t transfer_receiver_mask;
  uint32_t transfer_done_mask;
  uint32_t transfer_incoming_mask;
  uint32_t probe_receiver_mask;
  uint32_t probe_replied_mask;
  uint32_t gone_mask;
  int64_t slot_rx_age_ms[8];
} QLnkStats;

/* Admission stall codes. */
enum {
  QLNK_STALL_OK = 0,
  QLNK_STALL_NOT_RUNNING = 1,
  QLNK_STALL_STATE_XFER = 2,
  QLNK_STALL_SIM_MISMATCH = 3,
  QLNK_STALL_DESYNC = 4,
  QLNK_STALL_WAIT_LOCAL_INPUT = 5,
  QLNK_STALL_WAIT_REMOTE_INPUT = 6,
  QLNK_STALL_WAIT_CONFIRM = 7
};

QLnkSession* qlnk_session_create(const QLnkSessionConfig* config, const QLnkSessionHost* host);
void qlnk_session_destroy(QLnkSession* session);
int qlnk_session_start_lan(QLnkSession* session, const char* bind_address, const char* peer_address);
int qlnk_session_start_lan_hub(QLnkSession* session, const char* bind_address);
/* Connection through an external agent is not part of this library: these
 * return -1 (push_signal does nothing, ice_state is 0). */
int qlnk_session_start_ice(QLnkSession* session, const void* agent);
int qlnk_session_start_ice_hub(QLnkSession* session, const void* agent);
int qlnk_session_start_ice_hub_adopt(QLnkSession* session, const void* agent);
int qlnk_session_adopt_ice_agent(QLnkSession* session, void* agent);
int qlnk_session_ice_state(QLnkSession* session);
void qlnk_session_push_signal(QLnkSession* session, const char* data);
int qlnk_session_push_signal_from(QLnkSession* session, int slot, const char* data);

void qlnk_session_pump(QLnkSession* session);
int qlnk_session_wait_recv(QLnkSession* session, int ms);
int qlnk_session_send_bye(QLnkSession* session);

int qlnk_session_is_running(QLnkSession* session);
int qlnk_session_local_slot(QLnkSession* session);
int qlnk_session_is_observer(QLnkSession* session);
uint32_t qlnk_session_sim_tick(QLnkSession* session);
int qlnk_session_peer_wire_version_mismatch(QLnkSession* session);
void qlnk_session_get_stats(QLnkSession* session, QLnkStats* out);
const char* qlnk_admit_stall_name(uint32_t code);

int qlnk_session_peer_disconnected(QLnkSession* session, uint32_t timeout_ms);
int qlnk_session_peer_slot_disconnected(QLnkSession* session, int slot, uint32_t timeout_ms);
uint32_t qlnk_session_disconnected_peers(QLnkSession* session, uint32_t timeout_ms);
int qlnk_session_peer_gone(QLnkSession* session, int slot);
uint32_t qlnk_session_peer_gone_mask(QLnkSession* session);
int64_t qlnk_session_peer_rx_age_ms(QLnkSession* session, int slot);
void qlnk_session_touch_peer_liveness(QLnkSession* session);

int qlnk_session_profiles_begin(QLnkSession* session, uint32_t profile_id, const uint8_t profile[16]);
int qlnk_session_profiles_status(QLnkSession* session, uint32_t* chosen_bit, uint32_t* hash);
int qlnk_session_profiles_peer(QLnkSession* session, int slot, uint8_t out[16]);

/* Input exchange and lockstep admission. */
int qlnk_session_try_admit(QLnkSession* session, uint32_t tick);
void qlnk_session_advance(QLnkSession* session);
void qlnk_session_set_sim_tick(QLnkSession* session, uint32_t tick);
uint8_t qlnk_session_committed_delay(QLnkSession* session);
int qlnk_session_request_delay_change(QLnkSession* session, uint32_t delay);
int qlnk_session_input_desync(QLnkSession* session, uint32_t* tick, uint32_t* local, uint32_t* peer);
void qlnk_session_hard_resync(QLnkSession* session);
void qlnk_session_prime_delay_inputs(QLnkSession* session, const uint8_t* data, uint16_t length);
void qlnk_session_set_input_send_suppress(QLnkSession* session, int on);
int qlnk_session_peek_input(QLnkSession* session, int slot, uint32_t tick, QLnkInputSample* out);
int qlnk_session_peek_remote_input(QLnkSession* session, int slot, uint32_t tick, QLnkInputSample* out);
int qlnk_session_remote_tip(QLnkSession* session, int slot, uint32_t* out);
int qlnk_session_prepare_local_tip(QLnkSession* session, uint32_t start);
int64_t qlnk_session_remote_arrival_age_ms(QLnkSession* session, int slot, uint32_t tick);
void qlnk_session_clear_remote_inputs(QLnkSession* session);

/* ---- Rollback-control and auxiliary messages ------------------------------ */

/* One seat's input row for one tick as the rollback driver keeps it. */
typedef struct QLnkRbFrame {
  uint32_t tick;
  uint16_t pad;
  uint16_t aux;
  uint8_t predicted; /* 1: invented by the input history, not received */
  uint8_t present;   /* 1: a valid row */
  uint8_t ext0;      /* host-defined, carried unchanged */
  uint8_t ext1;
  uint8_t ext2;
  uint8_t spare[3]; /* left alone by the library */
} QLnkRbFrame;

/* Senders: 0 when sent, -1 outside the running state or for a refused
 * encoding. */
int qlnk_session_send_rb_sync(QLnkSession* session, uint32_t epoch, uint32_t first, uint32_t second,
                              uint32_t third, uint8_t subject_slot, uint8_t kind, uint8_t flag);
int qlnk_session_send_rb_seal_rows(QLnkSession* session, uint32_t epoch, uint32_t load_tick,
                                   uint32_t target_tick, uint8_t subject_slot, uint32_t first_row,
                                   const QLnkRbFrame* rows, uint16_t n);
int qlnk_session_send_rb_baseline(QLnkSession* session, uint32_t epoch, uint32_t load_tick, uint32_t master,
                                  uint32_t part0, uint32_t part1, uint32_t part2);
int qlnk_session_send_rb_post(QLnkSession* session, uint32_t epoch, uint32_t target_tick, uint32_t digest,
                              uint32_t spare, uint8_t flag);
int qlnk_session_send_rb_frame_commit(QLnkSession* session, uint32_t tick, uint32_t digest);
int qlnk_session_send_rb_resolved(QLnkSession* session, uint32_t resolved_tick);

/* Takers: 1 with the oldest queued entry (every output optional), 0 when
 * the queue is empty. */
int qlnk_session_take_rb_sync(QLnkSession* session, uint32_t* epoch, uint32_t* first, uint32_t* second,
                              uint32_t* third, uint8_t* subject_slot, uint8_t* kind, uint8_t* flag);
int qlnk_session_take_rb_seal_rows(QLnkSession* session, uint32_t* epoch, uint32_t* load_tick,
                                   uint32_t* target_tick, uint8_t* subject_slot, uint32_t* first_row,
                                   QLnkRbFrame* rows, uint16_t* n);
int qlnk_session_take_rb_baseline(QLnkSession* session, uint32_t* epoch, uint32_t* load_tick,
                                  uint32_t* master, uint32_t* part0, uint32_t* part1, uint32_t* part2);
int qlnk_session_take_rb_post(QLnkSession* session, uint32_t* epoch, uint32_t* target_tick, uint32_t* digest,
                              uint32_t* spare, uint8_t* flag);
int qlnk_session_take_rb_frame_commit(QLnkSession* session, uint32_t* tick, uint32_t* digest);
int qlnk_session_take_rb_resolved(QLnkSession* session, uint32_t* tick);
int qlnk_session_rb_last_take_from(QLnkSession* session);
uint32_t qlnk_session_rb_ctrl_dropped(QLnkSession* session);
void qlnk_session_set_rb_peer_slot(QLnkSession* session, int slot);

int qlnk_session_send_modset(QLnkSession* session, const char* text);
int qlnk_session_take_modset(QLnkSession* session, char* out, uint32_t capacity);
int qlnk_session_send_modset_ack(QLnkSession* session, uint8_t status, const char* text);
int qlnk_session_take_modset_ack(QLnkSession* session, uint8_t* status, char* out, uint32_t capacity);
int qlnk_session_send_sio_multi_xfer(QLnkSession* session, uint8_t first, uint32_t second, uint16_t third,
                                     uint16_t fourth);
int qlnk_session_poll_sio_multi_xfer(QLnkSession* session, uint8_t* first, uint32_t* second, uint16_t* third,
                                     uint16_t* fourth);

/* ---- State transfer and state probes ------------------------------------- */

int qlnk_session_state_begin(QLnkSession* session, uint8_t op, uint8_t value, const void* data,
                             uint64_t size);
int qlnk_session_state_busy(QLnkSession* session);
int qlnk_session_state_take_ready(QLnkSession* session, uint8_t* op, uint8_t* value, const uint8_t** data,
                                  uint64_t* size);
int qlnk_session_state_take_ready_from(QLnkSession* session, int* slot, uint8_t* op, uint8_t* value,
                                       const uint8_t** data, uint64_t* size);
void qlnk_session_state_finish(QLnkSession* session, int resync);
void qlnk_session_state_finish_from(QLnkSession* session, int from, int resync);
int qlnk_session_state_drop_peer(QLnkSession* session, int slot);
int qlnk_session_state_progress(QLnkSession* session, int slot, uint32_t* acked, uint32_t* size);
uint32_t qlnk_session_state_pending_receivers(QLnkSession* session);
uint32_t qlnk_session_state_inbound_mask(QLnkSession* session);

int qlnk_session_state_probe(QLnkSession* session, uint8_t op, uint8_t value, uint32_t argument,
                             uint32_t key);
int qlnk_session_state_probe_take_reply(QLnkSession* session, int* ok);
int qlnk_session_state_probe_take_reply_from(QLnkSession* session, int slot, int* ok);
int qlnk_session_state_probe_replies(QLnkSession* session, uint32_t* receivers, uint32_t* replied,
                                     uint32_t* positive);
void qlnk_session_state_probe_finish(QLnkSession* session);
int qlnk_session_state_probe_pending(QLnkSession* session, uint8_t* op, uint8_t* value, uint32_t* argument,
                                     uint32_t* key);
int qlnk_session_state_probe_reply(QLnkSession* session, int ok);

#ifdef __cplusplus
}
#endif

#endif /* QLNK_QLNK_H */
