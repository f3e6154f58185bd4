// The rollback host adapter of a netplay match and the records it shares
// with the checkpoint agreement and the match.
//
// GbaNetplayHost binds one multiplayer session, which simulates every console
// of the match on every PC, to the netplay library: an admitted input row of
// all seats becomes one run_frame of the session, whole session states go in
// and out of the snapshot ring, the current state is digested for the peers'
// confirmation, and after each live tick the local seat's picture and sound
// are handed to the match. The lockstep peer session reaches it through
// delay_callbacks(), the rollback driver through the twenty slots of
// callbacks(). It also keeps the exact state of a planned checkpoint tick
// outside the ring, so that the checkpoint survives the ring's eviction.
//
// Everything runs on the main thread. No exception leaves a callback: a
// failure inside one stops the adapter with its text (fail keeps the first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "multiplayer/gba_session.h"
#include "qlnk/qlnk.h"
#include "qlnk/qlnk_rb_driver.h"
#include "qlnk/rbe_snap_ring.h"

namespace korvane {

// A tick with the exact serialized session state at its boundary, that is,
// after ticks 0 to tick - 1 have run.
struct GbaConfirmedCheckpoint {
  std::uint32_t tick = 0;
  std::vector<std::uint8_t> state;

  bool operator==(const GbaConfirmedCheckpoint&) const = default;
};

// What one live tick leaves for presentation and sound.
struct GbaNetplayOutput {
  // 240 x 160 pixels of three bytes (red, green, blue), row by row.
  static constexpr std::size_t kFrameBytes = 240 * 160 * 3;

  // A run of consecutive samples that share one rate.
  struct Block {
    std::uint32_t rate = 0;  // Hz: 32,768, 65,536, 131,072 or 262,144
    std::uint64_t count = 0;

    bool operator==(const Block&) const = default;
  };

  // The tick that just ran.
  std::uint32_t tick = 0;
  // ID of the local seat's machine.
  std::uint32_t machine = 0;
  // That machine's latched picture (kFrameBytes; all zero while its
  // rasterization is off).
  std::vector<std::uint8_t> frame;
  // The machine's sound of that tick, mono, in drain order.
  std::vector<std::int16_t> samples;
  // The runs of `samples` by rate, in order; their counts add up to its size.
  std::vector<Block> blocks;
};

// Per-seat liveness of the peer session, as the match shows it.
struct GbaNetplayConnectionStatus {
  // 0 idle (no session or not running), 1 connected, 2 reconnecting (a
  // remote seat silent for 2,000 ms or more), 3 timed out (60,000 ms or
  // more), 4 left (a remote seat said goodbye).
  std::uint32_t kind = 0;
  // Milliseconds until the longest silence reaches the timeout.
  std::uint32_t remaining_ms = 60000;
  // Bit n = seat n: the silent, timed-out or departed seats.
  std::uint32_t seat_mask = 0;

  bool operator==(const GbaNetplayConnectionStatus&) const = default;
};

// What the connection status is computed from, read off a peer session in
// one go so that the evaluation itself is a pure function.
struct GbaNetplayLinkFacts {
  bool has_session = false;
  bool running = false;
  // The session has received a goodbye.
  bool goodbye = false;
  std::uint32_t slot_count = 0;
  std::uint32_t local_slot = 0;
  // Seats that said goodbye.
  std::uint32_t gone_mask = 0;
  // Milliseconds since any datagram arrived.
  std::uint64_t ms_since_last_rx = 0;
  // Milliseconds since each seat was last heard, -1 for never.
  std::int64_t rx_age_ms[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

inline constexpr std::uint32_t kNetplayReconnectingMs = 2000;
inline constexpr std::uint32_t kNetplayTimeoutMs = 60000;

GbaNetplayLinkFacts gba_netplay_link_facts(const QLnkSession* session);
GbaNetplayConnectionStatus gba_netplay_connection_status(const GbaNetplayLinkFacts& facts);
GbaNetplayConnectionStatus gba_netplay_connection_status(const QLnkSession* session);

class GbaNetplayHost {
 public:
  // "No tick" for the pin tick and the checkpoint request.
  static constexpr std::uint32_t kNoTick = 0xFFFFFFFF;
  static constexpr std::uint32_t kRingSlots = 120;
  static constexpr std::uint64_t kMaxSeats = 8;
  // "GBN1", the tick and the checkpoint request before the session state.
  static constexpr std::size_t kSnapshotHeaderBytes = 12;
  // Sound is drained from the local machine in blocks of at most this many
  // samples.
  static constexpr std::uint32_t kAudioBlockSamples = 1024;

  // The local seat's input row value for a tick.
  using InputSource = std::function<std::uint16_t(std::uint32_t tick)>;

  // One zero input entry per input seat; std::invalid_argument "session
  // exceeds this quenlink version's seat capacity" above eight seats,
  // std::bad_alloc when the ring cannot be made. The session's current
  // state becomes the confirmed state of tick 0.
  explicit GbaNetplayHost(GbaMultiplayerSession& session);
  ~GbaNetplayHost();
  GbaNetplayHost(const GbaNetplayHost&) = delete;
  GbaNetplayHost& operator=(const GbaNetplayHost&) = delete;

  // An empty source gives 0.
  void set_input_source(InputSource source);

  // The rollback driver's table, the lockstep session's callbacks and the
  // snapshot ring's callbacks; each has this adapter as its user pointer.
  QLnkRbHost callbacks();
  QLnkSessionHost delay_callbacks();
  RbeSnapCallbacks snapshot_callbacks();

  // Stores a row of all seats for the current tick; a row at another tick,
  // of another seat count, while one is published or with a replay flag
  // other than the resimulating flag stops the adapter.
  void publish(std::uint32_t tick, const QLnkRbFrame* rows, std::int32_t count, bool replay);
  // Runs the published row as one session frame.
  bool run_published_tick();
  // One lockstep step over the peer session.
  bool try_delay_frame(QLnkSession* session);
  // The picture and sound of the last live tick, once; std::out_of_range
  // "unknown local input seat" for a seat past the last.
  bool take_output(std::uint64_t seat, GbaNetplayOutput& out);
  // Makes the session's current state tick 0 of a new match.
  void begin_match();

  // The serialized state at the current boundary, shared by the digest, the
  // part digests and the snapshot of that boundary.
  const std::vector<std::uint8_t>& current_state();
  // The three partition digests of current_state().
  GbaSessionDigestParts current_state_parts();

  // Folds the held checkpoint request into a digest, so that peers that
  // disagree about a pending request disagree about their digests.
  std::uint32_t with_control_digest(std::uint32_t digest) const;
  // The held checkpoint request once every row up to it is confirmed.
  std::optional<std::uint32_t> checkpoint_request(std::uint32_t confirmed_through) const;

  // Captures the state of `tick` when that tick is about to run.
  void pin_checkpoint(std::uint32_t tick);
  bool copy_state_at(std::uint32_t tick, std::vector<std::uint8_t>& out);
  bool copy_checkpoint(std::uint32_t tick, std::uint32_t confirmed_through, GbaConfirmedCheckpoint& out);
  bool checkpoint_unchanged(const GbaConfirmedCheckpoint& checkpoint);

  // Moves the recovery candidate forward to the newest confirmed boundary.
  bool retain_confirmed(std::uint32_t confirmed_through);
  // Loads the recovery candidate and makes it tick 0.
  bool restore_confirmed_for_restart();

  // Stops the adapter; the first text is kept.
  void fail(const std::string& text);

  // The snapshot ring's callbacks (user = the adapter); 1 on success.
  static int serialize(void* user, std::uint32_t tick, std::uint8_t** blob, std::uint64_t* size);
  static int deserialize(void* user, std::uint32_t tick, const std::uint8_t* data, std::uint64_t size);
  bool save_snapshot(std::uint32_t tick);
  // The session state inside a snapshot blob of `expected_tick` and the
  // checkpoint request it holds; std::invalid_argument for a blob that is
  // truncated, names another tick or holds an impossible request.
  static std::span<const std::uint8_t> snapshot_state(std::span<const std::uint8_t> blob,
                                                      std::uint32_t expected_tick, std::uint32_t& request);

  // What the match and the checkpoint agreement read.
  GbaMultiplayerSession& session() { return session_; }
  std::uint32_t tick() const { return tick_; }
  std::uint64_t generation() const { return generation_; }
  bool published() const { return published_ != 0; }
  bool resimulating() const { return resimulating_ != 0; }
  bool stopped() const { return stopped_ != 0; }
  bool output_ready() const { return output_ready_ != 0; }
  const std::string& failure() const { return failure_; }
  std::uint32_t pin_tick() const { return pin_tick_; }
  bool has_pinned_state() const { return !pinned_state_.empty(); }
  std::uint32_t confirmed_tick() const { return confirmed_tick_; }
  bool has_confirmed_state() const { return !confirmed_state_.empty(); }
  std::uint32_t held_checkpoint_request() const { return checkpoint_request_; }
  const std::vector<std::uint32_t>& saved_ticks() const { return saved_ticks_; }
  const RbeSnapRing* ring() const { return ring_; }

 private:
  struct StateCache {
    std::uint64_t generation = ~std::uint64_t{0};
    std::uint64_t clock = 0;
    std::vector<std::uint8_t> bytes;
    std::uint32_t digest = 0;
    GbaSessionStateLayout layout;
    GbaSessionDigestParts parts;
    std::uint8_t parts_valid = 0;
  };

  // The callback thunks; user is the adapter.
  static int cb_snap_save(void* user, std::uint32_t tick);
  static int cb_snap_load(void* user, std::uint32_t tick);
  static int cb_snap_has(void* user, std::uint32_t tick);
  static int cb_snap_oldest(void* user, std::uint32_t* oldest);
  static std::uint32_t cb_snap_drop_after(void* user, std::uint32_t tick);
  static void cb_publish(void* user, std::uint32_t tick, const QLnkRbFrame* rows, std::int32_t count,
                         std::int32_t replay);
  static int cb_run_tick(void* user, std::uint32_t tick);
  static void cb_resim_begin(void* user);
  static void cb_resim_end(void* user);
  static std::uint32_t cb_digest_master(void* user);
  static void cb_digest_parts(void* user, QLnkRbDigestParts* out);
  static void cb_decode_sample(void* user, std::int32_t slot, const QLnkInputSample* sample,
                               QLnkRbFrame* row);
  static void cb_filter_row(void* user, std::int32_t slot, QLnkRbFrame* row);
  static void cb_neutral_row(void* user, std::int32_t slot, QLnkRbFrame* row);
  static void cb_request_return_to_lobby(void* user);
  static std::uint32_t cb_now_ms(void* user);
  static void cb_sample(std::uint32_t tick, QLnkInputSample* out, void* user);
  static void cb_deliver(std::uint32_t tick, const QLnkInputSample* row, std::uint32_t count, void* user);

  std::uint32_t digest_master();
  void digest_parts(QLnkRbDigestParts* out);
  void sample(std::uint32_t tick, QLnkInputSample* out);
  void deliver(std::uint32_t tick, const QLnkInputSample* row, std::uint32_t count);
  int serialize_blob(std::uint32_t tick, std::uint8_t** blob, std::uint64_t* size);
  int deserialize_blob(std::uint32_t tick, const std::uint8_t* data, std::uint64_t size);
  void prune_saved_ticks();

  // In the order the adapter keeps them.
  InputSource input_source_;
  GbaMultiplayerSession& session_;
  RbeSnapRing* ring_ = nullptr;
  std::uint64_t generation_ = 0;
  StateCache cache_;
  std::uint32_t pin_tick_ = kNoTick;
  std::vector<std::uint8_t> pinned_state_;
  std::vector<std::uint16_t> input_row_;
  std::uint32_t tick_ = 0;
  std::uint8_t published_ = 0;
  std::uint8_t resimulating_ = 0;
  std::uint8_t stopped_ = 0;
  std::uint8_t output_ready_ = 0;
  std::string failure_;
  std::uint32_t confirmed_tick_ = 0;
  std::vector<std::uint8_t> confirmed_state_;
  std::vector<std::uint32_t> saved_ticks_;
  std::uint32_t checkpoint_request_ = kNoTick;
  std::uint8_t leave_bit_ = 0;
};

}  // namespace korvane
