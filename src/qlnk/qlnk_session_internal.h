// The peer session's record and the entry that hands it one datagram as its
// receive loop would. Internal to the library; the tests and the fuzz
// harness use it to play scripted peers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlnk/qlnk.h"
#include "qlnk/qlnk_transport.h"

inline constexpr int kQLnkRingSize = 128;
// How long admission must have been idle before the pump repeats the held
// confirms, and how often it then repeats each one.
inline constexpr std::int64_t kQLnkIdleConfirmMs = 20;

// A bounded queue of received messages, taken oldest first.
template <typename T, int N>
struct QLnkQueue {
  T items[N];
  int read;
  int count;

  static constexpr int kDepth = N;
  bool full() const { return count == N; }
  T& at(int i) { return items[(read + i) % N]; }
  void push(const T& item) {
    if (full()) pop();
    items[(read + count) % N] = item;
    ++count;
  }
  void pop() {
    read = (read + 1) % N;
    --count;
  }
  void clear() { read = count = 0; }
};

struct QLnkRbCommitEntry {
  std::uint32_t tick, digest;
  std::uint8_t sender;
};
struct QLnkRbSyncEntry {
  std::uint32_t epoch, first, second, third;
  std::uint8_t subject, kind, flag, sender;
};
struct QLnkRbSealEntry {
  std::uint32_t epoch, load_tick, target_tick, first_row;
  std::uint8_t subject;
  std::uint16_t count;
  std::uint8_t rows[24][10];
  std::uint8_t sender;
};
struct QLnkRbBaselineEntry {
  std::uint32_t epoch, load_tick, master, part0, part1, part2;
  std::uint8_t sender;
};
struct QLnkRbPostEntry {
  std::uint32_t epoch, target_tick, digest, spare;
  std::uint8_t flag, sender;
};
struct QLnkRbResolvedEntry {
  std::uint32_t tick;
  std::uint8_t sender;
};
inline constexpr std::uint32_t kQLnkMaxBlob = 8388608;
inline constexpr std::uint32_t kQLnkMaxChunks = (kQLnkMaxBlob + 1119) / 1120;  // 7,490

struct QLnkOutgoingTransfer {
  bool open, done;
  std::uint8_t op, value;
  std::uint32_t id, size, checksum;
  std::uint8_t* blob;
  std::uint32_t receivers;
  std::uint32_t acked[8];
  std::int64_t progress_ms[8];
  std::uint32_t cursor;
  std::int64_t last_chunk_ms, last_begin_ms, last_line_ms;
  std::uint32_t last_line_acked;
  std::int64_t start_ms;
  std::uint32_t window, budget, timeout_ms;
};

struct QLnkIncomingTransfer {
  bool open, verified;
  std::uint8_t op, value;
  std::uint32_t id, size, checksum;
  std::uint8_t* buffer;
  std::uint32_t through;
  std::uint8_t chunks[(kQLnkMaxChunks + 7) / 8];
  std::int64_t last_ack_ms, start_ms;
};

struct QLnkTransferCompletion {
  bool known, done;
  std::uint32_t id, size, checksum;
  std::uint8_t op, value;
  std::int64_t last_raw_ack_ms;
};

struct QLnkProbe {
  bool open, host_side, pending, repeat;
  std::uint32_t receivers, replied, positive;
  int last_answer;
  std::uint8_t op, value;
  std::uint32_t argument, key;
  std::int64_t last_send_ms;
  bool finished_known;
  std::uint8_t finished_op, finished_value;
  std::uint32_t finished_argument, finished_key;
};

struct QLnkSioEntry {
  std::uint32_t second;
  std::uint16_t third, fourth;
  std::uint8_t first;
};

enum QLnkSessionState : std::uint32_t {
  QLNK_STATE_IDLE = 0,
  QLNK_STATE_CONNECTING = 1,
  QLNK_STATE_READY = 2,
  QLNK_STATE_RUNNING = 3,
};

// Input samples by tick mod 128; a lookup succeeds only for the tick stored.
struct QLnkInputRing {
  QLnkInputSample entries[kQLnkRingSize];
};

struct QLnkLocalConfirm {
  std::uint32_t tick;
  std::uint32_t checksum;
  std::uint8_t present;
  std::int64_t sent_ms;  // 0: never sent
};

struct QLnkPeerConfirm {
  std::uint32_t tick;
  std::uint32_t checksum;
  std::uint8_t present;
};

struct QLnkArrival {
  std::uint32_t tick;
  std::int64_t at_ms;  // 0: none
};

struct QLnkSession {
  QLnkSessionConfig config;
  QLnkSessionHost host;
  bool is_host;
  bool observer;
  std::uint8_t announced;
  std::uint32_t participants;  // the effective participant mask

  QLnkTransport transport;
  std::uint32_t state;

  // Handshake.
  std::uint8_t ready[8];
  bool ready_sent_once;
  bool start_sent;
  std::int64_t last_hello_ms;
  std::int64_t last_ready_ms;
  bool hello_now;
  bool ready_now;

  // Input exchange.
  QLnkInputRing local;
  QLnkInputRing remote[8];
  std::uint8_t delay;
  bool delay_pending;
  std::uint8_t pending_delay;
  std::uint32_t pending_tick;
  std::int64_t last_delay_sync_ms;
  std::uint32_t sim_tick;
  std::uint32_t bundle_top;
  bool bundle_sent;
  std::int64_t bundle_ms;
  std::uint32_t acks[8];
  bool have_ack[8];
  std::uint32_t contiguous[8];
  QLnkLocalConfirm local_confirm[kQLnkRingSize];
  QLnkPeerConfirm peer_confirm[kQLnkRingSize][8];
  // When admission was last asked for a tick (0: never); the pump repeats
  // the confirms itself once nobody has asked for a while.
  std::int64_t last_admit_call_ms;
  bool desync;
  std::uint32_t desync_tick;
  std::uint32_t desync_local;
  std::uint32_t desync_peer;
  // The earliest tick of any fork found; admission stops there.
  std::uint32_t desync_stop_tick;
  QLnkArrival arrival[8][kQLnkRingSize];
  std::uint16_t input_epoch;
  bool suppress;
  bool transfer_hold;

  // Liveness.
  std::int64_t last_rx_ms;
  std::int64_t created_ms;
  bool bye_seen;
  std::int64_t slot_rx_ms[8];
  std::uint32_t gone_mask;

  // Statistics.
  std::uint32_t stall_code;
  std::uint32_t stall_consecutive;
  std::uint32_t admitted;
  std::uint32_t stall_episodes;
  std::int64_t stall_start_ms;
  std::uint32_t last_stall_ms;
  std::uint32_t longest_stall_ms;
  std::uint32_t rx_datagrams;
  std::uint32_t tx_input_datagrams;
  // Datagrams that decoded but spoke for a seat their source may not speak
  // for, or carried a host message to the host or a delay out of range.
  std::uint64_t untrusted_dropped;

  std::uint8_t peer_wire_version;
  int rb_peer_slot;
  int rb_last_take_from;

  // State transfers and probes.
  QLnkOutgoingTransfer out;
  QLnkIncomingTransfer in[8];
  QLnkTransferCompletion completion[8];
  QLnkProbe probe;
  int taken;  // 8: the outgoing transfer, 0..7: that slot's incoming one, -1: none
  std::uint32_t transfer_counter;
  std::uint32_t learned_budget, learned_window;

  // Rollback-control queues and the auxiliary exchanges.
  QLnkQueue<QLnkRbCommitEntry, 256> rb_commits;
  QLnkQueue<QLnkRbSyncEntry, 32> rb_syncs;
  QLnkQueue<QLnkRbSealEntry, 32> rb_seals;
  QLnkQueue<QLnkRbBaselineEntry, 32> rb_baselines;
  QLnkQueue<QLnkRbPostEntry, 32> rb_posts;
  QLnkQueue<QLnkRbResolvedEntry, 32> rb_resolved;
  QLnkQueue<QLnkSioEntry, 32> sio;
  std::uint32_t rb_dropped;
  char modset_text[1024];
  bool modset_waiting;
  char modset_ack_text[8][96];
  std::uint8_t modset_ack_status[8];
  std::uint32_t modset_ack_mask;

  // Profile agreement.
  bool profile_active;
  bool profile_failed;
  bool profile_chosen;
  std::uint32_t profile_id;
  std::uint32_t profile_mask;
  std::uint32_t profile_known;
  std::uint32_t profile_confirmed;
  std::uint32_t profile_acked;
  std::uint32_t profile_bit;
  std::uint32_t profile_hash;
  std::uint8_t profiles[8][16];
  std::int64_t profile_last_send_ms;
  bool profile_send_now;
};

struct QLnkMsg;

// The rollback-control messages (but the profile agreement's RB_SYNC),
// SIO_MULTI_XFER, MODSET and MODSET_ACK, after the session's sender and
// epoch checks.
void qlnk_session_receive_aux(QLnkSession* s, const QLnkMsg& m);
// The state-transfer and probe messages, after the sender checks.
void qlnk_session_receive_state(QLnkSession* s, const QLnkMsg& m);
// The pump's probe and transfer steps; true while a transfer is open.
void qlnk_session_drive_probe(QLnkSession* s);
bool qlnk_session_transfer_open(const QLnkSession* s);
bool qlnk_session_transfers_complete(const QLnkSession* s);
void qlnk_session_drive_sender(QLnkSession* s);
// Frees every transfer buffer (destruction).
void qlnk_session_release_transfers(QLnkSession* s);
// The transfer-related fields of the statistics.
void qlnk_session_state_stats(QLnkSession* s, QLnkStats* out);

// Empties the six rollback-control queues (a hard resync).
void qlnk_session_clear_rb_queues(QLnkSession* s);

// Hands one received datagram to the session's dispatch exactly as its
// receive loop does; `source_slot` is the slot the transport reports for
// its source (-1: not known, as on a direct link).
void qlnk_session_dispatch_datagram(QLnkSession* s, const std::uint8_t* data, std::size_t length,
                                    int source_slot);
